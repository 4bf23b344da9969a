/*
 * Cuts the read value of a command down to the page its paging parameters ask for, and maps a
 * written page back onto the full value. Reads pass through finish_command, which pages first and
 * only then settles results, detects changes and checks the schema, so those steps see the page.
 * Writes pass through merge_paged_write, which asks paged_write_indices for positions; unless the
 * client lists them, these come from running apply_paging on a scratch command. Both directions
 * thus share one filter, sort and window logic, and a position always counts entries of the full
 * value.
 */
#include "requests/command_paging.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/json_text.h"
#include "Helper/value_hash.h"
#include "Helper/value_paging.h"
#include "Helper/value_types.h"
#include "OrvixSrv/Views.h"
#include "command_json_form.h"
#include "config/command_mapping.h"
#include "objects/filter.h"
#include "requests/command_bits.h"
#include "values/json_enum_form.h"
#include "values/value_ordering.h"

namespace OrvixSrv {

namespace {

using CommandBits::bit;
using CommandBits::kOptionPagingHandled;
using CommandBits::kOptionPoll;
using CommandBits::kOptionValidateRead;
using CommandBits::succeeded;

// The schema check of a read value: the value as it stands, nothing upgraded.
constexpr uint32_t kReadCheckOptions = 0x22;

// Sets the server result and the reason together, so that a failed command does not keep the text
// of an earlier outcome.
void fail(Command& command, ErrorValue result, std::string const& reason) {
    command.mapper()->set_server_result(result);
    command.set_reason(reason);
}

// Any integer node as a signed 64-bit number (a UInt64 beyond its range as the largest one); none for
// other types.
std::optional<int64_t> integer_of(ConstValueRef value) noexcept {
    switch (value.type()) {
    case ValueType::Int: return value.get_int32();
    case ValueType::UInt32: return static_cast<int64_t>(value.get_uint32());
    case ValueType::Int64: return value.get_int64();
    case ValueType::UInt64: {
        uint64_t const number = value.get_uint64();
        // Clamping keeps the sign: a plain cast of 2^63 would give a negative number, which
        // callers take as "not set" or out of range.
        return number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                   : static_cast<int64_t>(number);
    }
    default: return std::nullopt;
    }
}

// Reads one paging number leniently: missing paging, a missing member or a non-integer type gives
// the fallback instead of an error. A Double counts as non-integer here, so an offset of 5.0 reads
// as the fallback.
int64_t paging_integer(Value const* paging, char const* name, int64_t fallback) noexcept {
    if (paging == nullptr) return fallback;
    return integer_of((*paging)[name]).value_or(fallback);
}

// The cut depth as limit_depth takes it; deeper than 2^31 levels means no cut that matters.
int32_t depth_of(int64_t depth) noexcept {
    return depth > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                       : static_cast<int32_t>(depth);
}

// Uses the narrower integer type when the position fits: 2147483647 becomes a 32-bit value,
// 2147483648 a 64-bit one.
Value position_value(uint64_t position) {
    if (position <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return Value(static_cast<int>(position));
    return Value(static_cast<long long>(position));
}

bool is_container(ValueType type) noexcept {
    return type == ValueType::Vector || type == ValueType::Map || type == ValueType::Struct;
}

// Turns the raw JSON text of the read value into a value tree. The text is parsed into a separate
// value first, so on failure the read value is still the original text.
bool parse_raw_read_value(Command& command) {
    Value parsed;
    if (!succeeded(Json::parse_into(command.read_value().get_string(), parsed, ""))) return false;
    command.set_read_value(std::move(parsed));
    return true;
}

// A position of "filterMap" as a signed 64-bit number: any integer, or a Double that holds a whole number
// inside that range; none for anything else.
std::optional<int64_t> filter_map_position(ConstValueRef value) noexcept {
    if (value.type() != ValueType::Double) return integer_of(value);
    double const number = value.get_double();
    // 2^63 is the first Double beyond the range; NaN fails every comparison.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0)) return std::nullopt;
    // The range test above makes this cast defined. Casting back then exposes a fraction: 2.0
    // gives 2 and matches, while 2.5 gives 2, which is not 2.5, and is refused.
    int64_t const whole = static_cast<int64_t>(number);
    if (static_cast<double>(whole) != number) return std::nullopt;
    return whole;
}

// The page of `target`'s read value that `paging` selects, and the position in the full value of every entry
// it keeps, in the page's order. The positions of a list travel along with its entries; those of an object's
// members are found again by name.
ResultPair paging_positions(ConstValueRef full, Value const& paging, std::vector<uint64_t>& positions) {
    // A scratch command takes the value and the paging, so neither the target's value nor the
    // write's own parameters are altered by the trial run.
    Command page;
    page.set_read_value(full);
    *page.paging() = paging;
    // The positions travel along only while "filterMap" is a list, and the page keeps its depth.
    Value no_positions;
    // An empty list is enough to switch on position tracking in apply_paging, which tests only the
    // type of the member, not its length.
    no_positions.ensure_vector();
    page.paging()->get_object().remove(kPagingMaxSubSymbolDepth);
    page.paging()->get_object().insert_or_update(kPagingFilterMap, std::move(no_positions));
    positions.clear();
    apply_paging(page, &positions);
    if (page.result() != ErrorValue::SUCCESS) return ResultPair(page.result(), page.reason());
    if (is_object_type(full.type())) {
        // Members carry no index through the paging, so the order of names in the full object
        // serves as the numbering. With members a, b, c and a page holding c and a, the positions
        // are found by name as 2 and 0, in the page's order.
        std::vector<std::string> names;
        for (auto const& [name, member] : full.get_object().entries()) names.emplace_back(name);
        ConstValueRef const kept = std::as_const(page).read_value();
        for (auto const& [name, member] : kept.get_object().entries()) {
            auto const found = std::find(names.begin(), names.end(), std::string_view(name));
            if (found != names.end()) positions.push_back(static_cast<uint64_t>(found - names.begin()));
        }
    }
    return ResultPair();
}

}  // namespace

// Answers success when `positions` holds the target entry for each page entry, IGNORE when there
// is nothing to merge by position and the write can go on as it is, and an error otherwise. The
// contents of `positions` are meaningful only on success.
ResultPair paged_write_indices(Command const& write, Command const& target, std::vector<uint64_t>& positions) {
    if (!write.has_paging()) return ResultPair(ErrorValue::IGNORE);
    Value const& paging = *write.paging();
    ConstValueRef const filter_map = paging[kPagingFilterMap];
    ConstValueRef const full = target.read_value();
    uint64_t const full_size = full.size();
    uint64_t const page_size = write.write_value().size();
    if (filter_map.type() == ValueType::Vector && filter_map.size() != 0) {
        // The client names the positions of its page itself.
        if (filter_map.size() != page_size) {
            return ResultPair(ErrorValue::INVALID_PARAMETER, "filterMap length must match writeValue length.");
        }
        positions.clear();
        for (uint64_t i = 0; i < filter_map.size(); ++i) {
            std::optional<int64_t> const position = filter_map_position(filter_map[i]);
            if (!position) return ResultPair(ErrorValue::INVALID_PARAMETER, "filterMap index must be an integer.");
            // For a value of 4 entries, 0 to 3 are accepted. Repeated positions are not refused:
            // with [1, 1] the merge writes entry 1 twice and the later page entry stays.
            if (*position < 0 || static_cast<uint64_t>(*position) >= full_size) {
                return ResultPair(ErrorValue::INVALID_PARAMETER, "filterMap index out of range.");
            }
            positions.push_back(static_cast<uint64_t>(*position));
        }
        return ResultPair();
    }
    // Only these members choose entries. Paging with nothing but a depth or an empty "filterMap"
    // selects no page, and the write is left as it is.
    bool const selects = paging.contains(kPagingOffset) || paging.contains(kPagingLimit) ||
                         paging.contains(kPagingFilter) || paging.contains(kPagingOrderBy);
    if (!selects) return ResultPair(ErrorValue::IGNORE);
    // The page as a read of the current value would have shown it, with the positions it came from.
    ResultPair const paged = paging_positions(full, paging, positions);
    if (!succeeded(paged)) return paged;
    // A page of another size than the one shown would write entries that the page never held.
    if (positions.size() != page_size) return ResultPair(ErrorValue::UNEXPECTED);
    if ((command_state(write) & bit(CommandStateFlag::KeyAccess)) != 0) {
        return ResultPair(ErrorValue::UNEXPECTED, kPagedWriteKeyAccess);
    }
    bool const object = is_object_type(full.type());
    // Replacing an object with a page of it would drop the members outside the page. The option is
    // read from the target command, not from the write.
    if (object && (command_options(target) & static_cast<uint32_t>(CommandOption::Replace)) != 0) {
        return ResultPair(ErrorValue::UNEXPECTED, kPagedWriteMapReplace);
    }
    // A page of an object merges its members into the object as any write without Replace does.
    return ResultPair(full.type() == ValueType::Vector ? ErrorValue::SUCCESS : ErrorValue::IGNORE);
}

// The steps depend on their order: filter, record the entry count, sort, cut the window, limit the
// depth, and last write the positions back. When `positions` is given and "filterMap" is a list,
// the vector receives the tracked positions as well.
void apply_paging(Command& command, std::vector<uint64_t>* positions) {
    uint32_t const state = command_state(command);
    // Key access on a method or a method's subsymbol is not treated as a request for keys.
    bool const key_access = (state & bit(CommandStateFlag::KeyAccess)) != 0 &&
                            (state & (bit(CommandStateFlag::Method) | kStateMethodSubsymbol)) == 0;
    bool const has_paging = command.has_paging();
    if (!has_paging && !key_access) return;
    Value* const paging = has_paging ? command.paging() : nullptr;

    int64_t const depth = paging_integer(paging, kPagingMaxSubSymbolDepth, -1);
    uint32_t const options = static_cast<uint32_t>(command.options());
    // The page has already been made for such a command; filtering or skipping again would cut it
    // twice, so only the depth is applied.
    if ((options & kOptionPagingHandled) != 0) {
        if (depth >= 0) limit_depth(command.read_value(), depth_of(depth));
        return;
    }
    if (command.extension_result() != 0 || command.result() != ErrorValue::SUCCESS) return;

    std::string sort_order;
    if (paging != nullptr) {
        ConstValueRef const order = (*paging)[kPagingOrderBy];
        if (order.type() == ValueType::String) sort_order = order.get_string();
    }
    // Offset 0 and limit -1 stand for "not given". A limit of 0 is a real limit, since every test
    // below asks for limit >= 0.
    int64_t const offset = paging_integer(paging, kPagingOffset, 0);
    int64_t const limit = paging_integer(paging, kPagingLimit, -1);
    ConstValueRef const filter = paging != nullptr ? (*paging)[kPagingFilter] : ConstValueRef();
    bool const has_filter = filter.bound();

    if ((state & bit(CommandStateFlag::Raw)) != 0 && command.read_value().type() == ValueType::String) {
        // Raw text is parsed only when some step needs its structure; otherwise it goes on as
        // text. Text that does not parse stays a String and so is no container for the window
        // below.
        bool const work =
            positions != nullptr || !sort_order.empty() || offset > 0 || limit >= 0 || depth >= 0 || has_filter;
        if (work) parse_raw_read_value(command);
    }

    ValueRef const value = command.read_value();
    bool const container = paging != nullptr && is_container(value.type());
    // An unchanged value is not filtered, sorted or skipped again, and its entry count is not
    // rewritten; limit and depth still apply.
    bool const unchanged = paging != nullptr && (state & bit(CommandStateFlag::Unchanged)) != 0;

    ConstValueRef const filter_map = paging != nullptr ? (*paging)[kPagingFilterMap] : ConstValueRef();
    bool const filter_map_listed = filter_map.type() == ValueType::Vector;
    std::vector<uint64_t> local_positions;
    std::vector<uint64_t>* index = nullptr;
    if (container && filter_map_listed) {
        index = positions != nullptr ? positions : &local_positions;
        // The incoming "filterMap" is taken as the positions of an unchanged value. Entries that
        // are negative or no integers are left out.
        if (unchanged) {
            index->clear();
            for (uint64_t i = 0; i < filter_map.size(); ++i) {
                std::optional<int64_t> const position = integer_of(filter_map[i]);
                if (position && *position >= 0) index->push_back(static_cast<uint64_t>(*position));
            }
        }
    }
    if (index != nullptr && value.type() == ValueType::Vector && !unchanged) {
        // Starts with each entry at its own position; filter and sort then carry the list along.
        // If entries 1 and 3 of four pass the filter and the sort swaps them, it reads [3, 1], and
        // a limit of 1 leaves [3].
        index->clear();
        for (uint64_t i = 0; i < value.size(); ++i) index->push_back(i);
    }

    if (has_filter && !unchanged) {
        Filter parsed;
        ResultPair result = Filter::parse(filter, parsed);
        if (succeeded(result)) result = parsed.apply(value, index);
        if (!succeeded(result)) {
            fail(command, ErrorValue::PAGING, result.text());
            return;
        }
    }

    if (paging != nullptr && !unchanged) {
        // Recorded after the filter but before the window, so the client learns how many entries
        // match in total, not how many are on this page.
        paging->get_object().insert_or_update(kPagingMaxEntries, position_value(value.size()));
    }

    if (!sort_order.empty() && !unchanged) {
        ResultPair const sorted = order_by(value, sort_order, index);
        if (!succeeded(sorted)) {
            // Emptied so that a list in the wrong order does not go out beside the error.
            if (value.type() == ValueType::Vector) value.get_vector().resize(0);
            fail(command, ErrorValue::PAGING, sorted.text());
            return;
        }
    }

    bool const skip = offset >= 1 && !unchanged;
    bool const take = limit >= 0;
    if (container && (skip || take || key_access)) {
        // The window is computed from the size left after the filter, so offset and limit count
        // matching entries only.
        uint64_t const count = value.size();
        PageWindow const window = page_window(count, offset, limit);
        uint64_t const begin = skip ? window.begin : 0;
        uint64_t const end = take ? window.end : count;
        if (value.type() == ValueType::Vector) {
            std::vector<uint64_t> kept;
            VectorView const elements = value.get_vector();
            for (uint64_t i = begin; i < end; ++i) {
                if (index != nullptr && i < index->size()) kept.push_back((*index)[i]);
                // With key access an entry is replaced by its place in the filtered and sorted
                // list, before the window shifts it; its position in the full value is kept apart
                // in the index.
                if (key_access) value[i].set(position_value(i));
            }
            if (index != nullptr) {
                // Positions beyond the list's length travel on unchanged.
                for (uint64_t i = count; i < index->size(); ++i) kept.push_back((*index)[i]);
                *index = std::move(kept);
            }
            // The tail goes first, because removing the head would shift the rest. For a window
            // from 3 to 7 of 10 entries, removing 7 to 10 and then 0 to 3 leaves the four wanted
            // ones.
            if (end < count) elements.remove(end, count);
            if (begin > 0) elements.remove(0, begin);
        } else {
            ObjectView const members = value.get_object();
            Value names;
            VectorView const name_list = names.ensure_vector();
            uint64_t i = 0;
            for (auto it = members.begin(); it != members.end(); ++i) {
                // i counts members as they stood before any removal, since the loop advances it on
                // both paths, while the iterator moves on either through remove or through the
                // increment below.
                if (i < begin || i >= end) {
                    it = members.remove(it);
                    continue;
                }
                if (key_access) name_list << Value(it.name());
                ++it;
            }
            if (key_access) value.set(std::move(names));
        }
    }

    // Comes after filter and sort, which may need the deeper levels that are cut here.
    if (depth >= 0) limit_depth(value, depth_of(depth));

    if (filter_map_listed && index != nullptr) {
        Value list;
        VectorView const entries = list.ensure_vector();
        for (uint64_t position : *index) entries << position_value(position);
        paging->get_object().insert_or_update(kPagingFilterMap, std::move(list));
    }
}

// Completes a command after its read: pages it, brings its results into line, decides whether it
// counts as changed, and only for a changed one checks the schema and sets the time stamp.
void finish_command(Context const& context, Command& command, CommandGroup& group, ISymbolStorage* symbols) {
    apply_paging(command);
    group.set_result(static_cast<uint32_t>(ErrorValue::SUCCESS));
    ICommandMapper* const mapper = command.mapper();
    if ((mapper->state_flags() & bit(CommandStateFlag::Invalid)) != 0) {
        mapper->set_state_flags(mapper->state_flags() & ~kStateWriteNullReadValue);
        command.set_read_value(Value());
    }
    // Keeps the two results consistent: an extension error shows as EXTENSION, and an EXTENSION
    // result without such an error goes back to success. Other server errors stay.
    if (command.extension_result() != 0 && command.result() == ErrorValue::SUCCESS) {
        mapper->set_server_result(ErrorValue::EXTENSION);
    } else if (command.extension_result() == 0 && command.result() == ErrorValue::EXTENSION) {
        mapper->set_server_result(ErrorValue::SUCCESS);
    }

    uint32_t const options = static_cast<uint32_t>(command.options());
    if ((options & kOptionPoll) != 0) {
        command.set_changed(true);
    } else if (!command.changed() && (mapper->state_flags() & bit(CommandStateFlag::Unchanged)) == 0 &&
               (context.subscription_id() == 0 || Hash::command_hash(command) != mapper->tag())) {
        // Reached without the Unchanged flag when there is no subscription, or when the hash of
        // the paged command differs from the stored tag. The hash is not computed when the
        // subscription id is 0.
        command.set_changed(true);
    }
    if (!command.changed()) return;

    group.mapper()->set_state(static_cast<uint32_t>(ChangeState::CHANGED));

    if ((options & kOptionValidateRead) != 0 && command.result() == ErrorValue::SUCCESS) {
        if (command.has_paging()) {
            // A page may hold only part of the value, so it is refused here rather than compared
            // with the schema of the whole symbol.
            fail(command, ErrorValue::API, kValidateReadWithPaging);
        } else if (symbols != nullptr) {
            ResultPair checked;
            JsonSchemaPtr const schema = symbols->symbol_schema(command.name(), command.version());
            if (schema == nullptr) {
                checked = ResultPair(ErrorValue::SYMBOL_SCHEMA_MISSING, command.name());
            } else if ((mapper->state_flags() & bit(CommandStateFlag::Raw)) != 0 &&
                       command.read_value().type() == ValueType::String) {
                // Parsed only for the check; the command keeps its raw text as read value.
                Value parsed;
                checked = Json::parse_into(command.read_value().get_string(), parsed, "");
                if (succeeded(checked)) checked = schema->check(parsed, kReadCheckOptions);
            } else {
                checked = schema->check(command.read_value(), kReadCheckOptions);
            }
            mapper->set_server_result(checked.result());
            command.set_reason(checked.text());
        }
    }
    mapper->set_time_stamp(Timestamp::now().nanoseconds());
}

// Turns a paged list write into a write of the full list, changing `write` only once every check
// has passed. The outcome is stored in `out`, which is also returned.
ResultPair& merge_paged_write(ResultPair& out, Command& write, Command const& current) {
    ValueType const write_type = write.write_value().type();
    ValueType const current_type = current.read_value().type();
    if (!same_value_kind(write_type, current_type)) {
        out = ResultPair(ErrorValue::UNEXPECTED, std::string(kPagedWriteTypeMismatch) + value_type_name(current_type) +
                                                     " and " + value_type_name(write_type));
        return out;
    }
    std::vector<uint64_t> positions;
    ResultPair const paged = paged_write_indices(write, current, positions);
    // Nothing has to be merged by position, so this is a success and the write value stays as the
    // client sent it.
    if (paged.result() == ErrorValue::IGNORE) {
        out = ResultPair();
        return out;
    }
    if (!succeeded(paged)) {
        out = paged;
        return out;
    }
    if (write_type != ValueType::Vector) {
        out = ResultPair(ErrorValue::UNEXPECTED, std::string(kPagedWriteUnsupported) + value_type_name(write_type));
        return out;
    }
    // Starting from the current value keeps the entries outside the page. With [10, 20, 30, 40], a
    // page [21, 41] and positions [1, 3], the write becomes [10, 21, 30, 41].
    Value full(current.read_value());
    ConstValueRef const page = write.write_value();
    uint64_t const count = page.size() < positions.size() ? page.size() : positions.size();
    for (uint64_t k = 0; k < count; ++k) {
        if (positions[k] < full.size()) full[positions[k]].set(page[k]);
    }
    write.set_write_value(std::move(full));
    out = ResultPair();
    return out;
}

}  // namespace OrvixSrv
