// The event service's language texts of the domains: the search for a domain's language files, their merge
// into the one store of all domains, its reload and removal, and the lookups of a text or of a domain's texts.

#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/directory.h"
#include "Helper/json_text.h"
#include "Helper/path_text.h"
#include "Helper/value_types.h"
#include "config/extension_config.h"
#include "config/extension_files.h"
#include "host/event_service.h"
#include "host/ext_host.h"
#include "host/language_text.h"
#include "host_names.h"

namespace OrvixSrv {

namespace {

// Members of a language file.
constexpr char kLocaleMember[] = "locale";
constexpr char kLocalizedTextMember[] = "localizedText";
constexpr char kOrderMember[] = "order";

constexpr std::string_view kUpdateLanguagePrefix = "Update language failed. Domain '";
constexpr std::string_view kUpdateLanguageSuffix = "' not initialized.";

// A text already stored gives way only to one from a file with an order, and then only when it has none
// itself or a higher one.
bool replaces(LanguageText const& stored, LanguageText const& incoming) {
    // Equal orders keep the stored text, so the file merged first wins a tie. Stored order 5 gives
    // way to incoming order 2; stored order 2 stays against 2 or 5, and against a text with no
    // order.
    return incoming.has_order && (!stored.has_order || incoming.order < stored.order);
}

// Merges one file into the domain's texts; a file that is not a language file changes nothing.
void merge_language_file(FileContent const& file, DomainLanguageTexts& domain_texts, bool& gave_texts) {
    Value root;
    if (Json::parse_buffer_into(reinterpret_cast<char const*>(file.data.data()), file.data.size(), root, file.path) !=
            ErrorValue::SUCCESS ||
        !is_object_type(root.type())) {
        return;
    }
    ConstValueRef const locale = root[kLocaleMember];
    ConstValueRef const texts = root[kLocalizedTextMember];
    if (!locale.bound() || locale.type() != ValueType::String || !texts.bound() || !is_object_type(texts.type())) {
        return;
    }
    ConstValueRef const order = root[kOrderMember];
    // An order that is not a number counts as no order at all. The 0.0 below is then only a
    // filler, since replaces() reads an order only where has_order is set.
    bool const has_order = order.bound() && is_number_type(order.type());
    double const order_value = has_order ? order.get_double() : 0.0;

    // Creates the locale's table when it is new, even if no entry below turns out to be a string;
    // hence the check for an empty table at the end.
    LocaleTexts& locale_texts = domain_texts[locale.get_string()];
    for (auto const& [key, value] : texts.get_object().entries()) {
        if (value.type() != ValueType::String) continue;
        std::string_view const text = value.get_string();
        LanguageText incoming{std::string(text), placeholder_count(text), order_value, has_order};
        // The text is passed as an lvalue, so it is copied and still whole for the move on the
        // next line when the key was already there.
        auto const [position, inserted] = locale_texts.try_emplace(std::string(key), incoming);
        if (!inserted && replaces(position->second, incoming)) position->second = std::move(incoming);
    }
    // Texts left by an earlier file or load count too: the flag says that the locale has texts,
    // not that this file added one.
    if (!locale_texts.empty()) gave_texts = true;
}

}  // namespace

// Adds to what the domain already holds and erases nothing; update_language() is the way to start
// afresh.
ErrorValue EventService::load_localizations(GuardedDomainData& data, std::optional<std::string> const& extra) {
    MutexLock const lock(localization_mutex_);
    return load_language_texts(data, extra);
}

// Expects localization_mutex_ to be held by the caller, because read_language_files() writes the
// shared store without locking it. Both callers take it first, and data.mutex is taken inside it,
// so the opposite order elsewhere could deadlock.
ErrorValue EventService::load_language_texts(GuardedDomainData& data, std::optional<std::string> const& extra) {
    std::string first = host_.extensions().extension_directory_of(data);
    std::string name;
    {
        MutexLock const lock(data.mutex);
        name = extension_entry_name(data.data.entry);
    }
    std::string second = File::combine(File::current_directory(), name);

    std::vector<std::string> directories{std::move(first)};
    // Compared with the stored element because first has been moved from. The comparison is by
    // exact text, and the extra directory is not compared.
    if (second != directories.front()) directories.push_back(std::move(second));
    if (extra) directories.push_back(*extra);
    return read_language_files(data, directories);
}

// Returns NO_LANGUAGE_FILE both when no file is found and when the files found leave no text in
// their locales, and LANGUAGE when memory runs out while storing. Files merged before such a
// failure stay in the store.
ErrorValue EventService::read_language_files(GuardedDomainData& data, std::vector<std::string> const& directories) {
    std::string name;
    std::string domain;
    {
        // Held only to copy the two names, so the domain's data is not locked while directories
        // are searched and files parsed.
        MutexLock const lock(data.mutex);
        name = extension_entry_name(data.data.entry);
        domain = data.data.domain;
    }

    DomainLanguageTexts* domain_texts = nullptr;
    try {
        domain_texts = &language_texts_[domain];
    } catch (std::bad_alloc const&) {
        return ErrorValue::LANGUAGE;
    }

    std::vector<FileContent> files;
    for (std::string const& directory : directories) find_language_files(files, directory, domain, name);
    // Files of several directories merge in the order of their names alone.
    std::stable_sort(files.begin(), files.end(), [](FileContent const& a, FileContent const& b) {
        // Equal names keep the order in which they were found, so the directory order decides
        // between them. With the same key and no order in two files of one name, the text from the
        // earlier directory stays.
        return File::file_name(a.path) < File::file_name(b.path);
    });
    if (files.empty()) return ErrorValue::NO_LANGUAGE_FILE;

    bool gave_texts = false;
    try {
        for (FileContent const& file : files) merge_language_file(file, *domain_texts, gave_texts);
    } catch (std::bad_alloc const&) {
        return ErrorValue::LANGUAGE;
    }
    return gave_texts ? ErrorValue::SUCCESS : ErrorValue::NO_LANGUAGE_FILE;
}

ResultPair EventService::update_language(std::string const& name, std::string const& directory) {
    std::shared_ptr<IDomain> const domain = domains_.get_domain(name.c_str());
    ExtensionConfig* const config = domain ? domain_extension_config(*domain) : nullptr;
    if (config == nullptr) {
        std::string text;
        text.reserve(kUpdateLanguagePrefix.size() + name.size() + kUpdateLanguageSuffix.size());
        text.append(kUpdateLanguagePrefix).append(name).append(kUpdateLanguageSuffix);
        return ResultPair(ErrorValue::INVALID_DOMAIN, text);
    }
    // One lock spans the erase and the reload, so no lookup sees the domain between the two. The
    // old texts are not restored if the reload fails.
    MutexLock const lock(localization_mutex_);
    language_texts_.erase(name);
    return ResultPair(load_language_texts(config->domain_data(), directory));
}

void EventService::erase_language_texts(std::string const& domain) {
    MutexLock const lock(localization_mutex_);
    language_texts_.erase(domain);
}

// Returns a copy, so the caller can read it without the lock. The lookup uses find() because
// operator[] would add an entry for an unknown domain and change what has_language_texts()
// answers.
DomainLanguageTexts EventService::language_texts_of(std::string const& domain) {
    MutexLock const lock(localization_mutex_);
    auto const found = language_texts_.find(domain);
    return found != language_texts_.end() ? found->second : DomainLanguageTexts();
}

// ---- Lookups of the stored texts

LanguageText EventService::find_language_text(std::string const& locale, std::string const& domain,
                                              std::string const& key) {
    MutexLock const lock(localization_mutex_);
    auto const texts = language_texts_.find(domain);
    if (texts == language_texts_.end()) return {};
    DomainLanguageTexts const& locales = texts->second;
    std::size_t const dash = locale.find('-');

    auto found = locales.find(locale);
    // Cuts at the first dash: "zh-Hans-CN" falls back to "zh", not to "zh-Hans". This happens only
    // when the full locale has no table; a table that merely lacks the key does not lead here.
    if (found == locales.end() && dash != std::string::npos) found = locales.find(locale.substr(0, dash));
    if (found != locales.end()) {
        auto const text = found->second.find(key);
        if (text != found->second.end()) return text->second;
    }
    // A locale with a region never borrows from a sibling: "de-AT" does not get a text of "de-CH".
    if (dash != std::string::npos) return {};
    // A bare language also finds the texts of its regional locales, the first in byte order that has one.
    std::string const prefix = locale + "-";
    // Relies on the locales being sorted: those starting with "de-" lie next to each other, so the
    // loop can stop at the first that does not match. The dash in the prefix keeps "den" out of a
    // search for "de".
    for (auto regional = locales.lower_bound(prefix); regional != locales.end() && regional->first.starts_with(prefix);
         ++regional) {
        auto const text = regional->second.find(key);
        if (text != regional->second.end()) return text->second;
    }
    return {};
}

// Sets out to an empty map before any check, so each early return leaves a valid, empty result.
void EventService::get_localizations(Value& out, char const* locale, char const* domain) {
    out = Value();
    out.set_type(ValueType::Map);
    if (locale == nullptr || domain == nullptr) return;
    MutexLock const lock(localization_mutex_);
    auto const texts = language_texts_.find(domain);
    if (texts == language_texts_.end()) return;
    DomainLanguageTexts const& locales = texts->second;
    std::string const wanted = locale;
    auto found = locales.find(wanted);
    // Without a dash, find() gives npos and substr() returns the whole name, so the same lookup is
    // simply repeated and fails again.
    if (found == locales.end()) found = locales.find(wanted.substr(0, wanted.find('-')));
    // English replaces the whole table, not single keys: a key missing from a locale that was
    // found stays missing. find_language_text() has no such fallback.
    if (found == locales.end()) found = locales.find(kEnglish);
    if (found == locales.end()) return;
    ObjectView const members = out.get_object();
    for (auto const& [key, text] : found->second) members.insert_or_update(key, Value(std::string_view(text.text)));
}

// Tells whether the domain has an entry, which read_language_files() creates before it searches
// for files; the entry may therefore be empty.
bool EventService::has_language_texts(std::string const& domain) {
    MutexLock const lock(localization_mutex_);
    return language_texts_.contains(domain);
}

}  // namespace OrvixSrv
