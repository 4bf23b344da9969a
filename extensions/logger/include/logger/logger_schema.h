#pragma once

// The texts of the logger's tables, apart from the connections that run them, so that a tool can build the
// schema on a database of its own.

#include <string>

namespace OrvixSrv::SqliteLogger {

inline constexpr int kSchemaStatementCount = 17;

// Statement `index` (0 to kSchemaStatementCount - 1) of the schema, names `width` bytes wide; empty beyond.
std::string schema_statement(int index, std::string const& width);

// The query that gives one row per parameter of each event the inner query yields.
std::string with_parameters_join(std::string const& inner, std::string const& trailing);

}  // namespace OrvixSrv::SqliteLogger
