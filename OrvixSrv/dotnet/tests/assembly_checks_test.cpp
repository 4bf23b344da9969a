// The checks before a container starts: the container a target framework chooses, the judgement of assembly
// headers (images made here in the form the sample's tool writes), and the runtime checks that warn once per
// process and kind while the errors of a failed start come every time.

#include "dotnet/assembly_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Helper/numbers.h"
#include "dotnet/pe_image.h"
#include "dotnet_test_support.h"
#include "scratch_directory.h"

namespace OrvixSrv::Dotnet {
namespace {

using DotnetTesting::LoggedEntry;
using DotnetTesting::RecordingHost;

// Returns copies in the order of logging, so the tests can check count and order. The result does
// not follow later entries and has to be fetched again after further calls.
std::vector<LoggedEntry> named(RecordingHost& host, std::string const& name) {
    std::vector<LoggedEntry> found;
    for (LoggedEntry const& entry : host.entries()) {
        if (entry.name == name) found.push_back(entry);
    }
    return found;
}

TEST(DotnetChecks, the_target_framework_chooses_the_container) {
    // The checks below count entries, so the log must not hold any from an earlier test.
    RecordingHost& host = RecordingHost::fresh();
    struct Case {
        char const* target;
        char const* container;
    };
    Case const cases[] = {
        {"", "OrvixExtensionContainer"},
        {"net48", "OrvixExtensionContainer"},
        {"net8.0", "OrvixExtensionContainer.Core"},
        {"net8.0-windows", "OrvixExtensionContainer.Core"},
        {"netstandard2.0", "OrvixExtensionContainer.Core"},
        {"netcoreapp3.1", "OrvixExtensionContainer.Core"},
    };
    for (Case const& c : cases) {
        // A value that no case expects, so a success that forgets to write the name fails the
        // comparison.
        std::string name = "before";
        EXPECT_EQ(check_target_framework(c.target, name).result(), ErrorValue::SUCCESS) << c.target;
        EXPECT_EQ(name, c.container) << c.target;
    }
    EXPECT_TRUE(named(host, "ERROR_INVALID_DOTNET_TARGET_FRAMEWORK").empty());

    std::string name = "before";
    ResultPair const refused = check_target_framework("v4.8", name);
    EXPECT_EQ(refused.result(), ErrorValue::EXTENSION_CONFIG);
    EXPECT_STREQ(refused.text(), "v4.8");
    // A refused target must leave the caller's container name as it was.
    EXPECT_EQ(name, "before");
    std::vector<LoggedEntry> const logged = named(host, "ERROR_INVALID_DOTNET_TARGET_FRAMEWORK");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].severity, Severity::Error);
    EXPECT_EQ(logged[0].domain, "OrvixSrv");
    // Looks only for the refused text, so the test does not fix the layout of the parameters.
    EXPECT_NE(logged[0].parameters.find("v4.8"), std::string::npos) << logged[0].parameters;
}

TEST(DotnetChecks, hexadecimal_texts) {
    // 126 is 7 * 16 + 14, hence 7e, padded to eight digits; the 16-bit form below pads to four.
    // Both widths appear in the messages of the image checks.
    EXPECT_EQ(Strings::to_hex_string(126, true, true, true), "0x0000007e");
    EXPECT_EQ(to_hex_string16(0x01C4), "0x01c4");
    EXPECT_EQ(to_hex_string16(0xFFFF), "0xffff");
    EXPECT_EQ(to_hex_string16(0), "0x0000");
}

TEST(DotnetChecks, assembly_images_are_judged_by_machine_and_characteristics) {
    File::testing::ScratchDirectory const scratch;
    struct Case {
        uint16_t machine;
        uint16_t characteristics;
        bool target_empty;
        ErrorValue result;
        bool x86;
        char const* text;
    };
    // 0x0122 and 0x0102 differ only in the bit 0x0020, which decides between any CPU and 32-bit
    // only. 0x0002 has neither that bit nor 0x0100 and is refused for an x86 header. For x64 even
    // 0x0000 passes. The messages show characteristics with eight digits and the machine with
    // four.
    Case const cases[] = {
        {kMachineX64, 0x0022, false, ErrorValue::SUCCESS, false, ""},
        {kMachineX64, 0x0000, true, ErrorValue::SUCCESS, false, ""},
        // Any CPU: an x86 header that is large-address aware.
        {kMachineX86, 0x0122, false, ErrorValue::SUCCESS, false, ""},
        {kMachineX86, 0x0122, true, ErrorValue::SUCCESS, false, ""},
        // 32-bit only: the "(x86)" container with a target, refused without one.
        {kMachineX86, 0x0102, false, ErrorValue::SUCCESS, true, ""},
        {kMachineX86, 0x0102, true, ErrorValue::EXTENSION_LOAD, false,
         "A .NET legacy server extension that is compiled for 32-bit cannot be loaded by a OrvixSrv that is "
         "compiled for 64-bit: Image.dll"},
        {kMachineX86, 0x0002, false, ErrorValue::EXTENSION_LOAD, false, "Unknown characteristics: 0x00000002"},
        {0x01C4, 0x0022, false, ErrorValue::EXTENSION_LOAD, false, "Unknown machine type: 0x01c4"},
    };
    for (Case const& c : cases) {
        // The same file name serves each case, because the 32-bit refusal is expected to name
        // "Image.dll" without its directory.
        std::string const path = scratch.put("Image.dll", minimal_pe_image(c.machine, c.characteristics));
        // Reset for each case, so a true from an earlier row cannot leak into the next one.
        bool x86 = false;
        ResultPair const result = check_assembly_image(path, c.target_empty, x86);
        std::string const label = to_hex_string16(c.machine) + "/" + to_hex_string16(c.characteristics);
        EXPECT_EQ(result.result(), c.result) << label;
        EXPECT_STREQ(result.text(), c.text) << label;
        EXPECT_EQ(x86, c.x86) << label;
    }
}

TEST(DotnetChecks, files_that_are_no_images_are_refused_with_the_error_number) {
    File::testing::ScratchDirectory const scratch;
    std::string const image = minimal_pe_image(kMachineX64, 0x22);
    std::string no_signature = image;
    // Overwrites the first byte of the PE signature, which these images have at 0x40.
    no_signature[0x40] = 'X';
    std::string far_header = image;
    // The field at 0x3C holds the offset of the PE header, low byte first. These two bytes make it
    // at least 0x7F7F instead of 0x40.
    far_header[0x3C] = '\x7F';
    far_header[0x3D] = '\x7F';
    std::string no_magic = image;
    // Skips the 4 bytes of the signature and the 20 of the file header, which leads to 0x58, the
    // low byte of the magic number that opens the optional header.
    no_magic[0x40 + 4 + 20] = 0;
    struct Case {
        char const* name;
        std::string bytes;
        char const* error;
    };
    // The cut image ends at 0x50, 16 bytes after the start of the signature and so in the middle
    // of the file header. All these files exist but are no usable images, and they share one error
    // number.
    Case const cases[] = {
        {"Empty.dll", "", "0x00000008"},
        {"Text.dll", "not really an assembly", "0x00000008"},
        {"NoSignature.dll", no_signature, "0x00000008"},
        {"FarHeader.dll", far_header, "0x00000008"},
        {"NoMagic.dll", no_magic, "0x00000008"},
        {"Cut.dll", image.substr(0, 0x50), "0x00000008"},
    };
    for (Case const& c : cases) {
        std::string const path = scratch.put(c.name, c.bytes);
        bool x86 = false;
        ResultPair const result = check_assembly_image(path, false, x86);
        EXPECT_EQ(result.result(), ErrorValue::EXTENSION_LOAD) << c.name;
        // This message carries the full path, unlike the 32-bit refusal, so the expected text is
        // put together for each case.
        EXPECT_EQ(std::string(result.text()), "Loading image '" + path + "' failed with error: " + c.error) << c.name;
    }
    bool x86 = false;
    // Never created in the scratch directory: a missing file must give another number than a
    // damaged one.
    std::string const missing = scratch / "Missing.dll";
    EXPECT_EQ(std::string(check_assembly_image(missing, false, x86).text()),
              "Loading image '" + missing + "' failed with error: 0x00000002");
}

TEST(DotnetChecks, runtimes_are_checked_once_per_kind_and_missing_ones_reported_every_time) {
    RecordingHost& host = RecordingHost::fresh();
    int core_lists = 0;
    // All three kinds fall short: the newest core runtime is 7.0.20 against 8.0.0, the desktop
    // list is empty, and v4.7.2 is below v4.8. The first list counts its calls.
    RuntimeChecks checks(RuntimeChecks::Lists{[&] {
                                                  ++core_lists;
                                                  return std::vector<std::string>{"6.0.0", "7.0.20"};
                                              },
                                              [] { return std::vector<std::string>{}; },
                                              [] { return std::vector<std::string>{"v4.7.2"}; }});
    std::vector<std::string> labels;
    auto const diagnostic = [&](std::string const& label) { labels.push_back(label); };

    checks.check_minimum("OrvixExtensionContainer.Core", diagnostic);
    checks.check_minimum("OrvixExtensionContainer.Core", diagnostic);
    // The second check must reuse the outcome of the first and not list the runtimes again.
    EXPECT_EQ(core_lists, 1);
    std::vector<LoggedEntry> warnings = named(host, "WARNING_EXTENSION_CONTAINER_MISSING_FRAMEWORK");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].severity, Severity::Warning);
    EXPECT_EQ(warnings[0].parameters, R"({"0":"Runtime","1":"8.0.0"})");
    EXPECT_EQ(warnings[1].parameters, R"({"0":"Desktop Runtime","1":"8.0.0"})");
    // The labels of both calls collect in one vector, so a repeated round of diagnostics would
    // raise the count.
    EXPECT_EQ(labels.size(), 3u);

    checks.check_minimum("OrvixExtensionContainer", diagnostic);
    checks.check_minimum("OrvixExtensionContainer", diagnostic);
    warnings = named(host, "WARNING_EXTENSION_CONTAINER_MISSING_FRAMEWORK");
    // The log is not cleared in between: two core warnings from before plus one for the framework,
    // although that check also ran twice.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[2].parameters, R"({"0":"Framework","1":"v4.8"})");

    // Two starts with two missing core kinds each make four errors, the framework adds a fifth,
    // and the unknown container adds none. The comparison below also fixes their order.
    for (int start = 0; start < 2; ++start) checks.report_missing("OrvixExtensionContainer.Core", "Ext");
    checks.report_missing("OrvixExtensionContainer", "Ext");
    checks.report_missing("SomethingElse", "Ext");
    std::vector<std::string> errors;
    for (LoggedEntry const& entry : named(host, "ERROR_EXTENSION_CONTAINER_MISSING_FRAMEWORK"))
        errors.push_back(entry.parameters);
    EXPECT_EQ(errors, (std::vector<std::string>{R"({"0":"Ext","1":"Core Runtime","2":"8.0.0"})",
                                                R"({"0":"Ext","1":"Core Desktop Runtime","2":"8.0.0"})",
                                                R"({"0":"Ext","1":"Core Runtime","2":"8.0.0"})",
                                                R"({"0":"Ext","1":"Core Desktop Runtime","2":"8.0.0"})",
                                                R"({"0":"Ext","1":"Framework","2":"v4.8"})"}));
}

TEST(DotnetChecks, a_runtime_at_the_minimum_counts_as_found) {
    RecordingHost& host = RecordingHost::fresh();
    // Covers both sides of "at least": 8.0.1 lies above the minimum, while 8.0.0 and v4.8 are
    // equal to it. The older versions listed beside them must not cause a warning.
    RuntimeChecks checks(RuntimeChecks::Lists{[] {
                                                  return std::vector<std::string>{"6.0.0", "8.0.1"};
                                              },
                                              [] { return std::vector<std::string>{"8.0.0"}; },
                                              [] {
                                                  return std::vector<std::string>{"v4.0", "v4.8"};
                                              }});
    auto const quiet = [](std::string const&) {};
    checks.check_minimum("OrvixExtensionContainer.Core", quiet);
    checks.check_minimum("OrvixExtensionContainer", quiet);
    // With all kinds found, a report after a failed start must stay silent as well.
    checks.report_missing("OrvixExtensionContainer.Core", "Ext");
    checks.report_missing("OrvixExtensionContainer", "Ext");
    EXPECT_TRUE(named(host, "WARNING_EXTENSION_CONTAINER_MISSING_FRAMEWORK").empty());
    EXPECT_TRUE(named(host, "ERROR_EXTENSION_CONTAINER_MISSING_FRAMEWORK").empty());
}

}  // namespace
}  // namespace OrvixSrv::Dotnet
