/*
 * Owns a text through a heap-allocated std::string, where a null text_ means unset. Only a move
 * leaves an object unset; the other constructors and set_name give it a string. Readers and
 * comparisons go through name(), which turns the unset state into an empty text.
 */
#include "OrvixSrv/String.h"

#include <cstring>
#include <utility>

namespace OrvixSrv {

namespace {

// Static storage, so the pointer name() returns for an unset object never dangles.
char const kUnset[1] = {'\0'};

// Texts compare up to their NUL, as unsigned bytes, the shorter first.
int compare_texts(char const* a, char const* b) noexcept {
    return std::strcmp(a, b);  // strcmp compares as unsigned char
}

}  // namespace

String::String() : text_(new std::string) {}
String::String(char const* text) : text_(new std::string(text != nullptr ? text : "")) {}
// Copying an unset String yields a set one with empty text, because name() hides the difference.
String::String(String const& other) : text_(new std::string(other.name())) {}
String::String(String&& other) noexcept : text_(std::exchange(other.text_, nullptr)) {}
String& String::operator=(String const& other) {
    if (this != &other) {
        // Allocated before the old text is deleted, so a throwing allocation leaves this object
        // unchanged.
        std::string* copy = new std::string(other.name());
        delete text_;
        text_ = copy;
    }
    return *this;
}
String& String::operator=(String&& other) noexcept {
    if (this != &other) {
        delete text_;
        text_ = std::exchange(other.text_, nullptr);
    }
    return *this;
}
String::~String() { delete text_; }

bool String::isset() const noexcept { return text_ != nullptr; }
char const* String::name() const noexcept { return text_ != nullptr ? text_->c_str() : kUnset; }
void String::set_name(char const* text) {
    if (text_ == nullptr) {
        text_ = new std::string(text != nullptr ? text : "");
    } else {
        text_->assign(text != nullptr ? text : "");
    }
}
void String::swap(String& other) noexcept { std::swap(text_, other.text_); }

// An unset String equals an empty one, although isset() tells them apart.
bool String::operator==(String const& other) const noexcept { return compare_texts(name(), other.name()) == 0; }
bool String::operator!=(String const& other) const noexcept { return !(*this == other); }
bool String::operator<(String const& other) const noexcept { return compare_texts(name(), other.name()) < 0; }
bool String::operator>(String const& other) const noexcept { return other < *this; }
bool String::operator<=(String const& other) const noexcept { return !(other < *this); }
bool String::operator>=(String const& other) const noexcept { return !(*this < other); }

}  // namespace OrvixSrv
