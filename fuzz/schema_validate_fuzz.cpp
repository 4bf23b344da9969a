// Fuzz target of schema compilation and validation through the engine's plain-function interface. The input
// is a flags byte, then a schema document as JSON text, a NUL byte, and a value as JSON text (Null when it
// is missing or does not parse). Whatever the input, compile and validate must not crash, leak or hang; the
// read-only validation must leave the value as it was, and without the pre-pass both validations must agree.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "OrvixSrv/raw/json.h"
#include "bridge/schema_bridge.h"
#include "engine/engine_node_helpers.h"

using namespace OrvixSrv::Schema;
using OrvixSrv::ErrorValue;
namespace Detail = OrvixSrv::Detail;

namespace {

[[noreturn]] void fault(char const* what, std::string const& detail) {
    std::fprintf(stderr, "schema_validate_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

NodeTag* tag(OwnedNode& node) { return reinterpret_cast<NodeTag*>(node.get()); }

// Lets the "filename" format reach its check as well; names with a '*' fail.
bool stub_file_name_check(char const* text, std::size_t length) {
    return length != 0 && std::memchr(text, '*', length) == nullptr;
}

void ignore_text(void*, char const*, std::size_t) {}

OwnedNode parse_or_null(std::string_view text) {
    OwnedNode node;
    std::string error;
    if (Detail::json_parse(text.data(), text.size(), node.get(), error) != ErrorValue::SUCCESS) return OwnedNode();
    return node;
}

std::string text_of(OwnedNode const& node) {
    std::string text;
    Detail::json_encode(node.get(), 0, text);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    if (size < 2) return 0;
    static bool const installed = (schema_set_file_name_check(&stub_file_name_check), true);
    (void)installed;

    // Every accepted flag combination; bit 2 is not one.
    uint32_t const flags = data[0] & 0xfbu;
    std::string_view const rest(reinterpret_cast<char const*>(data + 1), size - 1);
    std::size_t const separator = rest.find('\0');
    std::string_view const schema_text = rest.substr(0, separator);
    std::string_view const value_text =
        separator == std::string_view::npos ? std::string_view{} : rest.substr(separator + 1);

    OwnedNode document;
    std::string error;
    if (Detail::json_parse(schema_text.data(), schema_text.size(), document.get(), error) != ErrorValue::SUCCESS) {
        return 0;
    }
    OwnedNode value = parse_or_null(value_text);

    SchemaStore* store = schema_store_create();
    CompiledSchema* schema = nullptr;
    uint32_t kind = 0;
    int32_t const compiled =
        schema_compile(store, "orvix:server", "OrvixSrv", tag(document), 0, nullptr, &ignore_text, &kind, &schema);
    if (compiled == 0 && schema == nullptr) fault("compile", "success without a handle");
    if (compiled != 0 && schema != nullptr) fault("compile", "failure with a handle");

    if (schema != nullptr) {
        std::string const before = text_of(value);
        int32_t const readonly =
            schema_validate_readonly(store, schema, tag(value), flags, nullptr, &ignore_text, &ignore_text);
        if (readonly < 0) fault("read-only validation", "refused accepted flags");
        if (text_of(value) != before) fault("read-only validation changed the value", before);

        OwnedNode copy = OwnedNode::clone_of(value.get());
        int32_t const in_place = schema_validate(store, schema, tag(copy), flags, nullptr, &ignore_text, &ignore_text);
        if ((flags & 0x01u) == 0 && in_place != readonly) {
            fault("validations disagree", std::to_string(readonly) + " / " + std::to_string(in_place));
        }

        CompiledSchema* branch = nullptr;
        schema_type(store, schema, tag(value), &branch);
        schema_free(branch);
        schema_free(schema);
    }
    schema_store_release(store);
    return 0;
}
