#pragma once

// The configured settings of one runtime: its name (the key under RUNTIMES), the device address, the net-id
// text, the offline symbol data read from a VMC data file, and its flags. The configuration listener parses
// them; the runtime object holds a copy under its settings mutex.

#include <cstdint>
#include <string>
#include <vector>

#include "ZtPyxDll.h"

namespace OrvixPyx {

namespace RuntimeFlag {
inline constexpr uint8_t kInitialized = 0x01;
// Set when a runtime found under a name carried the settings of another name.
inline constexpr uint8_t kChanged = 0x02;
inline constexpr uint8_t kEnabled = 0x04;
inline constexpr uint8_t kUseWhitelisting = 0x08;
// ENABLE_READ_BEFORE_WRITE is false.
inline constexpr uint8_t kNoReadBeforeWrite = 0x10;
inline constexpr uint8_t kReadOnly = 0x20;
inline constexpr uint8_t kUseVmc = 0x40;
}  // namespace RuntimeFlag

struct RuntimeSettings {
    std::string name;
    QelAddr address{};
    std::string net_id_text;
    std::vector<uint8_t> upload_info_blob;
    std::vector<uint8_t> symbol_blob;
    std::vector<uint8_t> datatype_blob;
    uint8_t flags = 0;

    bool is_initialized() const { return (flags & RuntimeFlag::kInitialized) != 0; }
    bool is_enabled() const { return (flags & RuntimeFlag::kEnabled) != 0; }
    bool use_whitelisting() const { return (flags & RuntimeFlag::kUseWhitelisting) != 0; }
    bool read_before_write() const { return (flags & RuntimeFlag::kNoReadBeforeWrite) == 0; }
    bool is_read_only() const { return (flags & RuntimeFlag::kReadOnly) != 0; }
    bool use_vmc() const { return (flags & RuntimeFlag::kUseVmc) != 0; }

    // Net-id texts, names, ports, the configured flags (not initialised or changed) and the blobs; the parsed
    // six-byte net id follows from the text and is not compared.
    bool operator==(RuntimeSettings const& other) const;
};

}  // namespace OrvixPyx
