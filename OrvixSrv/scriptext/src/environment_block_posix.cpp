// The environment a script extension's child starts with, on Linux: the server's own, read from `environ`
// under the process-wide environment lock, without any ORVIX_EXT_WS_TOKEN it may hold, so that the child gets
// only the token of its own endpoint.

#include <mutex>
#include <string_view>

#include "Helper/environment.h"
#include "scriptext/extension_container_base.h"

extern char** environ;

namespace OrvixSrv {

namespace {

constexpr std::string_view kTokenVariable = "ORVIX_EXT_WS_TOKEN";

// The name of an entry: the text before its first '='; an entry that begins with '=' takes the text before
// its second one.
std::string_view entry_name(std::string_view entry) {
    std::size_t const equals = entry.find('=', entry.starts_with('=') ? 1 : 0);
    return entry.substr(0, equals);
}

}  // namespace

std::vector<std::string> ExtensionContainerBase::environment_without_token() {
    std::vector<std::string> entries;
    std::lock_guard const lock(Environment::mutex());
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view const text(*entry);
        if (entry_name(text) == kTokenVariable) continue;
        entries.emplace_back(text);
    }
    return entries;
}

}  // namespace OrvixSrv
