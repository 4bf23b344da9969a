// The rebuilding of a remote domain's ListSymbols and GetSchema answers from the remote server's answer and
// the definitions it refers to.

#include <gtest/gtest.h>

#include <string>

#include "OrvixSrv/Command.h"
#include "json_values.h"
#include "remote_schema_merge.h"

namespace OrvixSrv::s2s {
namespace {

using Testing::json_text;
using Testing::json_value;

// The merge code picks commands by mapping, not by name, which is why the tests can use names such
// as "x" or "Peer.x".
Command mapped(char const* name, char const* mapping) {
    Command command(name);
    command.mapper()->set_mapping(mapping);
    return command;
}

// The answered command of the remote server, with its read value and the write value it echoed.
Command answered(char const* read, char const* echoed = nullptr) {
    Command command("answer");
    command.set_read_value(json_value(read));
    // Without an echo the write value stays unset, so the merge has no symbol to read from it.
    if (echoed != nullptr) command.set_write_value(json_value(echoed));
    return command;
}

Command definitions(char const* read, ErrorValue result = ErrorValue::SUCCESS) {
    Command command("GetDefinitions");
    command.set_read_value(json_value(read));
    // The result is set apart from the read value, so a test can combine usable definitions with a
    // refused command.
    command.mapper()->set_server_result(result);
    return command;
}

// Three commands that need definitions still share a single injected one. In the first case the
// group grows from three to four commands and is back at three once the definitions command is
// taken out.
TEST(RemoteSchemaMerge, one_marked_definitions_command_goes_with_a_group_that_lists_symbols_or_asks_a_schema) {
    struct Case {
        std::vector<char const*> mappings;
        bool injected;
    };
    Case const cases[] = {
        {{"ListSymbols", "ListSymbols", "GetSchema"}, true},
        {{"Config", "GetSchema"}, true},
        {{"Config", "ListDomains"}, false},
        {{}, false},
    };
    for (Case const& c : cases) {
        CommandGroup group("Peer");
        // All commands share the name "x", so only the mapping can decide whether one is injected.
        for (char const* mapping : c.mappings) group.add(mapped("x", mapping));
        EXPECT_EQ(inject_definitions_command(group), c.injected);
        std::size_t marked = 0;
        for (std::size_t i = 0; i < group.size(); ++i) marked += is_definitions_command(*group[i]) ? 1 : 0;
        EXPECT_EQ(marked, c.injected ? 1u : 0u);
        if (!c.injected) continue;
        Command const& last = *group[group.size() - 1];
        EXPECT_TRUE(is_definitions_command(last));
        EXPECT_STREQ(last.name(), "GetDefinitions");
        EXPECT_EQ(json_text(last.write_value()), R"({"type":"server"})");
        Command out;
        take_definitions_command(group, &out);
        EXPECT_EQ(group.size(), c.mappings.size());
        // The mark must survive the removal, since the command has to be recognisable outside the
        // group too.
        EXPECT_TRUE(is_definitions_command(out));
    }
}

TEST(RemoteSchemaMerge, get_schema_goes_out_asking_for_every_reference_resolved) {
    Command command = mapped("Peer.GetSchema", "GetSchema");
    command.set_write_value(json_value(R"("OrvixSrv.Config")"));
    // A version other than 0 is set first, so that the reset checked at the end is visible.
    command.set_version(2);
    rewrite_get_schema(command);
    EXPECT_EQ(json_text(command.write_value()),
              R"({"mergeSettings":true,"resolve":"AddAllRefs","symbol":"OrvixSrv.Config"})");
    // 0x201 is kOptionValidateRead, 512, plus kOptionSendWriteValue, 1. The echo matters later:
    // merging reads the requested symbol from the write value that the remote server returns.
    EXPECT_EQ(static_cast<uint32_t>(command.options()) & 0x201u, 0x201u);
    EXPECT_EQ(command.version(), 0);
}

TEST(RemoteSchemaMerge, answers_are_rebuilt_with_their_definitions_and_local_references) {
    // "unused" is referred to by no answer. It separates the two commands: ListSymbols takes over
    // all definitions, GetSchema only those it refers to.
    char const* const remote_definitions =
        R"({"definitions":{"a":{"type":"string"},"b":{"type":"integer"},"unused":{"type":"boolean"}}})";
    struct Case {
        char const* what;
        char const* mapping;
        char const* read;
        char const* echoed;
        char const* definitions;
        char const* expected;
    };
    // The server prefix is dropped only when definitions were delivered, because only then does a
    // local reference have a target; {"other":1} holds none, so the prefix stays. With definitions
    // present, even the reference to "missing" loses its prefix, though no entry is added for it.
    // The expected texts list keys alphabetically, so Bare precedes Shown whatever the order of
    // the answer.
    Case const cases[] = {
        {"ListSymbols: schemas, hidden ones marked, every definition, no server prefix", "ListSymbols",
         R"({"Shown":{"SCHEMA":{"$ref":"orvix:server#/definitions/a"}},)"
         R"("Hidden":{"SCHEMA":{"type":"object"},"HIDDEN":true},"Bare":{"ACCESS":3}})",
         nullptr, remote_definitions,
         R"({"definitions":{"a":{"type":"string"},"b":{"type":"integer"},"unused":{"type":"boolean"}},)"
         R"("properties":{"Bare":{"ACCESS":3},"Hidden":{"type":"object","visibility":"HideInEngineering"},)"
         R"("Shown":{"$ref":"#/definitions/a"}}})"},
        {"ListSymbols without definitions keeps the prefix", "ListSymbols",
         R"({"Shown":{"SCHEMA":{"$ref":"orvix:server#/definitions/a"}}})", nullptr, R"({"other":1})",
         R"({"properties":{"Shown":{"$ref":"orvix:server#/definitions/a"}}})"},
        {"GetSchema takes the definitions it refers to, by either prefix", "GetSchema",
         R"({"properties":{"x":{"$ref":"#/definitions/a"},"y":{"$ref":"orvix:server#/definitions/b"},)"
         R"("z":{"$ref":"orvix:server#/definitions/missing"}}})",
         R"({"symbol":"S"})", remote_definitions,
         R"({"definitions":{"a":{"type":"string"},"b":{"type":"integer"}},"properties":{"x":{"$ref":"#/definitions/a"},)"
         R"("y":{"$ref":"#/definitions/b"},"z":{"$ref":"#/definitions/missing"}}})"},
        {"GetSchema of GetSchema itself is a hidden function", "GetSchema", R"({"anything":1})",
         R"({"symbol":"GetSchema"})", remote_definitions,
         R"({"definitions":{},"function":true,"visibility":"HideInEngineering"})"},
        {"another command is copied as it came", "Config", R"({"a":{"$ref":"orvix:server#/definitions/a"}})", nullptr,
         remote_definitions, R"({"a":{"$ref":"orvix:server#/definitions/a"}})"},
    };
    for (Case const& c : cases) {
        // The caller's command has no write value, so the symbol "GetSchema" in the fourth case
        // can only come from the echoed one.
        Command caller = mapped("Peer.x", c.mapping);
        Command answer = answered(c.read, c.echoed);
        Command fetched = definitions(c.definitions);
        merge_remote_answer(caller, answer, fetched);
        EXPECT_EQ(json_text(caller.read_value()), c.expected) << c.what;
    }
}

TEST(RemoteSchemaMerge, a_command_that_failed_or_definitions_that_failed_leave_the_answer_as_it_came) {
    char const* const listed = R"({"S":{"SCHEMA":{"$ref":"orvix:server#/definitions/a"}}})";
    Command failed = mapped("Peer.ListSymbols", "ListSymbols");
    // The failure is on the caller's command while answer and definitions are both usable, so this
    // result alone must stop the rebuilding.
    failed.set_extension_result(static_cast<uint32_t>(ErrorValue::INSUFFICIENT_ACCESS));
    Command answer = answered(listed);
    Command fetched = definitions(R"({"definitions":{"a":{}}})");
    merge_remote_answer(failed, answer, fetched);
    EXPECT_EQ(json_text(failed.read_value()), listed);

    Command caller = mapped("Peer.GetSchema", "GetSchema");
    Command schema = answered(R"({"$ref":"orvix:server#/definitions/a"})", R"({"symbol":"S"})");
    // Here the definitions hold the very entry the schema refers to. Their failed result rules
    // them out, not their content, and the reference keeps its prefix.
    Command refused = definitions(R"({"definitions":{"a":{}}})", ErrorValue::INSUFFICIENT_ACCESS);
    merge_remote_answer(caller, schema, refused);
    EXPECT_EQ(json_text(caller.read_value()), R"({"$ref":"orvix:server#/definitions/a"})");
    // The echoed write value reaches the caller even when nothing is merged.
    EXPECT_EQ(json_text(caller.write_value()), R"({"symbol":"S"})");
}

}  // namespace
}  // namespace OrvixSrv::s2s
