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

// Names come from clients: an endless stream of new ones must not grow the cache, and the names in use stay.
TEST(LocaleCache, keeps_at_most_its_bound_and_drops_the_least_recently_used) {
    std::map<std::string, int> calls;
    LocaleCache cache(CountingFactory{&calls, true});
    auto const name_of = [](std::size_t i) { return "n" + std::to_string(i); };
    for (std::size_t i = 0; i < LocaleCache::kMaxLocales; ++i) {
        cache.get(name_of(i));
    }
    // "n0" is used again, so "n1" is now the least recently used and the next new name pushes it out.
    cache.get(name_of(0));
    cache.get("new");
    cache.get(name_of(0));
    cache.get(name_of(1));
    EXPECT_EQ(calls[name_of(0)], 1);
    EXPECT_EQ(calls[name_of(1)], 2);

    // A flood of new names leaves no room for what was used before it.
    for (std::size_t i = 0; i < LocaleCache::kMaxLocales; ++i) {
        cache.get("flood" + std::to_string(i));
    }
    EXPECT_EQ(cache.get(name_of(0)).name(), "C");
    EXPECT_EQ(calls[name_of(0)], 2);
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
