#pragma once

// The localized texts of the domains as their language files give them, and the locales a list of event
// subscribers asks for.

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace OrvixSrv {

// One localized text.
struct LanguageText {
    std::string text;
    // The smaller of the number of '{' and of '}' in `text`.
    uint64_t placeholders = 0;
    // The "order" of the file the text came from; meaningful only with `has_order`.
    double order = 0.0;
    bool has_order = false;
};

// The smaller of the number of '{' and of '}' in `text`.
inline uint64_t placeholder_count(std::string_view text) {
    auto const open = std::count(text.begin(), text.end(), '{');
    auto const close = std::count(text.begin(), text.end(), '}');
    return static_cast<uint64_t>(std::min(open, close));
}

// Text key -> text, of one locale of one domain.
using LocaleTexts = std::map<std::string, LanguageText>;
// Locale, as the file wrote it -> its texts.
using DomainLanguageTexts = std::map<std::string, LocaleTexts>;
// Domain name -> its locales.
using LanguageStore = std::map<std::string, DomainLanguageTexts>;

// The locales of the sessions of the subscribers that have a client connection, each once. A record is
// anything with a `connection` member that tests as a pointer and whose `session()` gives a `locale()`.
template <class Records>
std::set<std::string> subscriber_locales(Records const& subscribers) {
    std::set<std::string> locales;
    for (auto const& record : subscribers) {
        if (record.connection) locales.insert(record.connection->session().locale());
    }
    return locales;
}

}  // namespace OrvixSrv
