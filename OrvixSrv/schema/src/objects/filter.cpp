/*
 * Wraps a filter handle of the schema engine in a value type and turns the engine's status codes
 * into results or exceptions. A Filter owns its handle: copying clones it, moving transfers it and
 * leaves null behind. parse() and match_event() report an engine failure as a ResultPair,
 * parse_text() and match_value() throw it, and apply() is match_value() with that exception turned
 * into a ResultPair. The static builders at the end compose pieces of the JSON form that parse()
 * reads.
 */
#include "objects/filter.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "Helper/encoding.h"
#include "Helper/error_values.h"
#include "Helper/hmi_srv_exception.h"
#include "OrvixSrv/Views.h"
#include "bridge/schema_bridge.h"
#include "objects/schema_object_support.h"

namespace OrvixSrv {

using ObjectSupport::append_to_string;
using ObjectSupport::node_of;

namespace {

std::string with_paging_name(std::string_view head) {
    std::string text(head);
    text.append(error_value_name(ErrorValue::PAGING));
    return text;
}

Value logic_value(char const* logic) {
    Value entry;
    entry.set_type(ValueType::Struct);
    entry.get_object().insert("logic", logic);
    return entry;
}

}  // namespace

Filter::Filter(Filter const& other) : handle_(Schema::filter_clone(other.handle_)) {}

Filter& Filter::operator=(Filter const& other) {
    if (this != &other) {
        // The clone is made before anything changes, so an exception leaves this filter as it was.
        // After the swap the old handle is released by the destructor of `copy`.
        Filter copy(other);
        std::swap(handle_, copy.handle_);
    }
    return *this;
}

Filter::Filter(Filter&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Filter& Filter::operator=(Filter&& other) noexcept {
    // Without this test a self-move would free the handle and then store the freed pointer again.
    if (this != &other) {
        Schema::filter_free(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

// The handle is null after a move, so filter_free must accept null.
Filter::~Filter() { Schema::filter_free(handle_); }

// Takes ownership without cloning; the caller must not free the handle afterwards.
Filter Filter::adopt(Schema::FilterHandle* handle) noexcept {
    Filter filter;
    filter.handle_ = handle;
    return filter;
}

ResultPair Filter::parse(ConstValueRef json_form, Filter& target) {
    // Parsing goes into a separate handle, so `target` keeps its former filter when the form is
    // rejected.
    Schema::FilterHandle* parsed = nullptr;
    std::string message;
    if (Schema::filter_parse_value(node_of(json_form), &parsed, &message, &append_to_string) != 1) {
        Schema::filter_free(parsed);
        return ResultPair(ErrorValue::PAGING, with_paging_name(kFilterParseFailed));
    }
    Schema::filter_free(std::exchange(target.handle_, parsed));
    return ResultPair();
}

Filter Filter::parse_text(std::string text) {
    Filter filter;
    std::string message;
    // The handle is written straight into the local filter, whose destructor releases it if the
    // failure is thrown.
    if (Schema::filter_parse_text(text.data(), text.size(), &filter.handle_, &message, &append_to_string) != 1) {
        throw_engine_error(message);
    }
    return filter;
}

Value Filter::to_value() const {
    Value form;
    Schema::filter_to_value(handle_, node_of(form));
    return form;
}

void Filter::match_value(ValueRef value, std::vector<uint64_t>* positions) const {
    std::vector<uint8_t> kept;
    // One byte per element, preset to 1 for "stays". It remains empty without `positions`, for a
    // value that is not a Vector and for an empty Vector; the engine then gets a null pointer and
    // the positions are left alone.
    if (positions != nullptr && value.type() == ValueType::Vector) kept.assign(value.size(), 1);
    std::string message;
    // Evaluation only fills the filter's once-guarded conversion slots, so a shared constant filter may be
    // tested by several threads at once.
    if (Schema::filter_match_value(handle_, node_of(value), kept.empty() ? nullptr : kept.data(), kept.size(), &message,
                                   &append_to_string) != 1) {
        throw_engine_error(message);
    }
    if (kept.empty()) return;
    std::size_t stays = 0;
    for (std::size_t index = 0; index < positions->size(); ++index) {
        // Compacts in place, keeping the order: positions {10, 11, 12} with kept {1, 0, 1} become
        // {10, 12}. Positions beyond the flags are retained.
        if (index >= kept.size() || kept[index] != 0) (*positions)[stays++] = (*positions)[index];
    }
    positions->resize(stays);
}

ResultPair Filter::apply(ValueRef value, std::vector<uint64_t>* positions) const {
    try {
        match_value(value, positions);
        return ResultPair();
    } catch (HmiSrvException const& error) {
        // match_value() throws before it compacts, so `positions` is unchanged here. Exceptions of
        // other types pass through to the caller.
        return ResultPair(error.result(), apply_failure_text(error.result(), error.what()));
    }
}

std::string Filter::apply_failure_text(ErrorValue result, std::string_view reason) {
    std::string text(kFilterApplyFailed);
    text.append(error_value_name(result));
    if (!reason.empty()) {
        // Messages from older peers may still come in the ANSI code page; UTF-8 is kept as it is rather than
        // encoded a second time.
        text.append(" (").append(Encoding::utf8_or_cp1252(reason)).append(")");
    }
    return text;
}

FilterEventMatch Filter::match_event(ConstEventView event) const {
    std::string message;
    int32_t const verdict = Schema::filter_match_event(handle_, event.native_handle(), &message, &append_to_string);
    // Only 0 and 1 are verdicts; another number is a failure, reported with a match of false, so
    // callers must look at the result to tell it from a plain mismatch.
    if (verdict == 0 || verdict == 1) return FilterEventMatch{ResultPair(), verdict == 1};
    return FilterEventMatch{ResultPair(ErrorValue::PAGING, with_paging_name(kFilterTestFailed)), false};
}

void Filter::throw_engine_error(std::string const& message) { throw HmiSrvException(ErrorValue::PAGING, message); }

// Builds one comparison object of the JSON form. Several of them go into a Vector with and_value()
// or or_value() between neighbours.
Value Filter::comparison_value(std::string_view path, FilterComparator comparator, Value const& value) {
    Value comparison;
    comparison.set_type(ValueType::Struct);
    ObjectView const members = comparison.get_object();
    members.insert("comparator", Schema::filter_comparator_name(static_cast<int32_t>(comparator)));
    members.insert("path", Value(path));
    members.insert("value", value);
    return comparison;
}

Value Filter::and_value() { return logic_value("AND"); }

Value Filter::or_value() { return logic_value("OR"); }

}  // namespace OrvixSrv
