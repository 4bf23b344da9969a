// Nested requests: their completion (the final step once, the parent's count released and the server
// configuration flushed, the parent told), the answer of a group that asks for a method's sub-symbol, answers
// on many threads, the outcome helpers, and the user requests of AddOrChangeUser and ListUsers, each under a
// parent that records what it is told.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "nested_requests.h"
#include "values/json_enum_form.h"

namespace OrvixSrv {
namespace {

using Testing::AsyncRequestListener;
using Testing::EngineFixture;
using Testing::eventually;
using Testing::json_text;
using Testing::json_value;

// A parent request whose server group holds one waiting command; it counts the answers it is told of.
class RecordingParent : public ICommandHandlerRequest, public IAsyncRequestResponse {
public:
    // Builds what a nested request finds when a command waits for it: one server group with one
    // command, its write value and its version. The version matters to ListUsers, which answers
    // 1.0 and 2.0 in different forms.
    explicit RecordingParent(char const* command, Value write_value = Value(), double version = 1.0)
        : data_(RequestData::create()) {
        CommandGroup& group = data_->command_groups[kServerDomain];
        group.set_domain(kServerDomain);
        Command& waiting = group.emplace(command);
        waiting.set_write_value(std::move(write_value));
        waiting.set_version(version);
        context_.set_domain(kServerDomain);
        // A caller that need not log in, as every test request is.
        data_->user_groups.auth_required = false;
    }

    // The context, group and command are raw pointers into the parent, so they hold only while it
    // lives; each test keeps its own shared_ptr to the parent until its last check.
    static NestedRequestParent link(std::shared_ptr<RecordingParent> const& parent) {
        CommandGroup& group = parent->data_->command_groups.at(kServerDomain);
        return NestedRequestParent{parent, &parent->context_, &group, group[0]};
    }
    Command& command() { return *data_->command_groups.at(kServerDomain)[0]; }

    void process() override {}
    RequestData* request_data() override { return data_.get(); }
    Context& context() override { return context_; }
    void set_expected_answers(std::string const&, uint64_t) override {}
    void set_deferred(bool deferred) override { deferred_ = deferred; }
    bool is_deferred() const override { return deferred_; }
    ErrorValue dispatch_group(Context const&, CommandGroup*) override { return ErrorValue::SUCCESS; }
    IAsyncRequestResponse* response() override { return this; }
    // command_done() and done() share one counter, so a test that expects a single report also
    // catches a parent that is told once by each way.
    ResultPair command_done(Context const&, CommandGroup*, Command*) override {
        ++reports;
        return {};
    }
    ResultPair done(Context const&, CommandGroup*) override {
        ++reports;
        return {};
    }

    std::atomic<int> reports{0};

private:
    std::shared_ptr<RequestData> data_;
    Context context_;
    std::atomic<bool> deferred_{false};
};

// A nested request whose steps count their calls and whose final step answers as it is told.
class ProbeRequest : public NestedAsyncRequest {
public:
    static std::shared_ptr<ProbeRequest> create(CommandHandler& handler, NestedRequestParent parent, Context context,
                                                std::shared_ptr<RequestData> request) {
        return std::shared_ptr<ProbeRequest>(
            new ProbeRequest(handler, std::move(parent), std::move(context), std::move(request)));
    }

    // This and the next two settings are plain members read by the steps, which can run on
    // listener threads; set them between create() and start().
    bool answer = true;
    bool throws = false;
    ErrorValue flush_result = ErrorValue::SUCCESS;
    std::atomic<int> finishes{0};
    std::atomic<int> flushes{0};
    std::atomic<int> groups_seen{0};

protected:
    void on_group_answered(CommandGroup&) override { ++groups_seen; }
    // True says that the parent can be answered now, false that another step follows. The call is
    // counted before the throw, so a throwing step still shows as one finish.
    bool finish() override {
        ++finishes;
        if (throws) throw std::runtime_error("the answers do not fit together");
        return answer;
    }
    ErrorValue flush_server_configuration(Context const&) override {
        ++flushes;
        return flush_result;
    }

private:
    using NestedAsyncRequest::NestedAsyncRequest;
};

// Marks the group it is handed as one that asks for a method's sub-symbol and answers it at once.
class MethodSubsymbolListener : public IOrvixSrvAsyncRequestListener {
public:
    // The flag must be on the group before done(), since the nested request judges the group while
    // it takes the answer. It is added with OR so that the other state bits stay. What done()
    // returns is kept in answered; on_request() itself returns a default result, so the test sees
    // the error through done() alone.
    ResultPair on_request(Context const& context, IAsyncRequestResponse* response, CommandGroup* group) override {
        ICommandGroupMapper* const state = group->mapper();
        state->set_state_flags(state->state_flags() |
                               static_cast<uint32_t>(CommandGroupFlag::ContainsMethodSubsymbolAccess));
        answered = response->done(context, group).result();
        return {};
    }
    bool answers_per_command() const override { return false; }
    std::atomic<ErrorValue> answered{ErrorValue::SUCCESS};
};

// An authentication domain: AddUser answers with its write value (or refuses), ListUsers with two names; the
// session each group came with is kept.
class AuthListener : public IOrvixSrvRequestListener {
public:
    // Chooses by mapping, not by symbol name, so the MAPPING entries of the configuration decide
    // the branch. ListUsers is tested first and is answered even while refuse is set; any other
    // mapping, a null one included, is handled as AddUser.
    void on_request(Context const& context, CommandGroup* group) override {
        // A std::string must not be built from a null pointer, so a session without an id is
        // recorded as an empty string.
        sessions.push_back(context.session().id() != nullptr ? context.session().id() : "");
        for (std::size_t i = 0; i < group->size(); ++i) {
            Command& command = *(*group)[i];
            std::string const mapping = command.mapping() != nullptr ? command.mapping() : "";
            if (mapping == "ListUsers") {
                command.set_read_value(json_value(R"(["anna", "bob"])"));
            } else if (refuse) {
                command.set_extension_result(0x4711);
                command.set_reason("the password is too short");
            } else {
                command.set_read_value(std::as_const(command).write_value());
            }
        }
    }
    bool refuse = false;
    std::vector<std::string> sessions;
};

// Under "Auth" each user has one setting the other lacks: anna a locale, bob a time zone. The
// version 2.0 listing can thus show both a stored value and the null of a missing one.
constexpr char kUserServerConfig[] = R"({
    "REQUIREAUTH": 0,
    "SYMBOLS": {
        "Auth.AddUser": {"ACCESS": 3, "DOMAIN": "Auth", "MAPPING": "AddUser"},
        "Auth.ListUsers": {"ACCESS": 3, "DOMAIN": "Auth", "MAPPING": "ListUsers"},
        "Desk.ListUsers": {"ACCESS": 3, "DOMAIN": "Desk", "MAPPING": "ListUsers"}
    },
    "USERGROUPUSERS": {
        "Auth": {
            "anna": {"USERGROUPUSERS_GROUPS": ["ops"], "USERGROUPUSERS_LOCALE": "en-GB"},
            "bob": {"USERGROUPUSERS_GROUPS": ["guests"], "USERGROUPUSERS_TIMEZONE": "UTC"}
        }
    }
})";

class NestedRequests : public EngineFixture {
protected:
    // A fatal failure inside seed_domain() ends just that helper; the wrapper makes it end SetUp()
    // as well, so no test body runs on a half-seeded server domain.
    void SetUp() override {
        EngineFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(Testing::seed_domain(host_, kServerDomain, server_schema_key("orvix:server"),
                                                     Testing::kOpenSchema, kUserServerConfig));
    }

    // A record of one internal group per domain, one command each.
    static std::shared_ptr<RequestData> record_for(std::vector<std::string> const& domains) {
        // The user groups are not set here; a test that dispatches the record copies the parent's,
        // whose auth_required is false, before start().
        std::shared_ptr<RequestData> record = RequestData::create();
        for (std::string const& domain : domains) {
            CommandGroup& group = record->command_groups[domain];
            group.set_domain(domain.c_str());
            group.mapper()->set_state_flags(group.mapper()->state_flags() | kGroupFlagInternal);
            group.emplace(domain + ".Speed");
        }
        return record;
    }

    uint32_t number_of(std::shared_ptr<RecordingParent> const& parent) {
        return parent->request_data()->request_number;
    }
};

TEST_F(NestedRequests, the_final_step_decides_whether_the_parent_is_released_flushed_and_told) {
    struct Case {
        char const* label;
        bool answer;
        bool throws;
        ErrorValue flush;
        int reports;
        bool count_released;
        ErrorValue parent_result;
        char const* parent_reason;
    };
    Case const cases[] = {
        {"answered", true, false, ErrorValue::SUCCESS, 1, true, ErrorValue::SUCCESS, ""},
        // Another step goes on: the parent keeps its count, nothing is flushed and the parent waits.
        {"not yet", false, false, ErrorValue::SUCCESS, 0, false, ErrorValue::SUCCESS, ""},
        // The flush's failure is logged; the parent is told all the same.
        {"flush failed", true, false, ErrorValue::STORAGE, 1, true, ErrorValue::SUCCESS, ""},
        // An error thrown out of the final step answers the parent instead of leaving it waiting.
        {"thrown", true, true, ErrorValue::SUCCESS, 1, true, ErrorValue::UNEXPECTED, "the answers do not fit together"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const parent = std::make_shared<RecordingParent>("Waiting");
        // Stands for the count a waiting parent holds on the server domain. The removal further
        // down finds out whether the nested request released it: it returns true only in the "not
        // yet" case, where this count is still there.
        host_.config_handler().add_subscription_hash(kServerDomain, number_of(parent));
        // The nested request has no groups, so start() goes straight to the final step and the
        // checks can follow it without waiting.
        auto const nested = ProbeRequest::create(*handler_, RecordingParent::link(parent), Context(kServerDomain),
                                                 RequestData::create());
        nested->answer = c.answer;
        nested->throws = c.throws;
        nested->flush_result = c.flush;
        nested->start();
        EXPECT_TRUE(parent->is_deferred());
        EXPECT_EQ(nested->finishes.load(), 1);
        EXPECT_EQ(parent->reports.load(), c.reports);
        EXPECT_EQ(nested->flushes.load(), c.count_released ? 1 : 0);
        // In the "thrown" case finish() returns nothing, yet the outcome is true, the value
        // c.answer holds there: an error ends the request just as an answer does.
        EXPECT_EQ(nested->outcome(), std::optional<bool>(c.answer));
        // A count still held is released here, and only then does its release say it was the last.
        EXPECT_EQ(host_.config_handler().remove_subscription_hash(kServerDomain, number_of(parent)), !c.count_released);
        EXPECT_EQ(parent->command().server_result(), c.parent_result);
        EXPECT_STREQ(parent->command().reason(), c.parent_reason);
        EXPECT_FALSE(nested->is_held());
    }
}

// The error shows in two places: done() returns UNEXPECTED to the listener, and the final step
// runs without on_group_answered() having seen the group. The parent is still told once, so it is
// not left waiting.
TEST_F(NestedRequests, a_group_that_asks_for_a_method_sub_symbol_ends_the_request_unread) {
    add_domain("Line");
    MethodSubsymbolListener listener;
    listen("Line", listener);
    auto const parent = std::make_shared<RecordingParent>("Waiting");
    auto const nested =
        ProbeRequest::create(*handler_, RecordingParent::link(parent), Context(kServerDomain), record_for({"Line"}));
    nested->shared_request_data()->user_groups = parent->request_data()->user_groups;
    nested->start();
    // There is no wait before these checks: the listener answers inside on_request(), and the test
    // relies on the run being over when start() returns.
    EXPECT_EQ(listener.answered.load(), ErrorValue::UNEXPECTED);
    EXPECT_EQ(nested->groups_seen.load(), 0);
    EXPECT_EQ(nested->finishes.load(), 1);
    EXPECT_EQ(parent->reports.load(), 1);
}

TEST_F(NestedRequests, answers_on_many_threads_complete_the_request_once) {
    std::vector<std::string> domains;
    // Listeners are registered by address, so each is its own heap object and the vector can grow
    // without moving them.
    std::vector<std::unique_ptr<AsyncRequestListener>> listeners;
    for (int i = 0; i < 6; ++i) {
        domains.push_back("Cell" + std::to_string(i));
        add_domain(domains.back());
        // One answer per group, given after a delay of 2 ms, so the six answers of a round fall
        // close together and compete to be the last.
        listeners.push_back(std::make_unique<AsyncRequestListener>(false, std::chrono::milliseconds(2)));
        listen(domains.back(), *listeners.back());
    }
    for (int round = 0; round < 20; ++round) {
        auto const parent = std::make_shared<RecordingParent>("Waiting");
        auto const nested =
            ProbeRequest::create(*handler_, RecordingParent::link(parent), Context(kServerDomain), record_for(domains));
        nested->shared_request_data()->user_groups = parent->request_data()->user_groups;
        nested->start();
        ASSERT_TRUE(eventually([&] { return nested->outcome().has_value(); })) << "round " << round;
        // Waits for the listeners' threads before the counters are read: a late second finish or
        // report could otherwise be missed, and the next round could start while old threads are
        // still answering.
        for (auto& listener : listeners) listener->join();
        EXPECT_EQ(nested->groups_seen.load(), 6);
        EXPECT_EQ(nested->finishes.load(), 1);
        EXPECT_EQ(parent->reports.load(), 1);
    }
}

TEST(CommandOutcome, take_group_outcome_copies_the_first_answer_unless_told_otherwise) {
    struct Case {
        char const* label;
        bool empty;
        ErrorValue run;
        ErrorValue answered;
        bool keep_on_not_found;
        ErrorValue result;
        bool copied;
    };
    Case const cases[] = {
        {"a failed run is the outcome", false, ErrorValue::INVALID_DOMAIN, ErrorValue::SUCCESS, false,
         ErrorValue::INVALID_DOMAIN, false},
        {"an empty group", true, ErrorValue::SUCCESS, ErrorValue::SUCCESS, false, ErrorValue::UNEXPECTED, false},
        {"no entry, and the caller keeps its own", false, ErrorValue::SUCCESS, ErrorValue::ENTRY_NOT_FOUND, true,
         ErrorValue::FILE_NOT_FOUND, false},
        {"no entry is copied otherwise", false, ErrorValue::SUCCESS, ErrorValue::ENTRY_NOT_FOUND, false,
         ErrorValue::ENTRY_NOT_FOUND, true},
        {"an answer", false, ErrorValue::SUCCESS, ErrorValue::SUCCESS, true, ErrorValue::SUCCESS, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        CommandGroup group("Auth");
        if (!c.empty) {
            Command& answer = group.emplace("Auth.ChangePassword");
            answer.set_server_result(c.answered);
            answer.set_extension_result(17);
            answer.set_reason("from the domain");
            answer.set_customer_data("ticket 9");
            answer.set_read_value(Value("answered"));
        }
        Command target("ChangeUserSettings");
        // The target starts with FILE_NOT_FOUND, a code just one row expects, so a kept result can
        // be told from a copied one. With a run of SUCCESS, an answer of ENTRY_NOT_FOUND and
        // keep_on_not_found true, the call returns this FILE_NOT_FOUND and copies nothing; with
        // false it returns ENTRY_NOT_FOUND and takes over the domain's answer.
        target.set_server_result(ErrorValue::FILE_NOT_FOUND);
        target.set_read_value(Value("own"));
        EXPECT_EQ(take_group_outcome(group, target, c.run, c.keep_on_not_found), c.result);
        EXPECT_EQ(json_text(target.read_value()), c.copied ? R"("answered")" : R"("own")");
        EXPECT_STREQ(target.reason(), c.copied ? "from the domain" : "");
        EXPECT_STREQ(target.customer_data(), c.copied ? "ticket 9" : "");
        EXPECT_EQ(target.extension_result(), c.copied ? 17u : 0u);
        // The source is left with what the target held.
        if (c.copied) {
            // The read values are exchanged, not duplicated, so the answer must not be looked for
            // in the group after the call.
            EXPECT_EQ(json_text(group[0]->read_value()), R"("own")");
        }
    }
}

TEST_F(NestedRequests, add_or_change_user_stores_the_settings_once_the_domain_added_the_user) {
    add_domain("Auth");
    AuthListener listener;
    listen("Auth", listener);
    struct Case {
        bool refuse;
        ErrorValue result;
        uint32_t extension_result;
        char const* reason;
        char const* locale;  // JSON of the stored setting
    };
    // The order matters: the first case changes the stored locale from en-GB to de-DE; the second
    // sends fr-FR, is refused, and must still find de-DE.
    Case const cases[] = {
        {false, ErrorValue::SUCCESS, 0, "", R"("de-DE")"},
        // The domain's refusal is the command's answer (its group's end makes the result EXTENSION); the settings
        // stay as they were.
        {true, ErrorValue::SUCCESS, 0x4711, "the password is too short", R"("de-DE")"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.refuse ? "refused" : "added");
        listener.refuse = c.refuse;
        std::string const locale = c.refuse ? "fr-FR" : "de-DE";
        auto const parent = std::make_shared<RecordingParent>(
            "AddOrChangeUser", json_value(R"({"userName": "anna", "domain": "Auth", "settings": {"locale": ")" +
                                          locale + R"("}, "parameters": {"password": "Secret-9"}})"));
        // Runs in the server's context instead of the parent's, which the session check at the end
        // relies on. The domain's AddUser gets the password and the name; the settings are found
        // only in the parent command's write value.
        auto const nested = AddOrChangeUserNestedRequest::create(
            *handler_, RecordingParent::link(parent), host_.server_context(), "Auth", "Auth.AddUser",
            json_value(R"({"password": "Secret-9", "userName": "anna"})"));
        nested->shared_request_data()->user_groups = parent->request_data()->user_groups;
        nested->start_first_group();
        ASSERT_TRUE(eventually([&] { return parent->reports.load() == 1; }));
        Command& command = parent->command();
        EXPECT_EQ(command.server_result(), c.result);
        EXPECT_EQ(command.extension_result(), c.extension_result);
        EXPECT_STREQ(command.reason(), c.reason);
        if (!c.refuse) {
            EXPECT_EQ(json_text(command.read_value()["settings"]["locale"]), R"("de-DE")")
                << json_text(command.read_value());
        }
        // Checks the stored setting and not the answer, so a refusal that had written fr-FR all
        // the same would show.
        EXPECT_EQ(json_text(host_.get_value("USERGROUPUSERS::Auth::anna::USERGROUPUSERS_LOCALE", kServerDomain)),
                  c.locale);
    }
    // The domain adds the user for the server, not for the client that asked.
    Context const server = host_.server_context();
    std::string const server_session = server.session().id() != nullptr ? server.session().id() : "";
    // Without this check an empty list would pass the loop below unnoticed.
    ASSERT_FALSE(listener.sessions.empty());
    for (std::string const& session : listener.sessions) EXPECT_EQ(session, server_session);
}

TEST_F(NestedRequests, list_users_lists_every_domains_users_with_their_settings) {
    add_domain("Auth");
    AuthListener listener;
    listen("Auth", listener);
    // Runs one ListUsers under a fresh parent. The result is a copy, because the parent and its
    // command can be gone once the lambda returns.
    auto run = [&](double version, std::shared_ptr<RequestData> record) {
        auto const parent = std::make_shared<RecordingParent>("ListUsers", Value(), version);
        record->user_groups = parent->request_data()->user_groups;
        auto const nested =
            ListUsersNestedRequest::create(*handler_, RecordingParent::link(parent), Context(kServerDomain), record);
        nested->start();
        // EXPECT is needed here: gtest's ASSERT macros return without a value and cannot be used
        // in a lambda that returns a Command.
        EXPECT_TRUE(eventually([&] { return parent->reports.load() == 1; }));
        return Command(parent->command());
    };
    auto users_of = [](std::vector<std::string> const& domains) {
        std::shared_ptr<RequestData> record = RequestData::create();
        for (std::string const& domain : domains) {
            CommandGroup& group = record->command_groups[domain];
            group.set_domain(domain.c_str());
            group.emplace(domain + ".ListUsers");
        }
        return record;
    };

    // The listener answers with names alone; the groups are joined in from USERGROUPUSERS. In
    // version 1.0 a user has domain, groups and name, so bob's time zone stays out.
    Command const first = run(1.0, users_of({"Auth"}));
    EXPECT_EQ(first.server_result(), ErrorValue::SUCCESS);
    EXPECT_EQ(
        json_text(first.read_value()),
        R"([{"domain":"Auth","groups":["ops"],"name":"anna"},{"domain":"Auth","groups":["guests"],"name":"bob"}])");
    // Version 2.0 adds the settings, and one that is not stored is listed as null: anna has en-GB
    // as locale but null as timeZone, while bob has UTC.
    Command const second = run(2.0, users_of({"Auth"}));
    EXPECT_EQ(json_text(second.read_value()[0]),
              R"({"autoLogoff":null,"domain":"Auth","groups":["ops"],"locale":"en-GB","name":"anna",)"
              R"("timeFormatLocale":null,"timeZone":null})");
    EXPECT_EQ(json_text(second.read_value()[1]["timeZone"]), R"("UTC")");

    // A group of two commands breaks the request's contract: the parent is answered with the error.
    std::shared_ptr<RequestData> broken = users_of({"Auth"});
    // Makes the "Auth" group two commands long. run() still waits for one report, so the error has
    // to reach the parent as an answer and not as silence.
    broken->command_groups.at("Auth").emplace("Auth.ListUsers");
    Command const failed = run(1.0, broken);
    EXPECT_EQ(failed.server_result(), ErrorValue::UNEXPECTED);
    EXPECT_STREQ(failed.reason(), "ListUsers should only forward to one command");
}

}  // namespace
}  // namespace OrvixSrv
