#!/usr/bin/python3
"""Every log entry the server raises in its own domain has a text in OrvixSrv.Language.en.json, so that the
log page and the log's exports show a sentence, never the entry's bare name.

The names are collected from the sources: each place that makes a `Log` entry (a temporary, a named entry or
one made shared), its name a literal, a constant or a choice between two, each message the server sends as an
event of its own (`Message name(context, Severity::..., name)`), and the names of the configuration hints, which
the server raises as alarms. A place whose name the sources cannot tell (a name made at run time) must be listed
in RUN_TIME_NAMES with the names it can carry; a new one fails until it is.

    log_texts_test.py SOURCE_DIR
"""

import json
import os
import re
import sys

# The folders of the server program's own code, and what in them is not the program.
ROOTS = ("OrvixSrv", "Libraries")
NOT_THE_PROGRAM = ("/tests/", "/testing/", "/fuzz/", "/bench/")
# The class itself, whose constructors and destructor look like entries.
LOG_CLASS_FILES = ("Libraries/Helper/include/Helper/log.h", "Libraries/Helper/src/log.cpp")
LANGUAGE_FILE = "OrvixSrv/shell/OrvixSrv.Language.en.json"
# The log's exports localize their title, column captions and severities through the same file.
EXPORT_FILE = "OrvixSrv/files/src/export_routes.cpp"
EXPORT_TEXT = re.compile(r'"(EXPORT_LOG_TITLE|LOG_[A-Z]+|SEVERITY(?:m1|[0-9]))"')



class Calls:
    """The names that the callers of a function hand it as its argument at `index` (from 0): the function
    passes its parameter on as an entry's name."""

    def __init__(self, function, index):
        self.function = function
        self.index = index


class Assigned:
    """The names a pattern finds in the same file: an entry's name kept in a member set there."""

    def __init__(self, pattern):
        self.pattern = re.compile(pattern)


# Places whose name is not written where the entry is made: (file, name argument) -> the names it carries, as a
# list, the callers of a function that passes it on (Calls) or the texts a member is set to (Assigned). An
# empty list is an entry of another domain (one that an extension's process raised and the server passes on),
# whose texts are that domain's.
RUN_TIME_NAMES = {
    # The pass phrase of the server's key: the reason its read gave, when it gave one.
    ("Libraries/WebSrv/src/server_base.cpp", "name.c_str()"): ["SSL_NO_PASSPHRASE", "SSL_PASSPHRASE_UNPROTECT"],
    # The lines of a .NET extension's log file, in that extension's domain.
    ("OrvixSrv/dotnet/src/extension_process_file_log.cpp", "text.c_str()"): [],
    ("OrvixSrv/dotnet/src/dotnet_host_calls.cpp", "name"): Calls("log_request_error", 1),
    ("Libraries/WebSrv/src/server.cpp", "name"): Calls("log_socket_entry", 1),
    ("Libraries/WebSrv/src/session_impl.h", "name"): Calls("log_refusal", 2),
    ("OrvixSrv/auth/src/connected_session_list.cpp", "key.second.c_str()"): Calls("log_connection_refusal", 1),
    ("OrvixSrv/auth/src/connected_session_list.cpp", "log.entry_name"): Assigned(r'\.entry_name = "([A-Z0-9_]+)"'),
    ("OrvixSrv/auth/src/connected_session_list.cpp", "log.summary_name"):
        Assigned(r'\.summary_name = "([A-Z0-9_]+)"'),
}
# Calls that hand their own parameter on to a function of RUN_TIME_NAMES: its callers are read instead.
PASSED_ON = {
    ("OrvixSrv/host/include/host/ext_host.h", "name"),
    ("Libraries/WebSrv/src/session_impl.h", "name"),
}

CONSTANT = re.compile(r'constexpr\s+(?:char\s+(?:const\s*)?(?:\*\s*)?|std::string_view\s+)(\w+)\s*(?:\[\s*\])?\s*'
                      r'(?:=\s*|\{\s*)"([A-Z][A-Z0-9_]*)"')
# The starts of an entry: Log(...), a named entry `Log entry(...)`, one made by std::make_shared<Log>(...) or
# std::make_unique<Log>(...), one appended to a list of entries by append_log(list, ...).
ENTRY = re.compile(r'(?<![\w:~])(?:OrvixSrv::)?Log(?:\s+\w+)?\s*\(|make_(?:shared|unique)<\s*(?:OrvixSrv::)?Log\s*>\s*\('
                   r'|(?<![\w:])append_log\s*\(')
# A message the server sends as an event itself: Message name(context, Severity::..., name).
MESSAGE = re.compile(r'(?<![\w:~])(?:OrvixSrv::)?Message(?:\s+\w+)?\s*\(')
HINT = re.compile(r'case\s+ConfigurationHint::\w+\s*:\s*return\s+"([A-Z][A-Z0-9_]*)"')
LITERAL = re.compile(r'^"([A-Z][A-Z0-9_]*)"$')
SERVER_DOMAIN = re.compile(r'^(?:(?:OrvixSrv::)?kServerDomain|"OrvixSrv")$')


def program_files(source):
    for root in ROOTS:
        for folder, _, names in os.walk(os.path.join(source, root)):
            relative = os.path.relpath(folder, source).replace(os.sep, "/") + "/"
            if any(part in "/" + relative for part in NOT_THE_PROGRAM):
                continue
            for name in names:
                if name.endswith((".cpp", ".h")):
                    yield relative + name


def arguments(text, start):
    """The top-level arguments of the call whose '(' ends at `start`."""
    depth, current, found, index = 0, [], [], start
    quoted = None
    while index < len(text):
        char = text[index]
        if quoted:
            current.append(char)
            if char == "\\":
                current.append(text[index + 1])
                index += 1
            elif char == quoted:
                quoted = None
        elif char in "\"'":
            quoted = char
            current.append(char)
        elif char in "([{<" and not (char == "<" and text[index + 1:index + 2] in "<="):
            depth += 1
            current.append(char)
        elif char in ")]}>" and not (char == ">" and text[index - 1:index] == "-"):
            if depth == 0 and char == ")":
                found.append("".join(current).strip())
                return found
            depth -= 1
            current.append(char)
        elif char == "," and depth == 0:
            found.append("".join(current).strip())
            current = []
        else:
            current.append(char)
        index += 1
    return found


def collect(source):
    texts = {}
    constants = {}
    for path in program_files(source):
        with open(os.path.join(source, path), encoding="utf-8", errors="replace") as file:
            texts[path] = file.read()
        for match in CONSTANT.finditer(texts[path]):
            constants.setdefault(match.group(1), set()).add(match.group(2))

    def names_of(expression):
        literal = LITERAL.match(expression)
        if literal:
            return {literal.group(1)}
        choice = re.match(r"^[^?]+\?([^:]+(?:::[^:]+)*?)\s:\s(.+)$", expression)
        if choice:
            left, right = names_of(choice.group(1).strip()), names_of(choice.group(2).strip())
            return left | right if left is not None and right is not None else None
        constant = re.match(r"^(?:\w+::)*(\w+)$", expression)
        if constant and constant.group(1) in constants:
            return constants[constant.group(1)]
        return None

    def calls_of(function, index):
        """The names the callers hand the function; None when one of them cannot be read."""
        names = set()
        call = re.compile(r"(?<![\w:])%s\s*\(" % re.escape(function))
        for path, text in texts.items():
            for match in call.finditer(text):
                found = arguments(text, match.end())
                if len(found) <= index:
                    continue
                given = found[index]
                # The function's own declaration, and a forwarder that is listed itself.
                if re.match(r"^(?:char\s+const\s*\*|const\s+char\s*\*)", given) or (path, given) in PASSED_ON:
                    continue
                read = names_of(given)
                if read is None:
                    return None
                names |= read
        return names

    def listed_names(path, name):
        listed = RUN_TIME_NAMES.get((path, name))
        if isinstance(listed, Calls):
            return calls_of(listed.function, listed.index)
        if isinstance(listed, Assigned):
            return set(listed.pattern.findall(texts[path])) or None
        return None if listed is None else set(listed)

    raised = {}
    unread = []
    for path, text in texts.items():
        if path in LOG_CLASS_FILES:
            continue
        for match in ENTRY.finditer(text):
            found = arguments(text, match.end())
            # append_log takes the list first.
            if match.group(0).startswith("append_log"):
                found = found[1:]
            # A function that returns an entry is no entry: its first argument is no severity.
            if len(found) != 3 or not re.search(r"Severity::\w+|\bseverity\b", found[0]):
                continue
            _, name, domain = found
            line = text.count("\n", 0, match.start()) + 1
            where = "%s:%d" % (path, line)
            if (path, name) in RUN_TIME_NAMES:
                names = listed_names(path, name)
            elif not (SERVER_DOMAIN.match(domain) or "context" in domain):
                # An entry of another domain named in the sources has that domain's texts.
                if names_of(domain) is None:
                    unread.append("%s: an entry of the domain %s" % (where, domain))
                continue
            else:
                names = names_of(name)
            if names is None:
                unread.append("%s: the name %s" % (where, name))
                continue
            for entry in names:
                raised.setdefault(entry, []).append(where)
        for match in MESSAGE.finditer(text):
            found = arguments(text, match.end())
            if len(found) != 3 or "Severity::" not in found[1]:
                continue
            where = "%s:%d" % (path, text.count("\n", 0, match.start()) + 1)
            names = names_of(found[2])
            if names is None:
                unread.append("%s: the message %s" % (where, found[2]))
                continue
            for entry in names:
                raised.setdefault(entry, []).append(where)
        for match in HINT.finditer(text):
            raised.setdefault(match.group(1), []).append(path + " (a configuration hint)")
        if path == EXPORT_FILE:
            for match in EXPORT_TEXT.finditer(text):
                raised.setdefault(match.group(1), []).append(path + " (the log's exports)")
    return raised, unread


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "..")
    raised, unread = collect(source)
    with open(os.path.join(source, LANGUAGE_FILE), encoding="utf-8") as file:
        localized = json.load(file)["localizedText"]
    failures = ["a log entry the test cannot read (list it in RUN_TIME_NAMES): " + text for text in unread]
    for name in sorted(raised):
        if not isinstance(localized.get(name), str) or not localized[name].strip():
            failures.append("%s has no text in %s (raised at %s)" % (name, LANGUAGE_FILE, ", ".join(raised[name])))
    # The scan itself must see the entries it is about; a broken pattern would find nothing and pass.
    for known in ("LOGIN_LOG", "LOGOUT_LOG", "AUTH_FAILED", "SSL_CREATE", "START_WEBSRV", "REQUIREAUTH_REMOTE_HINT",
                  "EXPORT_LOG_TITLE", "LOG_TIME", "SEVERITYm1", "SEVERITY4"):
        if known not in raised:
            failures.append("the scan no longer finds %s" % known)
    for failure in failures:
        print("FAILED: " + failure)
    print("%d log names checked" % len(raised))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
