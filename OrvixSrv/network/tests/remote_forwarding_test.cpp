// The forwarding of a remote domain's command group, piece by piece: the outgoing request, its Login, the
// credentials it is made of, and the matching of the remote answer back onto the commands.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Helper/ssl/digests.h"
#include "json_values.h"
#include "remote_schema_merge.h"
#include "requests/request_data.h"
#include "s2s_impl.h"

namespace OrvixSrv::s2s {
namespace {

using Testing::json_text;
using Testing::json_value;

// Marks a write value that goes out without the remote server being asked to return it. Below, X
// has the bit; PROJECTNAME has no write value, and Y and GetSchema request the echo through option
// bit 1, so they lack it.
constexpr uint32_t kPreserveWriteValue = 0x4000;

// A command of the remote domain "Peer" as the local symbol resolution leaves it.
Command peer_command(char const* name, char const* mapping, char const* path = "") {
    Command command(name);
    // The remote name is built from mapping and path: "OrvixSrv.Config" and "PROJECTNAME" become
    // "OrvixSrv.Config::PROJECTNAME", while an empty path leaves the mapping alone, as in
    // "Diagnostics". The "Peer." prefix has meaning only on the local side.
    command.mapper()->set_mapping(mapping);
    command.mapper()->set_path(path);
    command.mapper()->set_source_name(name);
    return command;
}

TEST(RemoteForwarding, the_request_names_each_command_as_the_remote_server_knows_it) {
    CommandGroup group("Peer");
    group.add(peer_command("Peer.OrvixSrv.Config::PROJECTNAME", "OrvixSrv.Config", "PROJECTNAME"));
    group.add(peer_command("Peer.Diagnostics", "Diagnostics"));
    Command written = peer_command("Peer.OrvixSrv.Config::X", "OrvixSrv.Config", "X");
    written.set_write_value(json_value("5"));
    group.add(written);
    Command echoed = peer_command("Peer.OrvixSrv.Config::Y", "OrvixSrv.Config", "Y");
    echoed.set_write_value(json_value("6"));
    // Bit 1 is kOptionSendWriteValue: the caller wants the written value back, which is what sets
    // Y apart from X.
    echoed.set_options(static_cast<CommandOption>(1));
    group.add(echoed);
    Command schema = peer_command("Peer.GetSchema", "GetSchema");
    schema.set_write_value(json_value(R"("OrvixSrv.Config")"));
    group.add(schema);
    // Has to run before build_request, so that the definitions command travels in the same
    // request. It becomes the sixth command, after the five added above.
    ASSERT_TRUE(inject_definitions_command(group));

    RequestData request;
    ASSERT_EQ(S2S::Impl::build_request(request, group), ErrorValue::SUCCESS);
    ASSERT_EQ(request.command_groups.size(), 1u);
    CommandGroup const& sent = request.command_groups.at("Peer");
    struct Expected {
        char const* name;
        bool preserved;
    };
    Expected const expected[] = {
        {"OrvixSrv.Config::PROJECTNAME", false}, {"Diagnostics", false}, {"OrvixSrv.Config::X", true},
        {"OrvixSrv.Config::Y", false},           {"GetSchema", false},   {"GetDefinitions", true}};
    ASSERT_EQ(sent.size(), std::size(expected));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        Command const& command = *sent[i];
        EXPECT_STREQ(command.name(), expected[i].name);
        // Checked in both directions, so a bit set on a command without a write value fails as
        // well.
        EXPECT_EQ((command.mapper()->state_flags() & kPreserveWriteValue) != 0, expected[i].preserved)
            << command.name();
        // The injected command was never resolved through a local mapping, so the checks on a
        // mapped command leave it out.
        if (!is_definitions_command(command)) {
            EXPECT_STREQ(command.mapping(), "");
            // Comparing with the full mask demands both bits; a test for nonzero would pass with
            // just one of them.
            EXPECT_EQ(command.mapper()->state_flags() & 0x40001u, 0x40001u);
        }
    }
    // Index 4 is GetSchema. Its plain string has become an object with the string under "symbol".
    EXPECT_EQ(json_text(sent[4]->write_value()),
              R"({"mergeSettings":true,"resolve":"AddAllRefs","symbol":"OrvixSrv.Config"})");
    // The caller's record keeps the local names.
    EXPECT_STREQ(group[0]->name(), "Peer.OrvixSrv.Config::PROJECTNAME");
}

// One Login among other commands is enough to refuse the whole group, not just that command. The
// service adds its own Login from the configured credentials.
TEST(RemoteForwarding, a_group_with_a_login_of_its_own_is_refused) {
    CommandGroup group("Peer");
    group.add(peer_command("Peer.OrvixSrv.Config::PROJECTNAME", "OrvixSrv.Config", "PROJECTNAME"));
    group.add(peer_command("Peer.Login", "Login"));
    RequestData request;
    EXPECT_EQ(S2S::Impl::build_request(request, group), ErrorValue::BLACKLISTED);
}

// The user name is trimmed at both ends, but the password is kept exactly, since blanks may belong
// to it.
TEST(RemoteForwarding, the_login_carries_the_trimmed_user_and_goes_out_once_per_credentials) {
    Value const entry = json_value(R"({"REMOTE_USERNAME":"  operator\t","REMOTE_PASSWORD":" secret "})");
    RemoteCredentials const credentials = read_remote_credentials(ConstValueRef(entry));
    EXPECT_EQ(credentials.user, "operator");
    EXPECT_EQ(credentials.password, " secret ");
    std::string const fingerprint = credentials_fingerprint("operator", " secret ");
    // Each part is preceded by its length, here 8 for both, the two blanks of the password
    // included. Without lengths, "ab" with "c" and "a" with "bc" would hash the same text; with
    // them the texts are "2:ab1:c" and "1:a2:bc".
    EXPECT_EQ(fingerprint, SSL::sha256_hex_of("8:operator8: secret "));

    CommandGroup group("Peer");
    // The last argument is the fingerprint of the login already in force, "" for none. The result
    // is the new fingerprint when a Login was added and "" when none was needed or possible.
    EXPECT_EQ(S2S::Impl::add_login_command(group, ConstValueRef(entry), ""), fingerprint);
    ASSERT_EQ(group.size(), 1u);
    Command const& login = *group[0];
    EXPECT_STREQ(login.name(), "Login");
    EXPECT_EQ(json_text(login.write_value()), R"({"password":" secret ","userName":"operator"})");
    // The write value goes out, and the remote server is not asked to send the password back.
    EXPECT_NE(login.mapper()->state_flags() & kPreserveWriteValue, 0u);
    EXPECT_EQ(static_cast<uint32_t>(login.options()) & 1u, 0u);

    // Logged in with these credentials: no Login. Other credentials, or none, as the table says.
    EXPECT_EQ(S2S::Impl::add_login_command(group, ConstValueRef(entry), fingerprint), "");
    struct Case {
        char const* entry;
        bool login;
    };
    // Only the changed password leads to a Login, because its fingerprint differs from the one in
    // force. The other entries lack a usable pair: no password, a user that trims to nothing, an
    // empty password, and a number where a String is needed.
    Case const cases[] = {
        {R"({"REMOTE_USERNAME":"operator","REMOTE_PASSWORD":"other"})", true},
        {R"({"REMOTE_USERNAME":"operator"})", false},
        {R"({"REMOTE_USERNAME":"   ","REMOTE_PASSWORD":"x"})", false},
        {R"({"REMOTE_USERNAME":"operator","REMOTE_PASSWORD":""})", false},
        {R"({"REMOTE_USERNAME":7,"REMOTE_PASSWORD":"x"})", false},
    };
    for (Case const& c : cases) {
        CommandGroup other("Peer");
        Value const settings = json_value(c.entry);
        EXPECT_EQ(!S2S::Impl::add_login_command(other, ConstValueRef(settings), fingerprint).empty(), c.login)
            << c.entry;
        EXPECT_EQ(other.size(), c.login ? 1u : 0u) << c.entry;
    }
}

// The answer's command named like the request's, with a read value and the remote server's result.
Command answer_command(char const* name, char const* read, ErrorValue result = ErrorValue::SUCCESS) {
    Command command(name);
    command.set_read_value(json_value(read));
    // The remote result is placed on the mapper, where a received command has it; complete()
    // carries it over to the extension result of the caller's command.
    command.mapper()->set_server_result(result);
    if (result != ErrorValue::SUCCESS) command.set_reason("remote reason");
    return command;
}

TEST(RemoteForwarding, answers_find_their_commands_by_remote_name_in_order_and_complete_the_request) {
    RequestDetails record;
    CommandGroup caller("Peer");
    caller.add(peer_command("Peer.OrvixSrv.Config::A", "OrvixSrv.Config", "A"));
    caller.add(peer_command("Peer.OrvixSrv.Config::A", "OrvixSrv.Config", "A"));
    caller.add(peer_command("Peer.OrvixSrv.Config::B", "OrvixSrv.Config", "B"));
    Command written = peer_command("Peer.OrvixSrv.Config::B", "OrvixSrv.Config", "B");
    written.set_write_value(json_value("1"));
    caller.add(written);
    // The record takes the write value over: the caller's fourth command had one before this call
    // and has none after it.
    record.copy_group(caller);
    EXPECT_FALSE(caller[3]->write_value().isset());
    std::future<ResultPair> done = record.future();
    {
        MutexLock const lock(record.mutex);
        // The number of answers to wait for. The future becomes ready only when all four have
        // arrived or the request fails.
        record.expected = 4;
    }

    // Commands of one name take their answers in order (the remote server answers in the request's order), a
    // failed one with its own result.
    std::map<std::string, CommandGroup> answer;
    // The answer's group has the key "" while the request's is "Peer", so commands are matched by
    // their names and not by group.
    answer[""].add(answer_command("OrvixSrv.Config::A", "1"));
    answer[""].add(answer_command("OrvixSrv.Config::A", "2"));
    answer[""].add(answer_command("OrvixSrv.Config::B", "null", ErrorValue::INVALID_SUBSYMBOL));
    answer[""].add(answer_command("OrvixSrv.Config::B", "3"));
    record.complete(ResultPair(), answer);
    // A wait of zero seconds does not block, which shows that complete() itself made the future
    // ready.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // The request succeeds although one command in it failed; that failure stays with the command.
    EXPECT_EQ(done.get().result(), ErrorValue::SUCCESS);
    // The same id answered again replaces nothing.
    std::map<std::string, CommandGroup> again;
    // Both A commands already have their answers, so this value finds no place. The future was
    // fulfilled above, and a promise can be fulfilled only once.
    again[""].add(answer_command("OrvixSrv.Config::A", "9"));
    record.complete(ResultPair(), again);

    MutexLock const lock(record.mutex);
    EXPECT_EQ(json_text(record.group[0]->read_value()), "1");
    EXPECT_EQ(json_text(record.group[1]->read_value()), "2");
    EXPECT_EQ(record.group[2]->extension_result(), static_cast<uint32_t>(ErrorValue::INVALID_SUBSYMBOL));
    EXPECT_STREQ(record.group[2]->reason(), "remote reason");
    EXPECT_EQ(json_text(record.group[3]->read_value()), "3");
}

TEST(RemoteForwarding, a_failed_request_marks_every_command_still_unanswered) {
    RequestDetails record;
    CommandGroup caller("Peer");
    caller.add(peer_command("Peer.OrvixSrv.Config::A", "OrvixSrv.Config", "A"));
    caller.add(peer_command("Peer.OrvixSrv.Config::B", "OrvixSrv.Config", "B"));
    record.copy_group(caller);
    std::future<ResultPair> done = record.future();
    {
        MutexLock const lock(record.mutex);
        // Two answers are expected and one arrives, so the future is still open when fail() sets
        // its result.
        record.expected = 2;
    }
    std::map<std::string, CommandGroup> partial;
    partial[""].add(answer_command("OrvixSrv.Config::A", "1"));
    record.complete(ResultPair(), partial);
    record.fail(ResultPair(ErrorValue::REMOTE_CONNECT, "gone"));
    EXPECT_EQ(done.get().result(), ErrorValue::REMOTE_CONNECT);
    MutexLock const lock(record.mutex);
    EXPECT_EQ(record.group.result(), static_cast<uint32_t>(ErrorValue::REMOTE_CONNECT));
    // A was answered before the connection was lost and keeps both its success and its value; only
    // B takes over the error and its text.
    EXPECT_EQ(record.group[0]->extension_result(), 0u);
    EXPECT_EQ(json_text(record.group[0]->read_value()), "1");
    EXPECT_EQ(record.group[1]->extension_result(), static_cast<uint32_t>(ErrorValue::REMOTE_CONNECT));
    EXPECT_STREQ(record.group[1]->reason(), "gone");
}

}  // namespace
}  // namespace OrvixSrv::s2s
