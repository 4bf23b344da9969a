// The choice lists of the configuration pages over the sample plant.

#include <gtest/gtest.h>

#include "extension_harness.h"
#include "pyx/pyx_result_codes.h"

namespace OrvixPyx::Testing {
namespace {

using ChoiceListTest = ExtensionTest;

// The answer when the command names no device in an object. It is compared as text, so the order
// of the ports counts too.
constexpr char kDefaultPortsText[] = R"j([{"label":"851","value":851},{"label":"801","value":801}])j";

TEST_F(ChoiceListTest, routes_list_the_local_system_first) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    OrvixSrv::Command const routes = one(make_command("ListRoutes"));
    EXPECT_EQ(routes.extension_result(), 0u) << routes.reason();
    EXPECT_EQ(json_text(routes.read_value()),
              R"j([{"label":"local (127.0.0.1.1.1)","name":"local","value":"127.0.0.1.1.1"},)j"
              R"j({"label":"local_remote (192.168.0.10.1.1)","name":"local_remote","value":"192.168.0.10.1.1"},)j"
              R"j({"label":"PLC-A (5.23.100.7.1.1)","name":"PLC-A","value":"5.23.100.7.1.1"},)j"
              R"j({"label":"PLC-B (5.23.100.8.1.1)","name":"PLC-B","value":"5.23.100.8.1.1"}])j");
    OrvixSrv::Command const types = one(make_command("ListCommonTypes"));
    // The size together with the first and last entries fixes both ends of the list without
    // repeating the entries between them.
    EXPECT_EQ(types.read_value().size(), 18u);
    EXPECT_EQ(json_text(types.read_value()[0]), R"j({"label":"BIT","value":"BIT"})j");
    EXPECT_EQ(json_text(types.read_value()[17]), R"j({"label":"LDATE_AND_TIME","value":"LDATE_AND_TIME"})j");
}

// A device's ports appear under their own names, but port 10000 is left out unless the request
// asks for the full list. A bare string in place of an object is no error: it gets the default
// ports.
TEST_F(ChoiceListTest, runtime_ports_of_a_device_are_filtered_by_the_visible_ports) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    struct Case {
        // Without a value the command is sent with nothing to write, which differs from sending an
        // empty one.
        std::optional<std::string_view> write;
        std::string answer;
    };
    // The closing bracket is left off so that a row can either end the list or append the third
    // port.
    std::string const two = R"j([{"label":"Runtime 1 (851)","name":"Runtime 1","value":851},)j"
                            R"j({"label":"Laufzeit 2 (Prüfung) (801)","name":"Laufzeit 2 (Prüfung)","value":801})j";
    Case const cases[] = {
        {std::nullopt, kDefaultPortsText},
        {R"j({"NETID": "5.23.100.7.1.1"})j", two + "]"},
        // Only a Bool asks for all ports.
        {R"j({"NETID": "5.23.100.7.1.1", "all": "true"})j", two + "]"},
        {R"j({"NETID": "5.23.100.7.1.1", "all": true})j",
         two + R"j(,{"label":"System Service (10000)","name":"System Service","value":10000}])j"},
        {R"j("5.23.100.7.1.1")j", kDefaultPortsText},
    };
    for (Case const& row : cases) {
        OrvixSrv::Command const answered = one(make_command("RuntimePorts", "", row.write));
        EXPECT_EQ(answered.extension_result(), 0u) << answered.reason();
        EXPECT_EQ(json_text(answered.read_value()), row.answer) << row.write.value_or("none");
    }
}

TEST_F(ChoiceListTest, the_lists_that_ask_a_router_fail_without_a_port) {
    ASSERT_EQ(start(), OrvixSrv::ResultPair());
    // Cut after a successful start, so the failures below come from the commands and not from the
    // start.
    cut_router();
    EXPECT_EQ(one(make_command("ListRoutes")).extension_result(), uint32_t{OrvixSrv::HMI_PYX_E_STATE});
    EXPECT_EQ(one(make_command("RuntimePorts", "", R"j({"NETID": "5.23.100.7.1.1"})j")).extension_result(),
              uint32_t{OrvixSrv::HMI_PYX_E_STATE});
    // Without a device the default ports need no router, so this form still answers while the same
    // command with a NETID fails.
    EXPECT_EQ(json_text(one(make_command("RuntimePorts")).read_value()), kDefaultPortsText);
}

}  // namespace
}  // namespace OrvixPyx::Testing
