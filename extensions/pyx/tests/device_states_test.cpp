/*
 * Runs the address and state helpers over tables of inputs and exact expected results. The address
 * part parses dotted texts into six-number ids, formats them back and completes route texts. The
 * state part goes from a raw call result to a normalised code, and from codes, state numbers and
 * unavailability reasons to the text and availability shown for a runtime. Table rows do not
 * depend on each other, but the normalisation checks share errno, which has to be set right before
 * the call that reads it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "device_addresses.h"
#include "device_states.h"

namespace OrvixPyx {
namespace {

// Parsing ends after the sixth number, which may be followed by the end of the text or by a dot:
// "5.23.100.7.1.1.9" gives the same id as without ".9", while a trailing "x" is refused. A refused
// text gives a value-initialised NetId, not the numbers read so far. Leading zeros stay decimal,
// so "023" is 23 and not octal 19. The twenty-digit number exceeds 64 bits and must be refused
// rather than wrap into range.
TEST(DeviceAddresses, net_ids_need_six_numbers_up_to_255) {
    struct Case {
        char const* text;
        NetId net_id;
    };
    Case const cases[] = {
        {"5.23.100.7.1.1", {5, 23, 100, 7, 1, 1}},
        {"5.23.100.7.1.1.9", {5, 23, 100, 7, 1, 1}},
        {"5.23.100.7.1.1.", {5, 23, 100, 7, 1, 1}},
        {"255.255.255.255.255.255", {255, 255, 255, 255, 255, 255}},
        {"005.023.100.7.1.1", {5, 23, 100, 7, 1, 1}},
        {"5.23.100.7.1", {}},
        {"5.23.100.7.1.", {}},
        {"5.23.100.7.1.256", {}},
        {"5.23.x.7.1.1", {}},
        {".5.23.100.7.1", {}},
        {"5..23.100.7.1.1", {}},
        {"5.23.100.7.1.1x", {}},
        {"5.23.100.7.1.99999999999999999999", {}},
        {"", {}},
    };
    for (Case const& c : cases) EXPECT_EQ(parse_qel_net_id(c.text), c.net_id) << c.text;

    QelAddr address = make_qel_addr({1, 2, 3, 4, 5, 6}, 851);
    // This overload writes into an existing address: the six numbers are replaced, and the port
    // 851 set before has to survive.
    parse_qel_net_id("10.0.0.5.1.1", address);
    EXPECT_EQ(net_id_of(address), (NetId{10, 0, 0, 5, 1, 1}));
    EXPECT_EQ(address.port, 851);
    EXPECT_EQ(qel_addr_text(make_qel_addr({5, 23, 100, 7, 1, 1}, 851)), "5.23.100.7.1.1");
    // With true as second argument the last two numbers are dropped, which leaves the four-number
    // form.
    EXPECT_EQ(qel_addr_text(NetId{5, 23, 100, 7, 1, 1}, true), "5.23.100.7");
}

TEST(DeviceAddresses, route_net_ids_are_completed_and_local_ones_named_by_the_local_text) {
    struct Case {
        char const* text;
        char const* inserted;
    };
    Case const cases[] = {
        {"192.168.1.5", "192.168.1.5.1.1"},
        {"192.168.1.5.1.1", "192.168.1.5.1.1"},
        {"127.0.0.1", "L.1.1"},
        {"127.0.0.1.1.1", "L.1.1"},
        {"0.0.0.0.1.1", "L.1.1"},
        {"10.127.0.0.1.1", "10.127.0.0.1.1"},
    };
    for (Case const& c : cases) {
        // A new set for each row, so the comparison also shows that exactly one text was inserted.
        std::set<std::string> net_ids;
        add_route_net_id(net_ids, c.text, "L");
        EXPECT_EQ(net_ids, std::set<std::string>{c.inserted}) << c.text;
    }
}

TEST(DeviceStates, results_are_normalised_before_anyone_looks_at_them) {
    EXPECT_EQ(normalize_pyx_result(0x1234, true), 0x1234u);
    // With true the result is cut to its low 16 bits, so 0x12345 becomes 0x2345; with false it
    // stays whole.
    EXPECT_EQ(normalize_pyx_result(0x12345, true), 0x2345u);
    EXPECT_EQ(normalize_pyx_result(0x12345, false), 0x12345u);
    // A result of -1 takes its code from errno, so errno is set directly before the call; a
    // library call in between could overwrite it.
    errno = ECONNABORTED;
    EXPECT_EQ(normalize_pyx_result(-1, true), 0x100012u);
    errno = ECONNRESET;
    EXPECT_EQ(normalize_pyx_result(-1, true), 0x100032u);
    EXPECT_TRUE(pyx_failed(0x745));
    EXPECT_FALSE(pyx_failed(0));
    // The leading 0xFF puts the number one byte into the array, so the read cannot count on the
    // array's own alignment. The bytes 78 56 34 12 are 0x12345678 in little-endian order.
    uint8_t const bytes[5] = {0xFF, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(read_u32(bytes + 1), 0x12345678u);
    EXPECT_EQ(read_u32(nullptr), 0u);
}

TEST(DeviceStates, state_names_and_availability) {
    struct Case {
        uint16_t state;
        char const* name;
        bool available;
    };
    // Among these states just 5 and 6 are available. The numbers 19, 21 and 65535 give the same
    // "Error" as 18, so the text alone does not tell them apart.
    Case const cases[] = {
        {0, "Invalid", false},   {1, "Idle", false},         {3, "init", false},        {5, "Run", true},
        {6, "Stop", true},       {9, "PowerFailure", false}, {15, "Config", false},     {17, "Stopping", false},
        {18, "Error", false},    {19, "Error", false},       {20, "Max states", false}, {21, "Error", false},
        {65535, "Error", false},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(device_state_name(c.state), c.name) << c.state;
        EXPECT_EQ(runtime_state_text(c.state), (RuntimeStateText{c.name, c.available})) << c.state;
    }
}

TEST(DeviceStates, status_texts_of_failed_results) {
    struct Case {
        uint32_t code;
        char const* detail;
        char const* text;
        bool available;
    };
    // The detail takes the place of the hex code for 0x100031, which is also the one code here
    // reported as available; 13 drops its detail and prints "(0x0d)". Codes are padded to two hex
    // digits, so 6 prints as 0x06.
    Case const cases[] = {
        {6, "", "Target Port Not Found (0x06)", false},
        {7, "", "Target Machine Not Found (0x07)", false},
        {18, "", "Stop (0x12)", false},
        {27, "", "Host Unreachable (0x1b)", false},
        {0x701, "", "No Symbol Information (0x701)", false},
        {0x702, "", "No Symbol Information (0x702)", false},
        {0x710, "", "No Symbol Information (0x710)", false},
        {0x745, "", "Timeout (0x745)", false},
        {0x100031, "no data", "No Symbol Information (no data)", true},
        {0x100031, "", "No Symbol Information (0x100031)", true},
        {0x10003A, "", "HMI_PYX_E_DISABLED (0x10003a)", false},
        {0x100014, "", "HMI_PYX_IMPL_UNREGISTERED_ERROR_CODE (0x100014)", false},
        {0x705, "", "PYX Error (0x705)", false},
        {13, "ignored", "PYX Error (0x0d)", false},
    };
    for (Case const& c : cases) EXPECT_EQ(pyx_status_text(c.code, c.detail), (RuntimeStateText{c.text, c.available}));
    EXPECT_EQ(version_text(PyxVersion{3, 1, 4024}), "3.1.4024");
}

TEST(DeviceStates, unavailable_runtimes_say_why) {
    RuntimeStatus failed_check;
    failed_check.check_result = OrvixSrv::ExtensionResult(
        0x745, "Could not check whether the symbol version or online change counter changed.");
    // Its default check_result does not count as failed, so each reason answers with its own code.
    RuntimeStatus const clean;
    struct Case {
        UnavailabilityReason reason;
        RuntimeStatus const* status;
        uint32_t code;
        char const* text;
    };
    Case const cases[] = {
        {UnavailabilityReason::Timeout, &clean, 0x100015,
         "Symbol information is out of date and currently cannot be updated because the connection timed out."},
        {UnavailabilityReason::InitialRefreshPending, &clean, 0x100031,
         "Initial refresh of symbol information hasn't finished, yet. [PLC1]"},
        {UnavailabilityReason::InitialRefreshPending, &failed_check, 0x745,
         "Initial refresh of symbol information hasn't finished, yet. Could not check whether the symbol version or "
         "online change counter changed. [PLC1]"},
        {UnavailabilityReason::OnlineChangePending, &clean, 0x100047,
         "Refresh of symbol information hasn't finished, yet. [PLC1]"},
        // The last check's code, not its text.
        {UnavailabilityReason::OnlineChangePending, &failed_check, 0x745,
         "Refresh of symbol information hasn't finished, yet. [PLC1]"},
        {UnavailabilityReason::None, &clean, 0x100032,
         "Runtime is unavailable but no explicit reason is known. [PLC1]"},
        {static_cast<UnavailabilityReason>(7), &clean, 0x100032, "Runtime unavailable for an unknown reason. [PLC1]"},
    };
    // A failed last check replaces the code of a pending refresh, here 0x100031 or 0x100047 by
    // 0x745, but its text is added for the initial refresh alone. The Timeout text carries no
    // runtime name.
    for (Case const& c : cases) {
        OrvixSrv::ExtensionResult const result = runtime_unavailable_result("PLC1", c.reason, *c.status);
        EXPECT_EQ(result.code, c.code) << c.text;
        EXPECT_EQ(result.text, c.text);
    }
}

}  // namespace
}  // namespace OrvixPyx
