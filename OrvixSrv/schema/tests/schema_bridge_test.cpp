// The plain-function interface of the engines: flag translation, bad input (null handles, texts that are not
// UTF-8, refused flag bits) that changes nothing and calls no sink, result codes and sink texts of every
// group of entries, the error slots, the process-wide file-name check, and the filter entries.

#include "bridge/schema_bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/server_names.h"
#include "OrvixSrv/raw/json.h"
#include "OrvixSrv/raw/node_ops.h"
#include "schema_test_nodes.h"

namespace OrvixSrv::Schema {
namespace {

using TestNodes::json_of;
using TestNodes::parse;

constexpr char const* kServerNsCString = "orvix:server";
constexpr char const* kServerDom = kServerDomain;
// The byte 0xff occurs in no valid UTF-8 text. The string is three bytes long, which is the length
// passed along wherever an entry takes one.
constexpr char const* kBadUtf8 = "ns\xff";

// The interface knows nodes by an opaque pointer type. The cast gives no ownership away: the
// OwnedNode still frees the node, so it has to outlive the call that uses the tag.
NodeTag* tag(OwnedNode& node) { return reinterpret_cast<NodeTag*>(node.get()); }

// A sink that records every call separately, so "called once with the empty text" differs from "not called".
struct TextCollector {
    std::vector<std::string> calls;
    // Copies exactly length bytes, so the text needs no terminator. The context is cast without a
    // check and must be the address of a TextCollector.
    static void append(void* context, char const* text, std::size_t length) {
        static_cast<TextCollector*>(context)->calls.emplace_back(text, length);
    }
};

// The two sinks of the validation entries share one context.
struct ValidationTexts {
    std::vector<std::string> locations;
    std::vector<std::string> messages;
    // Both sinks get the same context pointer, so the two functions differ only in the list they
    // fill. Entry i of one list belongs to entry i of the other as long as the sinks are called in
    // pairs.
    static void location(void* context, char const* text, std::size_t length) {
        static_cast<ValidationTexts*>(context)->locations.emplace_back(text, length);
    }
    static void message(void* context, char const* text, std::size_t length) {
        static_cast<ValidationTexts*>(context)->messages.emplace_back(text, length);
    }
    // True when neither sink was called at all. One call with an empty text already makes it
    // false, which is how a successful validation differs from a refused one.
    bool untouched() const { return locations.empty() && messages.empty(); }
};

// Gives each test its own store and collects the schema handles to be freed at the end. Handles
// returned by the interface belong to the caller, so a test passes them through keep unless it
// frees them itself.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override { store_ = schema_store_create(); }
    // Frees the handles first and releases the store last, the same order filename_result follows.
    void TearDown() override {
        for (CompiledSchema* schema : handles_) schema_free(schema);
        schema_store_release(store_);
    }

    // Compiles under the server namespace; the fixture frees the handle.
    CompiledSchema* compile(std::string_view json, char const* ns = kServerNsCString) {
        // The parsed document lives until the end of this helper, longer than the compile call
        // that reads it. The returned handle is used long after that.
        OwnedNode document = parse(json);
        TextCollector errors;
        CompiledSchema* schema = nullptr;
        int32_t const result =
            schema_compile(store_, ns, kServerDom, tag(document), 0, &errors, &TextCollector::append, nullptr, &schema);
        // A failed compile is reported with the first error text, but the helper still returns,
        // then with a null handle. Callers therefore assert on the result before they use it.
        EXPECT_EQ(result, 0) << json << (errors.calls.empty() ? "" : errors.calls.front());
        return keep(schema);
    }

    // Returns its argument, so it can wrap the call that makes the handle. Null is passed through
    // unrecorded. A handle must be given here once only, because TearDown frees each recorded
    // entry.
    CompiledSchema* keep(CompiledSchema* schema) {
        if (schema != nullptr) handles_.push_back(schema);
        return schema;
    }

    SchemaStore* store_ = nullptr;
    std::vector<CompiledSchema*> handles_;
};

// ---- Flag translation.

TEST(BridgeFlags, validation_flags_move_down_past_the_refused_bit) {
    struct Case {
        uint32_t flags;
        std::optional<uint32_t> engine;
    };
    // Bits 0 and 1 keep their place, bit 2 is refused, and bits 3 to 7 move down by one. For 0xfb
    // the low part stays 0x03 and 0xf8 becomes 0x7c, together 0x7f. A single refused bit spoils
    // the whole word: 0xff differs from 0xfb by bit 2 alone and has no translation.
    Case const cases[] = {
        {0x00, 0x00},         {0x01, 0x01},         {0x02, 0x02},          {0x08, 0x04},
        {0x10, 0x08},         {0x20, 0x10},         {0x40, 0x20},          {0x80, 0x40},
        {0xfb, 0x7f},         {0x04, std::nullopt}, {0x100, std::nullopt}, {0x80000000u, std::nullopt},
        {0xff, std::nullopt},
    };
    for (Case const& c : cases) EXPECT_EQ(translate_validation_flags(c.flags), c.engine) << std::hex << c.flags;
}

TEST(BridgeFlags, resolution_flags_keep_their_mask_and_drop_the_bits_without_engine_meaning) {
    struct Case {
        uint32_t flags;
        std::optional<uint32_t> engine;
    };
    // Bits 3 to 7 become engine bits 0 to 4, and bits 11 and 12 become 5 and 6. Bits 8, 10 and 14
    // are accepted but translate to nothing; the others listed are refused. The word 0x5df8 has
    // all accepted bits set, and its result 0x7f is the seven that have an engine meaning.
    Case const cases[] = {
        {0x0008, 0x01},         {0x0010, 0x02},          {0x0020, 0x04},         {0x0040, 0x08},
        {0x0080, 0x10},         {0x0800, 0x20},          {0x1000, 0x40},         {0x0100, 0x00},
        {0x0400, 0x00},         {0x4000, 0x00},          {0x5df8, 0x7f},         {0x0001, std::nullopt},
        {0x0002, std::nullopt}, {0x0004, std::nullopt},  {0x0200, std::nullopt}, {0x2000, std::nullopt},
        {0x8000, std::nullopt}, {0x10000, std::nullopt},
    };
    for (Case const& c : cases) EXPECT_EQ(translate_resolution_flags(c.flags), c.engine) << std::hex << c.flags;
}

TEST_F(Bridge, schema_to_value_refuses_foreign_resolution_bits_and_ignores_the_dropped_ones) {
    CompiledSchema* schema = compile(R"({"type": "object", "properties": {"a": {"type": "integer"}}})");
    ASSERT_NE(schema, nullptr);
    OwnedNode plain;
    // The result without flags is the reference for the dropped bits further down.
    ASSERT_EQ(schema_to_value(store_, schema, 0, tag(plain)), 0);
    // The refused bits must stop the call before it writes: the result is -1 and the out node
    // keeps its text.
    for (uint32_t bit : {0u, 1u, 2u, 9u, 13u, 15u}) {
        OwnedNode out = TestNodes::text_node("unchanged");
        EXPECT_EQ(schema_to_value(store_, schema, 1u << bit, tag(out)), -1) << bit;
        EXPECT_EQ(json_of(out.get()), "\"unchanged\"") << bit;
    }
    // A dropped bit gives the same value as no flag at all, so callers may go on sending it.
    for (uint32_t bit : {8u, 10u, 14u}) {
        OwnedNode out = TestNodes::text_node("replaced");
        EXPECT_EQ(schema_to_value(store_, schema, 1u << bit, tag(out)), 0) << bit;
        EXPECT_EQ(json_of(out.get()), json_of(plain.get())) << bit;
    }
}

// ---- Bad input.

TEST_F(Bridge, null_handles_and_out_pointers_give_the_failure_value_of_each_entry) {
    CompiledSchema* schema = compile(R"({"type": "integer"})");
    ASSERT_NE(schema, nullptr);
    OwnedNode node;
    // The out variables exist so that a row can pass valid pointers for everything except the
    // argument it tests.
    int32_t count = 0;
    uint32_t flag = 0;
    uint8_t byte = 0;
    TextCollector texts;
    // The entries have different parameters and result types, so each row wraps its call in a
    // function that returns int64_t, wide enough for the results compared here.
    struct Case {
        char const* entry;
        std::function<int64_t()> call;
        int64_t failure;
    };
    // The failure value is not the same everywhere. Entries that answer 1 for success, such as
    // adding a definition or writing a filter, fail with 0, as does the node identity; the rest of
    // the table uses -1, since 0 already means something to them. A few rows pass a number out of
    // range instead of a null pointer, like attribute 6 or -1 and text kind 4.
    std::vector<Case> const cases = {
        {"schema_store_generation", [&] { return schema_store_generation(nullptr); }, -1},
        {"schema_store_get_error",
         [&] { return schema_store_get_error(nullptr, kServerNsCString, &texts, &TextCollector::append); }, -1},
        {"schema_store_add_definition",
         [&] { return schema_store_add_definition(nullptr, kServerNsCString, kServerDom, "A", tag(node), 0); }, 0},
        {"schema_store_add_document",
         [&] {
             return schema_store_add_document(store_, kServerNsCString, kServerDom, nullptr, 0, &texts,
                                              &TextCollector::append);
         },
         -1},
        {"schema_compile",
         [&] {
             return schema_compile(store_, kServerNsCString, kServerDom, nullptr, 0, &texts, &TextCollector::append,
                                   nullptr, nullptr);
         },
         -1},
        {"schema_type", [&] { return schema_type(store_, nullptr, nullptr, nullptr); }, -1},
        {"schema_to_value", [&] { return schema_to_value(store_, schema, 0, nullptr); }, -1},
        {"schema_keyword_value", [&] { return schema_keyword_value(store_, schema, "type", nullptr); }, -1},
        {"schema_has_attribute", [&] { return schema_has_attribute(store_, schema, 6); }, -1},
        {"schema_has_attribute negative", [&] { return schema_has_attribute(store_, schema, -1); }, -1},
        {"schema_min_items", [&] { return schema_min_items(schema, store_, nullptr); }, -1},
        {"schema_symbol_count", [&] { return schema_symbol_count(store_, schema, &flag, &count, nullptr); }, -1},
        {"schema_symbol_count store", [&] { return schema_symbol_count(nullptr, schema, &flag, &count, &byte); }, -1},
        {"schema_text kind 4", [&] { return schema_text(schema, 4, nullptr, &texts, &TextCollector::append); }, -1},
        {"schema_node_identity", [&] { return static_cast<int64_t>(schema_node_identity(nullptr)); }, 0},
        {"schema_versions", [&] { return schema_versions(schema, store_, nullptr, &texts, &TextCollector::append); },
         -1},
        {"schema_validate", [&] { return schema_validate(store_, schema, nullptr, 0, &texts, nullptr, nullptr); }, -1},
        {"schema_validate_value_at without second node",
         [&] {
             // Here the first node is given and the second is null, so the row shows that both
             // nodes are required.
             return schema_validate_value_at(store_, schema, "", 0, tag(node), nullptr, 0, nullptr, &texts, nullptr,
                                             nullptr);
         },
         -1},
        {"schema_post_process_member", [&] { return schema_post_process_member(nullptr, schema, "", 0, tag(node), 0); },
         -1},
        {"filter_to_value", [&] { return filter_to_value(nullptr, nullptr); }, 0},
        {"event_value_at_path null event", [&] { return event_value_at_path(nullptr, "name", 4, tag(node)); }, 0},
        {"event_value_at_path null text", [&] { return event_value_at_path(tag(node), nullptr, 3, tag(node)); }, 0},
    };
    for (Case const& c : cases) EXPECT_EQ(c.call(), c.failure) << c.entry;
    // All rows share one collector, so a single check covers them: bad input is told by the result
    // alone and sends no text.
    EXPECT_TRUE(texts.calls.empty());
    // Entries that return a handle have no code to give and answer null for bad input.
    EXPECT_EQ(schema_child(nullptr, schema, "a"), nullptr);
    EXPECT_EQ(schema_compile_definition(nullptr, kServerNsCString, "A"), nullptr);
    EXPECT_EQ(schema_for_version(store_, nullptr, 1.0), nullptr);
    EXPECT_EQ(schema_write_value_schema(nullptr), nullptr);
    EXPECT_EQ(filter_clone(nullptr), nullptr);
    // The entries without a result accept null handles quietly.
    schema_store_release(nullptr);
    schema_free(nullptr);
    filter_free(nullptr);
    schema_store_track_errors(nullptr, kServerNsCString, 1);
    schema_store_report_error(nullptr, kServerNsCString, 1, "x", 1);
    schema_store_remove_namespace(nullptr, kServerNsCString);
}

TEST_F(Bridge, texts_that_are_not_utf8_are_bad_input_and_change_nothing) {
    // The document is valid and would register A, so an entry that got past the bad text would
    // leave a trace in the store.
    OwnedNode document = parse(R"({"definitions": {"A": {"type": "integer"}}, "type": "object",
                                   "properties": {"a": {"$ref": "#/definitions/A"}}})");
    CompiledSchema* schema = compile(R"({"type": "object", "properties": {"a": {"type": "string"}}})");
    ASSERT_NE(schema, nullptr);
    // The generation goes up when definitions are added or removed. Comparing it at the end shows
    // that no row changed the store.
    int32_t const generation = schema_store_generation(store_);
    OwnedNode out = TestNodes::text_node("unchanged");
    OwnedNode value = parse(R"({"a": "x"})");
    TextCollector texts;
    ValidationTexts validation;
    CompiledSchema* compiled = nullptr;
    struct Case {
        char const* entry;
        std::function<int64_t()> call;
        int64_t failure;
    };
    // Each row hands the entry a text with a bad byte, as namespace, name, path, keyword or key.
    // The filter row also has a null out pointer, yet it must not send "null output filter": the
    // empty collector below shows that the text is judged first.
    std::vector<Case> const cases = {
        {"schema_store_is_builtin_definition",
         [&] { return schema_store_is_builtin_definition(store_, kBadUtf8, "A"); }, -1},
        {"schema_store_add_definition",
         [&] { return schema_store_add_definition(store_, kServerNsCString, kServerDom, kBadUtf8, tag(document), 0); },
         0},
        {"schema_store_add_document",
         [&] {
             return schema_store_add_document(store_, kServerNsCString, kBadUtf8, tag(document), 0, &texts,
                                              &TextCollector::append);
         },
         -1},
        {"schema_store_remove_definition", [&] { return schema_store_remove_definition(store_, kBadUtf8, "A"); }, 0},
        {"schema_store_namespace_to_value",
         [&] { return schema_store_namespace_to_value(store_, kBadUtf8, 0, tag(out)); }, -1},
        {"schema_compile",
         [&] {
             // The out pointer is a real one here, so the later check on compiled can show that a
             // refused call hands over no handle.
             return schema_compile(store_, kBadUtf8, kServerDom, tag(document), 0, &texts, &TextCollector::append,
                                   nullptr, &compiled);
         },
         -1},
        {"schema_canonical_path",
         [&] { return schema_canonical_path(store_, schema, kBadUtf8, &texts, &TextCollector::append); }, -1},
        {"schema_path_to_value", [&] { return schema_path_to_value(store_, schema, kBadUtf8, 0, 0, tag(out)); }, -1},
        {"schema_collect_references",
         [&] { return schema_collect_references(schema, store_, 0, kBadUtf8, tag(out), nullptr, nullptr); }, -1},
        {"schema_keyword_value", [&] { return schema_keyword_value(store_, schema, kBadUtf8, tag(out)); }, -1},
        {"schema_is_required", [&] { return schema_is_required(schema, store_, kBadUtf8); }, -1},
        {"schema_array_keyword_length", [&] { return schema_array_keyword_length(schema, kBadUtf8); }, -1},
        {"schema_keyword_schemas", [&] { return schema_keyword_schemas(schema, kBadUtf8, nullptr, nullptr); }, -1},
        {"schema_text", [&] { return schema_text(schema, 3, kBadUtf8, &texts, &TextCollector::append); }, -1},
        {"schema_validate_member",
         [&] {
             return schema_validate_member(store_, schema, kBadUtf8, 0, tag(value), 0, &validation,
                                           &ValidationTexts::location, &ValidationTexts::message);
         },
         -1},
        {"schema_validate_value_at key",
         [&] {
             // The path is valid and the bad text is the child key, the second text this entry
             // takes.
             return schema_validate_value_at(store_, schema, "", 0, tag(value), tag(value), 0, kBadUtf8, &validation,
                                             &ValidationTexts::location, &ValidationTexts::message);
         },
         -1},
        {"schema_post_process_member",
         [&] { return schema_post_process_member(store_, schema, kBadUtf8, 0, tag(value), 0); }, -1},
        {"filter_parse_text", [&] { return filter_parse_text(kBadUtf8, 3, nullptr, &texts, &TextCollector::append); },
         0},
        {"event_value_at_path", [&] { return event_value_at_path(tag(value), kBadUtf8, 3, tag(out)); }, 0},
    };
    for (Case const& c : cases) EXPECT_EQ(c.call(), c.failure) << c.entry;
    EXPECT_EQ(schema_child(store_, schema, kBadUtf8), nullptr);
    EXPECT_EQ(schema_subschema_for_path(store_, schema, kBadUtf8, 0), nullptr);
    EXPECT_EQ(schema_compile_definition(store_, kServerNsCString, kBadUtf8), nullptr);
    // From here on the shared objects are checked once for all rows: no handle, no text, no
    // location or message, an unchanged out node and the same store generation.
    EXPECT_EQ(compiled, nullptr);
    EXPECT_TRUE(texts.calls.empty());
    EXPECT_TRUE(validation.untouched());
    EXPECT_EQ(json_of(out.get()), "\"unchanged\"");
    EXPECT_EQ(schema_store_generation(store_), generation);
}

TEST_F(Bridge, refused_validation_flags_fail_every_validation_entry_without_calling_the_sinks) {
    CompiledSchema* schema = compile(R"({"type": "object", "properties": {"a": {"type": "integer"}}})");
    ASSERT_NE(schema, nullptr);
    // 0x04 is the refused bit by itself, and 0x05 joins it with the accepted bit 0, which must not
    // rescue the word. The other two lie above the known range.
    for (uint32_t flags : {0x04u, 0x100u, 0x05u, 0x80000000u}) {
        // The value breaks the schema on purpose. If an entry validated in spite of the flags, it
        // would report a location and a message, so silent sinks prove that the validation did not
        // start.
        OwnedNode value = parse(R"({"a": "not a number"})");
        ValidationTexts texts;
        auto* const loc = &ValidationTexts::location;
        auto* const msg = &ValidationTexts::message;
        EXPECT_EQ(schema_validate(store_, schema, tag(value), flags, &texts, loc, msg), -1);
        EXPECT_EQ(schema_validate_readonly(store_, schema, tag(value), flags, &texts, loc, msg), -1);
        EXPECT_EQ(schema_validate_member(store_, schema, "a", 0, tag(value), flags, &texts, loc, msg), -1);
        EXPECT_EQ(
            schema_validate_value_at(store_, schema, "", 0, tag(value), tag(value), flags, nullptr, &texts, loc, msg),
            -1);
        EXPECT_EQ(schema_post_process_member(store_, schema, "", 0, tag(value), flags), -1);
        EXPECT_TRUE(texts.untouched()) << flags;
        // The last two entries may change a value when they run, so the node is compared as well.
        EXPECT_EQ(json_of(value.get()), R"({"a":"not a number"})");
    }
}

// ---- Error slots.

TEST_F(Bridge, error_slots_keep_reports_of_tracked_namespaces_only) {
    TextCollector texts;
    EXPECT_EQ(schema_store_get_error(store_, kServerNsCString, &texts, &TextCollector::append), 0);
    EXPECT_TRUE(texts.calls.empty()) << "an untracked namespace sends nothing";

    // Reports don't open a slot. This one comes before tracking is switched on and must be lost,
    // or the first read of the new slot further down would return 263.
    schema_store_report_error(store_, kServerNsCString, 263, "dropped", 7);
    EXPECT_EQ(schema_store_get_error(store_, kServerNsCString, &texts, &TextCollector::append), 0);
    EXPECT_TRUE(texts.calls.empty());

    // Tracking opens an empty slot. Its code is 0 just as for an untracked namespace, so the one
    // call with an empty text is what tells the two apart.
    schema_store_track_errors(store_, kServerNsCString, 1);
    EXPECT_EQ(schema_store_get_error(store_, kServerNsCString, &texts, &TextCollector::append), 0);
    EXPECT_EQ(texts.calls, std::vector<std::string>{""}) << "a tracked slot sends its empty text";

    texts.calls.clear();
    // The text is 17 characters long but the length given is 12, which ends it after "Syntax
    // error".
    schema_store_report_error(store_, kServerNsCString, 263, "Syntax error here", 12);
    EXPECT_EQ(schema_store_get_error(store_, kServerNsCString, &texts, &TextCollector::append), 263);
    EXPECT_EQ(texts.calls, std::vector<std::string>{"Syntax error"}) << "the length bounds the text";

    texts.calls.clear();
    // The code is kept even though its text can't be: the four bytes end in 0xff, so 1536 is
    // stored with an empty text.
    schema_store_report_error(store_, kServerNsCString, 1536, "bad\xff", 4);
    EXPECT_EQ(schema_store_get_error(store_, kServerNsCString, &texts, &TextCollector::append), 1536);
    EXPECT_EQ(texts.calls, std::vector<std::string>{""}) << "a text that is not UTF-8 is stored as empty";

    // Tracking again resets the slot.
    texts.calls.clear();
    schema_store_track_errors(store_, kServerNsCString, 1);
    EXPECT_EQ(schema_store_get_error(store_, kServerNsCString, &texts, &TextCollector::append), 0);
    EXPECT_EQ(texts.calls, std::vector<std::string>{""});

    // Only the low byte of the enable argument counts: 0x100 removes the slot.
    schema_store_report_error(store_, kServerNsCString, 279, "kept", 4);
    // 0x100 is not zero as a whole, but its low byte is, and so it counts as "off" and the filled
    // slot is gone.
    schema_store_track_errors(store_, kServerNsCString, 0x100);
    texts.calls.clear();
    EXPECT_EQ(schema_store_get_error(store_, kServerNsCString, &texts, &TextCollector::append), 0);
    EXPECT_TRUE(texts.calls.empty());
}

TEST_F(Bridge, a_namespace_id_that_is_not_utf8_reads_as_bad_input_and_removes_nothing) {
    // Compiling the document also registers its definition A, which the end of the test looks for
    // again. The handle stays with the fixture and is freed in TearDown, after the namespace has
    // been removed.
    ASSERT_NE(compile(R"({"definitions": {"A": {"type": "integer"}}})"), nullptr);
    schema_store_track_errors(store_, kServerNsCString, 1);
    schema_store_report_error(store_, kServerNsCString, 263, "kept", 4);
    // Taken after the setup, so that any difference later on comes from the removal calls.
    int32_t const generation = schema_store_generation(store_);

    TextCollector texts;
    // Here -1 means bad input, while 0 would mean a namespace without a slot.
    EXPECT_EQ(schema_store_get_error(store_, kBadUtf8, &texts, &TextCollector::append), -1);
    schema_store_remove_namespace(store_, kBadUtf8);
    EXPECT_EQ(schema_store_generation(store_), generation);
    EXPECT_EQ(schema_store_get_error(store_, kServerNsCString, &texts, &TextCollector::append), 263);
    // The collector was not cleared after the call with the bad id. Finding just "kept" in it
    // shows that the earlier call sent nothing.
    EXPECT_EQ(texts.calls, std::vector<std::string>{"kept"});

    // The real removal takes the slot and the namespace.
    schema_store_remove_namespace(store_, kServerNsCString);
    // The valid id removes the definitions, which raises the generation, and the error slot goes
    // with them.
    EXPECT_GT(schema_store_generation(store_), generation);
    texts.calls.clear();
    EXPECT_EQ(schema_store_get_error(store_, kServerNsCString, &texts, &TextCollector::append), 0);
    EXPECT_TRUE(texts.calls.empty());
    // The definition went with its namespace, so a lookup by its short name finds nothing. Freeing
    // the null result afterwards is allowed.
    CompiledSchema* gone = schema_compile_definition(store_, kServerNsCString, "A");
    EXPECT_EQ(gone, nullptr);
    schema_free(gone);
}

// ---- Registration and compilation.

TEST_F(Bridge, compile_hands_over_the_handle_refuses_builtin_names_and_reports_errors) {
    OwnedNode builtin = parse(R"({"definitions": {"Base": {"type": "integer"}}})");
    TextCollector texts;
    // A start value that no step below expects. It shows that success leaves the kind alone, while
    // the broken schema at the end sets it.
    uint32_t kind = 99;
    // A null out pointer frees the compiled schema at once; the document is still registered.
    EXPECT_EQ(schema_compile(store_, kServerNsCString, kServerDom, tag(builtin), 1, &texts, &TextCollector::append,
                             &kind, nullptr),
              0);
    EXPECT_EQ(kind, 99u);
    EXPECT_TRUE(texts.calls.empty());
    // The 1 passed as the flag of the compile call is what marks Base as builtin.
    EXPECT_EQ(schema_store_is_builtin_definition(store_, kServerNsCString, "Base"), 1);
    int32_t const generation = schema_store_generation(store_);

    CompiledSchema* refused = nullptr;
    // The same name with a different type. Had it been accepted, the builtin definition would have
    // been replaced.
    OwnedNode repeat = parse(R"({"definitions": {"Base": {"type": "string"}}})");
    EXPECT_EQ(schema_compile(store_, kServerNsCString, kServerDom, tag(repeat), 0, &texts, &TextCollector::append,
                             &kind, &refused),
              1);
    EXPECT_EQ(refused, nullptr);
    // The text sent for result 1 is the bare name that was refused, not a sentence.
    EXPECT_EQ(texts.calls, std::vector<std::string>{"Base"});
    EXPECT_EQ(schema_store_generation(store_), generation);
    texts.calls.clear();
    // Adding a document follows the same rule as compiling, with the same code and text. The two
    // entries for single definitions below have just 0 to say that they refused.
    EXPECT_EQ(
        schema_store_add_document(store_, kServerNsCString, kServerDom, tag(repeat), 0, &texts, &TextCollector::append),
        1);
    EXPECT_EQ(texts.calls, std::vector<std::string>{"Base"});
    EXPECT_EQ(schema_store_add_definition(store_, kServerNsCString, kServerDom, "Base", tag(repeat), 0), 0);
    EXPECT_EQ(schema_store_remove_definition(store_, kServerNsCString, "Base"), 0);
    EXPECT_EQ(schema_store_generation(store_), generation);

    // Under another domain the names are qualified and do not collide.
    texts.calls.clear();
    // Under the domain "Dom" the name becomes "Dom-Base", so the document that was refused above
    // is now accepted. It was passed without the builtin flag and is an ordinary definition.
    CompiledSchema* other = nullptr;
    EXPECT_EQ(
        schema_compile(store_, kServerNsCString, "Dom", tag(repeat), 0, &texts, &TextCollector::append, &kind, &other),
        0);
    keep(other);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(schema_store_is_builtin_definition(store_, kServerNsCString, "Dom-Base"), 0);

    CompiledSchema* failed = nullptr;
    // The value 5 is no object of properties, so the document reads but can't be compiled.
    OwnedNode broken = parse(R"({"type": "object", "properties": 5})");
    EXPECT_EQ(schema_compile(store_, kServerNsCString, kServerDom, tag(broken), 0, &texts, &TextCollector::append,
                             &kind, &failed),
              2);
    EXPECT_EQ(failed, nullptr);
    // An assertion and not an expectation, because the next line reads the first element.
    ASSERT_EQ(texts.calls.size(), 1u);
    EXPECT_FALSE(texts.calls[0].empty());
    EXPECT_EQ(kind, 16u) << texts.calls[0];
}

// Takes one definition through its life: added under a domain, listed, compiled by name, removed.
// The name given is "T", but from then on it answers to "Dom-T".
TEST_F(Bridge, definitions_are_added_listed_compiled_and_removed) {
    OwnedNode definition = parse(R"({"type": "object", "properties": {"x": {"type": "integer"}}})");
    int32_t const start = schema_store_generation(store_);
    EXPECT_EQ(schema_store_add_definition(store_, kServerNsCString, "Dom", "T", tag(definition), 0), 1);
    EXPECT_GT(schema_store_generation(store_), start);
    EXPECT_EQ(schema_store_is_builtin_definition(store_, kServerNsCString, "Dom-T"), 0);

    // The old text shows that the listing replaces whatever the node held.
    OwnedNode listing = TestNodes::text_node("old");
    ASSERT_EQ(schema_store_namespace_to_value(store_, kServerNsCString, 0, tag(listing)), 0);
    EXPECT_NE(Detail::map_get(Detail::map_get(listing.get(), "definitions"), "Dom-T"), nullptr)
        << json_of(listing.get());
    // An unknown namespace is not an error and gives an empty "definitions" object. The flags
    // 0x1020 are two accepted bits, whereas 0x0001 below is a refused one and fails the call.
    OwnedNode unknown;
    ASSERT_EQ(schema_store_namespace_to_value(store_, "orvix:none", 0x1020, tag(unknown)), 0);
    EXPECT_EQ(json_of(unknown.get()), R"({"definitions":{}})");
    EXPECT_EQ(schema_store_namespace_to_value(store_, kServerNsCString, 0x0001, tag(unknown)), -1);

    // Definitions can be looked up by their full reference, as here, or by the fragment alone, as
    // at the end of this test.
    CompiledSchema* named =
        keep(schema_compile_definition(store_, kServerNsCString, "orvix:server#/definitions/Dom-T"));
    ASSERT_NE(named, nullptr);
    OwnedNode reference;
    ASSERT_EQ(schema_to_value(store_, named, 0, tag(reference)), 0);
    // Without flags, a schema compiled from a name is written as a reference to that name and not
    // with its content.
    EXPECT_EQ(json_of(reference.get()), R"({"$ref":"#/definitions/Dom-T"})");

    // The first removal answers 1 and the second 0, as there is nothing left to take away. The
    // handle compiled before stays in the fixture's list and is freed after the removal.
    EXPECT_EQ(schema_store_remove_definition(store_, kServerNsCString, "Dom-T"), 1);
    EXPECT_EQ(schema_store_remove_definition(store_, kServerNsCString, "Dom-T"), 0);
    EXPECT_EQ(schema_compile_definition(store_, kServerNsCString, "#/definitions/Dom-T"), nullptr);
}

// ---- Queries.

TEST_F(Bridge, schema_type_answers_value_type_codes_and_the_selected_branch) {
    struct Case {
        std::string_view schema;
        int32_t code;
    };
    // The last row has no "type" at all and answers 256, which is none of the codes that the typed
    // rows give.
    Case const cases[] = {
        {R"({"type": "integer"})", 2},
        {R"({"type": "string", "format": "date-time"})", 10},
        {R"({"type": "array"})", 5},
        {R"({"type": "string", "format": "uint64"})", 12},
        {R"({})", 256},
    };
    for (Case const& c : cases) {
        CompiledSchema* schema = compile(c.schema);
        ASSERT_NE(schema, nullptr);
        // Points at itself just to be something other than null, and is not read through. Without
        // such a start value the check that the slot gets cleared would pass on its own.
        CompiledSchema* branch = reinterpret_cast<CompiledSchema*>(&branch);
        EXPECT_EQ(schema_type(store_, schema, nullptr, &branch), c.code) << c.schema;
        EXPECT_EQ(branch, nullptr) << "without a value the slot is cleared";
    }

    // With a choice of branches the type depends on the value. The number 5 fits the integer
    // branch, so the answer is 2 and the slot receives that branch.
    CompiledSchema* choice = compile(R"({"anyOf": [{"type": "string"}, {"type": "integer"}]})");
    ASSERT_NE(choice, nullptr);
    OwnedNode number = TestNodes::int_node(5);
    CompiledSchema* branch = nullptr;
    EXPECT_EQ(schema_type(store_, choice, tag(number), &branch), 2);
    // The branch is a new handle that belongs to the caller, so it goes to the fixture for
    // freeing.
    keep(branch);
    ASSERT_NE(branch, nullptr);
    // Asking the branch itself, without a value, confirms that the integer branch was handed over
    // and not the whole choice.
    EXPECT_EQ(schema_type(store_, branch, nullptr, nullptr), 2);
}

TEST_F(Bridge, sub_schema_and_path_entries) {
    // A small tree that serves all path entries: a required object with a function member inside,
    // and a list next to it.
    CompiledSchema* schema = compile(R"({"type": "object", "required": ["obj"], "properties": {
        "obj": {"type": "object", "properties": {"fn": {"function": true, "writeValue": {"type": "integer"}}}},
        "list": {"type": "array", "items": {"type": "string"}}}})");
    ASSERT_NE(schema, nullptr);

    // Each entry that finds a sub-schema returns a handle of its own, which has to be freed like a
    // compiled one. Hence the keep around nearly every call.
    CompiledSchema* obj = keep(schema_child(store_, schema, "obj"));
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(schema_type(store_, obj, nullptr, nullptr), 7);
    EXPECT_EQ(schema_child(store_, schema, "missing"), nullptr);
    CompiledSchema* list = keep(schema_child(store_, schema, "list"));
    ASSERT_NE(list, nullptr);
    // The list has one schema for all its items, so index 3 is answered although no list with four
    // elements exists.
    CompiledSchema* item = keep(schema_item(store_, list, 3));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(schema_type(store_, item, nullptr, nullptr), 4);
    // Members in a path are separated by "::". The two paths further down, an index that is no
    // number and an unknown member, give null.
    CompiledSchema* fn = keep(schema_subschema_for_path(store_, schema, "obj::fn", 0));
    ASSERT_NE(fn, nullptr);
    // The attribute is asked for by number. The function member has 3 and 5, and its parent object
    // lacks 3, so the answer describes the member itself and not its surroundings.
    EXPECT_EQ(schema_has_attribute(store_, fn, 3), 1);
    EXPECT_EQ(schema_has_attribute(store_, fn, 5), 1);
    EXPECT_EQ(schema_has_attribute(store_, obj, 3), 0);
    EXPECT_EQ(keep(schema_subschema_for_path(store_, schema, "list[x]", 0)), nullptr);
    EXPECT_EQ(keep(schema_subschema_for_path(store_, schema, "obj::nothing", 0)), nullptr);

    TextCollector texts;
    // The path is cut after the function: "obj::fn::x" becomes "obj::fn". The result 1 says that a
    // text was sent, and the list path gives 0 with no call.
    EXPECT_EQ(schema_canonical_path(store_, schema, "obj::fn::x", &texts, &TextCollector::append), 1);
    EXPECT_EQ(texts.calls, std::vector<std::string>{"obj::fn"});
    texts.calls.clear();
    EXPECT_EQ(schema_canonical_path(store_, schema, "list[2]", &texts, &TextCollector::append), 0);
    EXPECT_TRUE(texts.calls.empty());

    OwnedNode document;
    ASSERT_EQ(schema_path_to_value(store_, schema, "list", 0, 0, tag(document)), 0);
    EXPECT_EQ(json_of(document.get()), R"({"items":{"type":"string"},"type":"array"})");

    // One entry reads the write-value schema of the function straight from its handle, the other
    // looks it up with the store's help. Both return a handle to be freed.
    CompiledSchema* write_value = keep(schema_write_value_schema(fn));
    ASSERT_NE(write_value, nullptr);
    EXPECT_EQ(schema_type(store_, write_value, nullptr, nullptr), 2);
    CompiledSchema* found = keep(schema_find_write_value_schema(store_, fn));
    EXPECT_NE(found, nullptr);

    // Some entries take the schema before the store, others the other way round. The two pointer
    // types are different, so a mixed-up call doesn't compile.
    EXPECT_EQ(schema_is_required(schema, store_, "obj"), 1);
    EXPECT_EQ(schema_is_required(schema, store_, "list"), 0);
}

TEST_F(Bridge, keyword_count_list_and_text_entries) {
    // One schema with many keywords, so that the entries below can be tried on the same handle.
    // Property "c" has a default and the keyword "defaultConfigurable", and "b" is masked.
    CompiledSchema* schema = compile(R"({"type": "object", "minItems": 3.0, "userGroups": ["admins"],
        "title": "T", "anyOf": [{"type": "object"}, {"type": "object"}],
        "properties": {"a": {"type": "integer", "addSymbol": true}, "b": {"type": "string", "format": "masked"},
                       "c": {"type": "integer", "defaultConfigurable": false, "default": 7}}})");
    ASSERT_NE(schema, nullptr);

    OwnedNode out;
    EXPECT_EQ(schema_keyword_value(store_, schema, "title", tag(out)), 1);
    EXPECT_EQ(json_of(out.get()), "\"T\"");
    // Result 0 for an absent keyword is not a failure, and the out node still holds the title from
    // the call before.
    EXPECT_EQ(schema_keyword_value(store_, schema, "absent", tag(out)), 0);
    EXPECT_EQ(json_of(out.get()), "\"T\"") << "an absent keyword leaves the out node";

    int32_t min_items = 0;
    // The keyword is written as 3.0 and still read as the integer 3.
    EXPECT_EQ(schema_min_items(schema, store_, &min_items), 1);
    EXPECT_EQ(min_items, 3);
    EXPECT_EQ(schema_user_groups(store_, schema, tag(out)), 1);
    EXPECT_EQ(json_of(out.get()), R"(["admins"])");

    // The symbol count gets a plainer schema without "anyOf" and "addSymbol", so that the expected
    // count of 2 is just its two members.
    CompiledSchema* members = compile(R"({"type": "object", "properties": {"a": {"type": "integer"},
        "b": {"type": "string", "format": "masked"}}})");
    ASSERT_NE(members, nullptr);
    uint32_t masked = 0;
    int32_t count = 0;
    uint8_t structured = 0;
    EXPECT_EQ(schema_symbol_count(store_, members, &masked, &count, &structured), 0);
    // The member "b" with its masked format is enough to set the flag for the whole schema.
    EXPECT_EQ(masked, 1u);
    EXPECT_EQ(structured, 1u);
    EXPECT_EQ(count, 2);

    TextCollector names;
    EXPECT_EQ(schema_property_names(schema, store_, &names, &TextCollector::append), 0);
    EXPECT_EQ(names.calls, (std::vector<std::string>{"a", "b", "c"}));

    OwnedNode input = parse(R"({"a": 1, "c": 2})");
    // Of the two members given, the result has "c" alone, the one whose property carries
    // "defaultConfigurable". The input value 2 is written, not the default 7.
    EXPECT_EQ(schema_configurable_members(schema, tag(input), tag(out)), 0);
    EXPECT_EQ(json_of(out.get()), R"({"c":2})");
    EXPECT_EQ(schema_default_value(store_, schema, 1, tag(out)), 0);
    EXPECT_NE(Detail::map_get(out.get(), "c"), nullptr) << json_of(out.get());

    // The length is 2 for the list "anyOf". A keyword that is present but holds no list, like
    // "title", answers 0.
    EXPECT_EQ(schema_array_keyword_length(schema, "anyOf"), 2);
    EXPECT_EQ(schema_array_keyword_length(schema, "title"), 0);
    std::vector<CompiledSchema*> branches;
    // Each branch arrives as a handle that the receiver must free, so the callback just stores it
    // and the loop after the call passes it on to the fixture. Having no captures, the lambda
    // converts to the plain function pointer the interface needs.
    auto collect = [](void* context, CompiledSchema* branch) {
        static_cast<std::vector<CompiledSchema*>*>(context)->push_back(branch);
    };
    EXPECT_EQ(schema_keyword_schemas(schema, "anyOf", &branches, collect), 2);
    for (CompiledSchema* branch : branches) keep(branch);
    EXPECT_EQ(branches.size(), 2u);

    // Selects a text by its kind number. A result of 1 goes with exactly one call of the sink and
    // 0 with none, so the expected list has either one entry or no entry.
    struct TextCase {
        int32_t kind;
        char const* argument;
        int32_t result;
        std::vector<std::string> texts;
    };
    CompiledSchema* masked_schema = keep(schema_child(store_, schema, "b"));
    ASSERT_NE(masked_schema, nullptr);
    TextCase const text_cases[] = {
        {.kind = 0, .argument = nullptr, .result = 1, .texts = {"orvix:server"}},
        {.kind = 1, .argument = nullptr, .result = 1, .texts = {"OrvixSrv"}},
        {.kind = 2, .argument = nullptr, .result = 0, .texts = {}},
    };
    for (TextCase const& c : text_cases) {
        TextCollector texts;
        EXPECT_EQ(schema_text(schema, c.kind, c.argument, &texts, &TextCollector::append), c.result) << c.kind;
        EXPECT_EQ(texts.calls, c.texts) << c.kind;
    }
    // Kind 2 gave nothing for the object above because it has no "format". The masked member has
    // one and gives its name.
    TextCollector format;
    EXPECT_EQ(schema_text(masked_schema, 2, nullptr, &format, &TextCollector::append), 1);
    EXPECT_EQ(format.calls, std::vector<std::string>{"masked"});

    // Zero is the answer for a null handle, so a real schema must differ from it.
    EXPECT_NE(schema_node_identity(schema), 0u);
    EXPECT_NE(schema_node_identity(schema), schema_node_identity(masked_schema));
}

TEST_F(Bridge, symbol_strings_and_referenced_definitions_reach_their_callbacks) {
    OwnedNode definitions = parse(R"({"definitions": {"Leaf": {"type": "integer"}}})");
    // The sink may be null; the result code alone then tells whether the document was added.
    ASSERT_EQ(schema_store_add_document(store_, kServerNsCString, kServerDom, tag(definitions), 0, nullptr, nullptr),
              0);
    CompiledSchema* schema = compile(R"({"type": "object", "properties": {
        "a": {"$ref": "#/definitions/Leaf", "addSymbol": true}, "b": {"type": "integer"}}})");
    ASSERT_NE(schema, nullptr);

    // One list per argument of the callback, filled together, so the entries at one index belong
    // to one definition.
    struct References {
        std::vector<std::string> keys;
        std::vector<std::string> fragments;
        std::vector<int32_t> general;
    } references;
    auto collect = [](void* context, char const* key, std::size_t key_length, char const* fragment,
                      std::size_t fragment_length, int32_t general) {
        auto* into = static_cast<References*>(context);
        into->keys.emplace_back(key, key_length);
        into->fragments.emplace_back(fragment, fragment_length);
        into->general.push_back(general);
    };
    OwnedNode output;
    // The excluded namespaces come as one text with a line for each. The newline at the end is
    // allowed, and the call further down leaves it out.
    ASSERT_EQ(schema_collect_references(schema, store_, 0, "orvix:general\n", tag(output), &references, collect), 0);
    EXPECT_EQ(references.keys, std::vector<std::string>{"orvix:server#/definitions/Leaf"});
    EXPECT_EQ(references.fragments, std::vector<std::string>{"#/definitions/Leaf"});
    EXPECT_EQ(references.general, std::vector<int32_t>{0});
    EXPECT_NE(Detail::map_get(output.get(), "Leaf"), nullptr) << json_of(output.get());

    references = {};
    // Leaf lies in the excluded namespace, so the callback isn't called. The output node is null
    // this time, which the call accepts.
    ASSERT_EQ(schema_collect_references(schema, store_, 0, "orvix:server", nullptr, &references, collect), 0);
    EXPECT_TRUE(references.keys.empty()) << "an excluded namespace is not collected";

    TextCollector paths;
    EXPECT_EQ(schema_string_list(store_, schema, 0, 100, &paths, &TextCollector::append), 0);
    // Just "a" is listed, the member with "addSymbol". The other integer member doesn't have the
    // keyword.
    EXPECT_EQ(paths.calls, std::vector<std::string>{"a"});
}

TEST_F(Bridge, versions_and_the_schema_of_a_version) {
    CompiledSchema* function = compile(R"({"function": true})");
    ASSERT_NE(function, nullptr);
    OwnedNode versions;
    TextCollector texts;
    EXPECT_EQ(schema_versions(function, store_, tag(versions), &texts, &TextCollector::append), 0);
    // A function that names no versions has the single version 1.0.
    EXPECT_EQ(json_of(versions.get()), "[1.0]");
    EXPECT_NE(keep(schema_for_version(store_, function, 1.0)), nullptr);
    // Version 0.0 gives a schema although it isn't listed, while 2.0, also not listed, gives null.
    EXPECT_NE(keep(schema_for_version(store_, function, 0.0)), nullptr);
    EXPECT_EQ(schema_for_version(store_, function, 2.0), nullptr);

    // Versions on a schema that isn't a function are an error of the schema and not bad input: the
    // result is 1 and not -1, a message is sent, and the out node keeps its content.
    CompiledSchema* plain = compile(R"({"versions": [1, 2]})");
    ASSERT_NE(plain, nullptr);
    OwnedNode untouched = TestNodes::text_node("kept");
    EXPECT_EQ(schema_versions(plain, store_, tag(untouched), &texts, &TextCollector::append), 1);
    EXPECT_EQ(texts.calls, std::vector<std::string>{"Version property is only allowed for functions"});
    EXPECT_EQ(json_of(untouched.get()), "\"kept\"");
}

// ---- Validation.

TEST_F(Bridge, validation_reports_kind_location_and_message_through_both_sinks) {
    CompiledSchema* schema = compile(R"({"type": "object", "additionalProperties": false,
        "properties": {"a": {"type": "integer"}, "b": {"type": "array", "items": {"type": "string"}}}})");
    ASSERT_NE(schema, nullptr);
    auto* const loc = &ValidationTexts::location;
    auto* const msg = &ValidationTexts::message;

    OwnedNode valid = parse(R"({"a": 1})");
    ValidationTexts texts;
    EXPECT_EQ(schema_validate(store_, schema, tag(valid), 0, &texts, loc, msg), 0);
    // Success calls both sinks once with empty texts. A caller can therefore rely on a call to
    // overwrite what it stored from an earlier validation.
    EXPECT_EQ(texts.locations, std::vector<std::string>{""});
    EXPECT_EQ(texts.messages, std::vector<std::string>{""});

    // The first list element is right and the second is a number, so the location must carry the
    // index: "b[1]".
    OwnedNode wrong = parse(R"({"a": 1, "b": ["x", 2]})");
    texts = {};
    EXPECT_EQ(schema_validate_readonly(store_, schema, tag(wrong), 0, &texts, loc, msg), 2);
    EXPECT_EQ(texts.locations, std::vector<std::string>{"b[1]"});
    ASSERT_EQ(texts.messages.size(), 1u);
    EXPECT_FALSE(texts.messages[0].empty());

    // The pre-pass (interface bit 0) strips the forbidden member: in place for schema_validate, on a copy for
    // the read-only form.
    OwnedNode extra = parse(R"({"a": 1, "z": true})");
    texts = {};
    EXPECT_EQ(schema_validate_readonly(store_, schema, tag(extra), 0x01, &texts, loc, msg), 0);
    EXPECT_EQ(json_of(extra.get()), R"({"a":1,"z":true})");
    // Without the bit the extra member is an error of kind 5. This call has to come before the
    // next one, which removes the member from the value for good.
    EXPECT_EQ(schema_validate(store_, schema, tag(extra), 0, &texts, loc, msg), 5);
    EXPECT_EQ(schema_validate(store_, schema, tag(extra), 0x01, &texts, loc, msg), 0);
    EXPECT_EQ(json_of(extra.get()), R"({"a":1})");
}

// Uses -2 for a path or member that the schema doesn't have, apart from -1 for bad input and from
// the positive kinds of a real validation error. Like bad input, it sends no texts.
TEST_F(Bridge, member_validation_reports_not_found_without_calling_the_sinks) {
    CompiledSchema* schema = compile(R"({"type": "object", "properties": {"a": {"type": "integer"},
                                         "o": {"type": "object", "properties": {"k": {"type": "string"}}}}})");
    ASSERT_NE(schema, nullptr);
    auto* const loc = &ValidationTexts::location;
    auto* const msg = &ValidationTexts::message;

    OwnedNode number = TestNodes::int_node(4);
    ValidationTexts texts;
    // The value would be a valid integer, so the result can only come from the unknown member
    // name.
    EXPECT_EQ(schema_validate_member(store_, schema, "missing", 0, tag(number), 0, &texts, loc, msg), -2);
    EXPECT_TRUE(texts.untouched());
    EXPECT_EQ(schema_validate_member(store_, schema, "a", 0, tag(number), 0, &texts, loc, msg), 0);
    EXPECT_EQ(texts.locations, std::vector<std::string>{""});
    EXPECT_EQ(texts.messages, std::vector<std::string>{""});
    OwnedNode text = TestNodes::text_node("x");
    texts = {};
    EXPECT_EQ(schema_validate_member(store_, schema, "a", 0, tag(text), 0, &texts, loc, msg), 2);
    EXPECT_EQ(texts.locations.size(), 1u);

    // The entry takes the parent value and the child value as two nodes, and the key "o" says
    // which member of the parent the child stands for.
    OwnedNode parent = parse(R"({"a": 1, "o": {"k": "v"}})");
    OwnedNode member = parse(R"({"k": "v"})");
    texts = {};
    EXPECT_EQ(schema_validate_value_at(store_, schema, "", 0, tag(parent), tag(member), 0, "o", &texts, loc, msg), 0);
    texts = {};
    // The bit 0x01, which strips members in the whole-value entries, is answered here with 1 and a
    // fixed message. The same call without it succeeds just above.
    EXPECT_EQ(schema_validate_value_at(store_, schema, "", 0, tag(parent), tag(member), 0x01, "o", &texts, loc, msg),
              1);
    EXPECT_EQ(texts.messages, std::vector<std::string>{"UPGRADE is not supported when validating a single child"});
    texts = {};
    // The path is looked up before anything is validated, so an unknown one ends in -2 although
    // both nodes are fine.
    EXPECT_EQ(
        schema_validate_value_at(store_, schema, "nowhere", 0, tag(parent), tag(member), 0, "o", &texts, loc, msg), -2);
    EXPECT_TRUE(texts.untouched());

    EXPECT_EQ(schema_post_process_member(store_, schema, "a", 0, tag(number), 0), 0);
    EXPECT_EQ(schema_post_process_member(store_, schema, "missing", 0, tag(number), 0), -2);
}

// ---- The file-name check. It is process-wide and set once, so each case runs in a child process.

bool plain_names_only(char const* text, std::size_t length) {
    // Searches just the given length, so the text needs no terminator. The length test comes first
    // and refuses the empty name without looking at the pointer.
    return length != 0 && std::memchr(text, '*', length) == nullptr;
}
bool accept_everything(char const*, std::size_t) { return true; }

// The validation result of `name` under a "filename" string schema in a fresh store.
int32_t filename_result(std::string_view name) {
    // Builds everything anew and frees it again, so it can be called before and after a check is
    // installed. All sinks are null, as the result code is the only thing of interest.
    SchemaStore* store = schema_store_create();
    OwnedNode document = parse(R"({"type": "string", "format": "filename"})");
    CompiledSchema* schema = nullptr;
    schema_compile(store, kServerNsCString, kServerDom, tag(document), 0, nullptr, nullptr, nullptr, &schema);
    OwnedNode value = TestNodes::text_node(name);
    int32_t const result = schema_validate(store, schema, tag(value), 0, nullptr, nullptr, nullptr);
    schema_free(schema);
    schema_store_release(store);
    return result;
}

TEST(BridgeFileNameCheck, the_filename_format_fails_closed_until_a_check_is_installed) {
    // Other tests of this program install the server's check in the parent; a re-executed child starts
    // without one.
    std::string const style = GTEST_FLAG_GET(death_test_style);
    // In this style the child process runs the test program again from the start instead of going
    // on from the parent's state. That is what gives it a process without an installed check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child and answers through its exit code alone, so the steps are
    // gathered in ok. A name is refused at first, and still refused after null is installed. The
    // first real check then decides by its own rule, which also shows that the null call did not
    // use up the single installation.
    EXPECT_EXIT(
        {
            bool ok = filename_result("data/file.txt") != 0;
            schema_set_file_name_check(nullptr);
            ok = ok && filename_result("data/file.txt") != 0;
            schema_set_file_name_check(&plain_names_only);
            ok = ok && filename_result("data/file.txt") == 0 && filename_result("data/*.txt") != 0;
            // A second installation keeps the first check in force.
            schema_set_file_name_check(&accept_everything);
            ok = ok && filename_result("data/*.txt") != 0;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The style is a setting of the whole test program, so it is put back for the tests that run
    // later.
    GTEST_FLAG_SET(death_test_style, style);
}

// ---- Filters.

TEST(BridgeFilters, parse_entries_report_null_texts_and_null_out_pointers) {
    TextCollector texts;
    FilterHandle* filter = nullptr;
    // A null text with length 5 is an error, while the same null with length 0 in the next call is
    // the empty text and gives the empty filter. The length decides, not the pointer.
    EXPECT_EQ(filter_parse_text(nullptr, 5, &filter, &texts, &TextCollector::append), 0);
    EXPECT_EQ(texts.calls, std::vector<std::string>{"null filter text"});
    EXPECT_EQ(filter, nullptr);

    texts.calls.clear();
    EXPECT_EQ(filter_parse_text(nullptr, 0, &filter, &texts, &TextCollector::append), 1);
    ASSERT_NE(filter, nullptr);
    EXPECT_TRUE(texts.calls.empty());
    OwnedNode written;
    EXPECT_EQ(filter_to_value(filter, tag(written)), 1);
    // The empty filter is written as an empty list, the same form a null filter has.
    EXPECT_EQ(json_of(written.get()), "[]");
    filter_free(filter);

    OwnedNode json = parse(R"([{"path": "name", "comparator": "==", "value": "a"}])");
    // The filter itself is valid, so the missing out pointer is the only reason left for the
    // failure. Unlike most null arguments in this interface, it is reported through the sink.
    EXPECT_EQ(filter_parse_value(tag(json), nullptr, &texts, &TextCollector::append), 0);
    EXPECT_EQ(texts.calls, std::vector<std::string>{"null output filter"});
    texts.calls.clear();
    std::string_view const text = "severity >= 2";
    EXPECT_EQ(filter_parse_text(text.data(), text.size(), nullptr, &texts, &TextCollector::append), 0);
    EXPECT_EQ(texts.calls, std::vector<std::string>{"null output filter"});

    texts.calls.clear();
    OwnedNode wrong = TestNodes::int_node(3);
    filter = nullptr;
    EXPECT_EQ(filter_parse_value(tag(wrong), &filter, &texts, &TextCollector::append), 0);
    EXPECT_EQ(filter, nullptr);
    ASSERT_EQ(texts.calls.size(), 1u);
    // rfind with start position 0 finds the prefix at the very beginning or not at all, so this
    // tests how the message starts and leaves the rest open.
    EXPECT_EQ(texts.calls[0].rfind("Invalid filter! ", 0), 0u) << texts.calls[0];

    // A null node parses as Null: the empty filter.
    texts.calls.clear();
    EXPECT_EQ(filter_parse_value(nullptr, &filter, &texts, &TextCollector::append), 1);
    filter_free(filter);
    EXPECT_TRUE(texts.calls.empty());
}

// Writes one filter three ways, from a clone, and from a filter parsed back from its own written
// form, and expects the same JSON each time.
TEST(BridgeFilters, written_filters_read_back_and_clones_stand_alone) {
    std::string_view const text = R"(name == "a" || severity >= 2)";
    FilterHandle* filter = nullptr;
    TextCollector texts;
    // The streamed part is evaluated only if the assertion fails, so reading the first error text
    // doesn't touch the empty list after a success.
    ASSERT_EQ(filter_parse_text(text.data(), text.size(), &filter, &texts, &TextCollector::append), 1)
        << texts.calls.front();
    OwnedNode first;
    ASSERT_EQ(filter_to_value(filter, tag(first)), 1);

    FilterHandle* copy = filter_clone(filter);
    // The original is freed before the copy is used, so a clone that shared data with it would not
    // survive the write that follows.
    filter_free(filter);
    ASSERT_NE(copy, nullptr);
    OwnedNode second;
    ASSERT_EQ(filter_to_value(copy, tag(second)), 1);
    EXPECT_EQ(json_of(second.get()), json_of(first.get()));

    FilterHandle* reread = nullptr;
    ASSERT_EQ(filter_parse_value(tag(first), &reread, &texts, &TextCollector::append), 1);
    OwnedNode third;
    ASSERT_EQ(filter_to_value(reread, tag(third)), 1);
    EXPECT_EQ(json_of(third.get()), json_of(first.get()));
    filter_free(reread);
    filter_free(copy);

    OwnedNode empty = TestNodes::text_node("old");
    // A null filter stands for the empty filter and is written as "[]", with result 1. It is a
    // null out node that makes this entry fail.
    EXPECT_EQ(filter_to_value(nullptr, tag(empty)), 1);
    EXPECT_EQ(json_of(empty.get()), "[]");
}

TEST(BridgeFilters, comparator_names_are_static_and_empty_for_unknown_codes) {
    EXPECT_STREQ(filter_comparator_name(1), "==");
    // Codes outside the table give an empty string and not null, so a caller can use the result
    // without a test.
    for (int32_t code : {0, 13, -1, 1 << 16}) EXPECT_STREQ(filter_comparator_name(code), "") << code;
    // Compares the two pointers and not their characters. The same address both times means that
    // the name isn't built anew for each call and the caller has nothing to free.
    EXPECT_EQ(filter_comparator_name(2), filter_comparator_name(2));
}

TEST(BridgeFilters, match_value_thins_the_collection_and_fills_the_mask) {
    // The path "{value}" stands for the element itself, so a list of plain numbers can be filtered
    // without members.
    OwnedNode json = parse(R"([{"path": "{value}", "comparator": ">", "value": 2}])");
    FilterHandle* filter = nullptr;
    TextCollector texts;
    ASSERT_EQ(filter_parse_value(tag(json), &filter, &texts, &TextCollector::append), 1);

    // Of 1, 5, 3 and 0 the numbers above 2 are 5 and 3. They stay in the list in their old order,
    // and the mask marks the positions they had before the thinning.
    OwnedNode values = parse("[1, 5, 3, 0]");
    // Three bytes for four elements: the mask may be shorter than the collection. The 9 at the
    // start makes the 0 written for the first element visible.
    uint8_t mask[3] = {9, 9, 9};
    EXPECT_EQ(filter_match_value(filter, tag(values), mask, sizeof mask, &texts, &TextCollector::append), 1);
    EXPECT_EQ(json_of(values.get()), "[5,3]");
    EXPECT_EQ(mask[0], 0);
    EXPECT_NE(mask[1], 0);
    EXPECT_NE(mask[2], 0) << "at most the mask length is written";
    // A null collection is no error here and gives 1 like a successful run.
    EXPECT_EQ(filter_match_value(filter, nullptr, mask, sizeof mask, &texts, &TextCollector::append), 1);
    // The empty filter keeps everything.
    OwnedNode all = parse("[1, 2]");
    // Without a filter nothing is removed. The mask is optional too, passed as null with length 0.
    EXPECT_EQ(filter_match_value(nullptr, tag(all), nullptr, 0, &texts, &TextCollector::append), 1);
    EXPECT_EQ(json_of(all.get()), "[1,2]");
    EXPECT_TRUE(texts.calls.empty());
    filter_free(filter);
}

TEST(BridgeFilters, match_event_answers_match_no_match_and_treats_null_as_a_null_value) {
    std::string_view const text = R"(name == "start")";
    FilterHandle* filter = nullptr;
    TextCollector texts;
    ASSERT_EQ(filter_parse_text(text.data(), text.size(), &filter, &texts, &TextCollector::append), 1);
    OwnedNode started = parse(R"({"name": "start"})");
    OwnedNode stopped = parse(R"({"name": "stop"})");
    EXPECT_EQ(filter_match_event(filter, tag(started), &texts, &TextCollector::append), 1);
    EXPECT_EQ(filter_match_event(filter, tag(stopped), &texts, &TextCollector::append), 0);
    // A null event is evaluated like a Null value, which has no name to compare, so it gives 0 and
    // not an error. The empty filter has no condition and matches even that.
    EXPECT_EQ(filter_match_event(filter, nullptr, &texts, &TextCollector::append), 0);
    EXPECT_EQ(filter_match_event(nullptr, nullptr, &texts, &TextCollector::append), 1) << "the empty filter matches";
    filter_free(filter);

    OwnedNode out = TestNodes::text_node("old");
    EXPECT_EQ(event_value_at_path(tag(started), "name", 4, tag(out)), 1);
    EXPECT_EQ(json_of(out.get()), "\"start\"");
    // The path isn't found, so the result is 0 and the out node keeps "start" from the call
    // before, as the last check shows.
    EXPECT_EQ(event_value_at_path(tag(started), "missing", 7, tag(out)), 0);
    EXPECT_EQ(event_value_at_path(tag(started), "name", 4, nullptr), 0);
    EXPECT_EQ(json_of(out.get()), "\"start\"");
}

// The comparator is valid and the filter parses; the fault appears only when "contains" meets a
// number.
TEST(BridgeFilters, evaluation_errors_reach_the_sink_and_leave_the_value) {
    OwnedNode json = parse(R"([{"path": "{value}", "comparator": "contains", "value": "a"}])");
    FilterHandle* filter = nullptr;
    TextCollector texts;
    ASSERT_EQ(filter_parse_value(tag(json), &filter, &texts, &TextCollector::append), 1);
    OwnedNode values = parse("[1, 2]");
    EXPECT_EQ(filter_match_value(filter, tag(values), nullptr, 0, &texts, &TextCollector::append), 0);
    // Thinning works on the collection in place, so after an error all elements must still be
    // there and not just those judged so far.
    EXPECT_EQ(json_of(values.get()), "[1,2]");
    OwnedNode number = TestNodes::int_node(1);
    // Here an error is 2, because 0 already means "no match". The collection entry above uses 0
    // for the error, since its success is 1.
    EXPECT_EQ(filter_match_event(filter, tag(number), &texts, &TextCollector::append), 2);
    ASSERT_EQ(texts.calls.size(), 2u);
    // The engine's own message passes through unchanged.
    EXPECT_EQ(texts.calls[0].rfind("Comparator 'contains' ", 0), 0u) << texts.calls[0];
    // Both entries pass on the engine's message, so the same fault reads the same from either of
    // them.
    EXPECT_EQ(texts.calls[1], texts.calls[0]);
    filter_free(filter);
}

}  // namespace
}  // namespace OrvixSrv::Schema
