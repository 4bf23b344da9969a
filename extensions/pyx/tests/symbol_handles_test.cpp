/*
 * Checks how handles and type information for symbol paths are requested, stored in the runtime's
 * symbol cache and asked for again. The fixture tests run lookup_symbol_infos against a simulated
 * plant, then compare the cached records and the logged requests. The HandleInfoResponse tests
 * leave out the transport: they build a plan and parse a hand-made answer with that same plan,
 * because the answer carries no paths of its own. The last test repeats the lookup over TCP
 * against a simulator in a child process. A path takes two sub-requests, one for information and
 * one for the handle, so logged entry counts are twice the number of paths asked.
 */
#include "symbol_handles.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "pyx/pyx_result_codes.h"
#include "pyx_connection.h"
#include "simulated_plant.h"
#include "symbol_fixture.h"

// Declared here for posix_spawn, which passes it on so that the child gets this process's
// environment.
extern char** environ;

namespace OrvixPyx {
namespace {

using Testing::OpenPort;
using Testing::SimulatedPlant;
using ZtPyx::Wire::Command;

// The sample's runtime 851 with its caches filled as the upload fills them.
class SymbolHandlesTest : public testing::Test {
protected:
    // The description is a parameter so that a derived fixture can start the plant with other
    // symbols while the cache stays the same.
    explicit SymbolHandlesTest(std::string const& description = Testing::sample_description()) : plant_(description) {
        runtime_ = state_.get_or_add_runtime("PLC1");
        // settings() is changed as a local object and handed back through set_settings, which
        // makes the address take effect.
        RuntimeSettings settings = runtime_->settings();
        settings.address = Testing::kRuntime851;
        runtime_->set_settings(settings);
        runtime_->code_page = 1252;
        Testing::cache_sample(*runtime_);
        // Drops whatever was logged during the setup, so that a test sees only the requests of its
        // own lookups.
        plant_.simulator().clear_calls();
    }

    OrvixSrv::ExtensionResult lookup(std::vector<std::string> const& paths) {
        return lookup_symbol_infos(state_, paths, runtime_, port_.get());
    }
    // Returns a copy, or a default record if the path is not cached. A missing entry therefore
    // shows up as a failed expectation and not as a null dereference.
    SymbolInfo record(std::string const& path) {
        SymbolInfoPtr const found = runtime_->symbols.find_locked(path);
        return found != nullptr ? *found : SymbolInfo{};
    }
    // The entry counts of the sum read-writes sent.
    std::vector<uint32_t> sum_read_writes() {
        std::vector<uint32_t> counts;
        for (PyxSim::LoggedCall const& call : plant_.simulator().calls()) {
            // A sum read-write carries its number of sub-requests in the index offset, so the
            // offset is the entry count.
            if (call.command == Command::ReadWrite && call.group == kSumReadWriteGroup) counts.push_back(call.offset);
        }
        return counts;
    }

    // Members are destroyed in reverse order, so the plant outlives the port, the state and the
    // runtime that use it.
    SimulatedPlant plant_;
    OpenPort port_;
    ExtensionState state_;
    RuntimeConfigPtr runtime_;
};

// Mixes the kinds of path in one call: a struct member, an array element, a method by '#', a
// property, an unknown name and a plain symbol. The unknown one must not make the call fail; its
// error stays in its own record.
TEST_F(SymbolHandlesTest, one_sum_request_fills_handles_types_and_call_paths) {
    ASSERT_FALSE(lookup({"MAIN.stMotor.nSpeed", "MAIN.aValues[3]", "MAIN.fbPump#M_Start", "MAIN.fbPump.Speed",
                         "MAIN.nMissing", "MAIN.sName"})
                     .failed());
    SymbolInfo const speed = record("MAIN.stMotor.nSpeed");
    EXPECT_EQ(speed.handle_state, HandleState::Valid);
    EXPECT_NE(speed.handle, 0u);
    EXPECT_EQ(speed.type_text, "DINT");
    EXPECT_EQ(speed.info_unavailable, 0);
    EXPECT_EQ(record("MAIN.aValues[3]").type_text, "INT");
    EXPECT_TRUE(record("MAIN.aValues[3]").has_valid_handle());
    SymbolInfo const method = record("MAIN.fbPump#M_Start");
    EXPECT_TRUE(method.has_valid_handle());
    EXPECT_EQ(method.method_name(), "M_Start");
    EXPECT_EQ(record("MAIN.fbPump.Speed").property_name, "Speed");
    SymbolInfo const missing = record("MAIN.nMissing");
    EXPECT_EQ(missing.handle_state, HandleState::HandleFailed);
    EXPECT_EQ(missing.status, OrvixSrv::PYXERR_DEVICE_SYMBOLNOTFOUND);
    EXPECT_EQ(missing.handle, 0u);
    // One request for all six; the second pass skips the not-found answer, which is final.
    EXPECT_EQ(sum_read_writes(), (std::vector<uint32_t>{12}));

    // Valid handles and cached not-found answers are not asked again; an empty list sends nothing.
    plant_.simulator().clear_calls();
    EXPECT_FALSE(lookup({"MAIN.stMotor.nSpeed", "MAIN.nMissing"}).failed());
    EXPECT_FALSE(lookup({}).failed());
    EXPECT_TRUE(sum_read_writes().empty());
}

TEST_F(SymbolHandlesTest, a_member_path_that_names_a_method_gets_the_method_handle) {
    // One path per request, so each of the two rounds logs 2 entries.
    ASSERT_FALSE(lookup({"MAIN.fbPump.M_Start"}).failed());
    SymbolInfo const method = record("MAIN.fbPump.M_Start");
    EXPECT_TRUE(method.has_valid_handle());
    EXPECT_EQ(method.method_name(), "M_Start");
    // Asked by '.', not found; asked by '#' under the map, cached under the path as requested.
    EXPECT_EQ(runtime_->symbols.find_locked("MAIN.fbPump#M_Start"), nullptr);
    EXPECT_EQ(sum_read_writes(), (std::vector<uint32_t>{2, 2}));
}

TEST_F(SymbolHandlesTest, a_method_without_information_keeps_its_handle_and_the_parent_type) {
    // Makes only the information half of the pair fail, while the handle half is still answered.
    // For a method that is enough: the handle stays valid and the type text falls back to the type
    // that owns the method. For the plain variable in the hand-made answers below, refused
    // information ends in InfoFailed.
    plant_.control(R"({"op":"fault","kind":"entry_error","group":"0xF009","code":"0x701"})");
    ASSERT_FALSE(lookup({"MAIN.fbPump#M_Start"}).failed());
    SymbolInfo const method = record("MAIN.fbPump#M_Start");
    EXPECT_TRUE(method.has_valid_handle());
    EXPECT_EQ(method.info_unavailable, 1);
    EXPECT_EQ(method.type_text, "FB_Pump");
}

TEST_F(SymbolHandlesTest, out_of_memory_halves_the_paths_down_to_one) {
    // With a limit of 0 entries even the 2 entries of a single path are too many, so the splitting
    // runs down to one path and has to give up there.
    plant_.control(R"({"op":"fault","kind":"sum_limit","entries":0})");
    OrvixSrv::ExtensionResult const result =
        lookup({"MAIN.nCounter", "MAIN.fTemp", "MAIN.sName", "MAIN.eMode", "GVL.bReady"});
    EXPECT_EQ(result.code, OrvixSrv::HMI_PYX_E_REQUEST_TOO_LARGE);
    EXPECT_EQ(result.text,
              "Device reported out of memory while fetching the handle and info for a single symbol, which cannot be "
              "split into smaller requests.");
    // Searched for single values and not compared as a whole, so the test depends neither on the
    // order of the halves nor on the requests that follow them.
    std::vector<uint32_t> const counts = sum_read_writes();
    // 5 paths, then 2 and 3 of them.
    EXPECT_NE(std::find(counts.begin(), counts.end(), 10u), counts.end());
    EXPECT_NE(std::find(counts.begin(), counts.end(), 4u), counts.end());
    EXPECT_NE(std::find(counts.begin(), counts.end(), 6u), counts.end());
}

TEST_F(SymbolHandlesTest, a_failed_sum_request_names_the_symbol_count) {
    // The error hits the whole request and not one entry. Unlike out of memory, it is returned
    // with the device's code unchanged, and the text counts paths (2), not entries (4).
    plant_.control(R"({"op":"fault","kind":"result","code":"0x705","group":"0xF082"})");
    OrvixSrv::ExtensionResult const result = lookup({"MAIN.nCounter", "MAIN.fTemp"});
    EXPECT_EQ(result.code, 0x705u);
    EXPECT_EQ(result.text, "Sum read-write request failed. It was trying to fetch the handle and info for 2 symbols.");
}

// A long comment makes the entry longer than the first read length.
std::string description_with_long_entry() {
    std::string description = Testing::sample_description();
    std::string const symbol = R"({"name": "GVL.bReady", "type": "BOOL", "value": true})";
    std::string const longer = R"({"name": "GVL.bReady", "type": "BOOL", "value": true, "comment": ")" +
                               std::string(400, 'c') + R"(", "attributes": {"OrvixSymbol.ReadOnly": ""}})";
    // The symbol text must occur in the sample description exactly as written above. If it does
    // not, find returns npos and replace throws std::out_of_range, so a change to the sample shows
    // up here at once.
    description.replace(description.find(symbol), symbol.size(), longer);
    return description;
}

class LongEntryTest : public SymbolHandlesTest {
protected:
    LongEntryTest() : SymbolHandlesTest(description_with_long_entry()) {}
};

// The cached fixture record of GVL.bReady has no attributes, and in an entry they come after the
// comment. Finding ReadOnly therefore shows that the complete second answer was parsed. The two
// logged requests of 2 entries are the first try and the repeat.
TEST_F(LongEntryTest, an_entry_longer_than_the_read_length_is_asked_again_with_its_length) {
    ASSERT_FALSE(lookup({"GVL.bReady"}).failed());
    SymbolInfo const ready = record("GVL.bReady");
    EXPECT_TRUE(ready.has_valid_handle());
    EXPECT_TRUE(ready.attributes.contains("OrvixSymbol.ReadOnly"));
    EXPECT_EQ(sum_read_writes(), (std::vector<uint32_t>{2, 2}));
}

// ---- Answers made by hand

void put_word(std::vector<uint8_t>& bytes, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
}

void put_half(std::vector<uint8_t>& bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

// A symbol entry of the device's layout; `attribute_overrun` makes its last attribute claim more bytes than
// the entry holds.
std::vector<uint8_t> symbol_entry(std::string const& name, std::string const& type, uint32_t size, uint32_t id,
                                  std::vector<std::pair<std::string, std::string>> const& attributes,
                                  bool attribute_overrun = false) {
    std::vector<uint8_t> entry;
    // Placeholder for the entry's total length, which is known only at the end and is written over
    // these four bytes there.
    put_word(entry, 0);
    put_word(entry, 0x4040);
    put_word(entry, 0);
    put_word(entry, size);
    put_word(entry, id);
    // Bit 0x1000 announces the attribute block, so it is set only when one is appended below.
    put_half(entry, attributes.empty() ? 0x0008 : 0x1008);
    put_half(entry, 0);
    // The lengths leave out the terminating zero, although one is written after each text. The
    // fixed part ends after the comment length: five words and five halves make 30 bytes.
    put_half(entry, static_cast<uint16_t>(name.size()));
    put_half(entry, static_cast<uint16_t>(type.size()));
    put_half(entry, 0);
    for (std::string const* text : {&name, &type}) {
        entry.insert(entry.end(), text->begin(), text->end());
        entry.push_back(0);
    }
    // The terminator of the empty comment, present even though its length is 0.
    entry.push_back(0);
    entry.resize(entry.size() + 16, 0);
    if (!attributes.empty()) {
        put_half(entry, static_cast<uint16_t>(attributes.size()));
        for (auto const& [key, value] : attributes) {
            entry.push_back(static_cast<uint8_t>(key.size()));
            // Lengths are single bytes, so keys and values here must stay short. With the overrun,
            // an empty value claims 40 bytes while only its terminator is left in the entry.
            entry.push_back(static_cast<uint8_t>(value.size() + (attribute_overrun ? 40 : 0)));
            entry.insert(entry.end(), key.begin(), key.end());
            entry.push_back(0);
            entry.insert(entry.end(), value.begin(), value.end());
            entry.push_back(0);
        }
    }
    // Counts the whole entry including this field. For MAIN.nCounter of type INT with the one Hide
    // attribute it is 65 bytes up to the attributes plus 22 for them, so 87.
    uint32_t const length = static_cast<uint32_t>(entry.size());
    for (int i = 0; i < 4; ++i) entry[i] = static_cast<uint8_t>(length >> (8 * i));
    return entry;
}

// What the device returns for one path, in the order of the sub-requests: information first, then
// the handle. Each half has its own result code.
struct AnswerPair {
    uint32_t info_code;
    std::vector<uint8_t> info;
    uint32_t handle_code;
    std::vector<uint8_t> handle;
};

// Lays out a sum answer: first the code and length of every sub-request, 16 bytes per pair, then
// all the data in the same order. The data cannot be located without the lengths, so the two loops
// must not be merged.
std::vector<uint8_t> response_of(std::vector<AnswerPair> const& pairs) {
    std::vector<uint8_t> bytes;
    for (AnswerPair const& pair : pairs) {
        put_word(bytes, pair.info_code);
        put_word(bytes, static_cast<uint32_t>(pair.info.size()));
        put_word(bytes, pair.handle_code);
        put_word(bytes, static_cast<uint32_t>(pair.handle.size()));
    }
    for (AnswerPair const& pair : pairs) {
        bytes.insert(bytes.end(), pair.info.begin(), pair.info.end());
        bytes.insert(bytes.end(), pair.handle.begin(), pair.handle.end());
    }
    return bytes;
}

// Reads as 0x1234 in little-endian order, the value the good case expects.
std::vector<uint8_t> const kHandle{0x34, 0x12, 0, 0};

// The answer for one path and the record it must leave behind. hidden_attribute tells whether the
// information was taken over, because the cached MAIN.nCounter starts without attributes.
struct ResponseCase {
    char const* what;
    AnswerPair answer;
    HandleState state;
    uint32_t status;
    bool hidden_attribute;
};

TEST(HandleInfoResponse, each_answer_pair_sets_the_record_it_belongs_to) {
    std::vector<uint8_t> const good = symbol_entry("MAIN.nCounter", "INT", 2, 2, {{"OrvixSymbol.Hide", ""}});
    std::vector<uint8_t> overrun = symbol_entry("MAIN.nCounter", "INT", 2, 2, {{"OrvixSymbol.Hide", ""}}, true);
    std::vector<uint8_t> huge = good;
    // Only the length field changes: bytes 00 00 20 00 read as 0x200000, while the data stays at
    // 87 bytes.
    huge[0] = 0;
    huge[1] = 0;
    huge[2] = 0x20;  // 2 MiB
    std::vector<uint8_t> twice = good;
    // One byte is enough, since 2 * 87 = 174 stays below 256 and the upper length bytes are
    // already 0.
    twice[0] = static_cast<uint8_t>(good.size() * 2);
    // Failures on the two sides differ. A bad handle still lets the information through, so the
    // attribute is stored, whereas bad information also discards a good handle. 29 bytes is one
    // short of the 30-byte fixed part. When an entry is longer than what was returned, status
    // holds no error code but the length needed, here 174, for asking again.
    ResponseCase const cases[] = {
        {"good", {0, good, 0, kHandle}, HandleState::Valid, 0, true},
        {"29 bytes of information",
         {0, std::vector<uint8_t>(good.begin(), good.begin() + 29), 0, kHandle},
         HandleState::InfoFailed,
         0,
         false},
        {"3 handle bytes", {0, good, 0, {1, 2, 3}}, HandleState::HandleFailed, OrvixSrv::HMI_PYX_E_INVALID_DATA, true},
        {"handle not found", {0, good, 0x710, {}}, HandleState::HandleFailed, 0x710, true},
        {"information refused", {0x706, {}, 0, kHandle}, HandleState::InfoFailed, 0x706, false},
        {"an attribute past the entry",
         {0, overrun, 0, kHandle},
         HandleState::InfoFailed,
         OrvixSrv::HMI_PYX_E_INVALID_DATA,
         false},
        {"an entry claiming 2 MiB",
         {0, huge, 0, kHandle},
         HandleState::InfoFailed,
         OrvixSrv::HMI_PYX_E_INVALID_DATA,
         false},
        {"an entry longer than returned",
         {0, twice, 0, kHandle},
         HandleState::InfoTooLong,
         static_cast<uint32_t>(good.size() * 2),
         false},
    };
    for (ResponseCase const& c : cases) {
        SCOPED_TRACE(c.what);
        // A new runtime for each case, so that no record or handle carries over from the case
        // before.
        Testing::SampleRuntime sample;
        HandleInfoPlan const plan =
            build_handle_info_request({"MAIN.nCounter"}, nullptr, 1252, &sample.runtime->symbols, true);
        std::vector<std::string> retry;
        std::vector<uint8_t> const response = response_of({c.answer});
        // A failed entry is not a failed request: the parser reports success in all of these cases
        // and puts the failure into the record.
        EXPECT_FALSE(
            parse_handle_info_response(sample.state, response, plan, *sample.runtime, true, &retry, false).failed());
        SymbolInfo const stored = *sample.runtime->symbols.find_locked("MAIN.nCounter");
        EXPECT_EQ(stored.handle_state, c.state);
        EXPECT_EQ(stored.status, c.status);
        EXPECT_EQ(stored.handle, c.state == HandleState::Valid ? 0x1234u : 0u);
        EXPECT_EQ(stored.attributes.contains("OrvixSymbol.Hide"), c.hidden_attribute);
        // Whatever did not end up valid is listed for a retry, including the handle that was not
        // found.
        EXPECT_EQ(retry.size(), c.state == HandleState::Valid ? 0u : 1u);
    }
}

TEST(HandleInfoResponse, a_short_response_names_the_counts_and_retries_everything) {
    Testing::SampleRuntime sample;
    HandleInfoPlan const plan =
        build_handle_info_request({"MAIN.nCounter", "MAIN.fTemp"}, nullptr, 1252, &sample.runtime->symbols, true);
    ASSERT_EQ(plan.count, 2);
    // Room per path: two result headers of 8 bytes, 4 bytes of handle and 255 bytes of information
    // make 275, so two paths ask for 550.
    EXPECT_EQ(plan.read_length, 2u * (255 + 8 + 12));
    // Two pairs need 2 * 16 = 32 bytes of codes and lengths. With 20 the answer cannot be assigned
    // to paths, so the whole call fails and both paths go on the retry list.
    std::vector<uint8_t> const response(20, 0);
    std::vector<std::string> retry;
    OrvixSrv::ExtensionResult const result =
        parse_handle_info_response(sample.state, response, plan, *sample.runtime, true, &retry, false);
    EXPECT_EQ(result.code, OrvixSrv::HMI_PYX_E_INVALID_DATA);
    EXPECT_EQ(result.text,
              "Sum read-write response too short to contain 2 handle/info metadata pairs (got 20 bytes, expected at "
              "least 32).");
    EXPECT_EQ(retry, (std::vector<std::string>{"MAIN.nCounter", "MAIN.fTemp"}));
}

TEST(HandleInfoResponse, names_go_out_in_the_code_page_without_back_quotes) {
    HandleInfoPlan const plan = build_handle_info_request({"MAIN.`r\xC3\xA4`"}, nullptr, 1252, nullptr, true);
    // Two sub-request headers of 16 bytes, then the name once for each of them. In code page 1252
    // the name is 7 bytes, as the umlaut shrinks from two UTF-8 bytes to E4, and the back quotes
    // and a terminator are not sent.
    ASSERT_EQ(plan.request.size(), 32u + 2 * 7);
    EXPECT_EQ(std::string(plan.request.begin() + 32, plan.request.begin() + 39), "MAIN.r\xE4");
    // 65001 is the UTF-8 code page, so the name passes unchanged and is 8 bytes long.
    HandleInfoPlan const utf8 = build_handle_info_request({"MAIN.r\xC3\xA4"}, nullptr, 65001, nullptr, true);
    EXPECT_EQ(std::string(utf8.request.begin() + 32, utf8.request.begin() + 40), "MAIN.r\xC3\xA4");
}

// pyx_runtime_sim with the sample on a free port of 127.0.0.1, killed by its pid at the end.
class RuntimeSimProcess {
public:
    RuntimeSimProcess() {
        int fds[2];
        // Without a pipe nothing is started; router_ stays empty, which the test checks before it
        // goes on.
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, standard output becomes the write end of the pipe, and the read end, which
        // only the parent uses, is closed.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // Port 0 lets the system choose a free port, so the real address is known only from the
        // line the child prints.
        std::vector<std::string> words = {ORVIX_PYX_RUNTIME_SIM, "--description", ORVIX_PYX_SAMPLE, "--listen",
                                          "127.0.0.1:0"};
        // Holds pointers into words, which must stay alive and unchanged until posix_spawn has
        // returned. The list ends with a null pointer, as argv requires.
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        // Closing the parent's write end right after this matters too: while it is open, the read
        // below would never see end of file if the child exits early.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        // The first line names the router's address; the wait for it has a generous ceiling.
        std::string line;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char c = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fds[0], POLLIN, 0};
            // Waits in slices of 100 ms, so that the deadline is checked again even when the child
            // prints nothing.
            if (::poll(&entry, 1, 100) <= 0) continue;
            // Reads byte by byte to stop right at the newline. End of file and read errors end the
            // loop as well.
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            line.push_back(c);
        }
        // Kept open until the destructor, because a child that writes to a pipe without a reader
        // is sent SIGPIPE.
        output_ = fds[0];
        if (line.rfind("listening ", 0) == 0) router_ = line.substr(10);
    }
    ~RuntimeSimProcess() {
        // The check is essential: kill with -1 would signal every process the user may signal. The
        // waitpid after it reaps the child, so no zombie remains.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    // A copy would kill the same pid and close the same descriptor a second time.
    RuntimeSimProcess(RuntimeSimProcess const&) = delete;
    RuntimeSimProcess& operator=(RuntimeSimProcess const&) = delete;
    std::string const& router() const { return router_; }

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string router_;
};

TEST(SymbolHandlesOverTcp, the_runtime_simulator_answers_handles_types_and_method_paths) {
    // Declared first and so destroyed last, which keeps the child running until everything that
    // talks to it is gone.
    RuntimeSimProcess simulator;
    ASSERT_FALSE(simulator.router().empty()) << "pyx_runtime_sim did not start";
    ::setenv("ZTPYX_ROUTER", simulator.router().c_str(), 1);
    {
        // Opened only after ZTPYX_ROUTER holds the simulator's address. The inner block ends the
        // port's life before the variable is removed and the child is killed.
        OpenPort port;
        ASSERT_NE(port.get(), 0);
        ExtensionState state;
        RuntimeConfigPtr const runtime = state.get_or_add_runtime("PLC1");
        RuntimeSettings settings = runtime->settings();
        settings.address = Testing::kRuntime851;
        runtime->set_settings(settings);
        Testing::cache_sample(*runtime);
        ASSERT_FALSE(
            lookup_symbol_infos(state, {"MAIN.stMotor.nSpeed", "MAIN.fbPump.M_Start"}, runtime, port.get()).failed());
        SymbolInfoPtr const speed = runtime->symbols.find_locked("MAIN.stMotor.nSpeed");
        ASSERT_NE(speed, nullptr);
        EXPECT_TRUE(speed->has_valid_handle());
        EXPECT_EQ(speed->type_text, "DINT");
        SymbolInfoPtr const method = runtime->symbols.find_locked("MAIN.fbPump.M_Start");
        ASSERT_NE(method, nullptr);
        EXPECT_TRUE(method->has_valid_handle());
        EXPECT_EQ(method->method_name(), "M_Start");
        // The same runtime answers the '#' path with a handle of its own.
        PyxConnection connection(port.get(), Testing::kRuntime851, {}, false, nullptr);
        // Asks the simulator directly, past the cache. The '.' path is unknown there, so the valid
        // record checked above can only have come from the lookup's second question by '#'.
        EXPECT_EQ(connection.get_handle("MAIN.fbPump#M_Start").result, 0u);
        EXPECT_EQ(connection.get_handle("MAIN.fbPump.M_Start").result, OrvixSrv::PYXERR_DEVICE_SYMBOLNOTFOUND);
    }
    ::unsetenv("ZTPYX_ROUTER");
}

}  // namespace
}  // namespace OrvixPyx
