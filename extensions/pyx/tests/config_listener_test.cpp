// How the configuration listener reads the extension's configuration: the runtime entries and their VMC data,
// the extension-wide settings at start and on change, and the questions about configured runtimes.

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "extension_harness.h"
#include "scratch_directory.h"

namespace OrvixPyx::Testing {
namespace {

// Starts the extension before each test. The ASSERT in SetUp is fatal, so a failed start skips the
// test body instead of showing up as wrong settings.
class ConfigListenerTest : public ExtensionTest {
protected:
    void SetUp() override {
        ExtensionTest::SetUp();
        ASSERT_EQ(start(), OrvixSrv::ResultPair());
    }
    // The runtime name is fixed to PLC1, so differences between results come from the entry text
    // and the read-before-write argument.
    RuntimeSettings parse(std::string_view entry, bool read_before_write = true) {
        return extension().config_listener().parse_runtime_settings("PLC1", json_value(entry), read_before_write);
    }
};

// A VMC data file: the 64-byte header, then `symbols` and `types`.
std::string vmc_file(uint16_t header_length, std::string const& symbols, std::string const& types, uint32_t flags = 0) {
    // The header begins as zero bytes, so fields not written below read as zero. The last field
    // ends at byte 31, so header_length must be at least 32.
    std::string file(header_length, '\0');
    // Writes a 32-bit value low byte first: 65001, which is 0xFDE9, is stored as E9 FD 00 00.
    auto put = [&file](std::size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<char>(value >> (8 * i));
    };
    file[2] = static_cast<char>(header_length & 0xFF);
    file[3] = static_cast<char>(header_length >> 8);
    // The 2 here and the 3 below are not derived from the blobs. The checks on good.vmc find them
    // again in the upload info, while the two size fields must match the blobs appended after the
    // header.
    put(4, 2);
    put(8, static_cast<uint32_t>(symbols.size()));
    put(12, 3);
    put(16, static_cast<uint32_t>(types.size()));
    put(24, 65001);
    put(28, flags);
    return file + symbols + types;
}

// Each row is parsed on its own and compared by text, port and whole flag byte, so a flag that is
// set by mistake fails the row too.
TEST_F(ConfigListenerTest, a_runtime_entry_becomes_its_settings) {
    struct Case {
        char const* entry;
        char const* net_id_text;
        uint16_t port;
        uint8_t flags;
    };
    // A four-part address is completed with ".1.1", a six-part one and a plain word stay as
    // written. A missing port gives 0, and 65537 keeps its low 16 bits: 65537 - 65536 = 1.
    Case const cases[] = {
        {R"({"NETID": "192.168.10.5", "PORT": 851, "ENABLED": true})", "192.168.10.5.1.1", 851, RuntimeFlag::kEnabled},
        {R"({"NETID": "5.23.101.4.1.1", "PORT": 65537})", "5.23.101.4.1.1", 1, 0},
        {R"({"NETID": "plc", "ENABLED": false, "USE_WHITELISTING": true, "READ_ONLY": true})", "plc", 0,
         RuntimeFlag::kUseWhitelisting | RuntimeFlag::kReadOnly},
        {R"({"NETID": "1.2.3.4", "VMC": {"USE_VMC": true}})", "1.2.3.4.1.1", 0, RuntimeFlag::kUseVmc},
        // Off clears, and a block without the switch leaves the flag as it was.
        {R"({"VMC": {"USE_VMC": false}})", "", 0, 0},
        {R"({"VMC": {"DATA_SYMBOLUPANDDOWNLOAD": "x"}})", "", 0, 0},
    };
    for (Case const& row : cases) {
        SCOPED_TRACE(row.entry);
        RuntimeSettings const settings = parse(row.entry);
        EXPECT_EQ(settings.name, "PLC1");
        EXPECT_EQ(settings.net_id_text, row.net_id_text);
        EXPECT_EQ(settings.address.port, row.port);
        EXPECT_EQ(settings.flags, row.flags);
    }
    // The completed address must reach the binary form as well, not just the text that was
    // compared above.
    EXPECT_EQ(qel_addr_text(parse(R"({"NETID": "192.168.10.5"})").address), "192.168.10.5.1.1");
    // An empty entry has no name; read before write off marks every runtime.
    EXPECT_EQ(parse("{}").name, "");
    RuntimeSettings const no_read = parse(R"({"NETID": "1.2.3.4.5.6"})", false);
    EXPECT_FALSE(no_read.read_before_write());
    // Here the switch comes from the host's configuration instead of the parse argument, which
    // covers the path through configured_runtimes().
    host_.set_at("ENABLE_READ_BEFORE_WRITE", "false");
    for (auto const& [name, settings] : extension().config_listener().configured_runtimes()) {
        EXPECT_FALSE(settings.read_before_write()) << name;
    }
    // The bits the watcher sets are not part of the comparison.
    RuntimeSettings marked = no_read;
    marked.flags |= RuntimeFlag::kInitialized | RuntimeFlag::kChanged;
    EXPECT_TRUE(marked == no_read);
}

TEST_F(ConfigListenerTest, vmc_data_files_are_read_inside_the_working_directory_up_to_64_mib) {
    // The working directory is a folder of the scratch directory, whose root lies outside it.
    OrvixSrv::File::testing::ScratchDirectory const scratch;
    // The working directory belongs to the whole process, so the old one is kept here and put back
    // at the end of the test.
    std::filesystem::path const previous = std::filesystem::current_path();
    std::filesystem::create_directory(std::filesystem::path(scratch.path()) / "work");
    std::filesystem::current_path(std::filesystem::path(scratch.path()) / "work");
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before any parse reads it.
    auto write = [](std::string const& name, std::string const& bytes) {
        std::ofstream(name, std::ios::binary) << bytes;
    };
    // The path is pasted into the JSON text without escaping, so it must not contain quotes or
    // backslashes.
    auto vmc_entry = [](std::string const& path) {
        return R"({"NETID": "1.2.3.4", "VMC": {"USE_VMC": true, "DATA_SYMBOLUPANDDOWNLOAD": ")" + path + R"("}})";
    };

    // 0xC6 is 1100 0110 in binary, which sets header bits 1, 2, 6 and 7 and no others.
    write("good.vmc", vmc_file(64, "SYMB", "TYPES", 0xC6));
    RuntimeSettings const good = parse(vmc_entry("good.vmc"));
    EXPECT_TRUE(good.use_vmc());
    EXPECT_EQ(std::string(good.symbol_blob.begin(), good.symbol_blob.end()), "SYMB");
    EXPECT_EQ(std::string(good.datatype_blob.begin(), good.datatype_blob.end()), "TYPES");
    // This has to be fatal: the reads below go up to byte 35 and would run past a shorter blob.
    ASSERT_EQ(good.upload_info_blob.size(), 64u);
    // The upload info is no copy of the header, the fields move: header offsets 4, 8, 12 and 16
    // become 0, 4, 8 and 12, offset 24 becomes 28 and offset 28 becomes 32.
    EXPECT_EQ(read_u32(good.upload_info_blob.data()), 2u);
    EXPECT_EQ(read_u32(good.upload_info_blob.data() + 4), 4u);
    EXPECT_EQ(read_u32(good.upload_info_blob.data() + 8), 3u);
    EXPECT_EQ(read_u32(good.upload_info_blob.data() + 12), 5u);
    EXPECT_EQ(read_u32(good.upload_info_blob.data() + 28), 65001u);
    // Header bits 1, 2, 6 and 7 become bits 0 to 3.
    EXPECT_EQ(read_u32(good.upload_info_blob.data() + 32), 0x0Fu);

    // 63 bytes: no blobs, still on VMC data.
    write("short.vmc", vmc_file(64, "", "").substr(0, 63));
    RuntimeSettings const too_short = parse(vmc_entry("short.vmc"));
    EXPECT_TRUE(too_short.use_vmc());
    EXPECT_TRUE(too_short.upload_info_blob.empty() && too_short.symbol_blob.empty() && too_short.datatype_blob.empty());

    // Lengths past the end of the file leave those blobs empty.
    std::string overlong = vmc_file(64, "SYMB", "TYPES");
    // The full file has 64 + 4 + 5 = 73 bytes. Cut to 70, it still holds all four symbol bytes but
    // just two of the five type bytes, and the type blob is dropped instead of being handed out
    // shortened.
    overlong.resize(70);
    write("overlong.vmc", overlong);
    RuntimeSettings const cut = parse(vmc_entry("overlong.vmc"));
    EXPECT_EQ(cut.symbol_blob.size(), 4u);
    EXPECT_TRUE(cut.datatype_blob.empty());

    // Outside the working directory, also through a link, and larger than 64 MiB: refused and reported once.
    std::filesystem::create_directory("inner");
    write("../outside.vmc", vmc_file(64, "SYMB", "TYPES"));
    std::filesystem::create_symlink("../outside.vmc", "link.vmc");
    write("huge.vmc", vmc_file(64, "SYMB", "TYPES"));
    // Growing the file keeps its valid header and blobs at the front, so the size, one byte over
    // the limit, is the sole reason to refuse it.
    std::filesystem::resize_file("huge.vmc", kMaxVmcDataFileSize + 1);
    // The third path begins in a folder that exists inside the working directory and still ends
    // outside, so looking at the start of the path is not enough.
    for (std::string const path : {"../outside.vmc", "link.vmc", "inner/../../outside.vmc", "huge.vmc"}) {
        SCOPED_TRACE(path);
        RuntimeSettings const refused = parse(vmc_entry(path));
        EXPECT_TRUE(refused.use_vmc());
        EXPECT_TRUE(refused.symbol_blob.empty() && refused.upload_info_blob.empty());
    }
    // Refusing the same file a second time must not add a report: five refusals, four messages.
    parse(vmc_entry("huge.vmc"));
    std::vector<std::string> const reported = host_.sent("VMC_DATA_REFUSED");
    ASSERT_EQ(reported.size(), 4u);
    EXPECT_EQ(reported[3], R"({"0":"PLC1","1":"huge.vmc","2":"the file is larger than 64 MiB"})");
    EXPECT_EQ(reported[0], R"({"0":"PLC1","1":"../outside.vmc","2":"the file lies outside the working directory"})");
    std::filesystem::current_path(previous);
}

TEST_F(ConfigListenerTest, only_configured_names_find_a_runtime) {
    ConfigListener& listener = extension().config_listener();
    // An unknown name must leave no entry behind, so the state is checked before a configured name
    // is looked up.
    FoundRuntime const missing = listener.find_runtime("PLC9");
    EXPECT_EQ(missing.runtime, nullptr);
    EXPECT_TRUE(extension().state().runtime_names().empty());
    FoundRuntime const found = listener.find_runtime("PLC1");
    ASSERT_NE(found.runtime, nullptr);
    // Registered with its name only: the watcher takes the configured settings over.
    EXPECT_FALSE(found.unchanged);
    EXPECT_EQ(extension().state().runtime_names(), std::vector<std::string>{"PLC1"});
    // One tick lets the watcher run, after which the registered settings equal the configured ones
    // and the runtime counts as unchanged.
    ASSERT_TRUE(timers_.tick());
    EXPECT_TRUE(listener.find_runtime("PLC1").unchanged);
    EXPECT_EQ(listener.runtime_names(), std::vector<std::string>{"PLC1"});
}

TEST_F(ConfigListenerTest, a_change_rereads_the_setting_its_path_names) {
    ConfigListener& listener = extension().config_listener();
    struct Case {
        char const* key;
        char const* value;
        char const* path;
        bool taken;
    };
    // The path decides what is reread. An element path such as IGNORED_PLC_ATTRIBUTES::1 rereads
    // the list, but TIMEOUT::x does not reread the timeout, which therefore stays at the 5000 ms
    // of the first row although the host already holds PT7S.
    Case const cases[] = {
        {"TIMEOUT", R"("PT5S")", "TIMEOUT", true},
        {"TIMEOUT", R"("PT7S")", "TIMEOUT::x", false},
        {"IGNORED_PLC_ATTRIBUTES", R"(["a", "b"])", "IGNORED_PLC_ATTRIBUTES::1", true},
        {"RESPONSE_SIZE_LIMIT", "4096", "RESPONSE_SIZE_LIMIT", true},
        {"VISIBLE_RUNTIME_PORTS", "[300]", "VISIBLE_RUNTIME_PORTS", true},
    };
    for (Case const& row : cases) {
        SCOPED_TRACE(row.path);
        // The host must hold the new value before on_change runs, because the call itself is
        // handed a null pointer and the setting is read back from the configuration.
        host_.set_at(row.key, row.value);
        EXPECT_EQ(listener.on_change(context_, row.path, nullptr), OrvixSrv::ResultPair());
    }
    ExtensionState& state = extension().state();
    EXPECT_EQ(state.timeout().milliseconds(), 5000);
    EXPECT_TRUE(state.is_ignored_plc_attribute("b"));
    EXPECT_EQ(state.request_limits().response_size_limit, 4096);
    EXPECT_TRUE(state.is_visible_port(300));
    EXPECT_FALSE(state.is_visible_port(851));
}

TEST_F(ConfigListenerTest, the_local_address_is_asked_for_before_enabled_net_ids_are_paired_with_it) {
    // A uses the loopback address, which is replaced by the local one, B keeps its own net id, and
    // C is left out because it is disabled.
    host_.set_config(R"({"RUNTIMES": {"A": {"NETID": "127.0.0.1", "ENABLED": true}, "B": {"NETID": "5.23.100.7.1.1",
                        "ENABLED": true}, "C": {"NETID": "9.9.9.9.1.1", "ENABLED": false}}})");
    ConfigListener& listener = extension().config_listener();
    // These two checks must come before enabled_runtime_net_ids(), since that call is what asks
    // for the local address and fills the status.
    EXPECT_TRUE(listener.config_status().result().failed());
    EXPECT_EQ(listener.config_status().text(), "");
    EXPECT_EQ(listener.enabled_runtime_net_ids(), (std::set<std::string>{"192.168.0.10.1.1", "5.23.100.7.1.1"}));
    EXPECT_EQ(listener.config_status().text(), "192.168.0.10");

    ConfigStatus without_router;
    // With 0 passed in there is no connection to ask, so the status must carry the error code and
    // its text.
    without_router.refresh(0);
    EXPECT_EQ(without_router.result().code, uint32_t{OrvixSrv::HMI_PYX_E_UNEXPECTED});
    EXPECT_EQ(without_router.result().text,
              "Couldn't establish a connection (communication port) to the Velmar message router.");
}

}  // namespace
}  // namespace OrvixPyx::Testing
