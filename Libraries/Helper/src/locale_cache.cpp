/*
 * Hands out locales by name from a list kept in order of last use, under one mutex that is also
 * held while a missing locale is constructed.
 */
#include "Helper/locale_cache.h"

#include <exception>
#include <utility>

#include "named_locale.h"

namespace OrvixSrv {

LocaleCache::LocaleCache(Factory factory) : factory_(std::move(factory)) {}

std::locale LocaleCache::get(std::string const& name) {
    MutexLock const lock(locales_mutex_);
    for (auto entry = locales_.begin(); entry != locales_.end(); ++entry) {
        if (entry->name == name) {
            // Splicing relinks the node without copying it, so entry stays valid for the return.
            locales_.splice(locales_.begin(), locales_, entry);
            return entry->locale;
        }
    }
    std::locale constructed = std::locale::classic();
    try {
        constructed = factory_(name);
    } catch (std::exception const&) {
        try {
            constructed = factory_(kFallbackLocaleName);
        } catch (std::exception const&) {
            // Without the fallback installed the classic locale stands in, so a caller always gets one.
        }
    }
    if (locales_.size() >= kMaxLocales) {
        locales_.pop_back();
    }
    // A substitute is stored under the requested name too, so the failed construction is not
    // repeated while the entry lasts.
    locales_.push_front(Entry{name, constructed});
    return constructed;
}

std::locale locale_for(std::string const& name) {
    static LocaleCache cache(make_named_locale);
    return cache.get(name);
}

}  // namespace OrvixSrv
