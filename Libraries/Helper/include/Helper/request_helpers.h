#pragma once

// Small helpers that the extension host, the extension-process connections and the web server share:
// the event that distributes a message, the test for a request of one allowed command, the severity code
// of an extension-process log line, four-part version numbers, putting a path element before a query, the
// date test of conditional requests, and the line-break test of HTTP header texts. No state, no locks.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "OrvixSrvExt.h"

namespace OrvixSrv {

// Payload, name and domain from the message, the session from the context, received now.
Event event_from_message(Context const& context, ConstMessageView message);

// One command whose name is in the set, or "Login" followed by one such command.
bool group_consists_of_one_of(CommandGroup const& group, std::set<std::string> const& names);

// "DD" -1, "VV" 0, "II" 1, "WW" 2, "EE" 3, "CC" 4, exactly as severity_letters writes them; anything else 3.
int32_t severity_from_letters(char const* text);

// Reads "%u.%u.%u.%u" (each part unsigned decimal, stopping at the first mismatch); parts the text does not
// give are 0. True when at least the first part was read.
bool parse_version_quad(char const* text, uint32_t (&parts)[4]);

// «/a/b?x=1» with «c» gives «/a/b/c?x=1».
std::string append_path_before_query(std::string_view path, std::string_view element);

// True when the resource with the Last-Modified date has not changed since the date of a conditional header
// (If-Modified-Since, If-Unmodified-Since, If-Range): equal texts, or the request date not earlier than the
// Last-Modified date. Dates that cannot be read, and request dates longer than 34 bytes, give false.
bool not_changed_since(std::string_view request_date, std::string_view last_modified);

// A CR or LF anywhere; false for an empty text and a null pointer. Header names and values with one are
// refused, so that a value cannot start a header of its own.
bool contains_line_break(std::string_view text);
bool contains_line_break(char const* text);

}  // namespace OrvixSrv
