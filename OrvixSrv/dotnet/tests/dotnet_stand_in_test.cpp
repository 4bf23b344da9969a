// The stand-in container as a real child against a real host and request engine: its handshake releases
// "init", its extension object answers "error_string", the request listeners it registers for its own
// domain and for another one answer the server's reads, and the teardown takes back only the registration
// for the other domain. A bad assembly report makes "init" fail and shows in the status.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "dotnet/extension_process_dotnet.h"
#include "dotnet_test_support.h"
#include "engine_fixture.h"

namespace OrvixSrv {
namespace {

using Testing::eventually;
using Testing::json_text;
using Testing::json_value;

constexpr char kProcessDomain[] = "Drill";
constexpr char kOtherDomain[] = "Saw";

class DotnetStandIn : public Testing::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        host_.requests().set_exec_runner(handler_);
        add_domain(kProcessDomain);
        add_domain(kOtherDomain);
        process_ = std::make_shared<ExtensionProcessDotnet>(&domain_, &host_);
        process_->set_request_timeout_ms(static_cast<int32_t>(Testing::kPatience.count()));
    }
    void TearDown() override {
        process_->cleanup(5000, false);
        EngineFixture::TearDown();
    }

    ResultPair start(std::string const& scenario) {
        std::string address;
        return DotnetTesting::connect_stand_in(*process_, directory_, scenario, stand_in_, address);
    }

    // One command run through the host as an extension would run it: its result and read value text.
    std::pair<ErrorValue, std::string> read(char const* symbol) {
        Command command(symbol);
        host_.requests().exec(Context("Line"), &command);
        return {command.result(), json_text(command.read_value())};
    }

    GuardedDomainData creator_{kProcessDomain, json_value(R"({"NAME": "Drill", "ENABLED": true})")};
    DotnetTesting::TestDomain domain_{creator_};
    File::testing::ScratchDirectory directory_;
    std::unique_ptr<DotnetTesting::StandIn> stand_in_;
    std::shared_ptr<ExtensionProcessDotnet> process_;
};

// A host call of the stand-in registering `name` for `domain`.
std::string registration(char const* name, char const* domain) {
    return std::string(R"({"command": {"type": "IOrvixSrvExtHost", "method": "register_listener", "arguments": {
        "type": {"type": "string", "value": ")") +
           name + R"("}, "domain": {"type": "string", "value": ")" + domain + R"("}}}})";
}

TEST_F(DotnetStandIn, initialises_serves_the_listeners_it_registers_and_takes_back_only_foreign_ones) {
    std::string const scenario = R"({"answers": {"IOrvixSrvRequestListener.on_request": {"readValue": "from-process"}},
        "hostCalls": [)" + registration("IOrvixSrvAsyncRequestListener", kProcessDomain) +
                                 "," + registration("IOrvixSrvSubscriptionListener", kOtherDomain) + "]}";
    ASSERT_EQ(start(scenario).result(), ErrorValue::SUCCESS);
    Context const context(kProcessDomain);
    ResultPair const initialised = process_->init(&context, json_value(R"({"setting": 1})"));
    ASSERT_EQ(initialised.result(), ErrorValue::SUCCESS) << initialised.text();
    EXPECT_TRUE(process_->own_sdk());
    EXPECT_EQ(domain_.stored_state(), DomainState::Initialized);
    EXPECT_STREQ(process_->status_text(5).name(), "Stand-in error text.");

    ASSERT_TRUE(eventually([&] { return process_->listener_proxies().size() == 2; }));
    auto const [result, value] = read("Drill.Depth");
    EXPECT_EQ(result, ErrorValue::SUCCESS);
    EXPECT_EQ(value, R"("from-process")");
    EXPECT_EQ(host_.get_listeners(ListenerType::AsyncRequest, kProcessDomain).size(), 1u);
    EXPECT_EQ(host_.get_listeners(ListenerType::Subscription, kOtherDomain).size(), 1u);

    process_->cleanup(5000, false);
    EXPECT_FALSE(stand_in_->process->running());
    EXPECT_EQ(process_->listener_proxies().size(), 2u) << "the proxies live as long as the connection";
    // The other domain's registration was taken back; the process's own domain keeps its, which now finds
    // the connection closed.
    EXPECT_TRUE(host_.get_listeners(ListenerType::Subscription, kOtherDomain).empty());
    EXPECT_EQ(host_.get_listeners(ListenerType::AsyncRequest, kProcessDomain).size(), 1u);
    EXPECT_NE(read("Drill.Depth").second, R"("from-process")");
}

TEST_F(DotnetStandIn, a_bad_assembly_report_fails_init_and_shows_in_the_status) {
    ASSERT_EQ(start(R"({"version": "abc"})").result(), ErrorValue::SUCCESS);
    Context const context(kProcessDomain);
    ResultPair const initialised = process_->init(&context, json_value("{}"));
    EXPECT_EQ(initialised.result(), ErrorValue::INVALID_PARAMETER);
    EXPECT_STREQ(initialised.text(), "set_assembly_info: Drill");
    EXPECT_EQ(process_->status().result(), ErrorValue::INVALID_PARAMETER);
    EXPECT_EQ(domain_.stored_state(), DomainState::Invalid);
    // The flag of the assembly stays although its version could not be read.
    EXPECT_TRUE(process_->own_sdk());
    EXPECT_EQ(process_->sdk_version_part(0), 0u);

    // Without a context or with settings that are no object nothing is sent at all.
    auto other = std::make_shared<ExtensionProcessDotnet>(&domain_, &host_);
    EXPECT_STREQ(other->init(&context, json_value("{}")).text(), "init_remote_session: Drill");
}

TEST_F(DotnetStandIn, the_process_calls_the_host_and_reports_a_debugger_that_detaches) {
    Testing::SyncRequestListener blades;
    listen(kOtherDomain, blades);
    std::string const scenario = R"({"debuggerStatus": 1, "debuggerDetachAfterMs": 50, "hostCalls": [
        {"command": {"type": "IOrvixSrvExtHost", "method": "set_request_timeout",
                     "arguments": {"millisecondsTimeout": {"type": "int", "value": 43210}}}},
        {"command": {"type": "IOrvixSrvExtHost", "method": "exec",
                     "arguments": {"command": {"type": "Command", "value": {"name": "Saw.Blade"}}}}}]})";
    ASSERT_EQ(start(scenario).result(), ErrorValue::SUCCESS);
    Context const context(kProcessDomain);
    ASSERT_EQ(process_->init(&context, json_value("{}")).result(), ErrorValue::SUCCESS);
    EXPECT_TRUE(eventually([&] { return process_->request_timeout_ms() == 43210; }));
    // Only a debugger that was attached can be detaching.
    EXPECT_TRUE(eventually([&] { return process_->debugger_status() == 3; }));
    EXPECT_FALSE(process_->debugger_attached());
    EXPECT_TRUE(process_->keep_waiting());

    // The process logs what it receives: the executed command came back with its read value.
    auto exec_answer = [&] {
        std::ifstream in(stand_in_->output_path(), std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(R"("method":"exec")") != std::string::npos &&
                line.find(R"("returnValue":{"type":"ErrorValue","value":0})") != std::string::npos)
                return line;
        }
        return std::string();
    };
    ASSERT_TRUE(eventually([&] { return !exec_answer().empty(); }));
    EXPECT_NE(exec_answer().find(R"("value":"Saw.Blade")"), std::string::npos) << exec_answer();
    EXPECT_EQ(blades.calls.load(), 1);
}

}  // namespace
}  // namespace OrvixSrv
