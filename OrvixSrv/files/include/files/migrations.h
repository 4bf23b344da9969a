#pragma once

// The migration of a configuration stored by an older version: the migration archives among the server's
// embedded files ("<extension entry>.Migration.<version>.tar.gz", each a gzip tar archive with the
// description "migration.json" and Lua scripts) whose version is newer than the stored one are read, and the
// changes they describe run one script function "migrate" each, in a Lua state of its own, on the part of
// the configuration that the change's path names. The configuration manager calls both steps while it loads
// a domain's stored configurations.

#include <cstdint>
#include <string>
#include <vector>

#include "Helper/file_buffer.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "config/domain_init_host.h"
#include "objects/json_schema.h"

namespace OrvixSrv {

// Fills the set from the archives of `files` named for the extension entry `name` and newer than
// `stored_version` (never the version 1.0.0.5): their entries, and the changes of their descriptions, each
// description checked against "Migration.Schema.json" of `schema_directory`. The first failure ends the step;
// what was gathered before it stays in the set.
ResultPair prepare_migrations(MigrationSet& set, std::string const& schema_directory,
                              std::vector<File::FileContent> const& files, std::string const& name,
                              std::string const& stored_version, std::string const& configuration);

// Runs the set's changes on the configuration in place (a change for custom configurations only is passed
// over for "default"), then checks the result against the domain's schema twice, with `options` and bit 0
// and with `options` alone. A failing change ends the run; the changes before it stay.
ResultPair run_migrations(MigrationSet& set, Value& configuration, JsonSchemaPtr const& schema, int32_t options);

}  // namespace OrvixSrv
