#pragma once

// The description of one controller variable as the runtime's symbol cache keeps it: its handle and the state
// of fetching it, its type text, attributes, comment and the access record of its path. A record is immutable
// once cached (`SymbolInfoPtr`, a shared pointer to const): a fetch copies the cached record, changes the copy
// and stores the copy under the same key.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "plc_attributes.h"

namespace OrvixPyx {

// How a symbol path is accessed, as its resolution found it.
struct AccessRecord {
    // 0x01 a property with a getter (not indirect) was passed; 0x02 a property without getter; 0x04 a method;
    // 0x08 a member after one of those; 0x10 a member right behind a dereference, or a path ending in one;
    // 0x20 with 0x10 from a member step.
    uint16_t flags = 0;
    // From the last step: 0x0001 member, 0x0028 property, 0x0018 method, 0x0004 array element; 0x0100 once an
    // alias, pointer or reference was followed (only 0x0038 of the step's bits stay then).
    uint16_t type_flags = 0;
    // The native path as it was built.
    std::string path;

    bool operator==(AccessRecord const&) const = default;
};

// The state of a symbol's variable handle and information.
enum class HandleState : uint8_t {
    // Nothing fetched yet (an empty record).
    None = 0,
    Valid = 2,
    // The handle request failed; `status` holds its code.
    HandleFailed = 3,
    // The handle request failed through the method fall-back's name map; `status` holds its code.
    HandleFailedMapped = 4,
    // The information request, or reading its entry, failed; `status` holds the code.
    InfoFailed = 5,
    // The information entry is longer than the read length; `status` holds its length, to ask for next time.
    InfoTooLong = 6,
};

struct SymbolInfo {
    static constexpr uint8_t kTopLevel = 0x01;
    static constexpr uint8_t kUploadMarked = 0x02;

    // Handle state Valid gives success; HandleFailed and HandleFailedMapped give `status`; every other state
    // HMI_PYX_E_INVALID_SYMBOL_HANDLE.
    uint32_t handle_result() const;
    // Valid, with a handle.
    bool has_valid_handle() const { return handle_state == HandleState::Valid && handle != 0; }
    // `method_text` without its trailing dereference marks.
    std::string method_name() const { return method_text.substr(0, method_name_length); }
    void set_type_text(std::string text) { type_text = std::move(text); }

    // The variable handle once the device returned one; 0 otherwise.
    uint32_t handle = 0;
    // 1 when the information request failed while the handle request succeeded.
    uint8_t info_unavailable = 0;
    // The code of a failed handle or information request, or the entry length the information needs.
    uint32_t status = 0;
    // For a symbol standing for a property of a function block, the property's name.
    std::string property_name;
    // For a symbol standing for a method, the path's last element with its trailing dereference marks.
    std::string method_text;
    std::string comment;
    PlcAttributes attributes;
    uint16_t method_name_length = 0;
    HandleState handle_state = HandleState::None;
    uint8_t state_detail = 0;
    // kTopLevel: no parent path of it is a cached symbol (the type analysis sets it); kUploadMarked: the upload
    // entry's flag byte had bit 6 or 7.
    uint8_t flags = 0;
    std::optional<AccessRecord> access;
    // The type text its Datatype is looked up with (a function block's for a method or property symbol).
    std::string type_text;

    bool operator==(SymbolInfo const&) const = default;
};

using SymbolInfoPtr = std::shared_ptr<SymbolInfo const>;

}  // namespace OrvixPyx
