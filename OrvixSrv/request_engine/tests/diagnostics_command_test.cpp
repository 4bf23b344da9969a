// The Diagnostics snapshot: its fourteen members and their types, the platform's values where the
// server has nothing to report yet, and times without a fraction of a second.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "diagnostics_command.h"
#include "dotnet/dotnet_runtimes.h"
#include "engine_fixture.h"

namespace OrvixSrv {
namespace {

using namespace std::chrono_literals;
using Testing::EngineFixture;
using Testing::json_value;

constexpr char kDiagnosticsConfig[] = R"({
    "REQUIREAUTH": 0,
    "SYMBOLS": {
        "Diagnostics": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "Diagnostics",
                        "SCHEMA": {"function": true, "writeValue": {}}}
    }
})";

constexpr int64_t kSecond = 1'000'000'000;

class Diagnostics : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        write_server_config(kDiagnosticsConfig);
    }
};

TEST_F(Diagnostics, the_snapshot_has_its_members_and_reports_no_fraction_of_a_second) {
    auto const answer = run_once({"Diagnostics"});
    ASSERT_TRUE(answer);
    Command const& command = command_of(*answer, kServerDomain);
    ASSERT_EQ(command.server_result(), ErrorValue::SUCCESS);
    ConstValueRef const snapshot = command.read_value();
    ASSERT_EQ(snapshot.type(), ValueType::Struct);

    struct Member {
        char const* name;
        ValueType type;
    };
    // In the order of their names, in which an object keeps its members.
    Member const expected[] = {
        {"ACCEPTEDSOCKETS", ValueType::Int},       {"ACTIVESESSIONS", ValueType::Int},
        {"ACTIVESOCKETS", ValueType::Int},         {"ARCHITECTURE", ValueType::String},
        {"DISCOVERY_RUNNING", ValueType::Bool},    {"DOTNETCLASSICVERSIONS", ValueType::Vector},
        {"DOTNETCOREVERSIONS", ValueType::Vector}, {"DOTNETVERSIONS", ValueType::Vector},
        {"MEMORYUSAGE", ValueType::Double},        {"REMOTESERVERS", ValueType::Map},
        {"SERVERTIME", ValueType::DateTime},       {"TRAFFICIN", ValueType::Double},
        {"TRAFFICOUT", ValueType::Double},         {"UPTIME", ValueType::Timespan},
    };
    std::vector<std::string> names;
    for (auto const& [name, value] : snapshot.get_object().entries()) names.emplace_back(name);
    ASSERT_EQ(names.size(), std::size(expected));
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(names[i], expected[i].name);
        EXPECT_EQ(snapshot[expected[i].name].type(), expected[i].type);
    }

    // A server without web connections.
    EXPECT_EQ(snapshot["ACTIVESOCKETS"].get_int32(), 0);
    EXPECT_EQ(snapshot["ACCEPTEDSOCKETS"].get_int32(), 0);
    EXPECT_EQ(snapshot["TRAFFICIN"].get_double(), 0.0);
    EXPECT_EQ(snapshot["TRAFFICOUT"].get_double(), 0.0);
    EXPECT_GT(snapshot["MEMORYUSAGE"].get_double(), 0.0);
    EXPECT_STREQ(snapshot["ARCHITECTURE"].get_string(), "linux-x64");
    // No .NET Framework exists here; the .NET (Core) runtimes are those of the machine's installation.
    for (char const* empty : {"DOTNETVERSIONS", "DOTNETCLASSICVERSIONS", "REMOTESERVERS"}) {
        EXPECT_EQ(snapshot[empty].size(), 0u) << empty;
    }
    std::vector<std::string> const core = Dotnet::installed_core_runtimes();
    ASSERT_EQ(snapshot["DOTNETCOREVERSIONS"].size(), core.size());
    for (std::size_t i = 0; i < core.size(); ++i)
        EXPECT_STREQ(snapshot["DOTNETCOREVERSIONS"][i].get_string(), core[i].c_str());
    EXPECT_EQ(snapshot["SERVERTIME"].get_timestamp().nanoseconds() % kSecond, 0);
    EXPECT_EQ(snapshot["UPTIME"].get_timespan().nanoseconds() % kSecond, 0);

    // Any write value is taken and ignored.
    Command given("Diagnostics");
    given.set_write_value(json_value(R"({"what": ["ever"]})"));
    EXPECT_EQ(diagnostics_command(*handler_, Context(), nullptr, given), ErrorValue::SUCCESS);
    EXPECT_EQ(given.read_value().size(), std::size(expected));
}

TEST(DiagnosticsTimes, times_and_spans_are_cut_to_whole_seconds) {
    EXPECT_EQ(whole_seconds(std::chrono::milliseconds(90'700)).nanoseconds(), 90 * kSecond);
    EXPECT_EQ(whole_seconds(std::chrono::nanoseconds(999'999'999)).nanoseconds(), 0);
    EXPECT_EQ(whole_seconds(Timestamp(1'700'000'000 * kSecond + 999'000'000)).nanoseconds(), 1'700'000'000 * kSecond);
    EXPECT_EQ(whole_seconds(Timestamp(7 * kSecond)).nanoseconds(), 7 * kSecond);
    // Before 1970 a time belongs to the second that began before it.
    EXPECT_EQ(whole_seconds(Timestamp(-kSecond / 2)).nanoseconds(), -kSecond);
}

}  // namespace
}  // namespace OrvixSrv
