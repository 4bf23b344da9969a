// The two entry points of the logger library; the version script exports these and nothing else.

#include "extension_entry_points.h"
#include "logger/orvix_sqlite_logger.h"

ORVIX_EXTENSION_ENTRY_POINTS(OrvixSrv::SqliteLogger::OrvixSqliteLogger)
