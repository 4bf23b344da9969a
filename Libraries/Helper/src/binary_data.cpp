#include "Helper/binary_data.h"

#include <OrvixSrv/Views.h>

namespace OrvixSrv {

void BinaryData::add_header(char const* name, char const* value) {
    if (!headers_) headers_.emplace();
    ValueType const type = headers_->type();
    if (type != ValueType::Map && type != ValueType::Struct) headers_->set_type(ValueType::Map);
    // insert leaves an existing member alone, so the first value given for a name counts.
    headers_->get_object().insert(name != nullptr ? name : "", value != nullptr ? value : "");
}

void BinaryData::set_headers(Value const& headers) {
    if (headers_) {
        *headers_ = headers;
    } else {
        headers_.emplace(headers);
    }
}

}  // namespace OrvixSrv
