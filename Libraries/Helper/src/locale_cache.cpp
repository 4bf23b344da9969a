#include "Helper/locale_cache.h"

#include <exception>
#include <utility>

#include "named_locale.h"

namespace OrvixSrv {

LocaleCache::LocaleCache(Factory factory) : factory_(std::move(factory)) {}

std::locale LocaleCache::get(std::string const& name) {
    std::lock_guard<std::mutex> const lock(locales_mutex_);
    auto const found = locales_.find(name);
    if (found != locales_.end()) {
        return found->second;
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
    return locales_.emplace(name, constructed).first->second;
}

std::locale locale_for(std::string const& name) {
    static LocaleCache cache(make_named_locale);
    return cache.get(name);
}

}  // namespace OrvixSrv
