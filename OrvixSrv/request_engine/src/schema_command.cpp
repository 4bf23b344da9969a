#include "schema_command.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/numbers.h"
#include "Helper/schema_documents.h"
#include "Helper/symbol_path.h"
#include "Helper/value_types.h"
#include "config/extension_config.h"
#include "host/ext_host.h"
#include "objects/json_schema.h"

namespace OrvixSrv {
namespace {
// Its own namespace: the neighbouring commands name their members alike, and a unity build joins the files.
namespace get_schema {

// Members and texts of the request.
constexpr char kSymbolMember[] = "symbol";
constexpr char kTypeMember[] = "type";
constexpr char kResolveMember[] = "resolve";
constexpr char kMergeSettingsMember[] = "mergeSettings";
constexpr std::string_view kWriteType{"Write"};
constexpr std::string_view kAddAllRefs{"AddAllRefs"};
constexpr std::string_view kAddRefs{"AddRefs"};
constexpr std::string_view kSimplify{"Simplify"};
constexpr std::string_view kAllVersions{"AllVersions"};

// Members and texts of the answer.
constexpr char kVisibilityMember[] = "visibility";
constexpr char kSymbolCategoriesMember[] = "symbolCategories";
constexpr char kDefinitionsMember[] = "definitions";
constexpr char kVisibilityShown[] = "AlwaysShow";
constexpr char kVisibilityHidden[] = "AlwaysHide";
constexpr char kVisibilityEngineering[] = "HideInEngineering";
constexpr char kUnresolvedSegmentStart[] = "Unable to resolve the schema for '";
constexpr char kUnresolvedSegmentEnd[] = "'.";

// A symbol text that begins so names a definition of a schema namespace, not a configured symbol.
constexpr std::string_view kReferencePrefix{"orvix:"};
// Where the definitions a schema refers to are looked for when the client asks for all of them.
constexpr char kGeneralNamespace[] = "orvix:general";

// Query options of the documents. A command with the Config option asks for the form the configuration
// pages read; the resolve texts add to it.
constexpr uint32_t kConfigQuery = 0xC20;
constexpr uint32_t kAddRefsQuery = 0x8;
constexpr uint32_t kAddAllRefsQuery = 0x400;
constexpr uint32_t kSimplifyQuery = 0x800;
// The document of a definition reached through a reference, and the form of the definitions collected.
constexpr uint32_t kDefinitionDocument = 0x1000;
constexpr uint32_t kSimplifiedDefinitionDocument = 0x1800;

// Clients below this command version know one version of a symbol's schema, the first; clients above the
// first command version are shown the symbol's visibility.
constexpr double kVersionedCommand = 2.0;
constexpr double kFirstSchemaVersion = 1.0;
constexpr double kFirstCommandVersion = 1.0;
// Digits after the point of a version's text; the text is trimmed, but keeps one digit after its point.
constexpr unsigned kVersionDigits = 6;

struct SchemaRequest {
    std::string symbol;
    std::optional<double> version;
    uint32_t flags = 0;
    bool write = false;
    bool all_versions = false;
    bool merge = true;
};

std::optional<SchemaRequest> read_request(Command const& command) {
    ConstValueRef const request = command.write_value();
    if (!is_object_type(request.type())) return std::nullopt;
    ConstValueRef const symbol = request[kSymbolMember];
    if (symbol.type() != ValueType::String) return std::nullopt;

    SchemaRequest read;
    read.symbol = symbol.get_string();
    if (command.version() < kVersionedCommand) read.version = kFirstSchemaVersion;
    if ((command.options() & CommandOption::Config) != CommandOption::None) read.flags = kConfigQuery;
    ConstValueRef const resolve = request[kResolveMember];
    if (resolve.type() == ValueType::String) {
        std::string_view const text(resolve.get_string());
        if (text == kAddAllRefs) read.flags |= kAddAllRefsQuery;
        if (text == kAddRefs) read.flags |= kAddRefsQuery;
        if (text == kSimplify) read.flags |= kSimplifyQuery;
        read.all_versions = text == kAllVersions;
    }
    ConstValueRef const type = request[kTypeMember];
    read.write = type.type() == ValueType::String && std::string_view(type.get_string()) == kWriteType;
    ConstValueRef const merge = request[kMergeSettingsMember];
    read.merge = !merge.bound() || merge.get_bool();
    return read;
}

// 1 gives "1.0", 2.5 "2.5": the keys a client finds the versions under.
std::string version_text(double version) {
    std::string text = Strings::double_to_string(version, kVersionDigits, true);
    if (text.find('.') == std::string::npos && !text.empty() && text.back() >= '0' && text.back() <= '9') {
        text += ".0";
    }
    return text;
}

char const* visibility_text(uint8_t visibility) {
    if (visibility == kVisibilityVisible) return kVisibilityShown;
    if (visibility == kVisibilityAlwaysHide) return kVisibilityHidden;
    return kVisibilityEngineering;
}

// A reference "orvix:<name>#/definitions/<definition>/<member>/...": the longest front of its path that the
// namespace holds as a definition, then the members below it one by one.
ResultPair resolve_reference(JsonSchemaStorage& store, std::string const& reference, JsonSchemaPtr& reached) {
    std::size_t const slash = reference.find('/');
    std::string namespace_id = reference.substr(0, slash);
    // The character before the path ends the namespace ("#" in a well-formed reference) and belongs to neither.
    if (slash != std::string::npos && !namespace_id.empty()) namespace_id.pop_back();
    std::vector<std::string> segments;
    if (slash != std::string::npos) {
        // The path begins with its '/', so its first segment is empty and every front keeps the slash.
        std::string_view rest = std::string_view(reference).substr(slash);
        for (std::size_t cut = rest.find('/'); cut != std::string_view::npos; cut = rest.find('/')) {
            segments.emplace_back(rest.substr(0, cut));
            rest.remove_prefix(cut + 1);
        }
        segments.emplace_back(rest);
    }

    SchemaKey const key = server_schema_key(namespace_id);
    std::size_t front = segments.size();
    for (; front > 0; --front) {
        std::string text = namespace_id + "#";
        for (std::size_t i = 0; i < front; ++i) {
            if (i != 0) text += '/';
            text += segments[i];
        }
        reached = JsonSchema::from_definition(store, key, text);
        if (reached) break;
    }
    if (!reached) return ResultPair(ErrorValue::INVALID_SYMBOL);
    for (std::size_t i = front; i < segments.size(); ++i) {
        reached = reached->child(segments[i]);
        if (!reached) {
            return ResultPair(ErrorValue::INVALID_SUBSYMBOL,
                              std::string(kUnresolvedSegmentStart) + segments[i] + kUnresolvedSegmentEnd);
        }
    }
    return {};
}

JsonSchemaPtr symbol_schema_of(ConfigHandler& config, std::string const& name, bool write,
                               std::optional<double> version) {
    return write ? config.get_write_value_schema(name.c_str(), version)
                 : config.get_symbol_schema(name.c_str(), version);
}

// What a configured symbol's schema answers at the symbol path, into `answer`, and with "AllVersions" per
// version into `all`; `at_path` becomes the schema the answer describes.
ResultPair symbol_answer(ExtHost& host, Command const& command, SchemaRequest const& request, Value& answer, Value& all,
                         JsonSchemaPtr& at_path) {
    ConfigHandler& config = host.config_handler();
    std::vector<std::string> const parts = SymbolPath::elements(request.symbol.c_str(), false);
    std::optional<SymbolSettings> const settings =
        parts.empty() ? std::nullopt : config.symbol_settings(parts.front().c_str());
    if (!settings) return ResultPair(ErrorValue::SYMBOL_NOT_MAPPED);

    bool const configuration = settings->mapping == kConfigMapping;
    if (!configuration) {
        if (request.all_versions) {
            ConstValueRef const versions(settings->versions);
            for (std::size_t i = 0; versions.type() == ValueType::Vector && i < versions.size(); ++i) {
                double const version = versions[i].get_double();
                JsonSchemaPtr const schema = symbol_schema_of(config, parts.front(), request.write, version);
                if (!schema) continue;
                if (all.type() != ValueType::Struct) all.set_type(ValueType::Struct);
                all.get_object().insert_or_update(
                    version_text(version), schema->path_to_value(request.symbol, kSchemaPathSkipFirst, request.flags));
            }
        }
        if (JsonSchemaPtr const schema = symbol_schema_of(config, parts.front(), request.write, request.version)) {
            answer = schema->path_to_value(request.symbol, kSchemaPathSkipFirst, request.flags);
            at_path = schema->subschema_for_path(request.symbol, kSchemaPathSkipFirst);
        }
    } else {
        // The configuration has one version; its schema is the domain's.
        at_path = config.get_schema(settings->domain.c_str(), request.symbol.c_str());
        Value document;
        if (at_path) at_path->to_value(document, request.flags);
        if (request.all_versions) {
            if (document.type() != ValueType::Null) {
                all.set_type(ValueType::Struct);
                all.get_object().insert_or_update(version_text(kFirstSchemaVersion), std::move(document));
            }
        } else {
            answer = std::move(document);
        }
    }
    if ((request.all_versions ? all : answer).type() == ValueType::Null) {
        return ResultPair(ErrorValue::SYMBOL_SCHEMA_MISSING);
    }

    if (answer.type() == ValueType::Null) return {};
    if (command.version() > kFirstCommandVersion && request.merge) {
        Value extension;
        extension.set_type(ValueType::Struct);
        extension.get_object().insert_or_update(kVisibilityMember, visibility_text(settings->visibility));
        Schema::extend_all_of(ValueRef(answer), extension);
    }
    if (configuration && (command.options() & CommandOption::Config) != CommandOption::None &&
        is_object_type(answer.type())) {
        std::shared_ptr<IDomain> const domain = host.get_domain(settings->domain.c_str());
        if (ExtensionConfig const* const extension = domain ? domain_extension_config(*domain) : nullptr) {
            answer.get_object().insert_or_update(kSymbolCategoriesMember, extension->symbol_categories());
        }
    }
    return {};
}

// Every definition of the general namespace that the schema, or what a function of it is called with, uses.
void add_definitions(JsonSchema const& schema, uint32_t flags, Value& answer) {
    if (!is_object_type(answer.type())) return;
    Value definitions{ConstValueRef(answer)[kDefinitionsMember]};
    if (!is_object_type(definitions.type())) definitions.set_type(ValueType::Map);
    uint32_t const form = (flags & kSimplifyQuery) != 0 ? kSimplifiedDefinitionDocument : kDefinitionDocument;
    SchemaPathCollector collector;
    schema.collect_paths(collector, definitions, form, {kGeneralNamespace});
    if (JsonSchemaPtr const write_value = schema.write_value_schema()) {
        write_value->collect_paths(collector, definitions, form, {kGeneralNamespace});
    }
    answer.get_object().insert_or_update(kDefinitionsMember, std::move(definitions));
}

ResultPair answer_schema(ExtHost& host, Command& command) {
    std::optional<SchemaRequest> const request = read_request(command);
    if (!request) return ResultPair(ErrorValue::INVALID_PARAMETER);

    Value answer;
    Value all;
    JsonSchemaPtr at_path;
    bool const reference = std::string_view(request->symbol).starts_with(kReferencePrefix);
    if (reference) {
        ResultPair const resolved = resolve_reference(host.schema_storage(), request->symbol, at_path);
        if (resolved.result() != ErrorValue::SUCCESS) return resolved;
        at_path->to_value(answer, request->flags | kDefinitionDocument);
    } else {
        ResultPair const found = symbol_answer(host, command, *request, answer, all, at_path);
        if (found.result() != ErrorValue::SUCCESS) return found;
    }
    if ((request->flags & kAddAllRefsQuery) != 0 && at_path) add_definitions(*at_path, request->flags, answer);

    Value& result = request->all_versions && !reference ? all : answer;
    // A client that asks again with the answer it holds gets it left alone.
    if (!(ConstValueRef(command.read_value()) == ConstValueRef(result))) command.set_read_value(std::move(result));
    return {};
}

}  // namespace get_schema
}  // namespace

ErrorValue get_schema_command(CommandHandler& handler, Context const&, CommandHandlerRequestPtr const&,
                              Command& command) {
    ResultPair const result = get_schema::answer_schema(handler.host(), command);
    command.set_reason(result.text() != nullptr ? result.text() : "");
    return result.result();
}

}  // namespace OrvixSrv
