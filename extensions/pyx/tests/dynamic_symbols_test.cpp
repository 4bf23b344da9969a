// The cached schema of a runtime's symbols, built over runtimes uploaded from the in-process simulator: the
// shape of the runtime node and its definitions, when an item is rebuilt, the one change counter, the GetSchema
// part of a path and the merged listing of several runtimes. Compared as JSON text (objects list their members
// by name).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OrvixSrv/Value.h"
#include "dynamic_symbols_helper.h"
#include "json_values.h"
#include "pyx/pyx_result_codes.h"
#include "simulated_plant.h"
#include "upload_info_parser.h"

namespace OrvixPyx::Testing {
namespace {

using OrvixSrv::ExtensionResult;
using OrvixSrv::Value;
using OrvixSrv::Testing::json_text;
using OrvixSrv::Testing::json_value;

// What stands in place of a runtime's node when the runtime has neither uploaded symbols nor user
// symbols. The domain in it matches the one given to the helper in SetUp.
constexpr char kConnectError[] = R"({"errors":[{"code":1294,"domain":"OrvixPyx","message":"CONNECT"}]})";

// The sample with its runtime 851 holding only the given types and symbols (JSON array texts).
std::string description_with(std::string const& types, std::string const& symbols) {
    // Parsed anew on each call, so a case cannot leave its types behind for the next. The
    // reference below points into this value, and writing through it changes the description that
    // is returned.
    Value description = json_value(sample_description());
    OrvixSrv::ValueRef const runtime = description["devices"][0]["runtimes"][0];
    runtime["types"].set(json_value(types));
    runtime["symbols"].set(json_value(symbols));
    // Without the system's own symbol, the runtime holds just the case's symbols.
    runtime.ensure_object().insert_or_update("application_info", Value(false));
    return json_text(description);
}

// One runtime PLC1 on port 851, uploaded from the simulator, and the schema cache over the extension state.
class DynamicSymbolsTest : public testing::Test {
protected:
    // Replaces the simulator, registers PLC1 with its settings and uploads from it. The ASSERT
    // inside leaves this function only, so callers have to check HasFatalFailure() before they use
    // runtime_, which then still holds its earlier value.
    void upload(std::string const& description, uint8_t flags = 0) {
        plant_.reset();  // detaches its router: the new one attaches only after that
        plant_ = std::make_unique<SimulatedPlant>(description);
        // The product is 5,000,000,000 and does not fit into 32 bits, hence the 64-bit operand.
        state_.set_timeout(OrvixSrv::Timespan(int64_t{5000} * 1000000));
        RuntimeSettings settings;
        settings.name = "PLC1";
        settings.address = kRuntime851;
        // Adds to the default flags of fresh settings, whereas set_flags() below replaces the
        // whole set.
        settings.flags |= RuntimeFlag::kEnabled | flags;
        RuntimeConfigPtr runtime = state_.get_or_add_runtime("PLC1");
        runtime->set_settings(settings);
        UploadInfoParser parser(state_, std::make_shared<PortPool>());
        UploadOutcome const outcome = parser.upload(runtime, SymbolsChanged::Changed);
        ASSERT_FALSE(outcome.first.failed()) << outcome.first.text;
        // Set only after a successful upload. The tests work with the runtime that the parser
        // returns, not with the one passed in.
        runtime_ = outcome.second;
    }

    // Replaces all flags except kEnabled, so a flag set earlier is lost unless it is passed again.
    // The cache is not told; the next cache_item_for() notices the change by itself.
    void set_flags(uint8_t flags) {
        RuntimeSettings settings = runtime_->settings();
        settings.flags = RuntimeFlag::kEnabled | flags;
        runtime_->set_settings(settings);
    }

    // The built item's schema.
    Value schema() {
        // The 0 stands for "no failed code"; with a failed one the helper would not build an item
        // from the runtime.
        DynamicSymbolsHelper::CacheItemPtr const item = helper_.cache_item_for(runtime_, 0);
        EXPECT_EQ(item->result, ExtensionResult());
        return item->copy_schema();
    }

    // The member of the definitions, as text; "<none>" when absent.
    static std::string definition(Value const& schema, std::string const& key) {
        OrvixSrv::ConstValueRef const definitions = OrvixSrv::ConstValueRef(schema)["definitions"];
        return definitions.contains(key) ? json_text(definitions[key]) : "<none>";
    }
    static std::string node(Value const& schema) { return json_text(OrvixSrv::ConstValueRef(schema)["properties"]); }

    std::string get_schema(std::string const& path, ExtensionResult& result) {
        // Starts as null for each call, so a request that fails without writing an answer comes
        // back as the text "null".
        Value target;
        result = helper_.schema_for_path(runtime_->settings(), SplitPath(path), target, 0);
        return json_text(target);
    }

    std::unique_ptr<SimulatedPlant> plant_;
    ExtensionState state_;
    RuntimeConfigPtr runtime_;
    // Declared after state_, which it is constructed with. Members are destroyed in reverse order,
    // so the helper also goes before the state it was given; keep this order.
    DynamicSymbolsHelper helper_{state_};

    void SetUp() override { helper_.set_domain("OrvixPyx"); }
};

// Two members, so that the expected definition shows propertyOrder counting from 1 in declaration
// order: bOn gets 1 and nSpeed gets 2.
constexpr char kMotor[] =
    R"({"name":"ST_Motor","kind":"struct","members":[{"name":"bOn","type":"BOOL"},{"name":"nSpeed","type":"DINT"}]})";

// Each case uploads a runtime and pins the runtime node's member for MAIN (or the named first part) and the
// definitions the case is about.
TEST_F(DynamicSymbolsTest, symbols_become_nodes_references_and_shared_definitions) {
    struct Case {
        char const* what;
        std::string types;
        std::string symbols;
        uint8_t flags;
        // The runtime's "properties" member (its node's members below it).
        char const* runtime_node;
        // Definition key -> its text, or "<none>".
        std::vector<std::pair<std::string, std::string>> definitions;
    };
    // description_with() takes JSON arrays, so the single type is wrapped in brackets.
    std::string const motor = std::string("[") + kMotor + "]";
    // The definition of a data type is closed with additionalProperties false, while the nodes
    // made from the parts of symbol names carry allowMapping false instead.
    std::string const motor_text =
        R"({"additionalProperties":false,"properties":{"bOn":{"allOf":[{"$ref":"orvix:general#/definitions/BOOL"},)"
        R"({"propertyOrder":1}]},"nSpeed":{"allOf":[{"$ref":"orvix:general#/definitions/DINT"},{"propertyOrder":2}]}},)"
        R"("type":"object"})";
    // The usual result for a first part: the runtime node keeps just a reference, and the content
    // of MAIN stands in the definitions under the runtime name, a dot and the part.
    char const* const main_ref =
        R"({"PLC1":{"allowMapping":false,"properties":{"MAIN":{"$ref":"#/definitions/PLC1.MAIN"}},"type":"object"}})";
    // Details the texts fix: in an allOf a base type's reference comes before its comment, but a
    // structure's comment comes before its reference. A key carries its suffixes as
    // "-ReadOnly-ShowRecursively", in that order. With the BLOB symbol, MAIN is written inline and
    // without allowMapping, and neither MAIN nor ST_Motor gets a definition.
    Case const cases[] = {
        {"two symbols of one type share its definition, written once",
         motor,
         R"([{"name":"MAIN.t1","type":"ST_Motor"},{"name":"MAIN.t2","type":"ST_Motor"}])",
         0,
         main_ref,
         {{"PLC1.MAIN", R"({"allowMapping":false,"properties":{"t1":{"$ref":"#/definitions/PLC1.ST_Motor"},)"
                        R"("t2":{"$ref":"#/definitions/PLC1.ST_Motor"}},"type":"object"})"},
          {"PLC1.ST_Motor", motor_text}}},
        {"a first part named like a data type takes the Static key and the type's attributes",
         R"([{"name":"MAIN","kind":"struct","attributes":{"Purpose":"demo"},"members":[{"name":"b","type":"BOOL"}]}])",
         R"([{"name":"MAIN.x","type":"INT"}])",
         0,
         R"({"PLC1":{"allowMapping":false,"properties":{"MAIN":{"$ref":"#/definitions/PLC1.MAIN-Static"}},)"
         R"("type":"object"}})",
         {{"PLC1.MAIN-Static", R"({"allowMapping":false,"attributes":{"Purpose":"demo"},"properties":{"x":)"
                               R"({"$ref":"orvix:general#/definitions/INT"}},"type":"object"})"},
          {"PLC1.MAIN", "<none>"}}},
        {"a base type is inline, its comment with it",
         "[]",
         R"([{"name":"MAIN.n","type":"INT","comment":"the count"}])",
         0,
         main_ref,
         {{"PLC1.MAIN",
           R"({"allowMapping":false,"properties":{"n":{"allOf":[{"$ref":"orvix:general#/definitions/INT"},)"
           R"({"comment":"the count"}]}},"type":"object"})"}}},
        {"a commented structure wraps its reference, the definition has no comment",
         motor,
         R"([{"name":"MAIN.m","type":"ST_Motor","comment":"the pump motor"}])",
         0,
         main_ref,
         {{"PLC1.MAIN", R"({"allowMapping":false,"properties":{"m":{"allOf":[{"comment":"the pump motor"},)"
                        R"({"$ref":"#/definitions/PLC1.ST_Motor"}]}},"type":"object"})"},
          {"PLC1.ST_Motor", motor_text}}},
        {"a BLOB symbol gets no definition on its way",
         motor,
         R"([{"name":"MAIN.m","type":"ST_Motor","attributes":{"OrvixSymbol.BLOB":""}}])",
         0,
         R"({"PLC1":{"allowMapping":false,"properties":{"MAIN":{"properties":{"m":{"allOf":[)"
         R"({"$ref":"orvix:general#/definitions/BINARY"},{"attributes":{"OrvixSymbol.BLOB":""}}]}},"type":"object"}},)"
         R"("type":"object"}})",
         {{"PLC1.MAIN", "<none>"}, {"PLC1.ST_Motor", "<none>"}}},
        {"a leading dot stays on the first part",
         "[]",
         R"([{"name":".GVL.x","type":"BOOL"}])",
         0,
         R"({"PLC1":{"allowMapping":false,"properties":{".GVL":{"$ref":"#/definitions/PLC1..GVL"}},)"
         R"("type":"object"}})",
         {{"PLC1..GVL", R"({"allowMapping":false,"properties":{"x":{"$ref":"orvix:general#/definitions/BOOL"}},)"
                        R"("type":"object"})"}}},
        {"whitelisted and read-only: the type's key carries both flags, the rest is left out",
         motor,
         R"([{"name":"MAIN.m","type":"ST_Motor","attributes":{"OrvixSymbol.ShowRecursively":"",)"
         R"("OrvixSymbol.ReadOnly":""}},{"name":"MAIN.n","type":"INT"}])",
         RuntimeFlag::kUseWhitelisting,
         main_ref,
         {{"PLC1.MAIN",
           R"({"allowMapping":false,"properties":{"m":{"allOf":[{"attributes":{"OrvixSymbol.ReadOnly":"",)"
           R"("OrvixSymbol.ShowRecursively":""}},{"$ref":"#/definitions/PLC1.ST_Motor-ReadOnly-ShowRecursively"}]}},)"
           R"("type":"object"})"},
          {"PLC1.ST_Motor-ReadOnly-ShowRecursively",
           R"({"additionalProperties":false,"properties":{"bOn":{"allOf":[{"$ref":"orvix:general#/definitions/BOOL"},)"
           R"({"propertyOrder":1,"readOnly":true}]},"nSpeed":{"allOf":[{"$ref":"orvix:general#/definitions/DINT"},)"
           R"({"propertyOrder":2,"readOnly":true}]}},"readOnly":true,"type":"object"})"},
          {"PLC1.ST_Motor", "<none>"}}},
        {"every symbol skipped: no runtime node and no definitions",
         "[]",
         R"([{"name":"MAIN.h","type":"INT","attributes":{"OrvixSymbol.Hide":""}}])",
         0,
         "{}",
         {}},
    };
    for (Case const& row : cases) {
        SCOPED_TRACE(row.what);
        // All rows use the name PLC1, and an item is kept while whitelisting and read-only stay
        // the same. Most rows have flags 0, so the previous row's item is dropped here before the
        // next schema is asked for. On the first row there is no runtime yet.
        if (runtime_ != nullptr) helper_.invalidate_runtime(runtime_->settings());
        state_.remove_runtime("PLC1", true);
        upload(description_with(row.types, row.symbols), row.flags);
        // After a failed upload runtime_ would still be the previous row's, and the comparisons
        // below would report misleading differences.
        if (HasFatalFailure()) return;
        Value const built = schema();
        EXPECT_EQ(node(built), row.runtime_node);
        // Just the listed keys are compared, so a row may leave other definitions unmentioned. An
        // empty list is stricter: the definitions must then be empty.
        for (auto const& [key, text] : row.definitions) EXPECT_EQ(definition(built, key), text) << key;
        if (row.definitions.empty()) {
            EXPECT_EQ(json_text(OrvixSrv::ConstValueRef(built)["definitions"]), "{}");
        }
    }
}

// ST_Line reaches a second structure and an array, so one symbol of this type leads to three
// definitions: its own, that of ST_Motor and that of the array.
constexpr char kLineTypes[] = R"([)"
                              R"({"name":"ST_Motor","kind":"struct","members":[{"name":"nSpeed","type":"DINT"}]},)"
                              R"({"name":"ST_Line","kind":"struct","members":[{"name":"stMotor","type":"ST_Motor"},)"
                              R"({"name":"aLevels","type":"ARRAY [1..3] OF INT"}]}])";
// Two symbols share ST_Line, one is a plain base type, and GVL gives the runtime a second first
// part besides MAIN.
constexpr char kLineSymbols[] = R"([{"name":"MAIN.stLine","type":"ST_Line"},{"name":"MAIN.nCount","type":"INT"},)"
                                R"({"name":"MAIN.stLine2","type":"ST_Line"},{"name":"GVL.bReady","type":"BOOL"}])";

TEST_F(DynamicSymbolsTest, an_element_named_with_a_bracket_is_left_out_once_its_type_has_a_definition) {
    // The symbols a[1] and q[2] are alike except for their place in the name order relative to the
    // first use of ST_Line. The expected text below therefore has a[1] but no q[2].
    upload(description_with(kLineTypes, R"([{"name":"MAIN.a[1]","type":"ST_Line"},)"
                                        R"({"name":"MAIN.line","type":"ST_Line"},)"
                                        R"({"name":"MAIN.q[2]","type":"ST_Line"},)"
                                        R"({"name":"MAIN.z[1]","type":"INT"}])"));
    ASSERT_FALSE(HasFatalFailure());
    Value const built = schema();
    // The symbols go in name order: MAIN.a[1] comes before the definition of ST_Line exists and makes it,
    // MAIN.q[2] after; MAIN.z[1]'s type has no definition.
    EXPECT_EQ(definition(built, "PLC1.MAIN"),
              R"({"allowMapping":false,"properties":{"a[1]":{"$ref":"#/definitions/PLC1.ST_Line"},)"
              R"("line":{"$ref":"#/definitions/PLC1.ST_Line"},)"
              R"("z[1]":{"$ref":"orvix:general#/definitions/INT"}},"type":"object"})");
}

TEST_F(DynamicSymbolsTest, an_item_is_rebuilt_only_when_whitelisting_or_read_only_changed) {
    upload(description_with(kLineTypes, kLineSymbols));
    ASSERT_FALSE(HasFatalFailure());
    // Items are compared by pointer in this test: the same pointer means the cached item was
    // returned, another one means it was rebuilt.
    DynamicSymbolsHelper::CacheItemPtr const first = helper_.cache_item_for(runtime_, 0);
    EXPECT_EQ(helper_.cache_item_for(runtime_, 0), first);
    RuntimeSettings settings = runtime_->settings();
    // Neither this flag nor the new address touches whitelisting or read-only, so the item has to
    // stay the same object.
    settings.flags |= RuntimeFlag::kNoReadBeforeWrite;
    settings.net_id_text = "5.23.100.8.1.1";
    runtime_->set_settings(settings);
    EXPECT_EQ(helper_.cache_item_for(runtime_, 0), first) << "other settings changed";
    // Holding the old item keeps its memory in use, so a rebuilt item cannot get the same address
    // and pass for the old one.
    DynamicSymbolsHelper::CacheItemPtr previous = first;
    // Each step changes exactly one of the two flags, starting from none: read-only on,
    // whitelisting on, read-only off, whitelisting off. Either flag alone must therefore cause a
    // rebuild, in both directions. The casts give the list a single element type, since the |
    // operator yields int.
    for (uint8_t const flags : {RuntimeFlag::kReadOnly, uint8_t(RuntimeFlag::kReadOnly | RuntimeFlag::kUseWhitelisting),
                                RuntimeFlag::kUseWhitelisting, uint8_t(0)}) {
        set_flags(flags);
        DynamicSymbolsHelper::CacheItemPtr const rebuilt = helper_.cache_item_for(runtime_, 0);
        EXPECT_NE(rebuilt, previous) << int(flags);
        EXPECT_EQ(rebuilt->read_only, (flags & RuntimeFlag::kReadOnly) != 0);
        EXPECT_EQ(rebuilt->use_whitelisting, (flags & RuntimeFlag::kUseWhitelisting) != 0);
        // Asking again without a change must return the item just built; otherwise each request
        // would rebuild it.
        EXPECT_EQ(helper_.cache_item_for(runtime_, 0), rebuilt) << int(flags);
        previous = rebuilt;
    }
    // The old item lives on with whoever holds it.
    EXPECT_EQ(first->result, ExtensionResult());
    EXPECT_NE(json_text(first->copy_schema()), "null");
}

// The listing's generation is the one change counter: every store and every erase move it, nothing else does.
TEST_F(DynamicSymbolsTest, the_generation_counts_every_store_and_every_erase) {
    upload(description_with(kLineTypes, kLineSymbols));
    ASSERT_FALSE(HasFatalFailure());
    // A copy taken before the flags change below. It still serves to invalidate the item later, so
    // the item is not looked up by its flags.
    RuntimeSettings const settings = runtime_->settings();
    RuntimeConfigPtr const other = state_.get_or_add_runtime("PLC2");
    struct Case {
        char const* what;
        std::function<void()> step;
        // By how much the generation must rise during the step; 0 means the step only read or
        // found nothing to erase.
        uint64_t moves;
    };
    // The rows run in this order on one helper, and each starts from the items the earlier ones
    // left. The invalidation, for example, erases the PLC1 item built before it, and the next row
    // relies on that item being gone. Moving or removing a row changes what later rows should
    // count.
    Case const cases[] = {
        {"a first build stores", [&] { helper_.cache_item_for(runtime_, 0); }, 1},
        {"a fresh item is only read", [&] { helper_.cache_item_for(runtime_, 0); }, 0},
        {"a failed code builds nothing", [&] { helper_.cache_item_for(runtime_, OrvixSrv::HMI_PYX_E_UPLOAD_DATA); }, 0},
        {"a rebuild replaces: one store", [&] { helper_.rebuild_cache_item(runtime_); }, 1},
        {"a changed flag rebuilds",
         [&] {
             // Setting the flag by itself moves nothing; the single store comes from the request
             // that follows.
             set_flags(RuntimeFlag::kReadOnly);
             helper_.cache_item_for(runtime_, 0);
         },
         1},
        {"an invalidated item is erased", [&] { helper_.invalidate_runtime(settings); }, 1},
        {"an absent item erases nothing", [&] { helper_.invalidate_runtime(settings); }, 0},
        {"a never uploaded runtime stores its connect error", [&] { helper_.cache_item_for(other, 0); }, 1},
        {"a user-symbol change rebuilds", [&] { helper_.apply_runtime_settings(other->settings()); }, 1},
        {"a removed runtime's item is erased", [&] { helper_.update_runtime("PLC2", false); }, 1},
        {"a removed runtime without item erases nothing", [&] { helper_.update_runtime("PLC2", false); }, 0},
        {"an item for every runtime, then shutdown erases each",
         [&] {
             // The PLC1 item was erased by an earlier row and PLC3 is new, so these two requests
             // store twice. The shutdown then erases both items, which makes 4.
             helper_.cache_item_for(state_.get_or_add_runtime("PLC1"), 0);
             helper_.cache_item_for(state_.get_or_add_runtime("PLC3"), 0);
             helper_.shutdown(nullptr);
         },
         4},
    };
    for (Case const& row : cases) {
        // Differences are compared, not absolute values, so a row does not depend on the sum of
        // the moves before it.
        uint64_t const before = helper_.generation();
        row.step();
        EXPECT_EQ(helper_.generation() - before, row.moves) << row.what;
        EXPECT_EQ(helper_.generation(), helper_.change_count());
    }
    // The last row's shutdown also empties the extension state: PLC1 and PLC3 were still in it,
    // and now no runtime name is left.
    EXPECT_FALSE(state_.first_runtime_name().has_value());
}

TEST_F(DynamicSymbolsTest, get_schema_answers_a_part_with_exactly_the_definitions_it_reaches) {
    upload(description_with(kLineTypes, kLineSymbols));
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        char const* path;
        uint32_t code;
        // The answer's text, or, with `keys`, only its definition keys.
        char const* answer;
        // For an answer with several definitions just the keys are compared, joined with commas;
        // the other answers are compared as whole texts.
        bool keys;
    };
    // The definitions cover what the requested part reaches, not the way to it: for MAIN::stLine
    // there is no PLC1.MAIN among the keys. A base type needs none, so its answer is the bare
    // reference. A dot does not separate path parts, which is why "MAIN.nCount" is not found.
    Case const cases[] = {
        {"PLC1::MAIN::stLine", 0, "PLC1.ARRAY_1..3_OF-INT,PLC1.ST_Line,PLC1.ST_Motor", true},
        {"PLC1::MAIN::stLine::stMotor", 0,
         R"({"allOf":[{"$ref":"#/definitions/PLC1.ST_Motor"},{"propertyOrder":1}],"definitions":{"PLC1.ST_Motor":)"
         R"({"additionalProperties":false,"properties":{"nSpeed":{"allOf":[{"$ref":"orvix:general#/definitions/DINT"},)"
         R"({"propertyOrder":1}]}},"type":"object"}}})",
         false},
        {"PLC1::MAIN::nCount", 0, R"({"$ref":"orvix:general#/definitions/INT"})", false},
        {"PLC1::MAIN::stLine::aLevels[1]", 0, R"({"$ref":"orvix:general#/definitions/INT"})", false},
        {"PLC1::MAIN::stLine::aLevels[3]", OrvixSrv::HMI_PYX_E_UNEXPECTED, "null", false},
        {"PLC1::MAIN::nope", OrvixSrv::HMI_PYX_E_UNEXPECTED, "null", false},
        {"PLC1::MAIN.nCount", OrvixSrv::HMI_PYX_E_UNEXPECTED, "null", false},
        {"", OrvixSrv::HMI_PYX_E_INVALID_PARAMETER, "null", false},
    };
    for (Case const& row : cases) {
        ExtensionResult result;
        std::string const answer = get_schema(row.path, result);
        EXPECT_EQ(result.code, row.code) << row.path << ": " << result.text;
        if (!row.keys) {
            EXPECT_EQ(answer, row.answer) << row.path;
            continue;
        }
        Value const value = json_value(answer);
        std::string keys;
        // The keys come out in name order, so the joined text can be compared directly with the
        // row's.
        for (auto const& [name, definition] : OrvixSrv::ConstValueRef(value)["definitions"].get_object().entries()) {
            keys += (keys.empty() ? "" : ",") + std::string(name);
        }
        EXPECT_EQ(keys, row.answer) << row.path;
    }
    ExtensionResult result;
    get_schema("PLC1::MAIN::nope", result);
    EXPECT_EQ(result.text, "Property 'nope' does not exist.");
    get_schema("PLC1::MAIN::stLine::aLevels[3]", result);
    // The index counts from 0 against the number of elements, not by the declared bounds: ARRAY
    // [1..3] has three elements, so [1] is accepted above and [3] is refused as "3 < 3".
    EXPECT_EQ(result.text, "Array index out of range: 3 < 3");
}

TEST_F(DynamicSymbolsTest, a_runtime_without_symbols_answers_its_connect_error) {
    // Registered but not uploaded, and without user symbols, so the connect error is all there is
    // to answer.
    RuntimeConfigPtr const never = state_.get_or_add_runtime("PLC0");
    Value target;
    // Stored, with HMI_PYX_E_UPLOAD_DATA; and not stored with a failed code, which it carries.
    ExtensionResult const stored = helper_.schema_for_path(never->settings(), SplitPath("PLC0::MAIN"), target, 0);
    EXPECT_EQ(stored, ExtensionResult(OrvixSrv::HMI_PYX_E_UPLOAD_DATA));
    // The node comes from the stored item's schema and so has the "type" member. The answer for a
    // failed code, further down, lacks it.
    EXPECT_EQ(json_text(target), std::string(R"({"properties":{"PLC0":)") + kConnectError + R"(},"type":"object"})");
    // The failed result does not keep the item out of the cache: it is stored with its error and
    // can be found afterwards.
    EXPECT_NE(helper_.find_item("PLC0"), nullptr);

    // The same target is passed again. Its new text has no "type" left, so the answer replaces the
    // earlier content and is not merged into it.
    ExtensionResult const refused =
        helper_.schema_for_path(never->settings(), SplitPath("PLC0::MAIN"), target, OrvixSrv::HMI_PYX_E_UPLOAD_DATA);
    EXPECT_EQ(refused, ExtensionResult(OrvixSrv::HMI_PYX_E_UPLOAD_DATA));
    EXPECT_EQ(json_text(target), std::string(R"({"properties":{"PLC0":)") + kConnectError + "}}");
}

TEST_F(DynamicSymbolsTest, the_listing_merges_runtimes_and_a_failed_first_one_gives_only_its_errors) {
    upload(description_with(kLineTypes, kLineSymbols));
    ASSERT_FALSE(HasFatalFailure());
    RuntimeConfigPtr const never = state_.get_or_add_runtime("PLC0");
    RuntimeConfigPtr const edited = state_.get_or_add_runtime("PLC9");
    DynamicSymbolsHelper::CacheItemPtr const uploaded = helper_.cache_item_for(runtime_, 0);
    // Taken from the item before any merging, so that the listing is compared with the runtime's
    // own node and not with itself.
    std::string const uploaded_node = json_text(uploaded->copy_schema()["properties"]["PLC1"]);
    std::size_t const uploaded_definitions = uploaded->copy_schema()["definitions"].size();

    // A never uploaded runtime first, then the uploaded one, then one whose settings are not applied yet.
    Value listing;
    // Each call adds one runtime to the same listing, and its return value speaks for that runtime
    // alone: the failure of PLC0 does not stop PLC1 from being added after it.
    EXPECT_TRUE(helper_.build_symbol_list_schema(listing, helper_.cache_item_for(never, 0)).failed());
    EXPECT_FALSE(helper_.build_symbol_list_schema(listing, uploaded).failed());
    EXPECT_TRUE(
        helper_.build_symbol_list_schema(listing, helper_.cache_item_for(edited, OrvixSrv::HMI_PYX_E_UPLOAD_DATA))
            .failed());
    OrvixSrv::ConstValueRef const merged(listing);
    EXPECT_EQ(json_text(merged["type"]), R"("object")");
    EXPECT_EQ(json_text(merged["properties"]["PLC0"]), kConnectError);
    EXPECT_EQ(json_text(merged["properties"]["PLC1"]), uploaded_node);
    // PLC9 came third with a failed code and leaves no trace, while PLC0 failed first and has its
    // errors listed. A failed runtime is shown only when the listing is still empty.
    EXPECT_FALSE(merged["properties"].contains("PLC9"));
    // The same count as in the PLC1 item, so the failed runtimes contributed no definitions.
    EXPECT_EQ(merged["definitions"].size(), uploaded_definitions);

    // The uploaded runtime first: a failed later one adds nothing.
    Value second;
    helper_.build_symbol_list_schema(second, uploaded);
    helper_.build_symbol_list_schema(second, helper_.cache_item_for(never, 0));
    // Equal to the schema of the uploaded runtime alone, so the later failure changed nothing at
    // all.
    EXPECT_EQ(json_text(second), json_text(uploaded->copy_schema()));
}

TEST_F(DynamicSymbolsTest, user_symbols_join_the_runtime_node_and_suffice_without_an_upload) {
    upload(description_with(kLineTypes, kLineSymbols));
    ASSERT_FALSE(HasFatalFailure());
    // Added after the upload, so the uploaded symbols are already there and the new one has to
    // join them.
    ASSERT_TRUE(state_.user_symbol_manager("PLC1")->add_symbol("Level", "INT16", 0x4020, 4));
    RuntimeConfigPtr const manual = state_.get_or_add_runtime("PLC5");
    ASSERT_TRUE(state_.user_symbol_manager("PLC5")->add_symbol("Flow", "REAL32", 0x4020, 8));
    // Nothing has asked for an item yet in this test. These two calls have to build and store
    // both, because find_item() below only looks them up and its result is dereferenced at once.
    helper_.apply_runtime_settings(runtime_->settings());
    helper_.apply_runtime_settings(manual->settings());

    Value const both = helper_.find_item("PLC1")->copy_schema();
    // User symbols hang below a first part of their own, __Manual, which gets a reference and a
    // definition just as MAIN does.
    EXPECT_EQ(json_text(both["properties"]["PLC1"]["properties"]["__Manual"]),
              R"({"$ref":"#/definitions/PLC1.__Manual"})");
    EXPECT_TRUE(both["properties"]["PLC1"]["properties"].contains("MAIN"));
    EXPECT_TRUE(both["definitions"].contains("PLC1.__Manual"));
    EXPECT_TRUE(both["definitions"].contains("PLC1.ST_Line"));

    // PLC5 was not uploaded either, but its one user symbol makes the result a success, unlike
    // PLC0 in the earlier tests, which answers with the connect error.
    DynamicSymbolsHelper::CacheItemPtr const only_manual = helper_.find_item("PLC5");
    EXPECT_EQ(only_manual->result, ExtensionResult());
    Value target;
    // The path goes through the __Manual part like through any other first part, so a user symbol
    // is reached in the same way as an uploaded one.
    EXPECT_EQ(helper_.schema_for_path(manual->settings(), SplitPath("PLC5::__Manual::Flow"), target, 0),
              ExtensionResult());
    EXPECT_NE(json_text(target), "null");
}

}  // namespace
}  // namespace OrvixPyx::Testing
