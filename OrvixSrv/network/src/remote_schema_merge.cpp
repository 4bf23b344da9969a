/*
 * Adjusts a forwarded command group on its way out and turns the peer's answers back into the form
 * the caller expects. inject_definitions_command and rewrite_get_schema change the outgoing
 * commands; after the answer, take_definitions_command lifts the marked command out and
 * merge_remote_answer combines it with an answered command. The commands carry all the state, and
 * the customer-data marker links the steps. merge_remote_answer judges success by the caller's
 * result codes, so these must be set before it is called.
 */
#include "remote_schema_merge.h"

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/schema_documents.h"
#include "OrvixSrv/Value.h"
#include "s2s_values.h"

namespace OrvixSrv::s2s {

namespace {

constexpr char kGetDefinitions[] = "GetDefinitions";
constexpr char kDefinitions[] = "definitions";
constexpr char kProperties[] = "properties";
constexpr char kSchemaMember[] = "SCHEMA";
constexpr char kHiddenMember[] = "HIDDEN";
constexpr char kVisibility[] = "visibility";
constexpr char kHideInEngineering[] = "HideInEngineering";

// A null mapping becomes an empty view, because building a string_view from a null pointer is
// undefined.
std::string_view mapping_of(Command const& command) {
    return command.mapping() != nullptr ? std::string_view(command.mapping()) : std::string_view();
}

// The rebuilt ListSymbols answer: every symbol's schema, hidden ones marked for the engineering view.
Value rebuilt_symbol_list(ConstValueRef listed) {
    Value result;
    ObjectView const members = result.ensure_object();
    Value properties;
    // Typed before the loop, so a listing that is no object still yields an empty map.
    properties.set_type(ValueType::Map);
    if (is_object_value(listed)) {
        for (auto const& [name, entry] : listed.get_object().entries()) {
            ConstValueRef const schema = is_object_value(entry) ? entry[kSchemaMember] : ConstValueRef();
            if (!schema.bound()) {
                properties.get_object().insert_or_update(std::string(name), Value(entry));
                continue;
            }
            Value symbol(schema);
            ConstValueRef const hidden = entry[kHiddenMember];
            // Only a boolean true hides a symbol: {"SCHEMA": {"type": "number"}, "HIDDEN": true}
            // gives the number schema extended with {"visibility": "HideInEngineering"}, while a
            // HIDDEN of another type is ignored.
            if (hidden.bound() && hidden.type() == ValueType::Bool && hidden.get_bool()) {
                Value extension;
                extension.ensure_object().insert(kVisibility, Value(kHideInEngineering));
                Schema::extend_all_of(ValueRef(symbol), extension);
            }
            // Runs after the extension, so it works on the schema with the visibility already in.
            Schema::split_combinator(ValueRef(symbol));
            properties.get_object().insert_or_update(std::string(name), std::move(symbol));
        }
    }
    members.insert(kProperties, std::move(properties));
    return result;
}

}  // namespace

bool is_definitions_command(Command const& command) {
    return command.customer_data() != nullptr && std::string_view(command.customer_data()) == kDefinitionsMarker;
}

bool inject_definitions_command(CommandGroup& group) {
    for (std::size_t i = 0; i < group.size(); ++i) {
        std::string_view const mapping = mapping_of(*group[i]);
        // The first match decides: a group with two ListSymbols and one GetSchema still gets a
        // single added command, and a group with neither is left unchanged.
        if (mapping != kListSymbolsCommand && mapping != kGetSchemaCommand) continue;
        Command& marked = group.emplace(kGetDefinitions);
        // Sets this command apart from a GetDefinitions the caller sent itself, which stays in the
        // group.
        marked.set_customer_data(kDefinitionsMarker);
        Value type;
        type.ensure_object().insert("type", Value("server"));
        marked.set_write_value(std::move(type));
        return true;
    }
    return false;
}

void take_definitions_command(CommandGroup& group, Command* out) {
    for (auto it = group.begin_vector(); it != group.end_vector(); ++it) {
        if (!is_definitions_command(*it)) continue;
        // The swap must come before the removal. When the group holds no marked command, `out`
        // keeps what it held.
        if (out != nullptr) out->swap(*it);
        group.remove(it);
        return;
    }
}

void rewrite_get_schema(Command& command) {
    // Copied out first, since set_write_value replaces the original below. A second call would
    // wrap the rewritten object again, so a command may pass through here once.
    Value symbol(std::as_const(command).write_value());
    Value rewritten;
    ObjectView const members = rewritten.ensure_object();
    members.insert("symbol", std::move(symbol));
    members.insert("resolve", Value("AddAllRefs"));
    members.insert("mergeSettings", Value(true));
    command.set_write_value(std::move(rewritten));
    command.set_options(static_cast<CommandOption>(static_cast<uint32_t>(command.options()) | kOptionSendWriteValue |
                                                   kOptionValidateRead));
    command.set_version(0);
}

void merge_remote_answer(Command& caller, Command& answered, Command& definitions) {
    std::string_view const mapping = mapping_of(caller);
    bool const failed = caller.result() != ErrorValue::SUCCESS || caller.extension_result() != 0;
    bool const list = mapping == kListSymbolsCommand;
    if (failed || (!list && mapping != kGetSchemaCommand)) {
        // A failed command, or one with another mapping, gets the peer's value as it came.
        caller.read_value().swap(answered.read_value());
    } else {
        Value rebuilt;
        if (list) {
            rebuilt = rebuilt_symbol_list(std::as_const(answered).read_value());
        } else {
            rebuilt = Value(std::as_const(answered).read_value());
            ConstValueRef const asked = std::as_const(answered).write_value();
            if (is_object_value(asked) && asked["symbol"].type() == ValueType::String &&
                std::string_view(asked["symbol"].get_string()) == kGetSchemaCommand) {
                // The schema of GetSchema itself: a hidden function.
                rebuilt = Value();
                ObjectView const members = rebuilt.ensure_object();
                members.insert("function", Value(true));
                members.insert(kVisibility, Value(kHideInEngineering));
            }
        }
        ConstValueRef const fetched = std::as_const(definitions).read_value();
        // Without usable definitions the answer still goes back, but with none added and its
        // "$ref" texts unchanged.
        bool const usable = is_object_value(fetched) && definitions.result() == ErrorValue::SUCCESS &&
                            definitions.extension_result() == 0 && fetched[kDefinitions].bound();
        if (usable) {
            ConstValueRef const all = fetched[kDefinitions];
            if (list) {
                rebuilt.ensure_object().insert_or_update(kDefinitions, Value(all));
            } else {
                std::set<std::string> names;
                // Names are gathered before definitions go in. A schema that refers to A twice and
                // to B once gives the set {A, B}; a name the peer did not define is skipped below.
                Schema::collect_references(ConstValueRef(rebuilt),
                                           {Schema::kLocalDefinitionsPrefix, Schema::kServerDefinitionsPrefix}, names);
                Value referred;
                referred.set_type(ValueType::Struct);
                for (std::string const& name : names) {
                    ConstValueRef const definition = is_object_value(all) ? all[name.c_str()] : ConstValueRef();
                    if (definition.bound()) referred.get_object().insert_or_update(name, Value(definition));
                }
                if (!is_object_value(ConstValueRef(rebuilt))) rebuilt.set_type(ValueType::Struct);
                rebuilt.get_object().insert_or_update(kDefinitions, std::move(referred));
            }
            // Comes after the definitions are in, so that references inside them lose the prefix
            // too.
            Schema::strip_server_prefix(ValueRef(rebuilt));
        }
        caller.read_value().swap(ValueRef(rebuilt));
    }
    // Swapped only now, because the GetSchema test above reads the write value from `answered`.
    caller.write_value().swap(answered.write_value());
    caller.set_processed_start(answered.processed_start());
    caller.set_processed_end(answered.processed_end());
}

}  // namespace OrvixSrv::s2s
