// The language texts of the domains: which files are searched, how the texts of several files merge, the
// reload that replaces a domain's texts, and the locales of event subscribers.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Helper/directory.h"
#include "Helper/file_system.h"
#include "OrvixSrv/Session.h"
#include "config/extension_config.h"
#include "fake_domain.h"
#include "host/ext_host.h"
#include "host_test_support.h"
#include "idle_extension.h"
#include "scratch_directory.h"

namespace OrvixSrv {
namespace {

using Testing::no_signing_key;

using TestDomain = Testing::IdleExtension;

// Counts the opens of language files and passes every call on to the system.
class CountingFileSystem final : public File::FileSystem {
public:
    int open(char const* path, int flags, mode_t mode) override {
        // Counts the call before passing it on, so an open that fails counts as well. The search
        // covers the whole path, so a directory with ".Language." in its name would count too; the
        // tests create none.
        if (std::string_view(path).find(".Language.") != std::string_view::npos) ++language_opens;
        return system().open(path, flags, mode);
    }
    // The remaining overrides hand arguments and results through untouched, so the host works on
    // real files and only the opens of language files leave a trace.
    int close(int d) override { return system().close(d); }
    ssize_t read(int d, void* b, std::size_t c) override { return system().read(d, b, c); }
    ssize_t pread(int d, void* b, std::size_t c, off_t p) override { return system().pread(d, b, c, p); }
    ssize_t write(int d, void const* b, std::size_t c) override { return system().write(d, b, c); }
    off_t lseek(int d, off_t o, int w) override { return system().lseek(d, o, w); }
    int fsync(int d) override { return system().fsync(d); }
    int ftruncate(int d, off_t l) override { return system().ftruncate(d, l); }
    int fstat(int d, struct stat* s) override { return system().fstat(d, s); }
    int fchmod(int d, mode_t m) override { return system().fchmod(d, m); }
    int futimens(int d, timespec const t[2]) override { return system().futimens(d, t); }
    int stat(char const* p, struct stat* s) override { return system().stat(p, s); }
    int lstat(char const* p, struct stat* s) override { return system().lstat(p, s); }
    std::string real_path(char const* p) override { return system().real_path(p); }
    ssize_t readlink(char const* p, char* b, std::size_t s) override { return system().readlink(p, b, s); }
    int symlink(char const* t, char const* p) override { return system().symlink(t, p); }
    int rename(char const* f, char const* t) override { return system().rename(f, t); }
    int unlink(char const* p) override { return system().unlink(p); }
    int mkdir(char const* p, mode_t m) override { return system().mkdir(p, m); }
    int rmdir(char const* p) override { return system().rmdir(p); }

    // Atomic, so that opens from more than one thread would still be counted exactly. The test
    // sets it back to 0 before each load and reads it afterwards.
    std::atomic<int> language_opens{0};

private:
    // Names the POSIX file system directly and not the currently installed one: while a
    // ScopedFileSystem has this object installed, asking for the installed one would lead back
    // here without end.
    static File::FileSystem& system() { return File::posix_file_system(); }
};

// Holds bare pointers and owns nothing; the tests fill it with string literals, which outlive
// every use.
struct LanguageFile {
    char const* name;
    char const* content;
};

// Every text of the domain as "<locale>/<key>=<text> {<placeholders>}", with " @<order>" when it has one.
std::vector<std::string> store_lines(DomainLanguageTexts const& texts) {
    // The lines follow the iteration order of the two nested containers and the tests compare
    // whole vectors, so expected lists must be sorted by locale first and by key second.
    std::vector<std::string> lines;
    for (auto const& [locale, keys] : texts) {
        for (auto const& [key, text] : keys) {
            std::string line = locale + "/" + key + "=" + text.text + " {" + std::to_string(text.placeholders) + "}";
            if (text.has_order) {
                // std::to_string prints six decimals, which the next steps trim: 0.5 gives
                // "0.500000" and ends as "0.5"; 1 gives "1.000000", then "1.", then "1". The
                // decimal point stops the trimming, so an order of 10 stays "10" and does not
                // shrink to "1".
                std::string order = std::to_string(text.order);
                order.erase(order.find_last_not_of('0') + 1);
                if (order.back() == '.') order.pop_back();
                line += " @" + order;
            }
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// A scratch directory made the working directory for the test; "ext" in it is the extension's directory
// (NAME "Ext", domain "ExtDomain"), and "Ext" would be the working directory joined with the name.
class LanguageTexts : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = File::long_path(scratch_.path());
        // Absolute paths built from root_ and paths relative to the working directory must name
        // the same places, because the tests hand the host both kinds and expect the same files.
        ASSERT_EQ(File::current_directory(), root_);
        // Exists and is empty before any put, so a PATH naming it is a real directory even in a
        // test that writes no file there.
        std::filesystem::create_directory(root_ + "/ext");
    }

    // Creates missing directories and truncates an existing file, so a second put under the same
    // name replaces the content. The stream is a temporary that closes at the end of its
    // statement, so the file is written out before the host is asked to load it.
    void put(std::string const& directory, LanguageFile const& file) {
        std::filesystem::create_directories(root_ + "/" + directory);
        std::ofstream(root_ + "/" + directory + "/" + file.name, std::ios::binary | std::ios::trunc) << file.content;
    }

    // The path goes in as given, so a test can pass a relative one such as "ext". NAME and the
    // domain name differ, which lets a test use files that start with "Ext." beside files that
    // start with "ExtDomain.": both prefixes are searched.
    std::unique_ptr<GuardedDomainData> domain_data(std::string const& path) {
        Value entry;
        ObjectView const members = entry.ensure_object();
        members.insert("NAME", "Ext");
        members.insert("PATH", path.c_str());
        // The view in members refers to entry and must not be used once entry has been moved from.
        return std::make_unique<GuardedDomainData>("ExtDomain", std::move(entry));
    }

    // Declared before the scratch directory, so the host is constructed before the working
    // directory changes and destroyed after the scratch directory object.
    ExtHost host_{&no_signing_key};
    File::testing::ScratchWorkingDirectory const scratch_;
    std::string root_;
};

// Each case loads into an emptied store from a directory that holds only the files of that case,
// and then checks both the result and the complete list of texts, so a text too many fails as
// surely as a missing one.
TEST_F(LanguageTexts, merge_files_by_name_locale_and_order) {
    struct Case {
        char const* label;
        std::vector<LanguageFile> files;
        // NO_LANGUAGE_FILE is expected both when no file name matches and when matching files were
        // found but gave no text.
        ErrorValue result;
        std::vector<std::string> texts;
    };
    // The smaller order wins and any numeric order beats none, wherever the file name sorts. With
    // the four files a to d, K goes from "none" to "one" (order 1), stays there at order 2 and
    // becomes "half" at 0.5. Opening and closing braces are counted apart: "{0} of {1}" has two of
    // each and gives 2, "{{ open" has two opening and no closing ones and gives 0.
    Case const cases[] = {
        {"each file fills the locale it names, whatever its file name says",
         {{"Ext.Language.de.json", R"({"locale": "de", "localizedText": {"A": "Hallo"}})"},
          {"Ext.Language.en.json", R"({"locale": "en-US", "localizedText": {"A": "Hello"}})"},
          {"ExtDomain.Language.fr.json", R"({"locale": "it", "localizedText": {"A": "Ciao"}})"}},
         ErrorValue::SUCCESS,
         {"de/A=Hallo {0}", "en-US/A=Hello {0}", "it/A=Ciao {0}"}},
        {"without order the file whose name sorts first keeps the key",
         {{"Ext.Language.b.json", R"({"locale": "en", "localizedText": {"K": "second", "L": "only b"}})"},
          {"Ext.Language.a.json", R"({"locale": "en", "localizedText": {"K": "first"}})"}},
         ErrorValue::SUCCESS,
         {"en/K=first {0}", "en/L=only b {0}"}},
        {"order 1 replaces a text without order, order 2 does not replace order 1",
         {{"Ext.Language.a.json", R"({"locale": "en", "localizedText": {"K": "none"}})"},
          {"Ext.Language.b.json", R"({"locale": "en", "order": 1, "localizedText": {"K": "one"}})"},
          {"Ext.Language.c.json", R"({"locale": "en", "order": 2, "localizedText": {"K": "two"}})"}},
         ErrorValue::SUCCESS,
         {"en/K=one {0} @1"}},
        {"order 0.5 replaces order 1",
         {{"Ext.Language.a.json", R"({"locale": "en", "localizedText": {"K": "none"}})"},
          {"Ext.Language.b.json", R"({"locale": "en", "order": 1, "localizedText": {"K": "one"}})"},
          {"Ext.Language.c.json", R"({"locale": "en", "order": 2, "localizedText": {"K": "two"}})"},
          {"Ext.Language.d.json", R"({"locale": "en", "order": 0.5, "localizedText": {"K": "half"}})"}},
         ErrorValue::SUCCESS,
         {"en/K=half {0} @0.5"}},
        {"a file without order never replaces one with order, nor does an order that is no number",
         {{"Ext.Language.a.json", R"({"locale": "en", "order": 3, "localizedText": {"K": "three"}})"},
          {"Ext.Language.b.json", R"({"locale": "en", "localizedText": {"K": "none"}})"},
          {"Ext.Language.c.json", R"({"locale": "en", "order": "0", "localizedText": {"K": "text order"}})"}},
         ErrorValue::SUCCESS,
         {"en/K=three {0} @3"}},
        {"placeholders are the smaller count of braces; members that are no text are left out",
         {{"Ext.Language.en.json",
           R"({"locale": "en", "localizedText": {"P": "{0} of {1}", "Q": "{{ open", "R": "}", "N": 5, "O": {}}})"}},
         ErrorValue::SUCCESS,
         {"en/P={0} of {1} {2}", "en/Q={{ open {0}", "en/R=} {0}"}},
        {"files that are no language files are skipped",
         {{"Ext.Language.1.json", "not json"},
          {"Ext.Language.2.json", R"(["locale", "en"])"},
          {"Ext.Language.3.json", R"({"locale": 1, "localizedText": {"K": "number locale"}})"},
          {"Ext.Language.4.json", R"({"locale": "en", "localizedText": ["K"]})"},
          {"Ext.Language.5.json", R"({"localizedText": {"K": "no locale"}})"},
          {"Ext.Language.6.json", R"({"locale": "en", "localizedText": {"K": "valid"}})"}},
         ErrorValue::SUCCESS,
         {"en/K=valid {0}"}},
        {"files without a usable text",
         {{"Ext.Language.en.json", R"({"locale": "en", "localizedText": {"N": 1}})"}, {"Ext.Language.xx.json", "{"}},
         ErrorValue::NO_LANGUAGE_FILE,
         {}},
        {"no language file at all",
         {{"Other.Language.en.json", R"({"locale": "en", "localizedText": {"K": "x"}})"}},
         ErrorValue::NO_LANGUAGE_FILE,
         {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        // Files left from the case before would take part in the merge: a remaining
        // Ext.Language.d.json with order 0.5 would win the key K from later files.
        std::filesystem::remove_all(root_ + "/ext");
        std::filesystem::create_directory(root_ + "/ext");
        for (LanguageFile const& file : c.files) put("ext", file);
        // With the store emptied, the texts checked below can come only from this case's load; the
        // cases that expect no texts at all depend on it.
        host_.events().erase_language_texts("ExtDomain");

        // This test creates no "Ext" directory, so the search below the working directory adds
        // nothing and the texts come from "ext" alone.
        auto const data = domain_data(root_ + "/ext");
        EXPECT_EQ(host_.events().load_localizations(*data), c.result);
        EXPECT_EQ(store_lines(host_.events().language_texts_of("ExtDomain")), c.texts);
    }
}

// One file lies in each of the three places. Each place's own key shows that it was read, and the
// shared key K shows that names are sorted across all places and not place by place: "0" sorts
// before "a" and "a" before "b", although the file with "b" lies in the extension's own directory.
TEST_F(LanguageTexts, search_the_extension_directory_the_working_directory_and_the_extra_one_in_file_name_order) {
    put("ext", {"Ext.Language.b.json", R"({"locale": "en", "localizedText": {"FROM_EXT": "ext", "K": "b"}})"});
    // "Ext" and "ext" must be two directories here, so the test needs a file system that tells
    // upper from lower case.
    put("Ext", {"Ext.Language.a.json", R"({"locale": "en", "localizedText": {"FROM_CWD": "cwd", "K": "a"}})"});
    put("extra", {"Ext.Language.0.json", R"({"locale": "en", "localizedText": {"K": "0"}})"});

    auto const data = domain_data(root_ + "/ext");
    EXPECT_EQ(host_.events().load_localizations(*data, root_ + "/extra"), ErrorValue::SUCCESS);
    // The extra directory's file sorts first by its name, so its text stays.
    EXPECT_EQ(store_lines(host_.events().language_texts_of("ExtDomain")),
              (std::vector<std::string>{"en/FROM_CWD=cwd {0}", "en/FROM_EXT=ext {0}", "en/K=0 {0}"}));
}

// The extension's PATH and the working directory joined with NAME can be the same directory. The
// texts would look the same after a double search, so the test counts opens instead: two files
// searched twice would give 4.
TEST_F(LanguageTexts, the_extension_directory_below_the_working_directory_is_searched_once) {
    put("Ext", {"Ext.Language.en.json", R"({"locale": "en", "localizedText": {"K": "x"}})"});
    put("Ext", {"Ext.Language.de.json", R"({"locale": "de", "localizedText": {"K": "y"}})"});
    auto const counting = std::make_shared<CountingFileSystem>();
    // Installed only after the files are written and in force until the test ends, so all three
    // loads run through the counter.
    File::ScopedFileSystem const scope(counting);

    struct Case {
        std::string path;
        int opens;
    };
    // "Ext" and root/Ext are the working directory joined with the name: one search, each file opened once.
    // "ext" is another directory, empty here, so the files come from the working directory's search alone.
    Case const cases[] = {{"Ext", 2}, {root_ + "/Ext", 2}, {"ext", 2}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        // The counter and the store are both reset, because every case loads the same two files
        // and would otherwise add to the numbers or pass on texts of the case before.
        counting->language_opens = 0;
        host_.events().erase_language_texts("ExtDomain");
        auto const data = domain_data(c.path);
        EXPECT_EQ(host_.events().load_localizations(*data), ErrorValue::SUCCESS);
        EXPECT_EQ(counting->language_opens.load(), c.opens);
        EXPECT_EQ(store_lines(host_.events().language_texts_of("ExtDomain")),
                  (std::vector<std::string>{"de/K=y {0}", "en/K=x {0}"}));
    }
}

// Follows one domain through load, reload and erase. The reload must drop what the files no longer
// contain, and it must refuse a name that is not registered as well as one that is registered but
// cannot be reloaded.
TEST_F(LanguageTexts, update_language_replaces_the_texts_of_a_known_domain_only) {
    put("ext", {"Ext.Language.en.json", R"({"locale": "en", "localizedText": {"KEEP": "1", "GONE": "2"}})"});
    auto const data = domain_data(root_ + "/ext");
    auto const domain = std::make_shared<TestDomain>(*data);
    {
        DomainRegistry& registry = host_.domain_registry();
        // The registry is changed with its mutex held. The enclosing braces release it before the
        // host is called below.
        MutexLock const lock(registry.mutex());
        DomainEntry entry;
        entry.status = DomainEntryStatus::Online;
        entry.domain = domain;
        registry.upsert_domain_entry("ExtDomain", std::move(entry));
        DomainEntry remote;
        remote.status = DomainEntryStatus::Online;
        // This entry is online and its domain initialized, yet the update below refuses it, so
        // being registered is not enough for a reload.
        remote.domain = std::make_shared<Testing::FakeDomain>("Remote", DomainState::Initialized, true);
        registry.upsert_domain_entry("Remote", std::move(remote));
    }
    // Loads with the data held by the registered domain, the same domain that update_language
    // later reaches by its name.
    ASSERT_EQ(host_.events().load_localizations(domain->domain_data()), ErrorValue::SUCCESS);
    ASSERT_EQ(store_lines(host_.events().language_texts_of("ExtDomain")),
              (std::vector<std::string>{"en/GONE=2 {0}", "en/KEEP=1 {0}"}));

    // Overwrites the first file without the key GONE. Had the reload merged into the old texts,
    // GONE would survive and KEEP would still be "1".
    put("ext", {"Ext.Language.en.json", R"({"locale": "en", "localizedText": {"KEEP": "one"}})"});
    put("extra", {"Ext.Language.fr.json", R"({"locale": "fr", "localizedText": {"KEEP": "un"}})"});
    // The extra directory is searched in addition to the domain's own, so the result holds "en"
    // from "ext" and "fr" from "extra".
    ResultPair const updated = host_.events().update_language("ExtDomain", root_ + "/extra");
    EXPECT_EQ(updated.result(), ErrorValue::SUCCESS);
    EXPECT_STREQ(updated.text(), "");
    EXPECT_EQ(store_lines(host_.events().language_texts_of("ExtDomain")),
              (std::vector<std::string>{"en/KEEP=one {0}", "fr/KEEP=un {0}"}));

    // An unknown name and an unsuitable domain get the same error and the same message, so a
    // caller cannot tell the two apart.
    for (char const* name : {"Unknown", "Remote"}) {
        SCOPED_TRACE(name);
        ResultPair const refused = host_.events().update_language(name, root_ + "/extra");
        EXPECT_EQ(refused.result(), ErrorValue::INVALID_DOMAIN);
        EXPECT_EQ(std::string(refused.text()),
                  std::string("Update language failed. Domain '") + name + "' not initialized.");
    }
    // A refused update leaves the texts of other domains alone; the erase drops the domain's texts.
    EXPECT_EQ(store_lines(host_.events().language_texts_of("ExtDomain")).size(), 2u);
    host_.events().erase_language_texts("ExtDomain");
    EXPECT_TRUE(host_.events().language_texts_of("ExtDomain").empty());
}

// Offers just what subscriber_locales asks of a connection, a session that carries a locale, so
// the locales can be tested without a host or a socket.
struct FakeConnection {
    Session session() const {
        Session session;
        session.set_locale(locale.c_str());
        return session;
    }
    std::string locale;
};

// A null connection stands for a subscriber that is not connected; subscriber_locales has to step
// over it.
struct FakeSubscriber {
    std::shared_ptr<FakeConnection> connection;
};

// The four subscribers give two locales: "en" occurs twice and counts once, and the one without a
// connection gives none. The set sorts them, so "de-DE" comes before "en" although it was added
// later.
TEST(SubscriberLocales, each_locale_of_a_connected_subscriber_once_in_order) {
    std::vector<FakeSubscriber> const subscribers = {
        {std::make_shared<FakeConnection>(FakeConnection{"en"})},
        {nullptr},
        {std::make_shared<FakeConnection>(FakeConnection{"de-DE"})},
        {std::make_shared<FakeConnection>(FakeConnection{"en"})},
    };
    EXPECT_EQ(subscriber_locales(subscribers), (std::set<std::string>{"de-DE", "en"}));
    // With nobody connected the result is an empty set, not a set with an empty locale.
    EXPECT_TRUE(subscriber_locales(std::vector<FakeSubscriber>{{nullptr}}).empty());
}

}  // namespace
}  // namespace OrvixSrv
