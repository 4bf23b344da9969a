#include "regex/format_patterns.h"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "regex/engine_regex.h"

namespace OrvixSrv::Schema {

namespace {

namespace PatternFormat {
constexpr std::string_view kUri{"uri"};
constexpr std::string_view kIpv4{"ipv4"};
constexpr std::string_view kIpv6{"ipv6"};
constexpr std::string_view kEmail{"email"};
constexpr std::string_view kRegex{"regex"};
constexpr std::string_view kHostname{"hostname"};
constexpr std::string_view kNetId{"qelnetid"};
constexpr std::string_view kFilename{"filename"};
constexpr std::string_view kJsonPointer{"json-pointer"};
}  // namespace PatternFormat

constexpr std::string_view kUriPattern{R"(^[a-zA-Z][a-zA-Z0-9+.\-]*:\S*$)"};
constexpr std::string_view kEmailPattern{R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)"};
constexpr std::string_view kHostnamePattern{
    R"(^[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)"};
constexpr std::string_view kNetIdPattern{R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)"};
constexpr std::string_view kJsonPointerPattern{R"(^(/([^/~]|~[01])*)*$)"};

// The longest textual IPv6 address: six groups of four digits and a dotted-quad tail.
constexpr std::size_t kMaxIpv6Text = 45;
constexpr std::size_t kMaxIpv4Text = 15;

std::atomic<FileNameCheck> g_file_name_check{nullptr};

enum PatternIndex : std::size_t { kUriSlot, kEmailSlot, kHostnameSlot, kNetIdSlot, kJsonPointerSlot, kSlotCount };

constexpr std::array<std::string_view, kSlotCount> kSlotPatterns{kUriPattern, kEmailPattern, kHostnamePattern,
                                                                 kNetIdPattern, kJsonPointerPattern};

// Filled on the first check of its format and kept for the life of the process; a pattern that failed to
// compile leaves its slot empty, and the slot then fails every value.
struct PatternSlot {
    std::once_flag once;
    std::shared_ptr<Regex const> regex;
};
std::array<PatternSlot, kSlotCount> g_slots;

bool pattern_matches(PatternIndex index, std::string_view value) noexcept {
    PatternSlot& slot = g_slots[index];
    std::call_once(slot.once, [&slot, index] { slot.regex = Regex::compile(kSlotPatterns[index]); });
    return slot.regex != nullptr && slot.regex->search(value);
}

// Four decimal numbers 0 to 255 joined by ".", without leading zeros, signs or anything around them.
bool is_ipv4(std::string_view text) noexcept {
    if (text.size() > kMaxIpv4Text) return false;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part != 0) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
        std::size_t const start = i;
        unsigned value = 0;
        while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        std::size_t const digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    }
    return i == text.size();
}

// The address forms of RFC 4291 section 2.2, as the C library's address parser reads them; it takes no zone
// index and no brackets.
bool is_ipv6(std::string_view text) noexcept {
    if (text.size() > kMaxIpv6Text || text.find('\0') != std::string_view::npos) return false;
    char buffer[kMaxIpv6Text + 1];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    unsigned char address[16];
    return inet_pton(AF_INET6, buffer, address) == 1;
}

bool file_name_passes(std::string_view value) noexcept {
    FileNameCheck const check = g_file_name_check.load(std::memory_order_acquire);
    // Until the server installs its path check nothing can vouch for a file name, so none passes.
    if (check == nullptr) return false;
    return check(value.data(), value.size());
}

}  // namespace

bool install_file_name_check(FileNameCheck check) noexcept {
    if (check == nullptr) return false;
    FileNameCheck expected = nullptr;
    return g_file_name_check.compare_exchange_strong(expected, check, std::memory_order_acq_rel);
}

bool format_check(std::string_view name, std::string_view value) noexcept {
    switch (name.size()) {
    case 3:
        if (name == PatternFormat::kUri) return pattern_matches(kUriSlot, value);
        break;
    case 4:
        if (name == PatternFormat::kIpv4) return is_ipv4(value);
        if (name == PatternFormat::kIpv6) return is_ipv6(value);
        break;
    case 5:
        if (name == PatternFormat::kEmail) return pattern_matches(kEmailSlot, value);
        if (name == PatternFormat::kRegex) return Regex::compile(value) != nullptr;
        break;
    case 8:
        if (name == PatternFormat::kHostname) return pattern_matches(kHostnameSlot, value);
        if (name == PatternFormat::kNetId) return pattern_matches(kNetIdSlot, value);
        if (name == PatternFormat::kFilename) return file_name_passes(value);
        break;
    case 12:
        if (name == PatternFormat::kJsonPointer) return pattern_matches(kJsonPointerSlot, value);
        break;
    default: break;
    }
    return true;
}

}  // namespace OrvixSrv::Schema
