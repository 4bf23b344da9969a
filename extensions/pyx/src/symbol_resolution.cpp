/*
 * Turns requested symbol paths into the native paths the device understands, and finds the data
 * type behind native paths. A requested path is looked up in the resolution cache first; otherwise
 * its top-level symbol is searched, the remaining elements are walked through the data types, and
 * the finishing step follows the last type and records the access in the symbol cache. Native
 * paths share the same walk but start at the nearest ancestor with a known type and keep their
 * indices as they are. The elements to walk are collected from the end of the path, so the walk
 * reads them in reverse. One access record passes through all steps by reference and gathers the
 * flags and the native path.
 */
#include "symbol_resolution.h"

#include <limits>

#include "base_types.h"
#include "datatype_cache.h"
#include "pyx/pyx_result_codes.h"
#include "symbol_cache.h"

namespace OrvixPyx {

using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;

namespace {

constexpr int kResolutionLookup = LookupOption::kCreate | LookupOption::kLock;
constexpr uint16_t kArrayKind = 5;

ExtensionResult resolution_failure(uint32_t code, std::string const& name, std::string const& text) {
    ExtensionResultBuilder builder(code, name);
    builder << text;
    return builder.to_result();
}

NativeSymbol failed_symbol(ExtensionResult error) {
    NativeSymbol symbol;
    symbol.error = std::move(error);
    return symbol;
}

std::string quoted_name(std::string const& text) { return "'" + text + "'"; }

bool ends_with_dereference(std::string const& path) {
    return !path.empty() && (path.back() == kPointerMark || path.back() == kReferenceMark);
}

// Takes a failed warning over; true when the step's error ends the walk.
bool take_over(NativeSymbol& into, NativeSymbol const& step) {
    // The warning is copied before the error is checked, so a step that fails still passes its
    // warning on. A step without a warning leaves an earlier one in place.
    if (step.warning.failed()) into.warning = step.warning;
    if (step.error.failed()) {
        into.error = step.error;
        return true;
    }
    return false;
}

std::string out_of_range_text(ArrayDimension const& dimension, int64_t upper, int64_t value) {
    return "Array index range [" + std::to_string(dimension.lower_bound) + ", " + std::to_string(upper) +
           ") is mapped to range [0, " + std::to_string(dimension.element_count) + "). Index " + std::to_string(value) +
           " is not in this range.";
}

}  // namespace

// ---- The cache

std::optional<std::pair<std::string, ResolvedPath>> ResolutionCache::find(std::string const& key) const {
    OrvixSrv::MutexLock lock(mutex);
    auto const found = paths.find(key);
    if (found == paths.end()) return std::nullopt;
    // Key and value are copied while the mutex is held, so the caller's result does not depend on
    // the entry staying in the cache.
    return *found;
}

std::vector<std::optional<ResolvedPath>> ResolutionCache::find_each(OrvixSrv::CommandTexts const& requested) const {
    std::vector<std::optional<ResolvedPath>> found(requested.size());
    // One lock covers the whole batch. The slots follow the order of `requested`, and a path that
    // is not cached leaves its slot empty.
    OrvixSrv::MutexLock lock(mutex);
    std::size_t position = 0;
    for (auto const& [command, path] : requested) {
        std::optional<ResolvedPath>& slot = found[position++];
        auto const entry = paths.find(path);
        if (entry == paths.end()) continue;
        // Native path, error and warning are taken over; the entry's access record is not copied.
        slot.emplace(entry->second.native_path);
        slot->error = entry->second.error;
        slot->warning = entry->second.warning;
    }
    return found;
}

std::optional<ResolvedPath> ResolutionCache::exchange(std::string const& key, ResolvedPath value) {
    // Takes no lock itself, so the mutex must be held, as `store` does. `try_emplace` leaves
    // `value` untouched when the key exists, which is why it can still be moved into the entry
    // below.
    auto const [entry, added] = paths.try_emplace(key, std::move(value));
    if (added) return std::nullopt;
    ResolvedPath previous = std::move(entry->second);
    entry->second = std::move(value);
    return previous;
}

void ResolutionCache::store(std::string const& key, ResolvedPath value) {
    OrvixSrv::MutexLock lock(mutex);
    // A replaced key keeps its place in the insertion order. Adding it again would list it twice,
    // and `trim` would then erase the entry at the older of the two places.
    if (exchange(key, std::move(value))) return;
    insertion_order.push_back(key);
    trim();
}

void ResolutionCache::trim() {
    // The oldest inserted entry goes first, however often it was read: with a capacity of 3 and
    // keys A, B and C, storing D erases A. Map and order list must shrink together, or the list
    // would name entries that are gone.
    while (insertion_order.size() > capacity) {
        paths.erase(insertion_order.front());
        insertion_order.pop_front();
    }
}

// ---- Requested paths

ResolvedPath resolve_symbol_path(ExtensionState& state, RuntimeConfigPtr const& runtime, std::string const& path,
                                 std::vector<std::string>& handles) {
    ResolutionCache& cache = runtime->resolution_cache;
    // This first lookup runs without the resolution mutex, so known paths do not wait for a
    // resolution in progress.
    auto cached = cache.find(path);
    if (!cached) {
        // Another thread may have resolved the path while this one waited for the resolution mutex.
        OrvixSrv::MutexLock serialised(runtime->resolution_mutex);
        cached = cache.find(path);
        if (!cached) {
            ResolvedPath resolved = resolve_symbol_path_uncached(state, runtime, path, handles);
            // Failed outcomes are stored as well, so a bad path gives the same error without a new
            // walk while its entry stays cached.
            cache.store(path, resolved);
            // The uncached resolution has already added the native path to `handles`; falling
            // through to the code below would add it a second time.
            return resolved;
        }
    }
    ResolvedPath& resolved = cached->second;
    // A cache hit must ask for the handle again, because `handles` belongs to this call and not to
    // the cached outcome.
    if (!resolved.native_path.empty() && !runtime->is_handle_exempt(resolved.native_path)) {
        handles.push_back(resolved.native_path);
    }
    return std::move(resolved);
}

ResolvedPath resolve_symbol_path_uncached(ExtensionState&, RuntimeConfigPtr const& runtime, std::string const& path,
                                          std::vector<std::string>& handles) {
    RuntimeConfig& r = *runtime;
    ResolvedPath result;
    // Without symbols and types every path would look invalid, so this case gets its own code that
    // points to the connection instead of the path.
    if (r.symbols.empty_locked() && r.datatypes.empty_locked()) {
        result.error =
            resolution_failure(OrvixSrv::HMI_PYX_E_EMPTY, path,
                               "There are no datatype and symbol information for this runtime. Check the connection "
                               "state.");
        return result;
    }
    TopLevelMatch const match = find_top_level_symbol(r, path);
    if (match.top_level_path.empty()) {
        result.error =
            resolution_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL, path,
                               "Unable to resolve the given path, because it does not start at a known top-layer "
                               "field");
        return result;
    }
    DatatypePtr const type =
        find_datatype(r, strip_array_indices(match.top_level_path), match.symbol->type_text, false, kResolutionLookup);
    if (type == nullptr) {
        result.native_path = match.top_level_path;
        result.error = resolution_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, path,
                                          "No type information for datatype " + quoted_name(match.symbol->type_text));
        return result;
    }
    // Requested paths count array indices from 0, hence the final `true`: the walk shifts each
    // index by the lower bound of its dimension.
    NativeSymbol const walked = walk_path_tokens(match, type, r, match.top_level_path, result.access, true);
    if (walked.warning.failed()) result.warning = walked.warning;
    if (walked.error.failed()) {
        result.error = walked.error;
        return result;
    }
    NativeSymbol const finished = finish_native_symbol(walked, r, match.top_level_path, result.access, true);
    if (finished.warning.failed()) result.warning = finished.warning;
    if (finished.error.failed()) {
        result.native_path = match.top_level_path;
        result.error = finished.error;
        result.warning = finished.warning;
        return result;
    }
    // The walk built the native path in the access record, and the swap moves it to the result,
    // leaving the record's path empty. It has to come after the finishing step, which extends that
    // path and stores the record with it.
    std::swap(result.native_path, result.access.path);
    if (result.native_path.empty()) {
        result.error = resolution_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL, path,
                                          "Path resolution succeeded but produced an empty symbol path");
    } else if (!r.is_handle_exempt(result.native_path)) {
        handles.push_back(result.native_path);
    }
    return result;
}

TopLevelMatch find_top_level_symbol(RuntimeConfig& runtime, std::string path) {
    TopLevelMatch match;
    match.access_suffix = split_access_suffix(path);
    // Elements are cut off the end until no index is left, so "MAIN.data[2].x" gives the tokens
    // "x" and "2]" and the search starts at "MAIN.data".
    while (path.find('[') != std::string::npos) {
        PathElement element = last_access_element(path);
        if (element.separator == 0) break;
        match.tokens.push_back(std::move(element));
    }
    match.top_level_path = path;
    while (!match.top_level_path.empty()) {
        // A separator of 0 means that nothing stood before the element just cut, so there is no
        // shorter path to try.
        if (!match.tokens.empty() && match.tokens.back().separator == 0) break;
        if (SymbolInfoPtr symbol = runtime.find_marked_symbol(match.top_level_path)) {
            match.symbol = std::move(symbol);
            return match;
        }
        // Each miss moves one more element from the path to the tokens, so the longest marked
        // symbol is the one found.
        match.tokens.push_back(last_access_element(match.top_level_path));
    }
    // A fresh match drops the collected tokens and any path text left by the break. The caller
    // recognises failure by the empty `top_level_path`.
    return TopLevelMatch{};
}

NativeSymbol walk_path_tokens(TopLevelMatch const& match, DatatypePtr const& datatype, RuntimeConfig& runtime,
                              std::string const& top_level_path, AccessRecord& access, bool zero_based) {
    NativeSymbol walked;
    walked.datatype = datatype;
    walked.path = top_level_path;
    // The record's path is only seeded when something will be appended to it and it is still
    // empty; a record taken from an ancestor already brings its own path.
    if (access.path.empty() && (!match.tokens.empty() || !match.access_suffix.empty())) access.path = top_level_path;
    // The tokens were collected from the last element to the first, so reading them backwards
    // gives path order. The steps change `walked.datatype`, `walked.path` and `access` in place,
    // and each step starts where the one before it ended.
    for (auto token = match.tokens.rbegin(); token != match.tokens.rend(); ++token) {
        // The flag is set by the step that reached the property and is checked before the next
        // token, so a path may end at a property without getter but not continue below it.
        if ((access.flags & 0x02) != 0) {
            walked.error =
                resolution_failure(OrvixSrv::HMI_PYX_E_RETURN_VALUE_SUBSYMBOL, walked.path,
                                   "It is not allowed to access a part of a property that only has a setter");
            return walked;
        }
        // A step leaves no type when the lookup of the next type finds none. That becomes an error
        // here, once a further element needs the type.
        if (walked.datatype == nullptr) {
            walked.error =
                resolution_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, walked.path, "No type information");
            return walked;
        }
        NativeSymbol const step =
            ends_with_index(token->text)
                ? resolve_array_access(*token, walked.datatype, runtime, walked.path, access, zero_based)
                : resolve_member_access(*token, walked.datatype, runtime, walked.path, access);
        if (take_over(walked, step)) return walked;
    }
    std::string const& suffix = match.access_suffix;
    if (!suffix.empty()) {
        if (walked.datatype == nullptr) {
            walked.error =
                resolution_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, walked.path, "No type information");
            return walked;
        }
        std::size_t const open = suffix.find('[');
        std::size_t const close = suffix.rfind(']');
        std::string rest = suffix;
        if (open != std::string::npos && close != std::string::npos && close > open) {
            // The index text ends with the last ']' and the character after it, if any: text other than a
            // dereference mark there keeps the group from being applied.
            PathElement const index{suffix.substr(open + 1, close - open + 1), '['};
            // For the suffix "[1,2]" the brackets are at 0 and 4, so the index text is "1,2]" and
            // nothing is left over. The first '[' and the last ']' are used, so several groups in
            // a row go to the array step as one text.
            rest = suffix.substr(close + 1);
            if (ends_with_index(index.text)) {
                NativeSymbol const step =
                    resolve_array_access(index, walked.datatype, runtime, walked.path, access, zero_based);
                if (take_over(walked, step)) return walked;
            }
        }
        if (!rest.empty()) {
            // The leftover text is not appended. The step works from the type reached so far and
            // updates type, path and access record itself.
            NativeSymbol const step = follow_symbol_type(runtime, walked.datatype, walked.path, access, 0x003F);
            if (take_over(walked, step)) return walked;
        }
    }
    // A path without tokens and suffix skipped the seeding above and is its own native path.
    if (access.path.empty()) access.path = walked.path;
    return walked;
}

NativeSymbol resolve_array_access(PathElement const& token, DatatypePtr& datatype, RuntimeConfig& runtime,
                                  std::string& native_path, AccessRecord& access, bool zero_based) {
    NativeSymbol result;
    std::vector<int64_t> const values = parse_index_list(token.text);
    std::size_t next = 0;
    // One token may index several nested arrays, and each round uses up the values of one of them.
    // For a zero-based "1,2" on an array 0..1 of arrays 1..3, the first round appends "[1]" and
    // the second, with 2 + 1, appends "[3]".
    while (next < values.size()) {
        // Repeated in each round, because the element type of one array may itself be an alias,
        // pointer or reference to the next.
        if (take_over(result, follow_symbol_type(runtime, datatype, native_path, access, 0x001B))) return result;
        if (datatype == nullptr || datatype->kind() != kArrayKind) {
            std::string const name = datatype == nullptr ? std::string() : datatype->name();
            return failed_symbol(resolution_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, native_path,
                                                    "Expected datatype " + quoted_name(name) + " to be an array"));
        }
        ArrayInfo const& info = datatype->array_info();
        // An array without dimensions would use up no value, so `next` would not advance in this
        // round.
        if (info.dimension_count() == 0) {
            return failed_symbol(
                resolution_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, native_path,
                                   "Array datatype " + quoted_name(datatype->name()) + " has zero dimensions"));
        }
        // An array must be indexed in all its dimensions at once: one remaining value for a
        // two-dimensional array is refused. The check also keeps `values[next++]` below inside the
        // list. The subtraction cannot wrap, since `next` is less than the size here.
        if (info.dimension_count() > values.size() - next) {
            return failed_symbol(resolution_failure(OrvixSrv::HMI_PYX_E_INVALID_MATRIX_ACCESS, native_path,
                                                    "Invalid access to an intermediate dimension of matrix datatype " +
                                                        quoted_name(datatype->name())));
        }
        std::string text;
        for (std::size_t d = 0; d < info.dimension_count(); ++d) {
            ArrayDimension const& dimension = info.dimensions[d];
            int64_t const value = values[next++];
            int64_t const lower = dimension.lower_bound;
            int64_t const upper = info.upper_bound(d);
            // Native indices are checked as they are, zero-based ones after adding the lower
            // bound. With bounds 1 to 5, a zero-based 0 becomes 1 and 4 becomes 5, while 5 becomes
            // 6 and is refused.
            int64_t device = value;
            // A zero-based index far outside the range must not wrap into it.
            bool const overflow = zero_based && __builtin_add_overflow(value, lower, &device);
            if (overflow || device < lower || device > upper) {
                return failed_symbol(resolution_failure(OrvixSrv::HMI_PYX_E_OUT_OF_RANGE, native_path,
                                                        out_of_range_text(dimension, upper, value)));
            }
            if (!text.empty()) text += ',';
            text += std::to_string(device);
        }
        // The opening bracket is the token's separator, so only the closing one is written: device
        // indices 1 and 2 give "1,2]".
        text += ']';
        // Both paths get the group only after every dimension has passed, so a refused index
        // leaves no partial group behind.
        append_path_element(native_path, token.separator, text);
        append_path_element(access.path, token.separator, text);
        datatype = find_datatype(runtime, std::string(), info.element_type, false, kResolutionLookup);
        access.type_flags = 0x0004;
    }
    return result;
}

NativeSymbol resolve_member_access(PathElement const& token, DatatypePtr& datatype, RuntimeConfig& runtime,
                                   std::string& native_path, AccessRecord& access) {
    // The parent may be an alias, pointer or reference. It is followed before the name is looked
    // up, and this may change the type and the paths.
    NativeSymbol result = follow_symbol_type(runtime, datatype, native_path, access, 0x001F);
    if (result.error.failed()) return result;
    // Read before the flags change. The bits in 0x07 last for the rest of the path, while those in
    // 0x38 describe one step and are set anew each time: after a method (0x04) the next member
    // gives 0x0C.
    bool const after_call = (access.flags & 0x07) != 0;
    access.flags &= static_cast<uint16_t>(~0x38);
    if (after_call) access.flags |= 0x08;
    // Must be tested before the element is appended, because afterwards the path ends with the
    // member's name and the mark is no longer at its end.
    if (ends_with_dereference(native_path)) access.flags |= 0x10 | 0x20;
    // The element is appended before it is checked, so the errors below name the path including
    // the element that failed.
    append_path_element(native_path, token.separator, token.text);
    append_path_element(access.path, token.separator, token.text);
    if (token.text.empty()) {
        result.error = resolution_failure(OrvixSrv::HMI_PYX_E_UNEXPECTED, native_path,
                                          "Encountered a problem while analyzing the PYX path");
        return result;
    }
    if (datatype == nullptr || !is_structured_kind(datatype->kind())) {
        std::string const name = datatype == nullptr ? std::string() : datatype->name();
        result.error = resolution_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL_TYPE, native_path,
                                          "Expected datatype " + quoted_name(name) + " to be a struct or union");
        return result;
    }
    // The iterators found below belong to this type, and the property is still read after
    // `datatype` has been overwritten, so the old type needs a pointer of its own.
    DatatypePtr const parent = datatype;
    // Members are tried first, then properties, then methods; a name that occurs in more than one
    // group resolves to the first of these.
    if (auto const member = parent->find_member(token.text); member != parent->members().end()) {
        datatype = lookup_datatype(runtime, member->type_name, kResolutionLookup);
        access.type_flags = 0x0001;
    } else if (auto const property = parent->find_property(token.text); property != parent->properties().end()) {
        datatype = lookup_datatype(runtime, property->type_name, kResolutionLookup);
        if (!property->has_getter()) {
            access.flags |= 0x02;
        } else if (datatype != nullptr && !datatype->is_indirect()) {
            access.flags |= 0x01;
        }
        access.type_flags = 0x0028;
    } else if (auto const method = parent->find_method(token.text); method != parent->methods().end()) {
        access.flags |= 0x04;
        access.type_flags = 0x0018;
        // A method without return type gets a placeholder, since an empty type would make the
        // finishing step fail for lack of type information.
        datatype = method->return_type.empty() ? placeholder_datatype(runtime, true)
                                               : lookup_datatype(runtime, method->return_type, kResolutionLookup);
    } else {
        result.error = resolution_failure(OrvixSrv::HMI_PYX_E_INVALID_SYMBOL, native_path,
                                          quoted_name(token.text) + " is not a subitem, property, or method");
    }
    return result;
}

NativeSymbol finish_native_symbol(NativeSymbol const& walked, RuntimeConfig& runtime, std::string const& top_level_path,
                                  AccessRecord& access, bool store) {
    NativeSymbol finished;
    finished.datatype = walked.datatype;
    if (walked.datatype == nullptr) {
        finished.error =
            resolution_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, top_level_path, "Missing type information");
        return finished;
    }
    TypeLookup const lookup = follow_type(runtime, strip_array_indices(top_level_path), walked.datatype, true, false,
                                          0x002F, kUnlimitedDereferences);
    // A failure to follow the last type is only a warning; the type the walk reached stays the
    // result when the lookup gives none.
    if (lookup.result.failed()) finished.warning = lookup.result;
    if (lookup.datatype != nullptr) {
        finished.datatype = lookup.datatype;
        // Marks already at the end are removed first, because the suffix from the lookup replaces
        // them and would otherwise be added to them.
        strip_trailing_dereferences(access.path);
        access.path += dereference_suffix(lookup.path);
        if (ends_with_dereference(access.path)) access.flags |= 0x10;
    }
    if (store && !walked.path.empty()) {
        // The mutex is held from the lookup to the insert, so a change another thread makes to
        // this record cannot be overwritten by an older copy.
        OrvixSrv::MutexLock lock(runtime.symbols.mutex());
        SymbolInfoPtr const cached = runtime.symbols.find(walked.path);
        SymbolInfo copy = cached != nullptr ? *cached : SymbolInfo{};
        // The name is that of the type before the final following, and it is filled in only when
        // the record has no type text yet.
        if (copy.type_text.empty()) copy.type_text = walked.datatype->name();
        // The record is kept under the walked path, while the access path inside it may differ in
        // its trailing dereference marks.
        copy.access = access;
        runtime.symbols.insert(walked.path, std::make_shared<SymbolInfo const>(std::move(copy)));
    }
    return finished;
}

// ---- Native paths

NativeSymbol resolve_native_symbol(ExtensionState&, RuntimeConfig& runtime, std::string const& path,
                                   AccessRecord& access) {
    // Cleared first, so flags from an earlier use of the caller's record cannot leak into this
    // path.
    access = AccessRecord{};
    NativeSymbol result;
    if (SymbolInfoPtr const cached = runtime.symbols.find_locked(path);
        cached != nullptr && !cached->type_text.empty()) {
        result.datatype = find_datatype(runtime, std::string(), cached->type_text, false, kResolutionLookup);
        // A cached symbol that was never walked has no access record and gets one with no flags
        // and the path as asked.
        access = cached->access ? *cached->access : AccessRecord{0, 0, path};
        return result;
    }
    TopLevelMatch const match = resolve_typed_ancestor(runtime, path);
    if (match.result.failed()) return failed_symbol(match.result);
    // The walk continues from the ancestor's flags: if the ancestor was reached through a method
    // (0x04), the next member is marked 0x08 as well.
    if (match.symbol->access) access = *match.symbol->access;
    DatatypePtr const type = lookup_datatype(runtime, match.symbol->type_text, kResolutionLookup);
    // Native paths already carry device indices, hence the final `false`: shifting them by the
    // lower bound again would address other elements.
    return walk_path_tokens(match, type, runtime, match.ancestor_path, access, false);
}

TopLevelMatch resolve_typed_ancestor(RuntimeConfig& runtime, std::string const& path) {
    TopLevelMatch match;
    std::string working = path;
    match.access_suffix = split_access_suffix(working);
    auto typed = [&](std::string const& candidate) -> bool {
        SymbolInfoPtr const symbol = runtime.symbols.find_locked(candidate);
        if (symbol == nullptr || symbol->type_text.empty()) return false;
        // A type text alone is not enough. The symbol must have been resolved before or be
        // top-level, or the walk would start without knowing how its start is accessed.
        if (!symbol->access && (symbol->flags & SymbolInfo::kTopLevel) == 0) return false;
        match.symbol = symbol;
        match.ancestor_path = candidate;
        return true;
    };
    // A candidate needs at least one separator. For "MAIN.fb.x" the full path and then "MAIN.fb"
    // are tried, but "MAIN" alone ends the loop.
    while (working.find_first_of("#,.[") != std::string::npos) {
        if (typed(working)) return match;
        // The symbol may be cached with or without its dereference marks, so both forms are tried.
        // The marks go back on before the cut so that the element keeps its full text as a token.
        std::string const marks = strip_trailing_dereferences(working);
        if (!marks.empty()) {
            if (typed(working)) return match;
            working += marks;
        }
        PathElement element = last_access_element(working);
        if (element.separator == 0) break;
        // Empty elements are dropped, because the member step reports an empty name as an error.
        if (!element.text.empty()) match.tokens.push_back(std::move(element));
    }
    // A failed match keeps no tokens from the search; the caller looks at `result` before it uses
    // the symbol, which is not set here.
    match.tokens.clear();
    match.result =
        resolution_failure(OrvixSrv::HMI_PYX_E_MISSING_SYMBOL_TYPE, working,
                           "No type exists for this path. This is normal for GVLs, programs and some variables on "
                           "tasks.");
    return match;
}

}  // namespace OrvixPyx
