// The byte machine that reads the start line (a request line or, in the client role, a status line) and the
// header block of an HTTP/1.1 message. It is strict on purpose: at least one blank (space or tab) after a
// header's colon, no control byte in a target or inside a value, at most two digits per version number and three
// in a status code, every line ended by CR LF (a bare CR or LF is read differently by different peers), and no
// folded header line in a request, so that nothing ambiguous reaches the file handler or a proxy in front of it.
// The blanks around a value are no part of it (RFC 9110 §5.5), so a Host or Content-Length sent with them reads
// as the plain value. It sets no limit on size: the connection bounds the header block with its
// MAXHTTPHEADERSIZE setting.
//
// The machine keeps its state and position in the request between calls: a head that arrives in many reads is
// read once, each byte once, rather than from its first byte again at every read.

#include <algorithm>

#include "WebSrv/http_request.h"

namespace OrvixWebSrv {

namespace {

constexpr uint8_t kCr = '\r';
constexpr uint8_t kLf = '\n';
constexpr uint8_t kSpace = ' ';
constexpr uint8_t kTab = '\t';

bool is_control(uint8_t byte) { return byte <= 0x1F || byte == 0x7F; }

bool is_digit(uint8_t byte) { return byte >= '0' && byte <= '9'; }

bool is_separator(uint8_t byte) {
    switch (byte) {
    case '\t':
    case ' ':
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}': return true;
    default: return false;
    }
}

bool is_token(uint8_t byte) { return byte >= 0x21 && byte <= 0x7E && !is_separator(byte); }

// The states of the machine, in the order a message passes them.
enum State : int {
    kStart = 0,
    kMethod = 1,
    kUri = 2,
    kH = 3,
    kHT = 4,
    kHTT = 5,
    kHTTP = 6,
    kSlash = 7,
    kMajorFirst = 8,
    kMajor = 9,
    kMinorFirst = 10,
    kMinor = 11,
    kStatusFirst = 12,
    kStatus = 13,
    kReason = 14,
    kStartLineLf = 15,
    kLineStart = 16,
    kContinuation = 17,
    kName = 18,
    kColonSpace = 19,
    kValue = 20,
    kLineLf = 21,
    kBlockLf = 22,
    kLeadingLf = 23,
    // The blanks between the colon and the value.
    kValueStart = 24,
};

bool is_blank(uint8_t byte) { return byte == kSpace || byte == kTab; }

// A tab inside a value stays refused as before; only the blanks around it are stripped. Called when a visible
// byte follows blanks, so each run of blanks is looked at once.
bool blank_run_has_tab(std::string const& value) {
    for (auto it = value.rbegin(); it != value.rend() && is_blank(static_cast<uint8_t>(*it)); ++it) {
        if (*it == '\t') return true;
    }
    return false;
}

void strip_trailing_blanks(std::string& value) {
    while (!value.empty() && is_blank(static_cast<uint8_t>(value.back()))) value.pop_back();
}

enum class Step { Incomplete, Complete, Bad };

}  // namespace

std::pair<ParseResult, std::size_t> HttpRequest::parse() {
    // Only the bytes the connection counted are ever looked at.
    data_.resize(static_cast<std::size_t>(transferred_));
    if (state_ == HttpRequestState::Body || data_.empty()) return {ParseResult::Bad, 0};

    // Bytes before the kept position were read by an earlier call; a buffer shorter than that (which the
    // connection never leaves) is read again from its start.
    if (parse_position_ > data_.size()) {
        parse_position_ = 0;
        parse_state_ = kStart;
    }
    int state = parse_state_;
    auto const digit = [](uint8_t byte) { return static_cast<uint32_t>(byte - '0'); };
    // The next call starts from the first byte again: after a refusal (so that it refuses the same way) and
    // after a complete block, whose bytes have left the buffer.
    auto const restart = [this] {
        parse_position_ = 0;
        parse_state_ = kStart;
    };

    // The bytes behind `i` that its state would take one by one, each the same way, as one run: the
    // names, values and the target of a head are nearly all such bytes. They count as stepped over.
    std::size_t i = parse_position_;
    auto const run = [this, &i](auto&& takes) {
        std::size_t const from = i + 1;
        std::size_t end = from;
        while (end < data_.size() && takes(data_[end])) ++end;
        parse_steps_ += end - from;
        i = end - 1;
        return std::string_view(reinterpret_cast<char const*>(data_.data()) + from, end - from);
    };
    auto const uri_byte = [](uint8_t byte) { return byte != kSpace && !is_control(byte); };
    // In a value, a visible byte behind a visible byte is taken without looking back for blanks.
    auto const visible = [](uint8_t byte) { return !is_control(byte) && !is_blank(byte); };

    for (; i < data_.size(); ++i) {
        ++parse_steps_;
        uint8_t const byte = data_[i];
        Step step = Step::Incomplete;
        switch (state) {
        case kStart:
            // Empty lines before the start line are skipped, each a whole CR LF.
            if (byte == kCr) {
                state = kLeadingLf;
            } else if (is_token(byte)) {
                method_.assign(1, static_cast<char>(byte));
                state = kMethod;
            } else {
                step = Step::Bad;
            }
            break;
        case kLeadingLf:
            if (byte == kLf) {
                state = kStart;
            } else {
                step = Step::Bad;
            }
            break;
        case kMethod:
            if (byte == kSpace) {
                uri_.clear();
                state = kUri;
            } else if (byte == '/' && method_ == "HTTP") {
                method_.clear();
                uri_.clear();
                status_code_ = 0;
                major_version_ = 0;
                minor_version_ = 0;
                state = kMajorFirst;
            } else if (is_token(byte)) {
                method_.push_back(static_cast<char>(byte));
                method_.append(run(is_token));
            } else {
                step = Step::Bad;
            }
            break;
        case kUri:
            if (byte == kSpace) {
                state = kH;
            } else if (!is_control(byte)) {
                uri_.push_back(static_cast<char>(byte));
                uri_.append(run(uri_byte));
            } else {
                step = Step::Bad;
            }
            break;
        case kH:
        case kHT:
        case kHTT:
        case kHTTP: {
            static constexpr char kProtocol[] = "HTTP";
            if (byte == static_cast<uint8_t>(kProtocol[state - kH])) {
                ++state;
            } else {
                step = Step::Bad;
            }
            break;
        }
        case kSlash:
            if (byte == '/') {
                major_version_ = 0;
                minor_version_ = 0;
                state = kMajorFirst;
            } else {
                step = Step::Bad;
            }
            break;
        case kMajorFirst:
            if (is_digit(byte)) {
                major_version_ = digit(byte);
                state = kMajor;
            } else {
                step = Step::Bad;
            }
            break;
        case kMajor:
            if (byte == '.') {
                state = kMinorFirst;
            } else if (is_digit(byte) && major_version_ <= 9) {
                major_version_ = major_version_ * 10 + digit(byte);
            } else {
                step = Step::Bad;
            }
            break;
        case kMinorFirst:
            if (is_digit(byte)) {
                minor_version_ = minor_version_ * 10 + digit(byte);
                state = kMinor;
            } else {
                step = Step::Bad;
            }
            break;
        case kMinor:
            if (is_digit(byte) && minor_version_ <= 9) {
                minor_version_ = minor_version_ * 10 + digit(byte);
            } else if (byte == kCr && !method_.empty()) {
                state = kStartLineLf;
            } else if (byte == kSpace && method_.empty()) {
                state = kStatusFirst;
            } else {
                step = Step::Bad;
            }
            break;
        case kStatusFirst:
            if (is_digit(byte)) {
                status_code_ = digit(byte);
                state = kStatus;
            } else {
                step = Step::Bad;
            }
            break;
        case kStatus:
            if (is_digit(byte) && status_code_ <= 99) {
                status_code_ = status_code_ * 10 + digit(byte);
            } else if (byte == kCr) {
                state = kStartLineLf;
            } else if (byte == kSpace) {
                state = kReason;
            } else {
                step = Step::Bad;
            }
            break;
        case kReason:
            if (byte == kCr) {
                headers_.clear();
                state = kStartLineLf;
            }
            break;
        case kStartLineLf:
            if (byte == kLf) {
                headers_.clear();
                state = kLineStart;
            } else {
                step = Step::Bad;
            }
            break;
        case kLineStart:
            if (byte == kCr) {
                state = kBlockLf;
            } else if ((byte == kSpace || byte == kTab) && !headers_.empty() && method_.empty()) {
                // A folded line: accepted in an answer, refused in a request, where a front proxy could
                // have read it as a header of its own.
                state = kContinuation;
            } else if (is_token(byte)) {
                headers_.emplace_back(std::string(1, static_cast<char>(byte)), std::string());
                state = kName;
            } else {
                step = Step::Bad;
            }
            break;
        case kContinuation:
            if (byte == kSpace || byte == kTab) break;
            if (byte == kCr) {
                state = kLineLf;
            } else if (!is_control(byte)) {
                // A folded line is glued to the value without a separator.
                headers_.back().second.push_back(static_cast<char>(byte));
                state = kValue;
            } else {
                step = Step::Bad;
            }
            break;
        case kName:
            if (byte == ':') {
                state = kColonSpace;
            } else if (is_token(byte)) {
                headers_.back().first.push_back(static_cast<char>(byte));
                headers_.back().first.append(run(is_token));
            } else {
                step = Step::Bad;
            }
            break;
        case kColonSpace:
            if (is_blank(byte)) {
                state = kValueStart;
            } else {
                step = Step::Bad;
            }
            break;
        case kValueStart:
            if (is_blank(byte)) break;
            if (byte == kCr) {
                state = kLineLf;
            } else if (!is_control(byte)) {
                headers_.back().second.push_back(static_cast<char>(byte));
                headers_.back().second.append(run(visible));
                state = kValue;
            } else {
                step = Step::Bad;
            }
            break;
        case kValue:
            if (byte == kCr) {
                strip_trailing_blanks(headers_.back().second);
                state = kLineLf;
            } else if (is_blank(byte)) {
                // Kept until a visible byte shows it inside the value, or the line end shows it trailing.
                headers_.back().second.push_back(static_cast<char>(byte));
            } else if (!is_control(byte) && !blank_run_has_tab(headers_.back().second)) {
                headers_.back().second.push_back(static_cast<char>(byte));
                headers_.back().second.append(run(visible));
            } else {
                step = Step::Bad;
            }
            break;
        case kLineLf:
            if (byte == kLf) {
                state = kLineStart;
            } else {
                step = Step::Bad;
            }
            break;
        case kBlockLf: step = byte == kLf ? Step::Complete : Step::Bad; break;
        default: step = Step::Bad; break;
        }
        if (step == Step::Bad) {
            restart();
            return {ParseResult::Bad, i + 1};
        }
        if (step == Step::Complete) {
            restart();
            // The body bytes that came with the header block stay in this buffer, moved to its front; the
            // zero byte behind them lets text readers of a body stop there.
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(i + 1));
            if (!data_.empty()) data_.push_back(0);
            return {ParseResult::Complete, i + 1};
        }
    }
    parse_position_ = data_.size();
    parse_state_ = state;
    return {ParseResult::Incomplete, 0};
}

}  // namespace OrvixWebSrv
