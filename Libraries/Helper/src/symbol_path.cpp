/*
 * Walks a symbol path element by element. The constructor splits it at "::" into segments, and
 * load_segment splits the segment being walked at "[" into a name and its indices. next() must be
 * called before each element is read; current, name and index then answer for that position.
 */
#include "Helper/symbol_path.h"

#include "Helper/numbers.h"
#include "Helper/string_helper.h"

namespace OrvixSrv {

namespace {

constexpr char kSeparatorText[] = "::";
constexpr char kIndexOpenText[] = "[";
constexpr char kIndexCloseChar = ']';

}  // namespace

// An empty segment, as in "a::::b", makes next() return false from the first call; path must not
// be null.
SymbolPath::SymbolPath(char const* path) : segments_(split_segments(path)), segment_(segments_.size()) {
    for (auto const& segment : segments_) {
        if (segment.empty()) {
            invalid_ = true;
            break;
        }
    }
}

char const* SymbolPath::separator() noexcept { return kSeparatorText; }

void SymbolPath::load_segment() {
    parts_.clear();
    for (auto const part : Strings::split_views(segments_[segment_], kIndexOpenText)) {
        parts_.emplace_back(part);
    }
    part_ = 0;
    // A segment that begins with "[" has no name part, only indices.
    if (!parts_.empty() && parts_.front().empty()) {
        part_ = 1;
    }
}

bool SymbolPath::next() {
    if (invalid_) {
        return false;
    }
    if (first_) {
        segment_ = 0;
        first_ = false;
    }
    if (segment_ >= segments_.size()) {
        return false;
    }
    if (part_ >= parts_.size()) {
        load_segment();
    } else {
        ++part_;
    }
    for (;;) {
        if (part_ < parts_.size()) {
            std::string& part = parts_[part_];
            // The bracket is cut when a part is reached: "a[1]" is held as "a" and "1]" and read
            // as "a" and "1".
            if (!part.empty() && part.back() == kIndexCloseChar) {
                part.pop_back();
            }
            return true;
        }
        if (++segment_ >= segments_.size()) {
            return false;
        }
        load_segment();
    }
}

std::string const& SymbolPath::current() const noexcept { return part_ < parts_.size() ? parts_[part_] : empty_; }

std::string const& SymbolPath::name() const noexcept { return is_index() ? empty_ : current(); }

bool SymbolPath::is_index() const noexcept { return part_ != 0 && part_ < parts_.size(); }

// Gives 0 outside an index too, so ask is_index() first.
int32_t SymbolPath::index() const { return is_index() ? Strings::leading_int32(parts_[part_]) : 0; }

bool SymbolPath::is_last() const noexcept {
    return !segments_.empty() && segment_ + 1 == segments_.size() && part_ + 1 >= parts_.size();
}

}  // namespace OrvixSrv
