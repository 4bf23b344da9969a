#pragma once

// The fetch of variable handles and symbol information: one sum read-write carries, for every native path not
// yet known, an information-by-name request (0xF009) and a handle-by-name request (0xF003). Each answer pair
// fills the path's record in the runtime's symbol cache (handle, state, status, attributes, type text) and
// registers the entry's data type; entries longer than the first read length are asked again with their
// length, the request is halved when the device runs out of memory, and a member path the device does not
// know is retried as a method path. Per-symbol failures live in the records; only request-level failures are
// returned.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "datatype.h"
#include "extension_result.h"
#include "runtime_config.h"
#include "symbol_info.h"

namespace OrvixPyx {

class ExtensionState;

inline constexpr uint32_t kSymbolInfoByNameGroup = 0xF009;
// The read length first asked per symbol.
inline constexpr uint32_t kFirstInfoReadLength = 255;
// A symbol entry longer than this is refused rather than asked for again (its length field could ask for 4 GiB).
inline constexpr uint32_t kMaxSymbolEntryLength = 1024u * 1024u;

// Paths to ask for -> the key their answers are cached under (the method fall-back's).
using SymbolNameMap = std::map<std::string, std::string>;

struct HandleInfoPlan {
    int32_t count = 0;
    uint64_t read_length = 0;
    std::vector<uint8_t> request;
    // (requested path, cache key), in request order.
    std::vector<std::pair<std::string, std::string>> entries;
};

// One symbol entry of an information answer, read within its own length.
struct SymbolInfoEntry {
    uint32_t length = 0;
    uint32_t size = 0;
    uint32_t data_type_id = 0;
    uint16_t flags = 0;
    std::string name;
    std::string type;
    std::string comment;
    std::vector<std::pair<std::string, std::string>> attributes;
};
// Nothing when a text, the skipped block or an attribute runs past the entry's length or the bytes given.
std::optional<SymbolInfoEntry> parse_symbol_entry(std::span<uint8_t const> bytes);

// Handles and information of the paths (native paths), then the method fall-back for those not found.
OrvixSrv::ExtensionResult lookup_symbol_infos(ExtensionState& state, std::vector<std::string> const& paths,
                                              RuntimeConfigPtr const& runtime, int32_t port);
OrvixSrv::ExtensionResult fetch_handles_and_infos_twice(ExtensionState& state, std::vector<std::string> const& paths,
                                                        RuntimeConfigPtr const& runtime, int32_t port, bool lock,
                                                        SymbolNameMap const* names);
OrvixSrv::ExtensionResult fetch_handles_and_infos(ExtensionState& state, std::vector<std::string> const& paths,
                                                  RuntimeConfigPtr const& runtime, int32_t port, bool lock,
                                                  std::vector<std::string>* retry, SymbolNameMap const* names);
OrvixSrv::ExtensionResult fetch_handles_and_infos_split(ExtensionState& state, std::vector<std::string> const& paths,
                                                        RuntimeConfigPtr const& runtime, int32_t port, bool lock,
                                                        std::vector<std::string>* retry, SymbolNameMap const* names);
HandleInfoPlan build_handle_info_request(std::vector<std::string> const& paths, SymbolNameMap const* names,
                                         uint32_t code_page, SymbolMap const* symbols, bool lock);
OrvixSrv::ExtensionResult parse_handle_info_response(ExtensionState& state, std::span<uint8_t const> response,
                                                     HandleInfoPlan const& plan, RuntimeConfig& runtime, bool lock,
                                                     std::vector<std::string>* retry, bool names_given);
void store_symbol_entry_attributes(std::string const& key, SymbolInfoEntry const& entry, uint32_t code_page,
                                   SymbolMap& symbols, bool lock);
OrvixSrv::ExtensionResult register_symbol_entry_type(ExtensionState& state, std::string const& key,
                                                     SymbolInfoEntry const& entry, RuntimeConfig& runtime, bool lock);
OrvixSrv::ExtensionResult fetch_method_fallback(ExtensionState& state, RuntimeConfigPtr const& runtime, int32_t port,
                                                std::vector<std::string> const& paths);
// The type a native path finally stands for; empty when it does not resolve.
DatatypePtr datatype_of_path(ExtensionState& state, RuntimeConfig& runtime, std::string const& path,
                             AccessRecord& access, bool lock);
DatatypePtr datatype_of_path_plain(ExtensionState& state, RuntimeConfig& runtime, std::string const& path, bool lock);

}  // namespace OrvixPyx
