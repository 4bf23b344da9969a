/*
 * Completes and classifies a runtime's cached datatypes and symbols, then builds from them one
 * path set per flag, in which a node carries the flag, its children by name and a link to a type.
 * The first entry point runs five passes, which rework the datatypes and symbols maps in place,
 * later passes relying on the marks of earlier ones. The second builds the path sets and needs the
 * top-level and alias marks of the first. Cached entries are not modified: a pass copies one,
 * changes the copy and inserts it under the same name, so a pointer fetched earlier still shows
 * the old state.
 */
#include "type_analyzer.h"

#include "Helper/mutex.h"
#include "base_types.h"
#include "datatype_cache.h"
#include "datatype_checks.h"
#include "path_text.h"

namespace OrvixPyx {

using OrvixSrv::MutexLock;

namespace {

constexpr uint16_t kAnalysisVectorKind = static_cast<uint16_t>(OrvixSrv::ValueType::Vector);
constexpr char kVarInOutMark[] = " (VAR_IN_OUT)";
constexpr char kArrayPrefix[] = "ARRAY ";
constexpr char kDerefPrefix[] = "DEREF OF ";
// One path set exists per flag. A flag added here also needs its own case in node_flag, or it
// would be answered by the default there.
constexpr uint32_t kPathFlags[] = {PathFlag::kHidden, PathFlag::kShowRecursively, PathFlag::kNoVisibility,
                                   PathFlag::kReadOnly};

bool has_dimensions(Datatype const& type) { return type.array_info().dimension_count() != 0; }

// Bits 22, 23 and 27: classified before, and not again.
bool is_handled_alias(Datatype const& type) {
    return type.has_flag_0x80() || type.has_flag_0x10() || type.is_forwarding_alias();
}

// Whether a node of the set of `flag` carries it for these attribute flags.
bool node_flag(uint32_t flag, uint16_t attributes) {
    switch (flag) {
    case PathFlag::kHidden: return (attributes & PlcAttributeFlag::kHide) != 0;
    case PathFlag::kShowRecursively: return (attributes & PlcAttributeFlag::kShowRecursively) != 0;
    case PathFlag::kReadOnly: return (attributes & PlcAttributeFlag::kReadOnly) != 0;
    // Left for kNoVisibility: true when none of the three visibility attributes is set. Attributes
    // of kReadOnly alone thus give true for both kReadOnly and kNoVisibility.
    default:
        return (attributes &
                (PlcAttributeFlag::kShow | PlcAttributeFlag::kShowRecursively | PlcAttributeFlag::kHide)) == 0;
    }
}

void remove_all(std::string& text, std::string_view part) {
    // The search resumes where the text was cut out. The part must not be empty, since find would
    // then return the same position without end.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at))
        text.erase(at, part.size());
}

}  // namespace

// ---- Pass 1

void TypeAnalyzer::complete_null_types() {
    MutexLock lock(runtime_->datatypes.mutex());
    for (std::string const& name : runtime_->datatypes.keys()) {
        if (name.empty()) continue;
        DatatypePtr const type = runtime_->datatypes.find(name);
        // Kind 0 marks a type as still unclassified. Pass 3 sets it back to 0 for forwarding
        // aliases, so this pass has to come before that one.
        if (type != nullptr && type->kind() == 0) complete_null_type(name);
    }
}

void TypeAnalyzer::complete_null_type(std::string const& name) {
    DatatypeMap& cache = runtime_->datatypes;
    DatatypePtr const type = cache.find_maybe_locked(name, false);
    if (type == nullptr) return;
    DatatypeData data = DatatypeData::from_datatype(*type);
    // A size of 0 counts as unknown and goes to the classifier as -1. The 64-bit type keeps a size
    // of 0xFFFFFFFF at 4294967295 instead of letting it turn into that -1.
    int64_t const size = data.size == 0 ? -1 : static_cast<int64_t>(data.size);
    if (classify_base_type(size, name.c_str(), data.kind, data.data_type_id) == 0) {
        uint32_t const id = data.data_type_id;
        if (id != PyxTypeId::kString && id != PyxTypeId::kWString) {
            if (name.size() > 5 && name.compare(0, 6, kArrayPrefix) == 0) {
                // Nothing more than the classification.
            } else if (name.find(kVarInOutMark) != std::string::npos) {
                // A type marked as VAR_IN_OUT takes over the whole entry of the plain type: "FB_X
                // (VAR_IN_OUT)" is looked up as "FB_X", the blank being part of the mark. If that
                // is not cached, the classification made above stays.
                std::string plain = name;
                remove_all(plain, kVarInOutMark);
                if (DatatypePtr const found = cache.find_maybe_locked(plain, false)) {
                    data = DatatypeData::from_datatype(*found);
                }
            } else if (data.size < 1 && is_supported_bit_type(name)) {
                data.size = static_cast<uint32_t>(pyx_type_size(id));
            }
        } else if (data.size == 0) {
            // The length is derived from the text of the type name. Without one the size remains
            // 0.
            if (std::optional<uint64_t> const length = string_type_length(name, id)) {
                data.size = static_cast<uint32_t>(*length);
            }
        }
        // The entry copied from the plain type brought that type's name along, while this one must
        // keep the name it is cached under.
        data.name = name;
    }
    cache.insert_maybe_locked(name, make_datatype(std::move(data)), false);
}

// ---- Pass 2

void TypeAnalyzer::mark_top_level_symbols() {
    SymbolMap& symbols = runtime_->symbols;
    MutexLock lock(symbols.mutex());
    for (std::string const& name : symbols.keys()) {
        if (!runtime_->no_cached_parent(name, false)) continue;
        SymbolInfoPtr const symbol = symbols.find(name);
        if (symbol == nullptr) continue;
        // Symbols are shared as const, so the flag goes on a copy that replaces the entry.
        // build_attribute_trees passes over symbols without this flag.
        SymbolInfo copy = *symbol;
        copy.flags |= SymbolInfo::kTopLevel;
        symbols.insert(name, std::make_shared<SymbolInfo const>(std::move(copy)));
    }
}

// ---- Pass 3

void TypeAnalyzer::classify_aliases() {
    MutexLock lock(runtime_->datatypes.mutex());
    for (std::string const& name : runtime_->datatypes.keys()) {
        DatatypePtr const type = runtime_->datatypes.find(name);
        if (type == nullptr) continue;
        // A new set for each name: it guards one chain against cycles, and names left from another
        // chain would make classify_alias return false for them.
        std::set<std::string> on_the_way;
        classify_alias(type, on_the_way);
    }
}

// Returns true if the type is an alias with its classification settled, false if it is no alias,
// its target is not cached or the chain has come back to it. The target is classified first where
// needed, so the order of the names does not matter: for A -> B -> INT, with none of the special
// cases applying, B becomes a plain alias and A a forwarding one, whichever is reached first.
bool TypeAnalyzer::classify_alias(DatatypePtr const& type, std::set<std::string>& on_the_way) {
    if (is_handled_alias(*type)) return true;
    if (!is_alias_type(*type)) return false;
    // An alias that leads back to itself is not classified.
    if (!on_the_way.insert(type->name()).second) return false;
    DatatypePtr const target = runtime_->datatypes.find_maybe_locked(type->type_name(), false);
    if (target == nullptr) return false;

    uint32_t mark = 0;
    // The first matching case decides. A target marked earlier, plain aliases included, is
    // recognised here without recursion.
    if (is_handled_alias(*target) || target->is_plain_alias()) {
        mark = DatatypeFlag::kForwardingAlias;
    } else if (alias_lacks_enum_values(*type, *target)) {
        mark = DatatypeFlag::kEnumAlias;
    } else if (!has_dimensions(*target) && alias_lacks_members(*type, *target)) {
        mark = DatatypeFlag::kStructureAlias;
    } else if (target->is_pointer_or_reference()) {
        mark = DatatypeFlag::kReferenceAlias;
    } else if (!has_dimensions(*type) && has_dimensions(*target)) {
        mark = DatatypeFlag::kForwardingAlias;
    } else if (classify_alias(target, on_the_way)) {
        mark = DatatypeFlag::kForwardingAlias;
    } else if (type->enum_value_count() != 0) {
        // An alias with enum values of its own gets no mark but counts as settled, so that an
        // alias leading to it becomes a forwarding one.
        return true;
    } else {
        mark = DatatypeFlag::kPlainAlias;
    }
    mark_alias(*type, mark);
    return true;
}

void TypeAnalyzer::mark_alias(Datatype const& alias, uint32_t mark) {
    DatatypeData data = DatatypeData::from_datatype(alias);
    data.flags |= mark;
    if ((data.flags & DatatypeFlag::kForwardingAlias) != 0) {
        // A forwarding alias has no kind of its own; analyze_type follows it to its target
        // instead.
        data.kind = 0;
        data.data_type_id = 0;
    }
    // Copied beforehand, because data, and its name with it, is moved from in the same call.
    std::string const name = data.name;
    runtime_->datatypes.insert_maybe_locked(name, make_datatype(std::move(data)), false);
}

// ---- Pass 4

void TypeAnalyzer::materialize_enum_aliases() {
    DatatypeMap& cache = runtime_->datatypes;
    MutexLock lock(cache.mutex());
    for (std::string const& name : cache.keys()) {
        DatatypePtr const alias = cache.find(name);
        if (alias == nullptr || !alias->has_flag_0x10()) continue;
        DatatypePtr const target = cache.find(alias->type_name());
        if (target == nullptr) continue;
        // The entry is rebuilt from the target, flags included, and only the attributes, name and
        // type name remain the alias's own. The alias must therefore be marked by pass 3 before
        // this runs.
        DatatypeData data = DatatypeData::from_datatype(*target);
        data.attributes = alias->attributes();
        data.name = alias->name();
        data.type_name = alias->type_name();
        cache.insert(name, make_datatype(std::move(data)));
    }
}

// ---- Pass 5

void TypeAnalyzer::copy_deref_methods() {
    DatatypeMap& cache = runtime_->datatypes;
    MutexLock lock(cache.mutex());
    // Without the terminating zero the prefix has 9 characters, so "DEREF OF FB_X" leads to
    // "FB_X".
    std::size_t const prefix = sizeof(kDerefPrefix) - 1;
    for (std::string const& name : cache.keys()) {
        if (name.compare(0, prefix, kDerefPrefix) != 0) continue;
        DatatypePtr const target = cache.find(name.substr(prefix));
        DatatypePtr const deref = cache.find(name);
        if (target == nullptr || deref == nullptr) continue;
        DatatypeData data = DatatypeData::from_datatype(*deref);
        // Replaces the list of methods instead of merging the two.
        data.methods = target->methods();
        cache.insert(name, make_datatype(std::move(data)));
    }
}

// ---- The path sets

void TypeAnalyzer::reset() {
    MutexLock lock(runtime_->path_set_mutex());
    for (uint32_t flag : kPathFlags) runtime_->path_set(flag).clear();
}

void TypeAnalyzer::build_attribute_trees() {
    // Takes and releases the path set mutex before the others are locked. From here on the order
    // is symbols, datatypes, path sets.
    reset();
    RuntimeConfig& runtime = *runtime_;
    MutexLock symbols(runtime.symbols.mutex());
    MutexLock datatypes(runtime.datatypes.mutex());
    // The names first: the analysis may add entries while it goes.
    for (std::string const& name : runtime.datatypes.keys()) {
        std::set<std::string> on_the_way;
        analyze_type(name, on_the_way);
    }
    MutexLock trees(runtime.path_set_mutex());
    runtime.symbols.for_each([&runtime](std::string const& name, SymbolInfoPtr const& symbol)
                                 NO_THREAD_SAFETY_ANALYSIS {
                                     if (symbol == nullptr || (symbol->flags & SymbolInfo::kTopLevel) == 0) return;
                                     // Symbols that differ only in array indices or path marks
                                     // share one key, and the last one visited determines the
                                     // node.
                                     std::string const key = strip_path_marks(strip_array_indices(name));
                                     uint16_t const attributes = symbol->attributes.flags();
                                     for (uint32_t flag : kPathFlags) {
                                         PathTrieNode node;
                                         node.flag = node_flag(flag, attributes);
                                         node.link = symbol->type_text;
                                         // The top-level symbols hang below the node with the
                                         // empty name. No type can collide with it, as
                                         // analyze_type returns at once for an empty name.
                                         runtime.path_set(flag)[std::string()].children[key] = std::move(node);
                                     }
                                 });
}

void TypeAnalyzer::analyze_type(std::string const& name, std::set<std::string>& on_the_way) {
    if (name.empty()) return;
    RuntimeConfig& runtime = *runtime_;
    // A chain that comes back to a type on its way ends here.
    if (!on_the_way.insert(name).second) return;
    DatatypePtr const type = get_or_add_datatype(runtime.datatypes, name);

    std::string target;
    PlcAttributes target_attributes;
    if (type->is_forwarding_alias() || type->is_pointer_or_reference() || type->is_reference_alias()) {
        // Finds the type whose tree this one shares. Its attributes count even when its name is
        // empty or a mere flag suffix and so gives no target.
        TypeLookup const lookup =
            follow_type(runtime, std::string(), type, false, true, TypeFollow::kDefault | TypeFollow::kStructureAliases,
                        kUnlimitedDereferences);
        if (lookup.datatype != nullptr) {
            target_attributes = lookup.attributes;
            if (!lookup.datatype->name().empty() && !is_type_flag_suffix(lookup.datatype->name())) {
                target = lookup.datatype->name();
            }
        }
    }
    if (type->kind() == kAnalysisVectorKind) target = type->type_name();

    {
        // Creates a node in every set, even for a type without children. The lock ends with the
        // block because the recursive call below takes it itself.
        MutexLock trees(runtime.path_set_mutex());
        for (uint32_t flag : kPathFlags) runtime.path_set(flag)[name];
    }
    if (!target.empty() && target != name && on_the_way.count(target) == 0) {
        analyze_type(target, on_the_way);
        MutexLock trees(runtime.path_set_mutex());
        for (uint32_t flag : kPathFlags) {
            PathSet& set = runtime.path_set(flag);
            // The target has been analyzed by now, so its flag and children are complete, except
            // where a cycle cut the chain short. The changes below affect only the copy.
            PathTrieNode const copy = set[target];
            set[name] = copy;
        }
    }

    MutexLock trees(runtime.path_set_mutex());
    uint16_t const attributes = type->attributes().flags() | target_attributes.flags();
    for (uint32_t flag : kPathFlags) {
        PathTrieNode& node = runtime.path_set(flag)[name];
        // The flag is only ever set here, so one copied from the target stays set.
        if (node_flag(flag, attributes)) node.flag = true;
    }
    if (is_structured_kind(type->kind())) {
        auto const add_children = [&runtime](std::string const& owner, auto const& entries) NO_THREAD_SAFETY_ANALYSIS {
            for (auto const& entry : entries) {
                uint16_t const entry_attributes = entry.attributes.flags();
                for (uint32_t flag : kPathFlags) {
                    PathTrieNode child;
                    child.flag = node_flag(flag, entry_attributes);
                    child.link = entry.type_name;
                    runtime.path_set(flag)[owner].children[entry.name] = std::move(child);
                }
            }
        };
        // A child's flag comes from the entry's own attributes, and its link names the type under
        // which the next level is found. Properties come second, so a property replaces a member
        // of the same name.
        add_children(name, type->members());
        add_children(name, type->properties());
    }
}

// ---- Entry points

void analyze_alias_types(ExtensionState& state, RuntimeConfigPtr const& runtime) {
    TypeAnalyzer analyzer(state, runtime);
    analyzer.complete_null_types();
    analyzer.mark_top_level_symbols();
    analyzer.classify_aliases();
    analyzer.materialize_enum_aliases();
    analyzer.copy_deref_methods();
}

void analyze_method_types(ExtensionState& state, RuntimeConfigPtr const& runtime) {
    placeholder_datatype(*runtime, true);
    TypeAnalyzer analyzer(state, runtime);
    analyzer.build_attribute_trees();
}

}  // namespace OrvixPyx
