#pragma once

// Every fixed text of the logger: answers, trace texts, file names and the names of its state rows. The
// exact texts are what clients, the host's logs and the tests compare against.

#include "Helper/server_names.h"

namespace OrvixSrv::SqliteLogger {

inline constexpr char kFriendlyName[] = "SQLite Logger";
inline constexpr char kPersistentPath[] = "logger.db";
inline constexpr char kMemoryPath[] = ":memory:";
using OrvixSrv::kServerDomain;
inline constexpr int kSchemaVersion = 53;

inline constexpr char kCurrentLogEntry[] = "current_log_entry";

inline constexpr char kVacuumFailed[] = "VACUUM_ON_STARTUP failed.";
inline constexpr char kRegisterFailed[] = "Failed to register listeners";
inline constexpr char kReadOnlyUndeletable[] = "Database error: Unable to delete read-only database file";
inline constexpr char kUndeletable[] = "Database error: Unable to delete database file";
inline constexpr char kBackupFailedStart[] = "Creating backup of outdated database at path '";
inline constexpr char kCloseFailedStart[] = "Database error ";
// Why an outdated file was set aside (a file SQLite cannot read gets SQLite's own text).
inline constexpr char kOldestLayoutReason[] = "it has the layout of an old version (a table named log)";
inline constexpr char kVersionReasonStart[] = "its schema version is ";
inline constexpr char kVersionReasonEnd[] = ", not ";
inline constexpr char kNoVersionReason[] = "it names no schema version";
// A file set aside: a Warning of the logger's domain in the new log, and one line on the console.
inline constexpr char kSetAsideMessage[] = "LOG_DATABASE_SET_ASIDE";
inline constexpr char kSetAsideLineStart[] = "The logger database ";
inline constexpr char kSetAsideLineKept[] = " was set aside as ";
inline constexpr char kSetAsideLineNew[] = "; a new log begins.";
inline constexpr char kInsertIdsDiverge[] =
    "the insert ids of the in-memory database and the persistent database should be identical";
inline constexpr char kMemoryLocalizationFailed[] = "unable to store localization in the database (in-memory database)";
inline constexpr char kPersistentLocalizationFailed[] =
    "unable to store localization in the database (persistent database)";
inline constexpr char kLocalizationsFailed[] = "unable to store one of the localizations in the database";
inline constexpr char kMemoryPendingFailed[] = "unable to unset field 'pendingChange' for event (in-memory database)";
inline constexpr char kPersistentPendingFailed[] =
    "unable to unset field 'pendingChange' for event (persistent database)";
inline constexpr char kUnlocalizableType[] = "unable to localize event with payload type ";
inline constexpr char kMatchTooLarge[] =
    "The filter is nested too deeply to be written as one database statement; nothing was cleared.";

// The extension session IDs' refusals.
inline constexpr char kIdOrDomainEmpty[] = "Extension session ID and domain name must not be empty.";
inline constexpr char kCurrentIdAgain[] = "Receiving current extension session ID again.";
inline constexpr char kAlreadyWaiting[] =
    "Another thread is already waiting to make the same extension session ID change.";
inline constexpr char kInvalidTransition[] = "Invalid state transition of extension session ID.";

// The diagnostics trace of a delivery.
inline constexpr char kTraceMessage[] = "RESET_TEMPORARY_EVENTS_DIAG";
inline constexpr char kTraceWaiting[] = "OnReceive: Waiting";
inline constexpr char kTraceDeleting[] = "OnReceive: Deleting outdated events";
inline constexpr char kTraceCollecting[] = "OnReceive: Collecting event localizations";
inline constexpr char kTraceStarting[] = "OnReceive: Starting database transaction";
inline constexpr char kTraceStoringStart[] = "OnReceive: Storing ";
inline constexpr char kTraceStoringEnd[] = " event(s)";
inline constexpr char kTraceCommitting[] = "OnReceive: Committing database transaction";
inline constexpr char kTraceRollback[] = "OnReceive: Transaction rollback";
inline constexpr char kTraceDone[] = "OnReceive: Done";

inline constexpr char kShutdownMessage[] = "MSG_SHUTDOWN";

// The writer's failure episodes, each announced once as it begins and once as it ends.
inline constexpr char kWriteFailingMessage[] = "EVENTS_NOT_WRITTEN";
inline constexpr char kWriteRecoveredMessage[] = "EVENTS_WRITTEN_AGAIN";
inline constexpr char kWriteAbandonedMessage[] = "EVENTS_LOST_AT_SHUTDOWN";

// Diagnostics files.
inline constexpr char kRedirectSetting[] = "REDIRECT_DIAGNOSTICS_MESSAGES_TO_FILE";
inline constexpr char kMaxFileSizeSetting[] = "MAX_DIAGNOSTICS_MESSAGES_FILE_SIZE";
inline constexpr char kMaxArchiveCountSetting[] = "MAX_DIAGNOSTICS_ARCHIVE_FILE_COUNT";
inline constexpr char kRedirectNotice[] = "REDIRECTING_DIAGNOSTICS_MESSAGES_TO_FILE";
inline constexpr char kDiagnosticsRecordName[] = "Diagnostics";
// The commands' answers; "Unkown" is spelled as clients of earlier versions compare it.
inline constexpr char kUnknownCommand[] =
    "Unkown command. Command handler missing. Please check the version of the extension.";
inline constexpr char kQueriesFailed[] = "Unable to create database queries from command paging.";

}  // namespace OrvixSrv::SqliteLogger
