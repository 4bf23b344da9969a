// Fuzz target of the JSON text reader. Whatever the input, the reader must not crash, leak or read past the
// size it is given; a text it accepts must come back as the same tree after a compact write and a second
// read, and the second write must repeat the first text exactly.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_compare.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"

using namespace OrvixSrv::Detail;
using OrvixSrv::ErrorValue;

namespace {

[[noreturn]] void fault(char const* what, std::string const& detail) {
    std::fprintf(stderr, "json_reader_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}

// The shape the reader promises: arrays and member arrays of exactly their size, objects as Structs with
// strictly ascending names, strings with their NUL and no other.
void check_shape(ValueNode const* root) {
    std::vector<ValueNode const*> pending{root};
    while (!pending.empty()) {
        ValueNode const* node = pending.back();
        pending.pop_back();
        switch (node->storage) {
        case StorageKind::Vector:
            if (node->type_code != kCodeVector || node->vec.capacity != node->vec.count) fault("vector", "shape");
            for (uint64_t i = 0; i < node->vec.count; ++i) pending.push_back(&node->vec.elements[i]);
            break;
        case StorageKind::Map:
            if (node->type_code != kCodeStruct || node->map.capacity != node->map.count) fault("object", "shape");
            for (uint64_t i = 0; i < node->map.count; ++i) {
                if (i != 0 &&
                    key_compare(key_text(node->map.members[i - 1]->key), key_text(node->map.members[i]->key)) >= 0) {
                    fault("object", "members out of order");
                }
                pending.push_back(&node->map.members[i]->value);
            }
            break;
        case StorageKind::Bytes:
            if (node->type_code != kCodeString || node->bytes.length == 0 ||
                node->bytes.capacity != node->bytes.length || node->bytes.data[node->bytes.length - 1] != 0 ||
                value_get_text(node).size() + 1 != node->bytes.length) {
                fault("string", "shape");
            }
            break;
        default: break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
#ifdef ORVIX_FUZZ_PLANTED_FAULT
    // Only in the copy that proves the fuzzing still finds crashes: an input that starts with the marker reads
    // past a heap block of the marker's size.
    if (size >= 4 && std::memcmp(data, "pl4n", 4) == 0) {
        char* copy = new char[4];
        std::memcpy(copy, data, 4);
        volatile char past = copy[size];
        (void)past;
        delete[] copy;
    }
#endif
    char const* text = reinterpret_cast<char const*>(data);
    double number = 0;
    json_read_top_level_number(text, size, "a", &number);

    ValueNode tree;
    std::string error;
    ErrorValue const code = json_parse(text, size, &tree, error);
    if (code != ErrorValue::SUCCESS) {
        if (tree.storage != StorageKind::Null) fault("failed parse", "left a tree behind");
        if (error.empty()) fault("failed parse", "no error text");
        return 0;
    }
    check_shape(&tree);

    std::string written;
    ErrorValue const encoded = json_encode(&tree, 0, written);
    if (encoded != ErrorValue::SUCCESS) fault("write of an accepted tree failed", std::to_string(int(encoded)));
    ValueNode again;
    std::string again_error;
    if (json_parse(written.data(), written.size(), &again, again_error) != ErrorValue::SUCCESS) {
        fault("written text not read back", again_error + " in " + written);
    }
    if (!value_equals(&tree, &again)) fault("tree changed on the round trip", written);
    std::string rewritten;
    if (json_encode(&again, 0, rewritten) != ErrorValue::SUCCESS || rewritten != written) {
        fault("second write differs", written + " / " + rewritten);
    }
    value_drop(&again);
    value_drop(&tree);
    return 0;
}
