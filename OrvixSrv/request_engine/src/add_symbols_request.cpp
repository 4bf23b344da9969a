// The nested request of AddSymbols: the domain's symbol tree and the server's symbol names come back, the
// tree's marked paths are expanded into concrete symbols, and those not yet mapped are written into SYMBOLS in
// one change.

#include <algorithm>
#include <string_view>
#include <utility>

#include "Helper/server_names.h"
#include "Helper/symbol_path.h"
#include "Helper/value_types.h"
#include "host/ext_host.h"
#include "nested_requests.h"

namespace OrvixSrv {
namespace {
// Its own namespace: a unity build joins the engine's files.
namespace add_symbols {

constexpr char kListSymbolNames[] = "ListSymbolNames";
constexpr char kSymbolsKey[] = "SYMBOLS";
constexpr char kProperties[] = "properties";
constexpr char kDryRun[] = "dryRun";
constexpr char kSkipExisting[] = "skipExisting";
constexpr char kPath[] = "path";
constexpr char kNamePrefix[] = "namePrefix";
constexpr char kIgnore[] = "ignore";
constexpr char kOptions[] = "options";
constexpr char kLimit[] = "limit";
constexpr int64_t kDefaultLimit = 1000;
constexpr char kLimitExceeded[] = "Maximum number of AddSymbol calls exceeded.";

// The first two are placeholders in a schema path. A map entry has no fixed keys to list, so
// expansion gives up on it, while an array item is replaced by one element per index.
constexpr std::string_view kMapEntry{"{key}"};
constexpr std::string_view kArrayItem{"[-1]"};
constexpr std::string_view kSeparator{"::"};

// The engine's selections of a tree's symbol paths.
constexpr uint8_t kMarkedPaths = 0;
constexpr uint8_t kIgnoredPaths = 1;
// The sub-symbol schemas are written in this form.
constexpr uint32_t kSymbolDocument = 128;
// Above this command version a limit that is reached is an error.
constexpr double kStrictLimitVersion = 1.0;

// Yields an unbound reference when the parent has no command, so callers test is_object_type
// before they look up a member.
ConstValueRef parent_write(NestedRequestParent const& parent) {
    return parent.command != nullptr ? std::as_const(*parent.command).write_value() : ConstValueRef();
}

// A missing member, a member of another type and a write value that is no object all give the
// empty string, which callers treat as no filter or no prefix.
std::string member_text(ConstValueRef object, char const* name) {
    if (!is_object_type(object.type())) return {};
    ConstValueRef const member = object[name];
    return member.type() == ValueType::String ? std::string(member.get_string()) : std::string();
}

// The member a read value entry takes the first time a name is met; later outcomes of the name keep it.
void note_outcome(ValueRef read, std::string const& name, bool added) { read.get_object().insert(name, Value(added)); }

}  // namespace add_symbols
}  // namespace

// ---- Path expansion

std::vector<std::string> array_index_elements(JsonSchema const& schema) {
    // Only the guaranteed length of an array can be listed. With min_items 3 the result is "[0]",
    // "[1]", "[2]"; without min_items, or with 0 or less, it is empty and the caller drops the
    // path.
    std::vector<std::string> elements;
    std::optional<int32_t> const count = schema.min_items();
    if (!count || *count <= 0) return elements;
    elements.reserve(static_cast<std::size_t>(*count));
    for (int32_t i = 0; i < *count; ++i) elements.push_back("[" + std::to_string(i) + "]");
    return elements;
}

// Matches whole path elements, not mere text prefixes. The filter "A::B" accepts "A::B", "A::B::C"
// and "A::B[0]", but not "A::Bc", because what follows the filter must begin with a separator or
// an index. An empty filter accepts every path.
bool path_matches_filter(std::string const& filter, std::string const& path) {
    if (filter.empty() || path == filter) return true;
    if (!std::string_view(path).starts_with(filter)) return false;
    std::string_view const rest = std::string_view(path).substr(filter.size());
    return rest.starts_with(add_symbols::kSeparator) || rest.starts_with('[');
}

// Works in two passes: the first walks the schema and collects the possible spellings of each
// element, the second combines them. With min_items 2 on Axis, the elements Axis, [-1], Pos become
// Axis, [0], Pos and Axis, [1], Pos. An empty result means the path has no concrete form, and the
// caller then adds nothing for it. At most cap paths are returned.
std::vector<std::vector<std::string>> expand_symbol_path(std::vector<std::string> const& elements,
                                                         JsonSchemaPtr const& root, std::size_t cap) {
    std::vector<std::vector<std::string>> choices;
    choices.reserve(elements.size());
    JsonSchemaPtr current = root;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        std::string const& element = elements[i];
        if (element == add_symbols::kMapEntry) return {};
        std::vector<std::string> choice;
        if (element == add_symbols::kArrayItem) {
            // At this point current is the schema of the array itself, reached through the
            // elements before, so its min_items gives the number of indices.
            if (!current) return {};
            choice = array_index_elements(*current);
            if (choice.empty()) return {};
        } else {
            choice.push_back(element);
        }
        // The walk goes on below the first entry; the schemas below the other indices are alike.
        std::string const& first = choice.front();
        JsonSchemaPtr next;
        if (current) {
            // The brackets are cut off to get the index: "[12]" has 4 characters, so substr(1, 2)
            // leaves "12".
            next = first.starts_with('[') ? current->item(std::stoll(first.substr(1, first.size() - 2)))
                                          : current->child(first);
        }
        // A schema that cannot be found is tolerated for the last element only, since nothing has
        // to be looked up below it.
        if (!next && i + 1 < elements.size()) return {};
        current = std::move(next);
        choices.push_back(std::move(choice));
    }

    // The single empty path is the seed that the first choice extends; starting from no path at
    // all, the loops would never produce one.
    std::vector<std::vector<std::string>> paths{{}};
    for (std::vector<std::string> const& choice : choices) {
        std::vector<std::vector<std::string>> longer;
        for (std::vector<std::string> const& path : paths) {
            for (std::string const& element : choice) {
                // Cutting off inside a round loses none of the first cap results, because each
                // choice holds at least one element and so each kept prefix still leads to a full
                // path. With cap 3 and two choices of two elements, the rounds give 2 and then 3
                // paths. A cap of 0 gives none.
                if (longer.size() >= cap) break;
                std::vector<std::string> extended = path;
                extended.push_back(element);
                longer.push_back(std::move(extended));
            }
            if (longer.size() >= cap) break;
        }
        paths = std::move(longer);
    }
    // Without elements the seed would be returned as one empty path.
    if (elements.empty()) return {};
    return paths;
}

// ---- AddSymbolsNestedRequest

AddSymbolsNestedRequest::AddSymbolsNestedRequest(CommandHandler& handler, NestedRequestParent parent, Context context,
                                                 std::shared_ptr<RequestData> request, std::string domain)
    : NestedAsyncRequest(handler, std::move(parent), std::move(context), std::move(request)),
      domain_(std::move(domain)) {}

std::shared_ptr<AddSymbolsNestedRequest> AddSymbolsNestedRequest::create(CommandHandler& handler,
                                                                         NestedRequestParent parent, Context context,
                                                                         std::shared_ptr<RequestData> request,
                                                                         std::string domain) {
    return std::shared_ptr<AddSymbolsNestedRequest>(new AddSymbolsNestedRequest(
        handler, std::move(parent), std::move(context), std::move(request), std::move(domain)));
}

// The names are compared with the finished symbol name, so they must include the name prefix and
// the domain. Entries that are not strings are passed over, and anything but a vector ignores
// nothing.
std::set<std::string> AddSymbolsNestedRequest::ignore_set() const {
    std::set<std::string> names;
    ConstValueRef const write = add_symbols::parent_write(parent_);
    ConstValueRef const ignore = is_object_type(write.type()) ? write[add_symbols::kIgnore] : ConstValueRef();
    if (ignore.type() != ValueType::Vector) return names;
    for (uint64_t i = 0; i < ignore.size(); ++i) {
        if (ignore[i].type() == ValueType::String) names.emplace(ignore[i].get_string());
    }
    return names;
}

// A flag that is absent counts as false, as does any flag when the write value is no object.
bool AddSymbolsNestedRequest::write_flag(char const* name) const {
    ConstValueRef const write = add_symbols::parent_write(parent_);
    if (!is_object_type(write.type())) return false;
    ConstValueRef const flag = write[name];
    return flag.bound() && flag.get_bool();
}

// Fills existing_names_ from the ListSymbolNames answer in the server domain's group. It has to
// run before collect_symbols, which consults the set for skipExisting. A missing group or command
// gives UNEXPECTED, and a refused command passes on its own result and reason.
ResultPair AddSymbolsNestedRequest::collect_existing_names() {
    auto const group = request_data_->command_groups.find(kServerDomain);
    if (group == request_data_->command_groups.end()) return ResultPair(ErrorValue::UNEXPECTED);
    Command const* names = nullptr;
    for (std::size_t i = 0; i < group->second.size() && names == nullptr; ++i) {
        Command const& command = *group->second[i];
        if (std::string_view(command.name()) == add_symbols::kListSymbolNames) names = &command;
    }
    if (names == nullptr) return ResultPair(ErrorValue::UNEXPECTED);
    if (names->server_result() != ErrorValue::SUCCESS) {
        return ResultPair(names->server_result(), names->reason() != nullptr ? names->reason() : "");
    }
    ConstValueRef const list = names->read_value();
    for (uint64_t i = 0; list.type() == ValueType::Vector && i < list.size(); ++i) {
        if (list[i].type() == ValueType::String) existing_names_.emplace(list[i].get_string());
    }
    return {};
}

// Returns the tree with an object under "properties" even if the domain answered nothing usable,
// so that the internal symbols always have a place to go. An empty optional means the parent's
// result has already been set, and the caller must not set another.
std::optional<Value> AddSymbolsNestedRequest::build_symbol_tree() {
    Value tree;
    auto const group = request_data_->command_groups.find(domain_);
    if (group != request_data_->command_groups.end()) {
        for (std::size_t i = 0; i < group->second.size(); ++i) {
            Command const& command = *group->second[i];
            // The server's name list can share this group when domain_ is the server domain. The
            // first command that is not the list is taken as the tree's, and the loop ends there
            // whether or not it succeeded.
            if (std::string_view(command.name()) == add_symbols::kListSymbolNames) continue;
            // An internal group's answers are not finished: a refusal shows in the extension result alone.
            if (command.server_result() == ErrorValue::SUCCESS && command.extension_result() == 0) {
                tree = Value(command.read_value());
            }
            break;
        }
    }
    if (!is_object_type(tree.type())) tree.set_type(ValueType::Struct);
    ValueRef properties = ValueRef(tree)[add_symbols::kProperties];
    if (!properties.bound()) {
        tree.get_object().insert(add_symbols::kProperties, Value().set_type(ValueType::Struct));
        // The earlier reference was looked up before the member existed and is unbound, so it is
        // fetched again.
        properties = ValueRef(tree)[add_symbols::kProperties];
    }
    if (!is_object_type(properties.type())) properties.set_type(ValueType::Struct);
    if (!add_internal_symbols(host_, domain_, properties)) {
        set_parent_result(ErrorValue::EXTENSION_CONFIG, static_cast<uint32_t>(ErrorValue::EXTENSION_CONFIG), "");
        return std::nullopt;
    }
    return tree;
}

// Goes from schema paths to concrete names, records an outcome for each name in the parent's read
// value, and fills two collections under the same names: symbols holds what is to be written into
// SYMBOLS, entries what finish needs after that write. Nothing is stored here, so an error in out
// still leaves SYMBOLS untouched.
void AddSymbolsNestedRequest::collect_symbols(ResultPair& out, JsonSchemaPtr const& tree, int64_t limit, double version,
                                              Value& symbols, std::map<std::string, AddedSymbol>& entries) {
    out = ResultPair();
    Command* const command = parent_.command;
    if (command == nullptr || !tree) return;
    bool const strict = version > add_symbols::kStrictLimitVersion;
    // In strict mode one path beyond the limit is let through, so that exceeding it can be told
    // from just meeting it. A limit of 1000 gives a cap of 1001, and a count of 1001 is the error;
    // otherwise the cap is 1000 and the rest is silently left off. A negative limit counts as 0.
    uint64_t const cap = static_cast<uint64_t>(std::max<int64_t>(limit, 0)) + (strict ? 1 : 0);

    std::vector<std::vector<std::string>> const candidates = tree->symbol_paths(add_symbols::kMarkedPaths, cap);
    std::vector<std::vector<std::string>> const ignored_list = tree->symbol_paths(add_symbols::kIgnoredPaths, cap);
    std::set<std::vector<std::string>> const ignored(ignored_list.begin(), ignored_list.end());

    ValueRef read = command->read_value();
    read.set(Value().set_type(ValueType::Struct));

    ConstValueRef const write = add_symbols::parent_write(parent_);
    bool const dry_run = write_flag(add_symbols::kDryRun);
    bool const skip_existing = write_flag(add_symbols::kSkipExisting);
    std::string const filter = add_symbols::member_text(write, add_symbols::kPath);
    std::string const name_prefix = add_symbols::member_text(write, add_symbols::kNamePrefix);
    std::set<std::string> const ignore = ignore_set();
    Value options;
    if (is_object_type(write.type()) && write[add_symbols::kOptions].bound()) {
        options = Value(write[add_symbols::kOptions]);
    }
    // Candidates still carry [-1] where the filter may name a real index, so they are compared
    // only up to the filter's first bracket. For "A::B[2]::C" that is "A::B"; the whole filter is
    // applied once the indices are filled in.
    std::string const filter_base = filter.substr(0, filter.find('['));

    if (symbols.type() != ValueType::Map) symbols.set_type(ValueType::Map);
    uint64_t count = 0;
    for (std::vector<std::string> const& candidate : candidates) {
        if (count >= cap) break;
        // The comparison is made on unexpanded paths, so one ignored array path removes all its
        // indices at once.
        if (ignored.contains(candidate)) continue;
        if (!path_matches_filter(filter_base, SymbolPath::join(candidate))) continue;
        for (std::vector<std::string> const& expanded : expand_symbol_path(candidate, tree, cap)) {
            if (count >= cap) break;
            std::string const concrete = SymbolPath::join(expanded);
            if (!path_matches_filter(filter, concrete)) continue;
            // Counted before the name is checked, so ignored, existing and dry-run symbols use up
            // the limit as well.
            ++count;
            std::string const name = name_prefix + domain_ + "." + SymbolPath::to_identifier(concrete);
            if (ignore.contains(name) || (skip_existing && existing_names_.contains(name))) {
                add_symbols::note_outcome(read, name, false);
                continue;
            }
            // A dry run reports true for the name but leaves symbols and entries empty.
            if (dry_run) {
                add_symbols::note_outcome(read, name, true);
                continue;
            }

            JsonSchemaPtr const schema = tree->subschema_for_path(concrete, 0);
            bool const hidden = schema && schema->is_hidden();
            bool const read_only = schema && schema->is_read_only();
            std::optional<Value> const groups = schema ? schema->user_groups() : std::nullopt;
            int32_t const access = read_only ? 1 : 3;
            // Groups and access are kept apart from the symbol's entry because finish sets them
            // through the access handler, and only for schemas that name user groups.
            AddedSymbol& added = entries[name];
            added.schema = schema;
            if (groups) {
                added.user_groups = *groups;
                added.access = static_cast<uint8_t>(access);
            }

            Value entry;
            ObjectView const members = entry.set_type(ValueType::Struct).get_object();
            members.insert(kSymbolDomain, Value(std::string_view(domain_)));
            members.insert(kSymbolAccess, Value(access));
            members.insert(kSymbolUseMapping, Value(true));
            members.insert(kSymbolHidden, Value(hidden));
            members.insert(kSymbolDynamic, Value(true));
            if (schema) {
                Value document;
                schema->to_value(ValueRef(document), add_symbols::kSymbolDocument);
                members.insert(kSymbolSchema, std::move(document));
            }
            if (!options.empty()) members.insert(kSymbolOptions, options);
            std::optional<std::string> const spelled = tree->canonical_path(concrete);
            if (spelled && !spelled->empty()) {
                // What remains of the concrete path after the length of the canonical spelling is
                // the part below the mapping. The min keeps substr from throwing when the spelling
                // is the longer one; the remainder is then empty.
                members.insert(kSymbolSubsymbolMapping,
                               Value(std::string_view(concrete).substr(std::min(spelled->size(), concrete.size()))));
                members.insert(kSymbolMapping, Value(std::string_view(*spelled)));
            }
            // Takes effect only when no canonical path was inserted above, since insert keeps a
            // member that is already there.
            members.insert(kSymbolMapping, Value(std::string_view(concrete)));
            symbols.get_object().insert_or_update(name, std::move(entry));
            add_symbols::note_outcome(read, name, true);
        }
    }
    if (strict && count >= cap) out = ResultPair(ErrorValue::EXCLUDED, add_symbols::kLimitExceeded);
}

// Runs in a fixed order: existing names, tree, compiled schema, collected symbols, one write, then
// the follow-up work per symbol. Each failure up to the write sets the parent's result and ends
// the run, so schema definitions and group rights are handled only for symbols that were written.
bool AddSymbolsNestedRequest::finish() {
    Command* const command = parent_.command;
    if (command == nullptr) return true;
    ResultPair const existing = collect_existing_names();
    if (existing.result() != ErrorValue::SUCCESS) {
        fail_parent(existing);
        return true;
    }
    std::optional<Value> const tree = build_symbol_tree();
    if (!tree) return true;
    JsonSchemaResult const compiled = JsonSchema::from_value(
        host_.schema_storage(), SchemaKey{std::string(kSymbolSchemaNamespace), domain_}, ConstValueRef(*tree), 0, {});
    if (!compiled.schema) {
        fail_parent(compiled.result);
        return true;
    }
    ConstValueRef const write = add_symbols::parent_write(parent_);
    ConstValueRef const limit_member = is_object_type(write.type()) ? write[add_symbols::kLimit] : ConstValueRef();
    // A limit of any type other than Int is disregarded, and the default of 1000 applies.
    int64_t const limit = limit_member.type() == ValueType::Int ? limit_member.get_int64() : add_symbols::kDefaultLimit;

    Value symbols;
    std::map<std::string, AddedSymbol> entries;
    ResultPair collected;
    collect_symbols(collected, compiled.schema, limit, command->version(), symbols, entries);
    if (collected.result() != ErrorValue::SUCCESS) {
        fail_parent(collected);
        return true;
    }
    if (write_flag(add_symbols::kDryRun) || symbols.empty()) return true;

    Context write_context = host_.server_context();
    uint32_t const number = parent_request_number();
    write_context.set_hash(number);
    ConfigHandler& config = host_.config_handler();
    // SYMBOLS is written whole: the entries it holds stay beside the new ones.
    Value all;
    config.get_value(ValueRef(all), add_symbols::kSymbolsKey, kServerDomain);
    if (!is_object_type(all.type())) all.set_type(ValueType::Map);
    // A name that SYMBOLS already holds gets the new entry in place of the old one.
    for (auto const& [name, entry] : std::as_const(symbols).get_object().entries()) {
        all.get_object().insert_or_update(std::string(name), entry);
    }
    ErrorValue const written = config.write_symbols(all);
    if (written != ErrorValue::SUCCESS) {
        set_parent_result(written, static_cast<uint32_t>(written), std::nullopt);
        return true;
    }
    config.add_subscription_hash(kServerDomain, number);
    std::set<JsonSchema const*> checked;
    ValueRecord const& groups = parent_user_groups();
    for (auto& [name, added] : entries) {
        // Several symbols can share one schema object, so each is checked once, told apart by its
        // address. The pointers stay valid because entries holds the schemas throughout the loop.
        if (added.schema && checked.insert(added.schema.get()).second) {
            Value entry;
            entry.set_type(ValueType::Struct);
            // Stores the definitions the schema uses; what it finds does not stop the others.
            (void)config.check_symbol_complexity(write_context, groups, *command, ValueRef(entry), added.schema);
        }
        if (added.user_groups.type() != ValueType::Null && !added.user_groups.empty()) {
            (void)host_.access().set_symbol_group_access(write_context, name, added.user_groups,
                                                         static_cast<int8_t>(added.access), true);
        }
    }
    release_server_count(write_context);
    return true;
}

}  // namespace OrvixSrv
