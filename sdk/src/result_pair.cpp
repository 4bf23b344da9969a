/*
 * Holds an error code together with a reason text, and copies, moves and compares the two as one
 * value. Every constructor builds an Impl inside the object's own storage and the destructor ends
 * its life by hand. Since impl_ points into its own object, assignment and swap exchange contents
 * and leave the pointers alone. The ordering operators all derive from operator<, which looks at
 * the code first and the text second.
 */
#include "OrvixSrv/ResultPair.h"

#include <cstring>
#include <new>
#include <utility>

namespace OrvixSrv {

struct ResultPair::Impl {
    ErrorValue result = ErrorValue::SUCCESS;
    std::string text;
};

namespace {

// Orders by unsigned byte value over the common length, then the shorter text first. For "ab" and
// "abc" the first two bytes match, so the sizes decide and the result is -1.
int compare_bytes(std::string const& a, std::string const& b) noexcept {
    std::size_t const n = a.size() < b.size() ? a.size() : b.size();
    if (n != 0) {
        int const c = std::memcmp(a.data(), b.data(), n);
        if (c != 0) return c;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

// The implementation lives in the object's inline storage, so a result never allocates unless it has a
// reason text too long for the string's own buffer.
ResultPair::ResultPair() noexcept : impl_(new (storage_) Impl) {
    static_assert(sizeof(Impl) <= kResultPairStorageSize && kResultPairStorageAlign % alignof(Impl) == 0);
}
ResultPair::ResultPair(ErrorValue result) noexcept : impl_(new (storage_) Impl) { impl_->result = result; }
ResultPair::ResultPair(ErrorValue result, char const* text) : impl_(new (storage_) Impl) {
    // The text stays empty for a null pointer, because a std::string must not be assigned from
    // null.
    impl_->result = result;
    if (text != nullptr) impl_->text = text;
}
ResultPair::ResultPair(ErrorValue result, std::string const& text) : impl_(new (storage_) Impl) {
    impl_->result = result;
    impl_->text = text;
}
ResultPair::ResultPair(ResultPair const& other) : impl_(new (storage_) Impl(*other.impl_)) {}
ResultPair::ResultPair(ResultPair&& other) noexcept : impl_(new (storage_) Impl) {
    // The code is copied, not reset, so the moved-from object keeps its code and only its text is
    // given up.
    impl_->result = other.impl_->result;
    impl_->text = std::move(other.impl_->text);
}
ResultPair& ResultPair::operator=(ResultPair const& other) {
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}
ResultPair& ResultPair::operator=(ResultPair&& other) noexcept {
    if (this != &other) {
        impl_->result = other.impl_->result;
        impl_->text = std::move(other.impl_->text);
    }
    return *this;
}
ResultPair::~ResultPair() {
    impl_->~Impl();
    impl_ = nullptr;
}

void ResultPair::swap(ResultPair& other) noexcept {
    std::swap(impl_->result, other.impl_->result);
    impl_->text.swap(other.impl_->text);
}

ErrorValue ResultPair::result() const noexcept { return impl_->result; }
void ResultPair::set_result(ErrorValue result) noexcept { impl_->result = result; }
// The pointer belongs to this object's string and holds only until the text is changed or the
// object is destroyed.
char const* ResultPair::text() const noexcept { return impl_->text.c_str(); }
void ResultPair::set_text(char const* text) { impl_->text = text != nullptr ? text : ""; }
void ResultPair::set_text(std::string const& text) { impl_->text = text; }

bool ResultPair::operator==(ResultPair const& other) const noexcept {
    return impl_->result == other.impl_->result && impl_->text == other.impl_->text;
}
bool ResultPair::operator!=(ResultPair const& other) const noexcept { return !(*this == other); }
bool ResultPair::operator==(ErrorValue result) const noexcept { return impl_->result == result; }
bool ResultPair::operator!=(ErrorValue result) const noexcept { return impl_->result != result; }
bool ResultPair::operator<(ResultPair const& other) const noexcept {
    // Codes are compared as signed numbers, and the text decides only between equal codes.
    if (impl_->result != other.impl_->result) {
        return static_cast<int32_t>(impl_->result) < static_cast<int32_t>(other.impl_->result);
    }
    return compare_bytes(impl_->text, other.impl_->text) < 0;
}
bool ResultPair::operator>(ResultPair const& other) const noexcept { return other < *this; }
bool ResultPair::operator<=(ResultPair const& other) const noexcept { return !(other < *this); }
bool ResultPair::operator>=(ResultPair const& other) const noexcept { return !(*this < other); }

}  // namespace OrvixSrv
