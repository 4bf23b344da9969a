#include "Helper/locale_cache.h"

#include <gtest/gtest.h>

#include <locale>
#include <map>
#include <stdexcept>
#include <string>

namespace OrvixSrv {
namespace {

// Knows "C" and, when told to, the fallback name (both as the classic locale); counts every construction.
struct CountingFactory {
    std::map<std::string, int>* calls;
    bool knows_fallback;

    std::locale operator()(std::string const& name) const {
        ++(*calls)[name];
        if (name == "C" || (knows_fallback && name == kFallbackLocaleName)) {
            return std::locale::classic();
        }
        throw std::runtime_error("no such locale");
    }
};

TEST(LocaleCache, unknown_name_gets_the_fallback_and_is_constructed_once) {
    std::map<std::string, int> calls;
    LocaleCache cache(CountingFactory{&calls, true});
    EXPECT_EQ(cache.get("xx-YY").name(), "C");
    EXPECT_EQ(cache.get("xx-YY").name(), "C");
    EXPECT_EQ(calls["xx-YY"], 1);
    EXPECT_EQ(calls[kFallbackLocaleName], 1);

    cache.get("C");
    cache.get("C");
    EXPECT_EQ(calls["C"], 1);
}

TEST(LocaleCache, missing_fallback_gives_the_classic_locale) {
    std::map<std::string, int> calls;
    LocaleCache cache(CountingFactory{&calls, false});
    EXPECT_EQ(cache.get("xx-YY"), std::locale::classic());
    EXPECT_EQ(cache.get("xx-YY"), std::locale::classic());
    EXPECT_EQ(calls["xx-YY"], 1);
    EXPECT_EQ(calls[kFallbackLocaleName], 1);
}

TEST(LocaleCache, process_cache_falls_back_for_names_that_are_no_locale) {
    EXPECT_EQ(locale_for("C").name(), "C");
    EXPECT_EQ(locale_for("no-SUCH-locale").name(), locale_for(kFallbackLocaleName).name());
}

TEST(LocaleCache, server_locale_names_reach_the_installed_system_locale) {
    try {
        std::locale const probe("de_DE.UTF-8");
        (void)probe;
    } catch (std::runtime_error const&) {
        GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed";
    }
    std::locale const german = locale_for("de-DE");
    EXPECT_EQ(german.name(), "de_DE.UTF-8");
    EXPECT_EQ(std::use_facet<std::numpunct<char>>(german).decimal_point(), ',');
}

}  // namespace
}  // namespace OrvixSrv
