#pragma once

// One parsed filter, as the rest of the server parses, keeps, copies, tests and writes it. It owns one
// filter handle of the engine (null for the empty filter, which matches everything) and turns the engine's
// failures into HmiSrvExceptions or ResultPairs, all with PAGING. A Filter is constant once built and is
// shared between threads as a shared pointer to a constant Filter; several threads may test it at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OrvixSrv/Records.h"
#include "OrvixSrv/ResultPair.h"
#include "OrvixSrv/Value.h"
#include "filter/filter_group.h"

namespace OrvixSrv::Schema {
struct FilterHandle;
}  // namespace OrvixSrv::Schema

namespace OrvixSrv {

using FilterComparator = Schema::FilterComparator;

inline constexpr std::string_view kFilterParseFailed{"Unable to parse the given filter: "};
inline constexpr std::string_view kFilterApplyFailed{"Unable to apply the given filter: "};
inline constexpr std::string_view kFilterTestFailed{"Unable to test a value with the given filter: "};

// The outcome of testing an event: `matched` only when the test succeeded and the event matched.
struct FilterEventMatch {
    ResultPair result;
    bool matched = false;
};

class Filter {
public:
    Filter() noexcept = default;
    // Deep copies of the parsed filter; the copy's conversion caches start empty.
    Filter(Filter const& other);
    Filter& operator=(Filter const& other);
    Filter(Filter&& other) noexcept;
    Filter& operator=(Filter&& other) noexcept;
    ~Filter();

    // Parses the JSON form into `target`, replacing its content. On failure the target is unchanged and the
    // result is PAGING with "Unable to parse the given filter: PAGING". A Null value gives the empty filter.
    static ResultPair parse(ConstValueRef json_form, Filter& target);
    // Parses the text form; a failure throws HmiSrvException with PAGING and the engine's message.
    static Filter parse_text(std::string text);

    // The JSON form; the empty Vector for the empty filter.
    Value to_value() const;
    // Removes the members or elements of the value that do not match. With `positions`, a list running
    // parallel to the elements of a Vector value, the list keeps the entries of the kept elements (and any
    // beyond the vector's length); for other values it is left as it is. A failure throws HmiSrvException
    // with PAGING and the engine's message and changes neither the value nor the list.
    void match_value(ValueRef value, std::vector<uint64_t>* positions = nullptr) const;
    // match_value with its failure as a result: "Unable to apply the given filter: PAGING (<message>)".
    ResultPair apply(ValueRef value, std::vector<uint64_t>* positions = nullptr) const;
    FilterEventMatch match_event(ConstEventView event) const;

    [[noreturn]] static void throw_engine_error(std::string const& message);
    // "Unable to apply the given filter: <NAME>", and " (<reason>)" when there is a reason; a reason that is
    // not UTF-8 is read as Windows-1252.
    static std::string apply_failure_text(ErrorValue result, std::string_view reason);

    // The pieces of a composed JSON form: one comparison object, and the logic entries between them.
    static Value comparison_value(std::string_view path, FilterComparator comparator, Value const& value);
    static Value and_value();
    static Value or_value();

    bool empty() const noexcept { return handle_ == nullptr; }
    // The engine's parsed filter, for the bridge's inspection entries; null for the empty filter.
    Schema::FilterHandle const* handle() const noexcept { return handle_; }
    // Takes ownership of a handle the bridge made.
    static Filter adopt(Schema::FilterHandle* handle) noexcept;

private:
    Schema::FilterHandle* handle_ = nullptr;
};

}  // namespace OrvixSrv
