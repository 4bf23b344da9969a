#pragma once

// The response record of a script or page request as a script listener fills it. The server's web files own
// the record itself (`BinaryData`); an extension reaches it only through these operations. As in
// Listeners.h, the order of the virtual functions is part of the library's interface, so an operation is
// never inserted between others or reordered.

#include <cstddef>
#include <cstdint>
#include <string>

#include "OrvixSrv/Export.h"

namespace OrvixSrv {

class BinaryData;

// Response flag: the server renders the body inside its own error template.
inline constexpr uint32_t kBinaryDataErrorTemplate = 0x80;

class ORVIX_SDK_API IBinaryData {
public:
    IBinaryData() = default;
    IBinaryData(IBinaryData const&) = default;
    IBinaryData& operator=(IBinaryData const&) = default;

    virtual void set_content_type(std::string type) = 0;
    virtual void set_file_name(std::string name) = 0;
    // Adds one header to the response's header map.
    virtual void set_header(char const* name, char const* value) = 0;
    // The body becomes a copy of the `size` bytes at `data`.
    virtual void set_data(std::size_t size, void const* data) = 0;
    virtual void set_status(int32_t status) = 0;
    virtual std::string const& content_type() const = 0;
    // The path of the requested script or page until a listener renames the response.
    virtual std::string const& file_name() const = 0;
    // The record that owns this face.
    virtual BinaryData* binary_data() = 0;
    virtual uint32_t flags() const = 0;
    virtual void set_flags(uint32_t flags) = 0;
    virtual ~IBinaryData();
};

}  // namespace OrvixSrv
