/*
 * Checks how the origins, meaning scheme, host and port, of a login provider's two endpoint URLs
 * are collected. Each case builds a provider value from JSON text and passes it with a list to
 * oauth_endpoint_origins, which appends what it finds. Entries already in the list must survive,
 * and endpoints without a usable origin must add nothing.
 */
#include "Helper/oauth_origins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvixSrv/ResultPair.h"

namespace OrvixSrv {
namespace {

Value provider(std::string const& authorization, std::string const& end_session) {
    std::string text = "{";
    if (!authorization.empty()) text += R"("OAUTHAUTHORIZATION_AUTHORIZATIONENDPOINT": ")" + authorization + "\"";
    if (!end_session.empty()) {
        // The comma belongs here only if the first member was written.
        text += authorization.empty() ? "" : ",";
        text += R"("OAUTHAUTHORIZATION_ENDSESSIONENDPOINT": ")" + end_session + "\"";
    }
    text += "}";
    Value value;
    EXPECT_EQ(ValueRef(value).parse_json(text.data(), text.size()).result(), ErrorValue::SUCCESS) << text;
    return value;
}

TEST(OAuthOrigins, origins_of_both_endpoints_without_default_ports) {
    struct Case {
        char const* authorization;
        char const* end_session;
        std::vector<std::string> expected;
    };
    // The first case gives the same origin twice: :443 is dropped as the https default, and
    // duplicates are not merged. Scheme and host come out in lower case, and an IPv6 host keeps
    // its brackets.
    Case const cases[] = {
        {"https://idp.example/authorize",
         "https://idp.example:443/logout",
         {"https://idp.example", "https://idp.example"}},
        {"http://idp.example:80/a", "http://idp.example:8080/b", {"http://idp.example", "http://idp.example:8080"}},
        // The default port of the other scheme is kept.
        {"https://idp.example:80/a", "http://idp.example:443/b", {"https://idp.example:80", "http://idp.example:443"}},
        {"https://[fd00::1]:8443/a", "", {"https://[fd00::1]:8443"}},
        {"HTTPS://IdP.Example/a", "", {"https://idp.example"}},
        // A URL without a host, or no URL at all, adds nothing.
        {"/authorize", "not a url\\u0001", {}},
        {"", "", {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.authorization) + " " + c.end_session);
        // The entry placed here first would vanish if the function cleared the list or assigned to
        // it.
        std::vector<std::string> origins = {"kept"};
        oauth_endpoint_origins(provider(c.authorization, c.end_session), origins);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(origins, expected);
    }
}

TEST(OAuthOrigins, a_provider_that_is_no_object_adds_nothing) {
    std::vector<std::string> origins;
    // Neither a bare string, even one that is a valid URL, nor a default-built value has members
    // to look up.
    oauth_endpoint_origins(Value("https://idp.example"), origins);
    oauth_endpoint_origins(Value(), origins);
    EXPECT_TRUE(origins.empty());
}

}  // namespace
}  // namespace OrvixSrv
