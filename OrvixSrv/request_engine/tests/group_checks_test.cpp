// The checks of a group before it runs: the rules for groups that extensions issue, extension data against
// the symbol's mapping, and the reauthentication data every command carries.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/session_data.h"
#include "engine_fixture.h"
#include "values/json_enum_form.h"

namespace OrvixSrv {
namespace {

using Testing::EngineFixture;
using Testing::json_text;
using Testing::json_value;

// ApiCall is set on a group's mapper and marks the whole group as issued by an extension, while
// Offline is set on the mapper of a single command.
constexpr uint32_t kApiCall = static_cast<uint32_t>(CommandGroupFlag::ApiCall);
constexpr uint32_t kOffline = static_cast<uint32_t>(CommandStateFlag::Offline);

// Registers the domain "Line" with a listener, so that a group which passes the checks has someone
// to answer it. The tests decode a request, change its "Line" group to fit the case, and then run
// it.
class GroupChecks : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        add_domain("Line");
        listen("Line", listener_);
    }

    // Runs the request's "Line" group through the dispatch; the group as it was answered.
    CommandGroup const& run_line_group(std::shared_ptr<RequestData> const& request, Context const& run_context = {}) {
        // The caller's context, and with it the session, reaches the group only through the run;
        // the context made for the dispatch names just the domain. The returned reference points
        // into the request, so the caller must keep the request alive while reading it.
        auto const run = AsyncRequest::create(*handler_, run_context, request, 0);
        run->process();
        CommandGroup& group = request->command_groups.at("Line");
        Context context("Line");
        handler_->run_group(run, group, context, RunOptions{});
        return group;
    }

    Testing::SyncRequestListener listener_;
};

TEST_F(GroupChecks, a_group_an_extension_issues_holds_one_domain_and_one_kind_of_symbol) {
    struct Case {
        char const* name;
        bool api_call;
        bool second_of_other_domain;
        bool second_offline;
        ErrorValue code;
        char const* reason;
    };
    Case const cases[] = {
        {"one domain", true, false, false, ErrorValue::SUCCESS, ""},
        {"two domains", true, true, false, ErrorValue::API,
         "Combining different domains in one command group is not allowed."},
        {"online and offline", true, false, true, ErrorValue::API,
         "Combining online and offline symbols is not supported."},
        {"two domains from a client", false, true, false, ErrorValue::SUCCESS, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const request = decode(R"({"requestType": "ReadWrite", "commands": [
            {"symbol": "Line.Speed"}, {"symbol": "Line.Mode"}, {"symbol": "Press.Force"}]})");
        CommandGroup& group = request->command_groups.at("Line");
        // Decoding sorts commands into one group per domain, so a mixed group has to be made by
        // hand: the "Press" command is copied over the second "Line" command. The "Press" group is
        // then erased in every case, which leaves "Line" as the only group.
        if (c.second_of_other_domain) *group[1] = *request->command_groups.at("Press")[0];
        request->command_groups.erase("Press");
        // The flag is added to those already set, so the mapper keeps its other state.
        if (c.second_offline) group[1]->mapper()->set_state_flags(group[1]->mapper()->state_flags() | kOffline);
        if (c.api_call) group.mapper()->set_state_flags(group.mapper()->state_flags() | kApiCall);

        CommandGroup const& answered = run_line_group(request);
        // The check concerns the group as a whole, so all its commands carry the code and reason,
        // not just the one that does not fit.
        for (std::size_t i = 0; i < answered.size(); ++i) {
            EXPECT_EQ(answered[i]->server_result(), c.code) << i;
            EXPECT_STREQ(answered[i]->reason(), c.reason) << i;
        }
    }
}

TEST_F(GroupChecks, extension_data_must_name_every_domain_of_the_symbol_and_no_other) {
    struct Case {
        char const* data;
        ErrorValue code;
        char const* reason;
    };
    // The symbol's mapping needs data for "X", and data for "OrvixSrv" may come along. {"Y": 1}
    // breaks both rules, but the missing domain is reported; the surplus one is reported only once
    // "X" is there.
    Case const cases[] = {
        {"null", ErrorValue::SUCCESS, ""},
        {R"({"X": 1, "OrvixSrv": 2})", ErrorValue::SUCCESS, ""},
        {R"({"Y": 1})", ErrorValue::API, "The command does not contain extension data for domain 'X'."},
        {R"({"X": 1, "Y": 2})", ErrorValue::API, "The given extension data domains do not exist in symbol mapping."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.data);
        auto const request = decode(R"({"requestType": "ReadWrite", "commands": [{"symbol": "Line.Tagged"}]})");
        CommandGroup& group = request->command_groups.at("Line");
        // The "null" row leaves the command without extension data, which is allowed even though
        // the mapping names a domain.
        if (std::string_view(c.data) != "null") group[0]->set_extension_data(json_value(c.data));
        CommandGroup const& answered = run_line_group(request);
        EXPECT_EQ(answered[0]->server_result(), c.code);
        EXPECT_STREQ(answered[0]->reason(), c.reason);
    }
}

TEST_F(GroupChecks, a_reauthenticated_session_tells_every_command_who_it_was_before) {
    SessionData record;
    record.user_name = "bob";
    // The pair holds the user name first and the session id second, so "ann" must come out as
    // userName and "old-session" as sessionId.
    record.previous_session = std::make_pair(std::string("ann"), std::string("old-session"));
    ASSERT_EQ(host_.sessions().add_session("reauthenticated", record), ErrorValue::SUCCESS);
    Context context;
    context.session().set_id("reauthenticated");
    struct Case {
        char const* name;
        bool with_copies;
        char const* expected;
    };
    // The data is compared as text, so the order of the keys counts as well. The earlier user
    // comes from the session record and is there in both cases; the other two entries come from
    // the request and appear only when it carries them.
    Case const cases[] = {
        {"without copies", false,
         R"({"OrvixSrv":{"userBeforeReauthentication":{"sessionId":"old-session","userName":"ann"}}})"},
        {"with copies", true,
         R"({"OrvixSrv":{"reauthentication":{"userName":"bob"},"reviewer":{"userName":"rita"},)"
         R"("userBeforeReauthentication":{"sessionId":"old-session","userName":"ann"}}})"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const request = decode(R"({"requestType": "ReadWrite", "commands": [
            {"symbol": "Line.Speed"}, {"symbol": "Line.Mode"}]})");
        if (c.with_copies) {
            request->reauthentication = json_value(R"({"userName": "bob"})");
            request->reviewer = json_value(R"({"userName": "rita"})");
        }
        CommandGroup const& answered = run_line_group(request, context);
        for (std::size_t i = 0; i < answered.size(); ++i) {
            EXPECT_EQ(json_text(Value(answered[i]->extension_data())), c.expected) << i;
        }
    }
    // A session without a reauthentication adds nothing.
    auto const plain = decode(R"({"requestType": "ReadWrite", "commands": [{"symbol": "Line.Speed"}]})");
    // The default context has no session id, so no record with a previous session is found and the
    // extension data stays Null rather than becoming an empty object.
    EXPECT_EQ(run_line_group(plain)[0]->extension_data().type(), ValueType::Null);
}

}  // namespace
}  // namespace OrvixSrv
