#pragma once

// The server domain's file commands: the file information of one file and the listing of a virtual path,
// the removal of files and folders, and the upload of files, below the virtual directories or in an
// extension's directory; with the helpers they share.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "OrvixSrv/ResultPair.h"
#include "config/file_access.h"
#include "config/value_record.h"
#include "request_engine/command_handler.h"

namespace OrvixSrv {

class ExtHost;

ErrorValue get_file_information_command(CommandHandler& handler, Context const& context,
                                        CommandHandlerRequestPtr const& request, Command& command);
ErrorValue list_files_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                              Command& command);
ErrorValue delete_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                          Command& command);
ErrorValue upload_command(CommandHandler& handler, Context const& context, CommandHandlerRequestPtr const& request,
                          Command& command);

// The user-group record of the caller's request (one that grants nothing when there is no request).
ValueRecord const& caller_groups(CommandHandlerRequestPtr const& request);
// The value's text when it is a String, else "".
std::string text_of_value(ConstValueRef value);

// The caller's access to the request path under the settings.
FileAccess file_access_of(ExtHost& host, std::string const& path, FileSettings const& settings);
// Whether the caller may write the path: its own access, and for a directory every entry below it.
bool may_write_path(ExtHost& host, std::string const& path, std::string const& physical, FileSettings const& settings);
// Whether the caller may give a file the name `path`, which a script listener would then run as a page on
// every request: a page runs with the server's rights, so beyond write access to the file it takes read and
// write access to the server's configuration, as an administrator has (any caller that need not log in).
bool may_place_page(ExtHost& host, ValueRecord const& groups, std::string_view path);
// Removes the file or folder with the file handler (FILE_NOT_FOUND for neither, FILESYSTEM when it failed)
// and logs FILE_DELETE with the path, whatever the outcome.
ErrorValue delete_path_logged(ExtHost& host, std::string const& path, int32_t retry_count);

// How often and how far apart wait_for_domain_unload looks.
inline constexpr int kDomainUnloadRounds = 21;
inline constexpr std::chrono::milliseconds kDomainUnloadPause{500};
// Waits until the domain is no longer Initialized (or gone): SUCCESS; INVALID_DOMAIN for the server's own
// domain and for a REQUIRED extension, which are never unloaded; DOMAIN_ACTIVE when it still runs after the
// last round and one more pause.
ResultPair wait_for_domain_unload(ExtHost& host, std::string const& domain,
                                  std::chrono::milliseconds pause = kDomainUnloadPause);

}  // namespace OrvixSrv
