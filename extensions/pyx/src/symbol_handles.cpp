/*
 * Gets handles and symbol information from the device and leaves the outcome per symbol in the
 * runtime's symbol cache, so that the returned result speaks only for the requests themselves. A
 * lookup runs two passes over the given paths, then reads the cached records back to find the
 * unknown ones and asks for those once more as methods. Each pass builds a plan, sends it as one
 * sum request and hands the reply with the same plan to the parser. A request too large for the
 * device's memory goes through the split function, which calls the fetch again for each half.
 */
#include "symbol_handles.h"

#include <algorithm>

#include "base_types.h"
#include "code_page_text.h"
#include "datatype_cache.h"
#include "extension_state.h"
#include "path_text.h"
#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"
#include "symbol_cache.h"
#include "symbol_resolution.h"

namespace OrvixPyx {

using OrvixSrv::ExtensionResult;
using OrvixSrv::ExtensionResultBuilder;

ExtensionResult lookup_symbol_infos(ExtensionState& state, std::vector<std::string> const& paths,
                                    RuntimeConfigPtr const& runtime, int32_t port) {
    ExtensionResult const fetched = fetch_handles_and_infos_twice(state, paths, runtime, port, true, nullptr);
    if (fetched.failed()) return fetched;
    std::vector<std::string> not_found;
    for (std::string const& path : paths) {
        // The fetch does not return failures of single symbols, so the record in the cache is the
        // only place to learn that the device does not know a path.
        SymbolInfoPtr const record = runtime->symbols.try_emplace_maybe_locked(path, false, true);
        if (record->status == OrvixSrv::PYXERR_DEVICE_SYMBOLNOTFOUND) not_found.push_back(path);
    }
    return fetch_method_fallback(state, runtime, port, not_found);
}

ExtensionResult fetch_handles_and_infos_twice(ExtensionState& state, std::vector<std::string> const& paths,
                                              RuntimeConfigPtr const& runtime, int32_t port, bool lock,
                                              SymbolNameMap const* names) {
    if (paths.empty()) return {};
    std::vector<std::string> retry;
    ExtensionResult const first = fetch_handles_and_infos(state, paths, runtime, port, lock, &retry, names);
    if (first.failed()) return first;
    // Only the paths the first pass put in `retry` are asked again. This pass gets no retry list,
    // so it cannot lead to a third one.
    return fetch_handles_and_infos(state, retry, runtime, port, lock, nullptr, names);
}

ExtensionResult fetch_handles_and_infos(ExtensionState& state, std::vector<std::string> const& paths,
                                        RuntimeConfigPtr const& runtime, int32_t port, bool lock,
                                        std::vector<std::string>* retry, SymbolNameMap const* names) {
    HandleInfoPlan const plan = build_handle_info_request(paths, names, runtime->code_page, &runtime->symbols, lock);
    // With nothing to ask for, the function succeeds without opening a connection.
    if (plan.count == 0) return {};
    PyxConnection connection(port, runtime->settings().address, state.request_limits(), false, runtime);
    // A read length beyond 32 bits is refused by the connection's ceiling, never wrapped.
    auto const read_length = static_cast<uint32_t>(std::min<uint64_t>(plan.read_length, UINT32_MAX));
    // Each symbol takes two sub-requests, one for its information and one for its handle: 3
    // symbols make a count of 6.
    PyxReply const reply = connection.sum_read_write(static_cast<uint32_t>(2 * plan.count), plan.request, read_length);
    if (reply.result == OrvixSrv::PYXERR_DEVICE_NOMEMORY) {
        return fetch_handles_and_infos_split(state, paths, runtime, port, lock, retry, names);
    }
    if (reply.result != 0) {
        return (ExtensionResultBuilder(reply.result)
                << "Sum read-write request failed. It was trying to fetch the handle and info for "
                << static_cast<uint32_t>(plan.count) << " symbols")
            .to_result();
    }
    return parse_handle_info_response(state, reply.data, plan, *runtime, lock, retry, names != nullptr);
}

ExtensionResult fetch_handles_and_infos_split(ExtensionState& state, std::vector<std::string> const& paths,
                                              RuntimeConfigPtr const& runtime, int32_t port, bool lock,
                                              std::vector<std::string>* retry, SymbolNameMap const* names) {
    if (paths.size() < 2) {
        return (ExtensionResultBuilder(OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE)
                << "Device reported out of memory while fetching the handle and info for a single symbol, which "
                   "cannot be split into smaller requests")
            .to_result();
    }
    // The division rounds down, so 5 paths become 2 and 3. With at least two paths neither half is
    // empty, and each round is shorter than the last, which ends the recursion at a single path.
    auto const middle = paths.begin() + static_cast<std::ptrdiff_t>(paths.size() / 2);
    std::vector<std::string> const first(paths.begin(), middle);
    std::vector<std::string> const second(middle, paths.end());
    ExtensionResult const first_result = fetch_handles_and_infos(state, first, runtime, port, lock, retry, names);
    // The second half is asked even when the first failed, so its records are still filled. If
    // both fail, the first error is returned.
    ExtensionResult const second_result = fetch_handles_and_infos(state, second, runtime, port, lock, retry, names);
    return first_result.failed() ? first_result : second_result;
}

ExtensionResult fetch_method_fallback(ExtensionState& state, RuntimeConfigPtr const& runtime, int32_t port,
                                      std::vector<std::string> const& paths) {
    std::vector<std::string> listed;
    SymbolNameMap names;
    for (std::string const& path : paths) {
        // A method path needs a parent and a last element that is a name, so a bare name or a path
        // ending in an index is left out.
        if (ends_with_index(path) || path.find_first_of(".#") == std::string::npos) continue;
        std::string working = path;
        std::string const marks = strip_trailing_dereferences(working);
        PathElement const last = split_last_path_element(working);
        DatatypePtr const parent = datatype_of_path_plain(state, *runtime, working, true);
        if (parent == nullptr) continue;
        auto const& methods = parent->methods();
        bool const has_method = std::any_of(methods.begin(), methods.end(),
                                            [&](MethodInfo const& method) { return method.name == last.text; });
        if (!has_method) continue;
        // The last separator becomes '#', for example "MAIN.fb.Run" is asked as "MAIN.fb#Run".
        // Dereference marks taken off before the method name was compared go back to the end.
        std::string const asked = working + "#" + last.text + marks;
        listed.push_back(asked);
        // The answer has to be cached under the path the caller knows, not under the '#' form.
        names[asked] = path;
    }
    return fetch_handles_and_infos_twice(state, listed, runtime, port, true, &names);
}

}  // namespace OrvixPyx
