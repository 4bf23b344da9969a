// Feeds arbitrary bytes to the filter parsers as a client's paging option or event subscription would:
// as the text form, and, when the bytes are a JSON text, as the JSON form. Checks that nothing crashes or
// leaks, that every failure is one of the parser's messages and keeps nothing, and that the JSON form the
// writer produces reads back to the same filter.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_compare.h"
#include "OrvixSrv/raw/node_ops.h"
#include "filter/filter_language.h"

namespace {

using namespace OrvixSrv;
using namespace OrvixSrv::Schema;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Whether every comparison value may stand in the JSON form (the text form also takes arrays and objects).
bool writable_values(FilterGroup const& group) {
    for (FilterComparison const& comparison : group.comparisons) {
        switch (Detail::value_type(comparison.value.get())) {
        case ValueType::Vector:
        case ValueType::Map:
        case ValueType::Struct: return false;
        default: break;
        }
    }
    for (FilterGroup const& nested : group.groups) {
        if (!writable_values(nested)) return false;
    }
    return true;
}

// Groups that the JSON form cannot give back exactly: one holding a single subgroup and nothing else is
// written as a one-element vector, which reads back unwrapped (the same filter, one level flatter), and a
// path text with a NUL byte (possible in the text form) is written as a String, which ends at that byte.
bool reads_back_changed(FilterGroup const& group) {
    if (group.comparisons.empty() && group.groups.size() == 1) return true;
    for (FilterComparison const& comparison : group.comparisons) {
        if (comparison.path_text.find('\0') != std::string::npos) return true;
    }
    for (FilterGroup const& nested : group.groups) {
        if (reads_back_changed(nested)) return true;
    }
    return false;
}

void check_result(FilterParseResult const& parsed) {
    if (parsed.failed) {
        require(std::string_view(parsed.error).starts_with("Invalid filter! "));
        require(parsed.group.comparisons.empty() && parsed.group.groups.empty());
        return;
    }
    if (!writable_values(parsed.group)) return;
    OwnedNode const first = filter_to_json(parsed.group);
    FilterParseResult const again = filter_parse_json(first.get());
    require(!again.failed);
    OwnedNode const second = filter_to_json(again.group);
    if (!reads_back_changed(parsed.group)) {
        require(again.group.uses_key == parsed.group.uses_key);
        require(Detail::value_equals(first.get(), second.get()));
    }
    // After one reading the form is settled.
    FilterParseResult const third = filter_parse_json(second.get());
    require(!third.failed);
    require(Detail::value_equals(filter_to_json(third.group).get(), second.get()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size) {
    char const* const text = reinterpret_cast<char const*>(data);
    check_result(filter_text_parser(text, size));

    if (size != 0) {
        OwnedNode node;
        std::string error;
        if (Detail::json_parse(text, size, node.get(), error) == ErrorValue::SUCCESS) {
            check_result(filter_parse_json(node.get()));
        }
    }
    return 0;
}
