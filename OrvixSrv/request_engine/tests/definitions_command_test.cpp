// GetDefinitions and its cache: a client that asks again with what it holds is answered without the
// definitions; a changed store, a reloaded definitions file or another resolution answers anew.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Helper/value_hash.h"
#include "definitions_command.h"
#include "engine_fixture.h"

namespace OrvixSrv {
namespace {

using Testing::EngineFixture;
using Testing::json_text;
using Testing::json_value;

// A schema store as the cache sees it: one document, a change count, and the number of resolutions.
struct CountingDefinitionsStore {
    DefinitionsCache::Source source() {
        return {[this](std::string_view, Value& target, uint32_t flags) {
                    ++resolutions;
                    flag_words.push_back(flags);
                    bool const changed = Hash::value_hash(target) != Hash::value_hash(document);
                    if (changed) target = document;
                    return DefinitionsState{version, changed};
                },
                [this] { return version; }};
    }

    Value document = json_value(R"({"definitions": {"A": {"type": "string"}}})");
    int32_t version = 3;
    int resolutions = 0;
    std::vector<uint32_t> flag_words;
};

Command definitions_client(bool with_options = true) {
    Command command("GetDefinitions");
    if (with_options) *command.symbol_options() = json_value(R"({"x": 1})");
    return command;
}

// The symbol options' "symbolVersion", -1 when there is none.
int held_version_of(Command const& command) {
    ConstValueRef const version = ConstValueRef(*command.symbol_options())[kSymbolVersionOption];
    return version.type() == ValueType::Int ? version.get_int32() : -1;
}

// One client's command asked again and again: each row changes the store, the stamp or the command, asks,
// and checks what was resolved and what the client was given.
TEST(DefinitionsCache, answers_anew_only_what_the_client_does_not_hold) {
    constexpr char kFirst[] = R"({"definitions": {"A": {"type": "string"}}})";
    constexpr char kReloaded[] = R"({"definitions": {"A": {"type": "string"}, "B": {"type": "integer"}}})";
    struct Row {
        char const* what;
        std::function<void(CountingDefinitionsStore&, int64_t&, uint32_t&, Command&)> change;
        int resolutions;
        bool changed;
        char const* read_value;  // the command's read value afterwards
        int version;             // "symbolVersion" afterwards, -1 for none
    };
    std::vector<Row> const rows = {
        {"the first call resolves and answers", [](auto&, auto&, auto&, auto&) {}, 1, true, kFirst, 3},
        {"asked again with the first answer's options", [](auto&, auto&, auto&, auto&) {}, 0, false, kFirst, 3},
        {"the store changed elsewhere: resolved, and the new version told",
         [](CountingDefinitionsStore& store, auto&, auto&, auto&) { ++store.version; }, 1, true, kFirst, 4},
        {"asked again after that", [](auto&, auto&, auto&, auto&) {}, 0, false, kFirst, 4},
        // The store's version alone would not show it: the newer file's stamp does.
        {"the definitions file was loaded again",
         [&](CountingDefinitionsStore& store, int64_t& stamp, auto&, auto&) {
             stamp = 7;
             store.document = json_value(kReloaded);
         },
         1, true, kReloaded, 4},
        {"a stamp that did not grow past the slot's", [](auto&, int64_t& stamp, auto&, auto&) { stamp = 6; }, 0, false,
         kReloaded, 4},
        {"a new command is given the cached copy",
         [](auto&, auto&, auto&, Command& command) { command = definitions_client(); }, 0, true, kReloaded, 4},
        {"a client that held an older version is answered although its value is current",
         [](auto&, auto&, auto&, Command& command) { (*command.symbol_options())[kSymbolVersionOption] = Value(2); }, 0,
         true, kReloaded, 4},
        {"symbol options are written only when the client sent some",
         [](auto&, auto&, auto&, Command& command) { command = definitions_client(false); }, 0, true, kReloaded, -1},
        {"another flag word is a slot of its own",
         [](auto&, auto&, uint32_t& flags, Command& command) {
             flags = 0x810;
             command = definitions_client();
         },
         1, true, kReloaded, 4},
    };

    DefinitionsCache cache;
    CountingDefinitionsStore store;
    int64_t stamp = 0;
    uint32_t flags = 0x10;
    Command command = definitions_client();
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        row.change(store, stamp, flags, command);
        int const before = store.resolutions;
        EXPECT_EQ(cache.answer("orvix:plant", flags, stamp, store.source(), command), row.changed);
        EXPECT_EQ(store.resolutions - before, row.resolutions);
        EXPECT_EQ(json_text(command.read_value()), json_text(json_value(row.read_value)));
        EXPECT_EQ(held_version_of(command), row.version);
    }
    EXPECT_EQ(store.flag_words, (std::vector<uint32_t>{0x10, 0x10, 0x10, 0x810}));
}

// A namespace without definitions resolves to an empty object, which the cache never keeps: every call asks
// the store, and a client that holds the empty object of this version is not answered again.
TEST(DefinitionsCache, an_empty_namespace_is_asked_each_time_and_answered_once) {
    DefinitionsCache cache;
    CountingDefinitionsStore store;
    store.document = json_value("{}");
    Command command = definitions_client();
    EXPECT_TRUE(cache.answer("orvix:empty", 0x10, 0, store.source(), command));
    EXPECT_EQ(json_text(command.read_value()), "{}");
    EXPECT_FALSE(cache.answer("orvix:empty", 0x10, 0, store.source(), command));
    EXPECT_EQ(store.resolutions, 2);
}

constexpr char kDefinitionsConfig[] = R"({
    "REQUIREAUTH": 0,
    "SYMBOLS": {
        "GetDefinitions": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "GetDefinitions"},
        "Definitions": {"ACCESS": 3, "DOMAIN": "OrvixSrv", "MAPPING": "GetDefinitions", "OPTIONS": {"x": 1}}
    }
})";

class GetDefinitions : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        host_.config_handler().find_domain_config(kServerDomain)->write([&](DataPair* data, UpdateIndex) {
            data->configurations["default"] = json_value(kDefinitionsConfig);
            return ErrorValue::SUCCESS;
        });
        host_.config_handler().reload_configured_symbols();
    }

    // The command through the whole request path, as a client sends it.
    Command request(std::string const& command) {
        auto const connection = std::make_shared<Testing::RecordingConnection>(++socket_ids_, "session-defs");
        start(connection, decode(R"({"requestType": "ReadWrite", "id": 9, "commands": [)" + command + "]}"));
        if (!Testing::eventually([&] { return connection->answer_count() == 1; })) {
            ADD_FAILURE() << "no answer to " << command;
            return Command();
        }
        return command_of(*connection->answer(0), kServerDomain);
    }

    // The handler called directly on a command that keeps its read value between calls, as a subscription's does.
    ErrorValue call(Command& command) {
        return get_definitions_command(*handler_, host_.server_context(), nullptr, command);
    }

    static Command asking(char const* write_value) {
        Command command = definitions_client();
        command.set_write_value(json_value(write_value));
        return command;
    }

    JsonSchemaStorage& store() { return host_.schema_storage(); }
};

TEST_F(GetDefinitions, refuses_a_request_without_a_namespace) {
    for (char const* write :
         {"", R"(, "writeValue": {})", R"(, "writeValue": {"type": 5})", R"(, "writeValue": "server")"}) {
        SCOPED_TRACE(write);
        Command const answered = request(std::string(R"({"symbol": "GetDefinitions")") + write + "}");
        EXPECT_EQ(answered.server_result(), ErrorValue::INVALID_PARAMETER);
    }
}

// The server's own namespace comes straight from the store: the client's value and version decide whether
// anything changed. A command has symbol options when its configured symbol gives some.
TEST_F(GetDefinitions, answers_the_server_namespace_and_its_store_version) {
    ASSERT_TRUE(store().add_definitions(server_schema_key("orvix:server"),
                                        json_value(R"({"definitions": {"extension": {"type": "object"}}})"), false));
    Command const answered = request(R"({"symbol": "Definitions", "writeValue": {"type": "server"}})");
    ASSERT_EQ(answered.server_result(), ErrorValue::SUCCESS) << answered.reason();
    EXPECT_EQ(json_text(answered.read_value()["definitions"]["extension"]), R"({"type":"object"})");
    EXPECT_EQ(held_version_of(answered), store().change_count());
    EXPECT_EQ(json_text(ConstValueRef(*answered.symbol_options())["x"]), "1");

    Command const without_options = request(R"({"symbol": "GetDefinitions", "writeValue": {"type": "server"}})");
    ASSERT_EQ(without_options.server_result(), ErrorValue::SUCCESS) << without_options.reason();
    EXPECT_TRUE(without_options.read_value()["definitions"]["extension"].bound());
    EXPECT_FALSE(without_options.has_symbol_options());

    Command held = asking(R"({"type": "server"})");
    ASSERT_EQ(call(held), ErrorValue::SUCCESS);
    EXPECT_TRUE(held.changed());
    std::string const first = json_text(held.read_value());
    ASSERT_EQ(call(held), ErrorValue::SUCCESS);
    EXPECT_FALSE(held.changed());
    EXPECT_EQ(json_text(held.read_value()), first);

    // Only the version moved: the same definitions, but the client is told the new version.
    ASSERT_TRUE(
        store().set_definition(server_schema_key("orvix:elsewhere"), "Z", json_value(R"({"type": "null"})"), false));
    ASSERT_EQ(call(held), ErrorValue::SUCCESS);
    EXPECT_TRUE(held.changed());
    EXPECT_EQ(held_version_of(held), store().change_count());
    EXPECT_EQ(json_text(held.read_value()), first);
}

// Another namespace goes through the cache: empty until definitions are placed, then answered with them.
TEST_F(GetDefinitions, answers_a_shared_namespace_through_the_cache) {
    Command command = asking(R"({"type": "general"})");
    ASSERT_EQ(call(command), ErrorValue::SUCCESS);
    EXPECT_TRUE(command.changed());
    EXPECT_EQ(json_text(command.read_value()), "{}");
    EXPECT_EQ(held_version_of(command), store().change_count());
    ASSERT_EQ(call(command), ErrorValue::SUCCESS);
    EXPECT_FALSE(command.changed());

    ASSERT_TRUE(store().add_definitions(SchemaKey{"orvix:general", kServerDomain},
                                        json_value(R"({"definitions": {"G": {"type": "string"}}})"), false));
    ASSERT_EQ(call(command), ErrorValue::SUCCESS);
    EXPECT_TRUE(command.changed());
    EXPECT_EQ(json_text(command.read_value()["definitions"]["G"]), R"({"type":"string"})");
    EXPECT_EQ(held_version_of(command), store().change_count());
    ASSERT_EQ(call(command), ErrorValue::SUCCESS);
    EXPECT_FALSE(command.changed());

    // Simplify is a slot of its own, answered beside the plain one.
    Command simplified = asking(R"({"type": "general", "resolve": "Simplify"})");
    ASSERT_EQ(call(simplified), ErrorValue::SUCCESS);
    EXPECT_TRUE(simplified.changed());
    EXPECT_TRUE(simplified.read_value()["definitions"]["G"].bound());
}

TEST_F(GetDefinitions, answers_a_namespace_error_with_its_text) {
    store().track_errors("orvix:broken", true);
    store().report_error("orvix:broken", ResultPair(ErrorValue::FILE_NOT_FOUND, "Broken.Schema.json is missing"));
    Command const answered = request(R"({"symbol": "GetDefinitions", "writeValue": {"type": "broken"}})");
    EXPECT_EQ(answered.server_result(), ErrorValue::FILE_NOT_FOUND);
    EXPECT_STREQ(answered.reason(), "Broken.Schema.json is missing");
    EXPECT_TRUE(answered.read_value().type() == ValueType::Null);
}

}  // namespace
}  // namespace OrvixSrv
