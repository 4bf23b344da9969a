/*
 * Independent helpers for handling requests: they wrap a message as an event, recognise a command
 * group, and read or edit short texts such as severities, versions and paths. They share no state,
 * and the text readers that take a C string accept null.
 */
#include "Helper/request_helpers.h"

#include <algorithm>
#include <cstring>

#include "Helper/numbers.h"
#include "Helper/time_text.h"
#include "time_units.h"

namespace OrvixSrv {

namespace {

constexpr char const kLoginCommand[] = "Login";

struct SeverityCode {
    char const* letters;
    int32_t severity;
};
constexpr SeverityCode kSeverityCodes[] = {{"DD", -1}, {"VV", 0}, {"II", 1}, {"WW", 2}, {"EE", 3}, {"CC", 4}};
constexpr int32_t kFallbackSeverity = 3;

}  // namespace

Event event_from_message(Context const& context, ConstMessageView message) {
    Event event;
    event.set_payload(Value(message));
    event.set_name(message.name());
    event.set_domain(message.domain());
    event.set_session(context.session());
    event.set_time_received(Timestamp::now());
    return event;
}

// With names {"Ping"}, the groups [Ping] and [Login, Ping] match, while [Ping, Login] does not. A
// lone Login needs its own entry in names; an empty group or one of three commands never matches.
bool group_consists_of_one_of(CommandGroup const& group, std::set<std::string> const& names) {
    std::size_t const count = group.size();
    if (count == 1) {
        return names.contains(group[0]->name());
    }
    if (count == 2) {
        return std::strcmp(group[0]->name(), kLoginCommand) == 0 && names.contains(group[1]->name());
    }
    return false;
}

int32_t severity_from_letters(char const* text) {
    if (text == nullptr) {
        return kFallbackSeverity;
    }
    for (auto const& code : kSeverityCodes) {
        if (std::strcmp(text, code.letters) == 0) {
            return code.severity;
        }
    }
    return kFallbackSeverity;
}

// Missing numbers stay 0, and one number is enough for success: "10.2" gives 10, 2, 0, 0 and true.
// Reading stops at the first character that does not fit, and the rest is ignored.
bool parse_version_quad(char const* text, uint32_t (&parts)[4]) {
    std::fill(std::begin(parts), std::end(parts), 0u);
    if (text == nullptr) {
        return false;
    }
    std::size_t read = 0;
    for (; read < 4; ++read) {
        if (read > 0) {
            if (*text != '.') {
                break;
            }
            ++text;
        }
        if (!Strings::scan_c_unsigned(text, parts[read])) {
            break;
        }
    }
    return read > 0;
}

// "/a?x=1" with "b" becomes "/a/b?x=1". The element is added as given, with no escaping.
std::string append_path_before_query(std::string_view path, std::string_view element) {
    std::size_t const question = path.find('?');
    std::string result(path.substr(0, question));
    if (result.empty() || result.back() != '/') {
        result += '/';
    }
    result += element;
    if (question != std::string_view::npos) {
        result += path.substr(question);
    }
    return result;
}

bool not_changed_since(std::string_view request_date, std::string_view last_modified) {
    return Http::date_at_or_after(request_date, last_modified);
}

bool contains_line_break(std::string_view text) {
    // Two scans for one byte each: find_first_of over a set walks the set once for every byte of the text.
    return text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos;
}

// The explicit string_view selects the overload above; passing the pointer on would call this
// function again.
bool contains_line_break(char const* text) { return text != nullptr && contains_line_break(std::string_view(text)); }

}  // namespace OrvixSrv
