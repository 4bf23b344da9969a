#pragma once

// Named locales for writing values in the locale of a caller's session. Constructing a locale is slow and
// session locale names repeat, so each name is constructed once per process and kept until the process
// ends; a name that is no locale is remembered with the fallback, so it too is tried only once.

#include <functional>
#include <locale>
#include <map>
#include <mutex>
#include <string>

namespace OrvixSrv {

// The locale every unknown name falls back to.
inline constexpr char kFallbackLocaleName[] = "en-US";

class LocaleCache {
public:
    // Constructs the locale of a name with all categories; throws when there is no such locale.
    using Factory = std::function<std::locale(std::string const& name)>;

    explicit LocaleCache(Factory factory);
    LocaleCache(LocaleCache const&) = delete;
    LocaleCache& operator=(LocaleCache const&) = delete;

    // A copy of the cached locale; an unknown name gets the fallback locale, and the classic "C" locale
    // when the fallback is not installed either.
    std::locale get(std::string const& name);

private:
    Factory const factory_;
    // Held for the whole lookup, construction included. Never emptied: one entry per name asked for.
    std::mutex locales_mutex_;
    std::map<std::string, std::locale> locales_;
};

// Through the process-wide cache. Names are the server's locale names («de-DE», «en-US»).
std::locale locale_for(std::string const& name);

}  // namespace OrvixSrv
