/*
 * Moves binary data between raw bytes or a container and a base64 String value; the reader decodes
 * the whole text before it touches the target.
 */
#include "values/base64_payload.h"

#include <string>
#include <vector>

#include "Helper/base64.h"
#include "values/json_value_form.h"

namespace OrvixSrv {

namespace {

constexpr char const kInvalidBase64[] = "Invalid base64 data at ";

}  // namespace

ResultPair read_base64_binary(ConstValueRef value, File::IBinaryContainer& target, std::string_view path) {
    ResultPair result;
    if (value.type() != ValueType::String) {
        return make_path_error(result, ErrorValue::TYPE_MISMATCH, path, nullptr);
    }
    std::string_view const text(value.get_string());
    if (text.empty()) {
        target.assign(nullptr, 0);
        return result;
    }
    std::vector<uint8_t> const bytes = Encoding::base64_decode(text);
    // Empty text has already returned above, so a result without bytes is taken as a failed
    // decoding.
    if (bytes.empty()) {
        std::string reason(kInvalidBase64);
        reason.append(path);
        return ResultPair(ErrorValue::INVALID_PARAMETER, reason);
    }
    target.assign(bytes.data(), bytes.size());
    return result;
}

void write_base64_binary(uint8_t const* data, uint64_t size, ValueRef target) {
    // Tested before data + size is formed, so a null pointer takes no part in the arithmetic.
    if (data == nullptr || size == 0) {
        target.set(std::string_view());
        return;
    }
    target.set(std::string_view(Encoding::base64_encode(data, data + size)));
}

}  // namespace OrvixSrv
