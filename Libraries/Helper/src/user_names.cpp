/*
 * Splits a user name written as domain::name into its two parts, and puts the configured default
 * authentication extension in place of the domain when that is kServerDomain or absent.
 */
#include "Helper/user_names.h"

#include <vector>

#include "Helper/server_names.h"
#include "Helper/string_helper.h"
#include "OrvixSrv/Context.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

namespace {

constexpr char kQualifier[] = "::";

}  // namespace

std::pair<std::string, std::string> split_user_name(IOrvixSrvExtHost& host, std::string_view user) {
    std::vector<std::string_view> const pieces = Strings::split_views(user, kQualifier);
    std::pair<std::string, std::string> result;
    // Pieces after the second are dropped: "A::bob::x" gives {"A", "bob"}.
    if (pieces.size() >= 2) {
        result = {std::string(pieces[0]), std::string(pieces[1])};
    } else {
        result = {kServerDomain, std::string(user)};
    }
    // A name that spells out kServerDomain takes this path too.
    if (result.first == kServerDomain) {
        Value const configured = host.get_config_value(Context(kServerDomain), kDefaultAuthExtensionKey);
        result.first = configured.get_string();
    }
    return result;
}

}  // namespace OrvixSrv
