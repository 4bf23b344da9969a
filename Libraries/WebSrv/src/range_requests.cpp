/*
 * Decides how a request's conditional headers affect its answer, and turns a Range value into one
 * byte range with its Content-Range header. evaluate_conditions weighs the validators against a
 * file's entity tag and modification time and returns a verdict, changing nothing. apply_range
 * parses the range text and stores an accepted range on the answer. write_content_range later
 * reads that stored range back, so it has an effect only once a range has been set.
 */
#include "WebSrv/range_requests.h"

#include <limits>
#include <optional>
#include <string>

#include "Helper/numbers.h"
#include "Helper/time_text.h"
#include "http_chars.h"

namespace OrvixWebSrv {

namespace {

using OrvixSrv::File::ByteRange;

constexpr char kIfMatch[] = "If-Match";
constexpr char kIfNoneMatch[] = "If-None-Match";
constexpr char kIfModifiedSince[] = "If-Modified-Since";
constexpr char kIfUnmodifiedSince[] = "If-Unmodified-Since";
constexpr char kIfRange[] = "If-Range";
constexpr char kRange[] = "Range";
constexpr char kContentRange[] = "Content-Range";
constexpr char kGet[] = "GET";
constexpr char kHead[] = "HEAD";
constexpr char kWeakPrefix[] = "W/";

// A second range merges with the first when it begins no further than this many bytes after the first ends:
// serving the gap costs less than refusing the pair.
constexpr uint64_t kMergeGap = 80;

// What one validator says: absent or empty, holds, does not hold.
enum Validator : int32_t { kAbsent = 0, kFails = 1, kHolds = 4 };

// The result is a view into the same text, and text of blanks alone becomes empty.
std::string_view trim_blanks(std::string_view text) noexcept {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Lets W/"a" and "a" compare as the same tag; the 2 is the length of the prefix.
std::string_view without_weak_prefix(std::string_view tag) noexcept {
    return tag.starts_with(kWeakPrefix) ? tag.substr(2) : tag;
}

// Returns a plain integer because it mixes two enums: kAbsent for an empty header, otherwise an
// EntityTagMatch. The callers tell "no header" from "no match" by that number, so no
// EntityTagMatch value may equal kAbsent.
int32_t tag_validator(std::string_view header, std::string_view entity_tag) {
    if (header.empty()) return kAbsent;
    return static_cast<int32_t>(match_entity_tags(header, entity_tag));
}

// Holding means the file is no newer than the header's date. That answers If-Modified-Since with
// "not modified" but lets If-Unmodified-Since pass.
Validator date_validator(std::string_view header, std::string_view date) {
    if (header.empty()) return kAbsent;
    return OrvixSrv::Http::date_at_or_after(header, date) ? kHolds : kFails;
}

// Positions beyond what a file offset can hold lie beyond every file.
int64_t position(uint64_t value) noexcept {
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // Clamping before the cast keeps the result from turning negative: 2^63 becomes 2^63 - 1.
    return static_cast<int64_t>(value > kMax ? kMax : value);
}

void store_range(HttpRequest& request, OrvixSrv::BinaryData& answer, ByteRange const& range) {
    answer.set_range(range);
    request.add_flags(HttpRequestFlag::FileLength);
}

}  // namespace

// Items are tried from left to right and the first match decides. For the list "a", W/"b" and the
// tag "b", the first item differs, and the second matches once its prefix is dropped, which gives
// Weak.
EntityTagMatch match_entity_tags(std::string_view list, std::string_view entity_tag) {
    std::string_view const whole = trim_blanks(list);
    if (whole == "*") {
        return entity_tag.starts_with(kWeakPrefix) ? EntityTagMatch::Weak : EntityTagMatch::Strong;
    }
    std::string_view rest = list;
    while (!rest.empty()) {
        std::size_t const comma = rest.find(',');
        std::string_view const item = trim_blanks(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (item.empty()) continue;
        // One weak side is enough to make the comparison weak, so such a pair can never yield
        // Strong.
        if (item.starts_with(kWeakPrefix) || entity_tag.starts_with(kWeakPrefix)) {
            if (without_weak_prefix(item) == without_weak_prefix(entity_tag)) return EntityTagMatch::Weak;
        } else if (item == entity_tag) {
            return EntityTagMatch::Strong;
        }
    }
    return EntityTagMatch::None;
}

ConditionResult evaluate_conditions(HttpRequest const& request, std::string_view entity_tag, int64_t modified) {
    std::string const if_match = request.get_header(kIfMatch);
    std::string const if_none_match = request.get_header(kIfNoneMatch);
    std::string const if_modified_since = request.get_header(kIfModifiedSince);
    std::string const if_unmodified_since = request.get_header(kIfUnmodifiedSince);
    std::string const if_range_text = request.get_header(kIfRange);
    // Without any condition every validator is absent, which proceeds: most requests carry none.
    if (if_match.empty() && if_none_match.empty() && if_modified_since.empty() && if_unmodified_since.empty() &&
        if_range_text.empty()) {
        // A plain Range header without conditions also ends here, so Proceed does not mean that no
        // range was asked for.
        return ConditionResult::Proceed;
    }
    int32_t match = kAbsent;
    int32_t none_match = kAbsent;
    // With no entity tag both tag conditions stay absent, and the date conditions are consulted in
    // their place.
    if (!entity_tag.empty()) {
        match = tag_validator(if_match, entity_tag);
        none_match = tag_validator(if_none_match, entity_tag);
    }
    std::string const date = OrvixSrv::Http::format_date(modified);
    // Without a date text no condition is applied, including the tag results computed above.
    if (date.empty()) return ConditionResult::Proceed;

    Validator const modified_since = date_validator(if_modified_since, date);
    Validator const unmodified_since = date_validator(if_unmodified_since, date);
    Validator if_range = kAbsent;
    if (!if_range_text.empty()) {
        // If-Range may carry a date or a tag, so the text is tried as both. A weak match counts as
        // failing, because pieces of a file can only be joined when the bytes are identical.
        bool const holds = OrvixSrv::Http::date_at_or_after(if_range_text, date) ||
                           match_entity_tags(if_range_text, entity_tag) == EntityTagMatch::Strong;
        if_range = holds ? kHolds : kFails;
    }

    constexpr auto kNone = static_cast<int32_t>(EntityTagMatch::None);
    constexpr auto kStrong = static_cast<int32_t>(EntityTagMatch::Strong);
    constexpr auto kWeak = static_cast<int32_t>(EntityTagMatch::Weak);
    // If-Unmodified-Since counts only when If-Match is absent. If-Match needs a strong match:
    // W/"a" against the tag "a" is Weak and fails here.
    if (match == kNone || match == kWeak || (match == kAbsent && unmodified_since == kFails)) {
        return ConditionResult::PreconditionFailed;
    }

    std::string const& method = request.method();
    bool const get_or_head = method == kGet || method == kHead;
    bool const ranged_get = method == kGet && !request.get_header(kRange).empty();
    // A failed If-Range drops the range so that the whole file is served; one that holds matters
    // only for a GET that has a Range header.
    auto const range_rule = [&] {
        if (ranged_get && if_range == kHolds) return ConditionResult::ApplyRange;
        if (if_range == kFails) return ConditionResult::IgnoreRange;
        return ConditionResult::Proceed;
    };

    // A match tells a reader that its copy is current, but for other methods it means the
    // condition for acting is not met.
    if (none_match == kStrong || none_match == kWeak) {
        return get_or_head ? ConditionResult::NotModified : ConditionResult::PreconditionFailed;
    }
    // An If-None-Match that matched nothing settles the matter, so If-Modified-Since is not looked
    // at.
    if (none_match == kNone) return range_rule();
    // Both present outcomes return, so below this block If-Modified-Since can only be non-absent
    // for methods other than GET and HEAD.
    if (get_or_head) {
        if (modified_since == kHolds) return ConditionResult::NotModified;
        if (modified_since == kFails) return range_rule();
    }
    // Reached with no If-None-Match in play and a precondition that passed.
    if (match == kStrong || (match == kAbsent && unmodified_since == kHolds)) {
        if (ranged_get && if_range == kHolds) return ConditionResult::ApplyRange;
        if (modified_since != kAbsent || if_range != kAbsent) return ConditionResult::IgnoreRange;
        return ConditionResult::Proceed;
    }
    // No precondition is left at this point, so If-Range alone decides for a GET with a Range
    // header.
    if (ranged_get && if_range != kAbsent) {
        return if_range == kHolds ? ConditionResult::ApplyRange : ConditionResult::IgnoreRange;
    }
    return ConditionResult::Proceed;
}

// "0-499" sets both ends, "500-" only the first and "-500" only the last. Empty text or a second
// dash gives a range with neither end set.
ByteRange parse_range_spec(std::string_view spec) {
    ByteRange range;
    spec = trim_blanks(spec);
    std::size_t const dash = spec.find('-');
    if (spec.empty() || (dash != std::string_view::npos && spec.find('-', dash + 1) != std::string_view::npos)) {
        return range;
    }
    // Without a dash the count is npos, so the whole text is taken as the first position.
    std::string_view const before = spec.substr(0, dash);
    if (!before.empty()) {
        range.first = position(OrvixSrv::Strings::to_uint64(before));
        range.has_first = true;
    }
    if (dash != std::string_view::npos) {
        std::string_view const after = spec.substr(dash + 1);
        if (auto const last = after.empty() ? std::nullopt : OrvixSrv::Strings::parse_uint64(after)) {
            range.last = position(*last);
            range.has_last = true;
        }
    }
    return range;
}

// Stores at most one range. Whenever it returns early, the answer and the request flags stay as
// they were.
void apply_range(std::shared_ptr<HttpRequest> const& request, std::string_view range_value,
                 std::shared_ptr<OrvixSrv::BinaryData> const& answer, OrvixSrv::FileFacts const& facts) {
    if (!request || !answer) return;
    std::size_t const equals = range_value.find('=');
    std::string_view const specs = equals == std::string_view::npos ? range_value : range_value.substr(equals + 1);
    int64_t const size = facts.length;
    if (size <= 0) return;

    std::size_t const comma = specs.find(',');
    if (comma == std::string_view::npos) {
        ByteRange const range = parse_range_spec(specs);
        if (OrvixSrv::range_valid_for(range, size)) store_range(*request, *answer, range);
        return;
    }
    if (specs.find(',', comma + 1) != std::string_view::npos) return;

    ByteRange const first = parse_range_spec(specs.substr(0, comma));
    ByteRange const second = parse_range_spec(specs.substr(comma + 1));
    if (!OrvixSrv::range_valid_for(first, size) || !OrvixSrv::range_valid_for(second, size)) return;
    // The merge below computes with explicit positions, so open-ended and suffix ranges cannot
    // take part.
    if (!first.has_first || !first.has_last || !second.has_first || !second.has_last) return;
    auto const l1 = static_cast<uint64_t>(first.last);
    // If the first range ends at 99, the second may begin at 179 but not at 180. The sum is
    // unsigned, so adding the gap to the largest file offset cannot overflow.
    if (static_cast<uint64_t>(second.first) > l1 + kMergeGap || second.last <= first.first) return;
    // 0-99 and 150-199 become 0-199, so the bytes 100 to 149 are sent too although nobody asked
    // for them.
    store_range(*request, *answer, ByteRange{first.first, true, second.last, true});
}

// `length` is overwritten only when a header is added; every early return leaves the caller's
// value alone.
void write_content_range(HttpRequest& response, OrvixSrv::BinaryData const& answer, OrvixSrv::FileFacts const& facts,
                         uint64_t& length) {
    int64_t const size = facts.length;
    auto const resolved = answer.resolve_range(size);
    if (!resolved) return;
    auto const& stored = *answer.range();
    // Offsets count from zero: in a file of 100 bytes the last is 99, so a range starting at 100
    // gets no header.
    if (stored.has_first && stored.first >= size) return;

    auto const [first, last] = *resolved;
    // The bytes that go out: the answer's body, or the piece left in the file that is sent from there.
    auto const* piece = response.file_piece();
    length = first == last ? 1 : (piece ? static_cast<uint64_t>(piece->count) : answer.body().size());
    std::string value = "bytes ";
    value += std::to_string(first);
    value += '-';
    value += std::to_string(last);
    value += '/';
    // A file of 1000 bytes and kind 0 gives "bytes 0-199/1000"; for other kinds the "*" says that
    // the total is not stated.
    value += facts.kind == 0 ? std::to_string(size) : std::string("*");
    response.add_header(kContentRange, value, HeaderMode::Combine);
}

}  // namespace OrvixWebSrv
