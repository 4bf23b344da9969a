#pragma once

// Named locales for writing values in the locale of a caller's session. Constructing a locale is slow and
// session locale names repeat, so the locales of the names used last are kept; a name that is no locale is
// kept with the fallback, so it too is not tried again while it stays in use.

#include <cstddef>
#include <functional>
#include <list>
#include <locale>
#include <string>

#include "Helper/mutex.h"

namespace OrvixSrv {

// The locale every unknown name falls back to.
inline constexpr char kFallbackLocaleName[] = "en-US";

class LocaleCache {
public:
    // Constructs the locale of a name with all categories; throws when there is no such locale.
    using Factory = std::function<std::locale(std::string const& name)>;

    // The names come from clients, so without a bound any number of invented names would each keep a
    // locale for the life of the process. A server speaks a handful of languages; this many entries hold
    // them all, and the name used least recently makes room for a new one.
    static constexpr std::size_t kMaxLocales = 16;

    explicit LocaleCache(Factory factory);
    LocaleCache(LocaleCache const&) = delete;
    LocaleCache& operator=(LocaleCache const&) = delete;

    // A copy of the cached locale; an unknown name gets the fallback locale, and the classic "C" locale
    // when the fallback is not installed either.
    std::locale get(std::string const& name) EXCLUDES(locales_mutex_);

private:
    struct Entry {
        std::string name;
        std::locale locale;
    };

    Factory const factory_;
    // Held for the whole lookup, construction included.
    Mutex locales_mutex_;
    // Most recently used first, at most kMaxLocales entries; short enough to search in order.
    std::list<Entry> locales_ GUARDED_BY(locales_mutex_);
};

// Through the process-wide cache. Names are the server's locale names («de-DE», «en-US»).
std::locale locale_for(std::string const& name);

}  // namespace OrvixSrv
