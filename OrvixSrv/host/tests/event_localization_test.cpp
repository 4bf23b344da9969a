// Localization: the language texts by locale with their fallbacks and placeholders, a domain's texts for a
// locale, and the localization listeners of events and of single objects, including an asynchronous
// listener that answers late, from inside its own call, or never.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "event_test_support.h"

namespace OrvixSrv {
namespace {

using Testing::EventHostFixture;
using Testing::eventually;
using Testing::json_text;
using Testing::json_value;

// Each test gets its own host with the four language files of domain Line loaded before the body
// runs, so a change to these texts moves the expectations of several tests at once.
class Localization : public EventHostFixture {
protected:
    void SetUp() override {
        // The base set-up must come first: it seeds the server domain and checks the scratch
        // directory into which texts() writes.
        EventHostFixture::SetUp();
        // Every key is placed to test one path: HELLO only in the plain language, REGION only in
        // two regions, ONLYEN only in English, and ONE with a brace that is never closed.
        texts("Line", {{"de", R"({"HELLO": "Hello {user}", "ONE": "Open {user", "NESTED": "Nested text"})"},
                       {"de-DE", R"({"REGION": "Guten Tag"})"},
                       {"de-CH", R"({"REGION": "Grüezi"})"},
                       {"en", R"({"ONLYEN": "English {user}"})"}});
    }
};

// Runs both lookups on the same message, since they differ only in what they give when no text is
// found.
TEST_F(Localization, texts_fall_back_by_language_region_and_english_and_fill_their_placeholders) {
    struct Case {
        char const* locale;
        char const* key;
        char const* parameters;
        // What try_localize gives: an empty name when no text is found.
        char const* tried;
        // What localize gives: the same text, or the message's key in place of an empty one.
        char const* localized;
    };
    // de-AT has no file, so HELLO comes from de and {user} becomes Ann. Plain de finds REGION in
    // de-CH, which sorts before de-DE though its file is written later. For de-AT the same key
    // finds nothing: neither de nor en holds it, and another region's text is not borrowed. fr
    // ends at the English text.
    Case const cases[] = {
        {"de-AT", "HELLO", R"({"user": "Ann"})", "Hello Ann", "Hello Ann"},
        {"de", "REGION", "{}", "Grüezi", "Grüezi"},
        {"de-AT", "REGION", "{}", "", "REGION"},
        {"fr", "ONLYEN", R"({"user": "Ann"})", "English Ann", "English Ann"},
        {"de", "ONE", R"({"user": "Ann"})", "Open {user", "Open {user"},
        {"de", "MISSING", "{}", "", "MISSING"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.key);
        // A new context for each case keeps the locale of one from reaching the next.
        Context context;
        context.session().set_locale(c.locale);
        Message object = message("Line", Severity::Info, c.key, c.parameters);
        EXPECT_STREQ(host_.try_localize(context, &object).name(), c.tried);
        EXPECT_STREQ(host_.localize(context, &object).name(), c.localized);
    }
    // The unclosed brace counts as no placeholder, which is why the text above came out unchanged
    // even though a user parameter was given.
    EXPECT_EQ(host_.events().find_language_text("de", "Line", "ONE").placeholders, 0u);
    // A null object is accepted and gives an empty name.
    EXPECT_STREQ(host_.try_localize(Context(), nullptr).name(), "");
}

TEST_F(Localization, a_message_parameter_is_localized_by_try_localize_and_written_as_a_value_in_event_texts) {
    Message nested = message("Line", Severity::Info, "NESTED");
    Message object = message("Line", Severity::Info, "HELLO");
    // The parameter is stored as a message, not as a string, so the host can look up its text:
    // NESTED becomes "Nested text" inside HELLO.
    object.parameters().ensure_object().insert("user", Value(static_cast<ConstMessageView>(nested)));
    Context german;
    german.session().set_locale("de");
    EXPECT_STREQ(host_.localize(german, &object).name(), "Hello Nested text");

    auto const connection = connect(5, "de");
    ASSERT_EQ(subscribe(connection, 1, nullptr), ErrorValue::SUCCESS);
    send(object);
    ASSERT_EQ(connection->answers().size(), 1u);
    std::string const text =
        connection->answers()[0]->command_groups.at("OrvixSrv")[0]->read_value()["localizedString"].get_string();
    // The event path does not localize the nested message. Only the part before the placeholder is
    // compared, which leaves the exact written form of the value open.
    EXPECT_NE(text, "Hello Nested text");
    EXPECT_EQ(text.rfind("Hello ", 0), 0u) << text;
}

// Compares whole sets of texts, which come from a single locale and keep their placeholders
// unfilled.
TEST_F(Localization, a_domains_texts_for_a_locale_come_from_its_language_or_english) {
    struct Case {
        char const* locale;
        char const* texts;
    };
    // de-CH yields its one text without those of de mixed in; de-AT, having no file, yields the
    // set of de; fr yields the English one. The keys are expected in alphabetical order, so NESTED
    // stands before ONE although the file has them the other way round.
    Case const cases[] = {
        {"de-CH", R"({"REGION":"Grüezi"})"},
        {"de-AT", R"({"HELLO":"Hello {user}","NESTED":"Nested text","ONE":"Open {user"})"},
        {"fr", R"({"ONLYEN":"English {user}"})"},
    };
    for (Case const& c : cases) {
        Value out;
        host_.events().get_localizations(out, c.locale, "Line");
        EXPECT_EQ(out.type(), ValueType::Map) << c.locale;
        EXPECT_EQ(json_text(out), c.texts) << c.locale;
    }
    // An unknown domain gives an empty object, not a null value.
    Value none;
    host_.events().get_localizations(none, "de", "Unknown");
    EXPECT_EQ(json_text(none), "{}");
}

// Takes every request and answers as the test says: later through answer(), at once from inside on_request,
// or never.
class AsyncLocalizer final : public IOrvixSrvAsyncEventLocalizationListener {
public:
    // Later and Never act alike inside on_request, which tests only for Inline. They differ in
    // whether the test calls answer() in time.
    enum class Mode { Later, Inline, Never };
    explicit AsyncLocalizer(Mode mode) : mode_(mode) {}

    // Keeps what answer() needs once this call has returned: the response and a copy of the
    // message. A new request overwrites both, so answer() goes to the latest one, while the list
    // of locales keeps growing.
    ResultPair on_request(Context const&, IAsyncEventLocalizationResponse* response, char const* locale,
                          ILocalizable const* localizable) override {
        {
            // The lock ends with this block because answer() takes the same mutex; std::mutex is
            // not recursive, so an inline answer under it would hang.
            std::lock_guard const lock(mutex_);
            asked_.push_back(locale);
            response_ = response;
            object_ = Message(localizable->as_message());
        }
        if (mode_ == Mode::Inline) answer(locale, std::string("inline ") + locale);
        return ResultPair();
    }
    // Needs a request to have arrived, as the response is null until then. Returns the host's
    // verdict, by which the tests tell an accepted answer from a refused one.
    ErrorValue answer(std::string const& locale, std::string const& text) {
        String made(text.c_str());
        IAsyncEventLocalizationResponse* response = nullptr;
        {
            // Only the pointer is fetched under the lock. done() may make the host ask for the
            // next locale on this very thread, and on_request would then wait for a mutex its own
            // caller holds.
            std::lock_guard const lock(mutex_);
            response = response_;
        }
        return response->done(ErrorValue::SUCCESS, Context(), locale.c_str(), &object_, &made).result();
    }
    std::vector<std::string> asked() {
        std::lock_guard const lock(mutex_);
        return asked_;
    }

private:
    Mode mode_;
    std::mutex mutex_;
    std::vector<std::string> asked_;
    // Not owned, and kept after an answer so that the tests can answer a second time or too late.
    IAsyncEventLocalizationResponse* response_ = nullptr;
    Message object_;
};

// Follows one event through two locales, with the test playing the slow listener.
TEST_F(Localization, an_event_waits_for_the_asynchronous_listener_to_answer_every_locale) {
    add_domain("Pump");
    AsyncLocalizer localizer(AsyncLocalizer::Mode::Later);
    listen("Pump", localizer);
    auto const german = connect(1, "de");
    auto const english = connect(2, "en");
    ASSERT_EQ(subscribe(german, 1, nullptr), ErrorValue::SUCCESS);
    ASSERT_EQ(subscribe(english, 2, nullptr), ErrorValue::SUCCESS);

    send(message("Pump", Severity::Info, "STARTED"));
    // The locales are asked one after the other: en is not requested until de has its answer.
    EXPECT_EQ(localizer.asked(), (std::vector<std::string>{"de"}));
    EXPECT_EQ(localizer.answer("de", "gestartet"), ErrorValue::SUCCESS);
    // A second answer for de is refused while en is still open, and it does not replace the first:
    // the German line below still reads 'gestartet'.
    EXPECT_EQ(localizer.answer("de", "again"), ErrorValue::UNEXPECTED);
    EXPECT_EQ(localizer.asked(), (std::vector<std::string>{"de", "en"}));
    // The German text is known by now, but its line is held back until the last locale is
    // answered.
    EXPECT_TRUE(german->lines().empty());
    EXPECT_EQ(localizer.answer("en", "started"), ErrorValue::SUCCESS);
    EXPECT_EQ(german->lines(),
              (std::vector<std::string>{"1 '' type 2 OrvixSrv.SubscribeEvents Pump.STARTED 'gestartet' session ''"}));
    EXPECT_EQ(english->lines(),
              (std::vector<std::string>{"2 '' type 2 OrvixSrv.SubscribeEvents Pump.STARTED 'started' session ''"}));
}

TEST_F(Localization, an_answer_from_inside_the_listeners_call_is_taken_on_the_pool) {
    add_domain("Pump");
    AsyncLocalizer localizer(AsyncLocalizer::Mode::Inline);
    listen("Pump", localizer);
    auto const german = connect(1, "de");
    auto const english = connect(2, "en");
    ASSERT_EQ(subscribe(german, 1, nullptr), ErrorValue::SUCCESS);
    ASSERT_EQ(subscribe(english, 2, nullptr), ErrorValue::SUCCESS);

    send(message("Pump", Severity::Info, "STARTED"));
    // The answer is given during on_request but processed on another thread, so send() may return
    // before the lines exist. Waiting for both sizes also makes the index 0 below valid.
    ASSERT_TRUE(eventually([&] { return german->lines().size() == 1 && english->lines().size() == 1; }));
    EXPECT_EQ(german->lines()[0], "1 '' type 2 OrvixSrv.SubscribeEvents Pump.STARTED 'inline de' session ''");
    EXPECT_EQ(english->lines()[0], "2 '' type 2 OrvixSrv.SubscribeEvents Pump.STARTED 'inline en' session ''");
}

TEST_F(Localization, a_listener_that_never_answers_holds_nobody_past_the_time_limit) {
    // Shortens the wait for this host, so that the test takes two short limits, one for the event
    // and one for try_localize.
    host_.events().set_localization_timeout(std::chrono::milliseconds(100));
    add_domain("Pump");
    AsyncLocalizer localizer(AsyncLocalizer::Mode::Never);
    listen("Pump", localizer);
    // Gives the domain an English text for KNOWN alone; STARTED stays without one and has to go to
    // the listener.
    texts("Pump", {{"en", R"({"KNOWN": "known in English"})"}});
    auto const german = connect(1, "de");
    ASSERT_EQ(subscribe(german, 1, nullptr), ErrorValue::SUCCESS);

    // With no text anywhere the event goes out with its key once the limit has passed.
    auto const sent = std::chrono::steady_clock::now();
    send(message("Pump", Severity::Info, "STARTED"));
    // Nothing before the limit; a check that a loaded machine makes only after it proves nothing.
    bool const none_yet = german->lines().empty();
    if (std::chrono::steady_clock::now() - sent < std::chrono::milliseconds(100)) {
        EXPECT_TRUE(none_yet);
    }
    ASSERT_TRUE(eventually([&] { return german->lines().size() == 1; }));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(100));
    EXPECT_EQ(german->lines()[0], "1 '' type 2 OrvixSrv.SubscribeEvents Pump.STARTED 'STARTED' session ''");
    // The late answer finds the request the host kept for it, which refuses it.
    EXPECT_EQ(localizer.answer("de", "zu spät"), ErrorValue::UNEXPECTED);

    // try_localize gives up as well and answers no text; its late answer is refused the same way.
    Context caller;
    caller.session().set_locale("de");
    Message object = message("Pump", Severity::Info, "STARTED");
    auto const asked = std::chrono::steady_clock::now();
    // Blocks this thread for the full limit, then gives an empty name where the event showed its
    // key. It also reaches on_request again, so the late answer below belongs to this second
    // request.
    EXPECT_STREQ(host_.try_localize(caller, &object).name(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(100));
    EXPECT_EQ(localizer.answer("de", "zu spät"), ErrorValue::UNEXPECTED);
    // A language text is found before any listener is asked.
    Message known = message("Pump", Severity::Info, "KNOWN");
    EXPECT_STREQ(host_.try_localize(caller, &known).name(), "known in English");
}

// Writes the name it uses for each locale into the parameters and makes its text with the placeholder.
class RenamingLocalizer final : public IOrvixSrvEventLocalizationListener {
public:
    // Changes the message it is handed as well as the text, which is what the test below relies
    // on.
    ErrorValue on_request(Context const&, char const* locale, IWritableLocalizable* localizable,
                          String* text) override {
        // The string_view compares characters; == on two char pointers would compare addresses.
        // Any locale other than exactly "de" gets the English name.
        bool const german = std::string_view(locale) == "de";
        // Replaces the value the event was sent with.
        localizable->parameters().ensure_object().insert_or_update("user", Value(german ? "Anna" : "Ann"));
        text->set_name(german ? "Hallo {user}" : "Hello {user}");
        return ErrorValue::SUCCESS;
    }
};

TEST_F(Localization, each_answer_carries_the_parameters_its_text_was_made_with) {
    add_domain("Pump");
    RenamingLocalizer localizer;
    listen("Pump", localizer);
    auto const german = connect(1, "de");
    auto const english = connect(2, "en");
    ASSERT_EQ(subscribe(german, 1, nullptr), ErrorValue::SUCCESS);
    ASSERT_EQ(subscribe(english, 2, nullptr), ErrorValue::SUCCESS);
    // The "?" must not show up in any answer, as the listener overwrites it for both locales.
    send(message("Pump", Severity::Info, "GREET", R"({"user": "?"})"));

    struct Expected {
        std::shared_ptr<Testing::RecordingConnection> connection;
        char const* text;
        char const* user;
    };
    // With one message shared between the locales, the name written last would appear in both
    // payloads. Text and payload are therefore checked together for each connection.
    for (Expected const& e : {Expected{german, "Hallo Anna", "Anna"}, Expected{english, "Hello Ann", "Ann"}}) {
        ASSERT_EQ(e.connection->answers().size(), 1u);
        ConstValueRef const read = e.connection->answers()[0]->command_groups.at("OrvixSrv")[0]->read_value();
        EXPECT_STREQ(read["localizedString"].get_string(), e.text);
        EXPECT_STREQ(read["payload"].get_message().parameters()["user"].get_string(), e.user);
    }
}

TEST_F(Localization, diagnostics_of_the_server_are_never_localized) {
    AsyncLocalizer localizer(AsyncLocalizer::Mode::Later);
    listen(kServerDomain, localizer);
    Value listed = json_value(R"(["OrvixSrv"])");
    // Lists the server's domain for diagnostics before the message is sent.
    host_.config_access().set_diagnostics_domains(listed);
    send(message(kServerDomain, Severity::Diagnostics, "TRACE"));
    // on_request notes the locale before it does anything else, so an empty list means the
    // listener was not called.
    EXPECT_TRUE(localizer.asked().empty());
}

}  // namespace
}  // namespace OrvixSrv
