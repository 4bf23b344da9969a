#pragma once

// Writing one command's value into a domain's configuration along the schema: the path is resolved inside
// the configuration value, creating what is missing with the schema's defaults, and the write value is merged
// into the node found there. Scalars are converted to the schema's type, vectors and maps are extended,
// replaced or cleared by the command options (Add, Replace, Delete), structs are merged member by member,
// and composed schemas decide how a value of another shape is taken. Map keys must be usable as one path
// segment in every domain: a key with path syntax could otherwise make a later write or a storage key land
// on another path.

#include <cstdint>
#include <functional>
#include <string>

#include "OrvixSrv/Command.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "OrvixSrv/ValueType.h"
#include "objects/json_schema.h"

namespace OrvixSrv {

// The command options the merge reads.
namespace ConfigWriteOption {
inline constexpr uint32_t kAdd = static_cast<uint32_t>(CommandOption::Add);
inline constexpr uint32_t kReplace = static_cast<uint32_t>(CommandOption::Replace);
inline constexpr uint32_t kDelete = static_cast<uint32_t>(CommandOption::Delete);
}  // namespace ConfigWriteOption

// Where a write went, for the caller that reports or records it. When nodes were created on the way, the
// fields describe the first created node.
struct ConfigInsertPosition {
    // The configuration value written into; set once the write got past path resolution.
    Value* root = nullptr;
    // Not filled by the write: the caller's separator kind when it appends `element` to `parent_path`.
    ValueType type = ValueType::Null;
    JsonSchemaPtr schema;
    std::string parent_path;
    std::string element;
    // The path of the map entry written into, when an element on the way belongs to a map.
    std::string key_path;
};

struct ConfigWriteResult {
    ValueRef parent;
    std::string path;
    ResultPair result;
};

struct MergeResult {
    ResultPair result;
    // The merge deleted its target, after the listeners agreed.
    bool removed = false;
};

// Asked before a node is deleted: the context, the node's path, the node and its schema's reference text.
// Anything but SUCCESS refuses the deletion.
using ConfigDeleteCallback =
    std::function<ResultPair(Context const&, std::string const&, ConstValueRef, std::string const&)>;

ConfigWriteResult write_config_value(Context const& context, std::string const& path, Value* root,
                                     JsonSchemaPtr const& root_schema, ConfigInsertPosition& position,
                                     ConstValueRef write_value, uint32_t options,
                                     ConfigDeleteCallback const& on_delete);

// `path` names the target on the way in and, after a failure, the node that failed.
MergeResult merge_config_value(Context const& context, ValueRef target, ConstValueRef source, JsonSchemaPtr schema,
                               uint32_t options, std::string& path, ConfigDeleteCallback const& on_delete);

}  // namespace OrvixSrv
