// The client and full JSON forms of a command, its domain, its hash, and command groups.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "command_json_form.h"
#include "json_values.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// The usual flags of the reads below. Without kCommandResolveDomain the reader does not ask the
// storage for a domain and keeps the one the caller passed in.
constexpr JsonFormFlags kClient = kCommandClientForm | kCommandResolveDomain;

// A read: the input, the reader's flags, and the code and text it gives.
struct ResultCase {
    char const* json;
    // The client-form test adds these to kClient, while the group test passes them alone.
    JsonFormFlags flags;
    ErrorValue result;
    // In the client-form test nullptr means that the text is not compared. The group test compares
    // without looking for nullptr, so its rows need a text.
    char const* text;
};

// Configured symbols by name; counts the lookups so a test sees what name was asked for.
class FakeSymbols : public ISymbolStorage {
public:
    // Adding a name again replaces its settings as a whole, options included, so set_options has
    // to follow the last add of that name.
    void add(char const* name, char const* domain, char const* mapping, bool use_mapping = true) {
        SymbolSettings settings;
        settings.name = name;
        settings.domain = domain;
        settings.mapping = mapping;
        settings.use_mapping = use_mapping;
        symbols_.insert_or_assign(name, std::move(settings));
    }
    // The configured OPTIONS of a symbol added before.
    void set_options(char const* name, char const* options) {
        // at throws for a name that was not added, so a misspelt name fails the test instead of
        // quietly configuring a new symbol.
        symbols_.at(name).options = std::make_shared<Value const>(json_value(options));
    }

    String symbol_domain(char const*, bool&) override { return String(""); }
    std::optional<SymbolSettings> symbol_settings(char const* name) override {
        // Recorded before the search, so a test sees the requested name even when nothing is
        // found.
        asked_ = name;
        auto const found = symbols_.find(name);
        if (found == symbols_.end()) return std::nullopt;
        return found->second;
    }
    JsonSchemaPtr symbol_schema(char const*, double) override { return nullptr; }
    String domain_status_text(char const* domain, int32_t code) override {
        // The text is built from both arguments: code 17 of "Drives" gives "Drives says 17", which
        // the error test expects as the message.
        return String((std::string(domain) + " says " + std::to_string(code)).c_str());
    }
    // The session plays no part here; a test sets handshake_ itself, and 0 adds no option bits.
    uint32_t handshake_value(Session const&) override { return handshake_; }
    ErrorValue export_symbol_definition(char const*, Value&, SymbolDefinition const&) override {
        return ErrorValue::NOT_IMPLEMENTED;
    }
    ErrorValue write_symbols(Value&) override { return ErrorValue::NOT_IMPLEMENTED; }

    std::string asked_;
    uint32_t handshake_ = 0;

private:
    std::map<std::string, SymbolSettings> symbols_;
};

// What one read leaves behind. The domain here is the one that serves the command and can differ
// from command.domain(), as the "Settings" row of the domain test shows.
struct ReadOutcome {
    ResultPair result;
    Command command;
    uint32_t hash = 0;
    std::string domain;
};

// Reads one client text into a fresh command with a fresh session, so no read depends on the one
// before. A null storage is allowed and means that no symbol is configured.
ReadOutcome read_client(char const* json, FakeSymbols* symbols = nullptr, JsonFormFlags flags = kClient,
                        char const* default_domain = "") {
    Session const session;
    ReadOutcome outcome;
    // The default goes in through the same variable the resolved domain comes out of, so a symbol
    // that resolves to nothing leaves the caller's text in place.
    outcome.domain = default_domain;
    command_from_json(CommandSymbolContext{symbols, &session}, outcome.result, json_value(json), outcome.command, flags,
                      outcome.hash, outcome.domain, "");
    return outcome;
}

TEST(CommandJsonForm, the_domain_comes_from_the_configured_base_name) {
    FakeSymbols symbols;
    // Four ways to be configured. "Motor" is served by its own domain. "Settings", mapped to
    // "Config::Motor", and "Plain", with its mapping switched off, are served by OrvixSrv while
    // the command still carries "Drives".
    symbols.add("Motor", "Drives", "Axis");
    symbols.add("Settings", "Drives", "Config::Motor");
    symbols.add("Plain", "Drives", "Axis", false);
    // The one symbol here whose command must come back with the unique-hash bit, though the
    // request text names no option.
    symbols.add("Me", "OrvixSrv", "GetCurrentUser");
    struct Case {
        char const* symbol;
        char const* looked_up;
        char const* domain;         // the domain that serves the command
        char const* mapper_domain;  // the command's own domain
        bool unique_hash;
    };
    // The name looked up ends at the first "::" or "[": "Motor::speed::limits[3]" and
    // "Motor[2]::x" both ask the storage for "Motor".
    Case const cases[] = {
        {"Motor::speed::limits[3]", "Motor", "Drives", "Drives", false},
        {"Motor[2]::x", "Motor", "Drives", "Drives", false},
        {"Settings::a", "Settings", "OrvixSrv", "Drives", false},
        {"Plain", "Plain", "OrvixSrv", "Drives", false},
        {"Me", "Me", "OrvixSrv", "OrvixSrv", true},
        // Not configured: the caller's default stays and the command still reads.
        {"Unknown::x", "Unknown", "fallback", "", false},
    };
    for (Case const& c : cases) {
        std::string const json = std::string(R"({"symbol": ")") + c.symbol + R"("})";
        ReadOutcome const read = read_client(json.c_str(), &symbols, kClient, "fallback");
        EXPECT_EQ(read.result.result(), ErrorValue::SUCCESS) << c.symbol << ": " << read.result.text();
        EXPECT_EQ(symbols.asked_, c.looked_up) << c.symbol;
        EXPECT_STREQ(read.command.name(), c.symbol) << "the name stays the whole text";
        EXPECT_EQ(read.domain, c.domain) << c.symbol;
        EXPECT_STREQ(read.command.domain(), c.mapper_domain) << c.symbol;
        // Masks the one bit, 32, so the row says nothing about other options.
        EXPECT_EQ((static_cast<uint32_t>(read.command.options()) & 32) != 0, c.unique_hash) << c.symbol;
    }

    // Without domain resolution the caller's domain is the command's own.
    ReadOutcome const unresolved = read_client(R"({"symbol": "Motor"})", &symbols, kCommandClientForm, "Given");
    EXPECT_EQ(unresolved.domain, "Given");
    EXPECT_STREQ(unresolved.command.domain(), "Given");
    // Resolution is asked for but there is no storage to ask, so both domains stay at the empty
    // default.
    ReadOutcome const no_storage = read_client(R"({"symbol": "Motor"})", nullptr, kClient, "");
    EXPECT_EQ(no_storage.domain, "");
    EXPECT_STREQ(no_storage.command.domain(), "");
}

TEST(CommandJsonForm, handshake_options_apply_only_to_session_forms) {
    FakeSymbols symbols;
    // The text carries no options, so the 8192 expected in the first read can come from this value
    // alone. The same text read with kJsonRejectUnknownNames added gives 0, so that flag keeps the
    // handshake bits out.
    symbols.handshake_ = 8192;
    EXPECT_EQ(static_cast<uint32_t>(read_client(R"({"symbol": "x"})", &symbols).command.options()), 8192u);
    EXPECT_EQ(static_cast<uint32_t>(
                  read_client(R"({"symbol": "x"})", &symbols, kClient | kJsonRejectUnknownNames).command.options()),
              0u);
}

TEST(CommandJsonForm, the_command_hash_covers_what_a_run_depends_on) {
    FakeSymbols symbols;
    symbols.add("Motor", "Drives", "Axis");
    // The text each row below varies in one place, so a changed hash can be put down to that one
    // member.
    char const* const base = R"({"symbol": "Motor", "version": 2, "limit": 5, "writeValue": {"a": 1}})";
    uint32_t const base_hash = read_client(base, &symbols).hash;
    EXPECT_EQ(read_client(base, &symbols).hash, base_hash) << "the same text hashes the same";
    // A fixed number: subscriptions compare it between runs, so the formula must not drift.
    EXPECT_EQ(base_hash, 2708973202u);

    struct Case {
        char const* json;
        bool same;
    };
    // Customer data, the read value and the symbol options leave the hash alone; the other members
    // move it. Version 2.5 against 2 shows that the fraction counts, and the row with "offset"
    // shows that the 5 must be tied to its member, since the same number stands under "limit" in
    // the base text.
    Case const cases[] = {
        {R"({"symbol": "Motor", "version": 2, "limit": 5, "writeValue": {"a": 1}, "customerData": "tag"})", true},
        {R"({"symbol": "Motor", "version": 2, "limit": 5, "writeValue": {"a": 1}, "readValue": 7})", true},
        {R"({"symbol": "Motor", "version": 2, "limit": 5, "writeValue": {"a": 1}, "symbolOptions": {"v": 3}})", true},
        {R"({"symbol": "Motor", "version": 2, "limit": 6, "writeValue": {"a": 1}})", false},
        {R"({"symbol": "Motor", "version": 2.5, "limit": 5, "writeValue": {"a": 1}})", false},
        {R"({"symbol": "Motor", "version": 2, "limit": 5, "writeValue": {"a": 2}})", false},
        {R"({"symbol": "Motor", "version": 2, "limit": 5})", false},
        {R"({"symbol": "Motor", "version": 2, "offset": 5, "writeValue": {"a": 1}})", false},
        {R"({"symbol": "Motor", "version": 2, "limit": 5, "writeValue": {"a": 1}, "orderBy": "x"})", false},
        {R"({"symbol": "Motor", "version": 2, "limit": 5, "writeValue": {"a": 1}, "commandOptions": ["Poll"]})", false},
        {R"({"symbol": "Motor", "version": 2, "limit": 5, "writeValue": {"a": 1}, "extensionData": {"b": 1}})", false},
        {R"({"symbol": "Motor::x", "version": 2, "limit": 5, "writeValue": {"a": 1}})", false},
    };
    for (Case const& c : cases) {
        ReadOutcome const read = read_client(c.json, &symbols);
        // Success is asserted first because a refused text could also end with a hash unlike the
        // base one, and a row marked false would then pass for the wrong reason.
        ASSERT_EQ(read.result.result(), ErrorValue::SUCCESS) << c.json << ": " << read.result.text();
        // One comparison covers both directions: a true row fails when the hash moves, a false row
        // when it does not.
        EXPECT_EQ(read.hash == base_hash, c.same) << c.json;
    }

    // The resolved domain takes part: the same text for an unconfigured symbol hashes differently.
    EXPECT_NE(read_client(base, nullptr).hash, base_hash);
    // With UniqueHash, or when the caller says so, the write value is left out.
    char const* const unique_a = R"({"symbol": "x", "commandOptions": ["UniqueHash"], "writeValue": 1})";
    // Differs from the text above in the write value alone, 1 against 2. The table shows that such
    // a change moves the hash when neither the option nor the flag is given.
    char const* const unique_b = R"({"symbol": "x", "commandOptions": ["UniqueHash"], "writeValue": 2})";
    EXPECT_EQ(read_client(unique_a).hash, read_client(unique_b).hash);
    EXPECT_EQ(read_client(R"({"symbol": "x", "writeValue": 1})", nullptr, kClient | kCommandNoWriteValueHash).hash,
              read_client(R"({"symbol": "x", "writeValue": 2})", nullptr, kClient | kCommandNoWriteValueHash).hash);
}

TEST(CommandJsonForm, the_client_form_reads_the_symbol_options_beside_the_configured_ones) {
    FakeSymbols symbols;
    symbols.add("Listing", "OrvixSrv", "ListSymbols");
    symbols.add("Tuned", "Drives", "Axis");
    // Gives "Tuned" two configured members, so the rows below can show one kept against the
    // client's value and one added beside them. "Listing" stays without options.
    symbols.set_options("Tuned", R"({"mode": "fast", "symbolVersion": 1})");
    struct Case {
        char const* json;
        char const* options;  // the command's symbol options, as JSON; empty for none
    };
    // In the last row the client sends symbolVersion 7, mode "slow" and held true. The configured
    // 1 and "fast" win, and held is added because nothing is configured under that name. For
    // "Listing" the client's 1345 goes through unchanged. The expected texts list the members by
    // name, not in the order they were sent.
    Case const cases[] = {
        {R"({"symbol": "Listing", "symbolOptions": {"symbolVersion": 1345}})", R"({"symbolVersion":1345})"},
        {R"({"symbol": "Listing"})", ""},
        {R"({"symbol": "Tuned"})", R"({"mode":"fast","symbolVersion":1})"},
        // The client adds members; the configured ones are not its to change.
        {R"({"symbol": "Tuned", "symbolOptions": {"symbolVersion": 7, "mode": "slow", "held": true}})",
         R"({"held":true,"mode":"fast","symbolVersion":1})"},
    };
    for (Case const& c : cases) {
        ReadOutcome read = read_client(c.json, &symbols);
        ASSERT_EQ(read.result.result(), ErrorValue::SUCCESS) << c.json << ": " << read.result.text();
        // An empty text stands for no options at all: the command must not hold even an empty
        // object.
        if (*c.options == '\0') {
            EXPECT_FALSE(read.command.has_symbol_options()) << c.json;
        } else {
            ASSERT_TRUE(read.command.has_symbol_options()) << c.json;
            EXPECT_EQ(json_text(*read.command.symbol_options()), c.options) << c.json;
        }
    }
    // Anything but an object is refused by its name.
    for (char const* json :
         {R"({"symbol": "Listing", "symbolOptions": 5})", R"({"symbol": "Listing", "symbolOptions": []})"}) {
        ReadOutcome const read = read_client(json, &symbols);
        EXPECT_EQ(read.result.result(), ErrorValue::TYPE_MISMATCH) << json;
        EXPECT_STREQ(read.result.text(), "symbolOptions") << json;
    }
}

// A command read again from a text without values loses the values it had, for both members.
TEST(CommandJsonForm, a_reused_command_drops_the_values_the_text_does_not_carry) {
    Session const session;
    Command command;
    // Both values are filled first, so a reader that merely skipped absent members would leave 6
    // and "old" behind and fail the checks below.
    command.set_read_value(Value(6));
    command.set_write_value(Value("old"));
    ResultPair out;
    uint32_t hash = 0;
    std::string domain;
    command_from_json(CommandSymbolContext{nullptr, &session}, out, json_value(R"({"symbol": "x"})"), command, kClient,
                      hash, domain, "");
    ASSERT_EQ(out.result(), ErrorValue::SUCCESS) << out.text();
    EXPECT_EQ(std::as_const(command).read_value().type(), ValueType::Null);
    EXPECT_EQ(std::as_const(command).write_value().type(), ValueType::Null);
}

TEST(CommandJsonForm, paging_members_enter_the_paging_value) {
    // The limit is put in as a typed value instead of being parsed from text, so the reader meets
    // exactly a UInt32. 3000000000 lies above 2147483647, the largest Int32.
    Value limit_too_big = json_value(R"({"symbol": "x"})");
    limit_too_big.get_object().insert("limit", Value(3000000000u));
    Command big;
    ResultPair out;
    uint32_t big_hash = 0;
    std::string domain;
    Session const session;
    command_from_json(CommandSymbolContext{nullptr, &session}, out, limit_too_big, big, kClient, big_hash, domain, "");
    // An unusable limit is no error: the read succeeds and the member is dropped.
    ASSERT_EQ(out.result(), ErrorValue::SUCCESS);
    EXPECT_FALSE(big.paging()->contains("limit")) << "a UInt32 past 2^31 is no limit";
    // The second read uses the same symbol with no limit at all, so equal hashes show that the
    // dropped number left no trace.
    EXPECT_EQ(big_hash, read_client(R"({"symbol": "x"})").hash) << "and hashes as none";

    // Gives all six paging members at once; each must arrive in the paging value under its own
    // name.
    ReadOutcome const read =
        read_client(R"({"symbol": "x", "limit": 3, "offset": 2, "orderBy": "a DESC", "filter": "a >= 2",)"
                    R"( "maxSubSymbolDepth": 1, "filterMap": [4, 7]})");
    ASSERT_EQ(read.result.result(), ErrorValue::SUCCESS) << read.result.text();
    Value const& paging = *read.command.paging();
    EXPECT_EQ(paging["limit"].get_int32(), 3);
    EXPECT_EQ(paging["offset"].get_int32(), 2);
    EXPECT_STREQ(paging["orderBy"].get_string(), "a DESC");
    EXPECT_EQ(paging["filter"].type(), ValueType::Vector) << "a filter text travels as its object form";
    EXPECT_EQ(paging["maxSubSymbolDepth"].get_int32(), 1);
    EXPECT_EQ(json_text(paging["filterMap"]), "[4,7]");
}

TEST(CommandJsonForm, bad_client_input_gives_the_code_and_the_member) {
    // A wrong type is reported with the name of the member, an unknown or retired option word with
    // that word or its own text, and a numeric option value such as -4 or 256 with an empty text.
    // Parts of the error member are named by path, such as "::error.code". The last rows add
    // kJsonRequireMembers: {"symbol": "x"} reads well without that flag and fails for the missing
    // "error" with it.
    ResultCase const cases[] = {
        {"5", 0, ErrorValue::TYPE_MISMATCH, ""},
        {"[]", 0, ErrorValue::TYPE_MISMATCH, ""},
        {"{}", 0, ErrorValue::INVALID_SYMBOL, ""},
        {R"({"symbol": 5})", 0, ErrorValue::INVALID_SYMBOL, ""},
        {R"({"symbol": "x", "filter": "a == 1 && b == 2 || c == 3"})", 0, ErrorValue::PAGING, nullptr},
        {R"({"symbol": "x", "commandOptions": "Poll"})", 0, ErrorValue::TYPE_MISMATCH, "commandOptions"},
        {R"({"symbol": "x", "commandOptions": [4]})", 0, ErrorValue::TYPE_MISMATCH, "commandOptions"},
        {R"({"symbol": "x", "commandOptions": ["Sparkle"]})", 0, ErrorValue::INVALID_PARAMETER, "Sparkle"},
        {R"({"symbol": "x", "commandOptions": -4})", 0, ErrorValue::INVALID_PARAMETER, ""},
        {R"({"symbol": "x", "commandOptions": 256})", 0, ErrorValue::INVALID_PARAMETER, ""},
        {R"({"symbol": "x", "commandOptions": ["Check"]})", 0, ErrorValue::INVALID_PARAMETER, kCheckOptionRetired},
        {R"({"symbol": "x", "disabledCommandOptions": ["ForceSingleWrite"]})", 0, ErrorValue::INVALID_PARAMETER,
         kForceSingleWriteOptionRetired},
        {R"({"symbol": "x", "disabledCommandOptions": {}})", 0, ErrorValue::TYPE_MISMATCH, "disabledCommandOptions"},
        {R"({"symbol": "x", "extensionData": 5})", 0, ErrorValue::TYPE_MISMATCH, "extensionData"},
        {R"({"symbol": "x", "error": 5})", 0, ErrorValue::PROTOCOL, "error object"},
        {R"({"symbol": "x", "error": {"code": -1}})", 0, ErrorValue::INVALID_PARAMETER, "::error.code"},
        {R"({"symbol": "x", "error": {"code": "1"}})", 0, ErrorValue::TYPE_MISMATCH, "::error.code"},
        {R"({"symbol": "x", "error": {"code": 1, "reason": 5}})", 0, ErrorValue::TYPE_MISMATCH, "::error.reason"},
        {R"({"symbol": "x", "error": {"code": 1}})", kJsonRequireMembers, ErrorValue::REQUIRED_FIELD, "::error.reason"},
        {R"({"symbol": "x", "error": {"reason": ""}})", kJsonRequireMembers, ErrorValue::REQUIRED_FIELD,
         "::error.code"},
        {R"({"symbol": "x"})", kJsonRequireMembers, ErrorValue::REQUIRED_FIELD, "error"},
    };
    for (ResultCase const& c : cases) {
        ReadOutcome const read = read_client(c.json, nullptr, kClient | c.flags);
        EXPECT_EQ(read.result.result(), c.result) << c.json << ": " << read.result.text();
        // EXPECT_STREQ with nullptr would demand a null text, so the filter row, which mixes &&
        // and || and leaves its wording open, has to skip the comparison.
        if (c.text != nullptr) {
            EXPECT_STREQ(read.result.text(), c.text) << c.json;
        }
    }

    // Values whose member names break the key rules are refused, naming the member.
    for (char const* json :
         {R"({"symbol": "x", "writeValue": {"a::b": 1}})", R"({"symbol": "x", "readValue": {"a[1]": 1}})"}) {
        // The two keys hold "::" and "[1]", the marks that end the looked-up name in the domain
        // test. Just the failure is checked, so the code and text may vary.
        ReadOutcome const read = read_client(json);
        EXPECT_NE(read.result.result(), ErrorValue::SUCCESS) << json;
    }
    // A failed read also leaves its text in the command's reason. The std::string on the right
    // makes this compare characters and not addresses, and the compare ends before the temporary
    // outcome is destroyed.
    EXPECT_EQ(read_client(R"({"symbol": "x", "error": 5})").command.reason(), std::string("error object"));
}

TEST(CommandJsonForm, option_lists_add_and_remove_bits) {
    // "None" is a valid word that sets no bit, unlike an unknown word, which is refused.
    EXPECT_EQ(static_cast<uint32_t>(read_client(R"({"symbol": "x", "commandOptions": ["None"]})").command.options()),
              0u);
    // The bits of the first list are set and those of the second then cleared. Replace goes in and
    // comes out again, which leaves 4 | 2, or 6, for the other two words. Disabling Offline, which
    // was not set, changes nothing.
    ReadOutcome const read = read_client(R"({"symbol": "x", "commandOptions": ["Poll", "Replace", "SendErrorMessage"],)"
                                         R"( "disabledCommandOptions": ["Replace", "Offline"]})");
    EXPECT_EQ(static_cast<uint32_t>(read.command.options()), 4u | 2u);
}

TEST(CommandJsonForm, the_error_member_of_an_answer) {
    struct Case {
        char const* error;
        // The result the command holds before the read, which decides whether the error member is
        // looked at.
        ErrorValue prior;
        int32_t result;
        uint32_t extension_result;
        char const* reason;
    };
    // Code 7 of "Drives" becomes both the result and the extension result, while 269 of "OrvixSrv"
    // and 1537 without a domain set the result alone. The reason is joined from the parts present:
    // "Drives", "jammed" and "axis 2" give "Drives jammed: axis 2", and without a message it is
    // "OrvixSrv: bad". An earlier SUCCESS or EXTENSION may be replaced, but PAGING, which is 298,
    // stays.
    Case const cases[] = {
        {R"({"domain": "Drives", "code": 7, "message": "jammed", "reason": "axis 2"})", ErrorValue::SUCCESS, 7, 7,
         "Drives jammed: axis 2"},
        {R"({"domain": "OrvixSrv", "code": 269, "reason": "bad"})", ErrorValue::SUCCESS, 269, 0, "OrvixSrv: bad"},
        {R"({"code": 1537, "message": "TYPE_MISMATCH"})", ErrorValue::EXTENSION, 1537, 0, "TYPE_MISMATCH"},
        {R"({"reason": "only"})", ErrorValue::SUCCESS, 0, 0, "only"},
        // Another error is kept; the member is not read.
        {R"({"code": 7, "reason": "x"})", ErrorValue::PAGING, 298, 0, "before"},
    };
    for (Case const& c : cases) {
        Command command;
        command.mapper()->set_server_result(c.prior);
        // A marker that survives only where the member is left unread, as in the PAGING row.
        command.set_reason("before");
        ResultPair out;
        std::string const json = std::string(R"({"error": )") + c.error + "}";
        // The returned code tells whether the member could be read, not which error it carries, so
        // it is SUCCESS in each row, including the one that skips the member.
        EXPECT_EQ(command_error_from_json(out, json_value(json), command, "", false).result(), ErrorValue::SUCCESS)
            << c.error << ": " << out.text();
        EXPECT_EQ(static_cast<int32_t>(command.result()), c.result) << c.error;
        EXPECT_EQ(command.extension_result(), c.extension_result) << c.error;
        EXPECT_STREQ(command.reason(), c.reason) << c.error;
    }
}

// Writes the client form with a fresh session. kCommandNoTimes is added whatever the caller
// passes, so processing times cannot enter the texts that the tests compare literally.
Value write_client(Command const& command, FakeSymbols* symbols = nullptr, JsonFormFlags flags = kCommandClientForm) {
    Session const session;
    Value written;
    command_to_json(CommandSymbolContext{symbols, &session}, command, written, flags | kCommandNoTimes);
    return written;
}

TEST(CommandJsonForm, client_answers_carry_what_the_client_asked_for) {
    Command plain("Motor");
    plain.set_write_value(Value(5));
    plain.set_read_value(Value(6));
    // The write value 5 is set on the command but missing here, because neither an option nor a
    // state flag asks for it.
    EXPECT_EQ(json_text(write_client(plain)), R"({"readValue":6,"symbol":"Motor","version":0.0})");

    Command echoed = plain;
    // Option bit 1 is written back as "SendWriteValue" and brings the write value 5 along.
    echoed.set_options(static_cast<CommandOption>(1));
    EXPECT_EQ(json_text(write_client(echoed)),
              R"({"commandOptions":["SendWriteValue"],"readValue":6,"symbol":"Motor","version":0.0,"writeValue":5})");
    Command preserved = plain;
    // The state flag alone brings the write value as well; the option bit stays unset on this
    // copy.
    preserved.mapper()->set_state_flags(static_cast<uint32_t>(CommandStateFlag::PreserveWriteValue));
    EXPECT_TRUE(write_client(preserved).contains("writeValue"));
    // A new command answers its null read value; without that state bit a null one is left out.
    Command null_write("Motor");
    // The option asks for the write value, but none was set, and a null one is left out even so.
    null_write.set_options(static_cast<CommandOption>(1));
    EXPECT_FALSE(write_client(null_write).contains("writeValue"));
    EXPECT_EQ(json_text(write_client(null_write)["readValue"]), "null");
    // Clearing the state flags takes away the bit that made the null read value appear a moment
    // ago.
    null_write.mapper()->set_state_flags(0);
    EXPECT_FALSE(write_client(null_write).contains("readValue"));

    Command raw("Motor");
    // With Raw the read value's string is taken as JSON already, so the answer holds an object.
    // Written as an ordinary string it would come out quoted and escaped.
    raw.mapper()->set_state_flags(static_cast<uint32_t>(CommandStateFlag::Raw));
    raw.set_read_value(Value(R"({"a":1})"));
    EXPECT_EQ(json_text(write_client(raw)["readValue"]), R"({"a":1})");

    Command mapped("Motor");
    // When the domain is resolved, the answer's symbol is the mapping "Axis::speed" and not the
    // command's name "Motor".
    mapped.mapper()->set_mapping("Axis::speed");
    EXPECT_STREQ(write_client(mapped, nullptr, kCommandClientForm | kCommandResolveDomain)["symbol"].get_string(),
                 "Axis::speed");

    Command paged("List");
    // Drops the null read value, so the expected text below is down to paging, symbol and version.
    // Only offset and orderBy are set, yet limit and maxEntries are written too, as 0.
    paged.mapper()->set_state_flags(0);
    paged.paging()->ensure_object().insert("offset", Value(2));
    paged.paging()->ensure_object().insert("orderBy", Value("x"));
    EXPECT_EQ(json_text(write_client(paged)),
              R"({"limit":0,"maxEntries":0,"offset":2,"orderBy":"x","symbol":"List","version":0.0})");
}

TEST(CommandJsonForm, client_errors_name_code_domain_and_message) {
    FakeSymbols symbols;
    struct Case {
        ErrorValue result;
        uint32_t extension_result;
        char const* domain;
        uint32_t options;
        char const* reason;
        char const* error;  // nullptr: no "error" member
    };
    // Without option bit 2 the error is brief: code and domain, or code and reason. With it the
    // message is added, and for TYPE_MISMATCH also a standard reason when the command has none.
    // The server's own code names "OrvixSrv" although the command belongs to "Drives". For
    // EXTENSION the code is the extension result, 17, and its message comes from the symbol
    // storage. An extension result of 17 beside SUCCESS is still reported as an error.
    Case const cases[] = {
        {ErrorValue::SUCCESS, 0, "Drives", 0, "", nullptr},
        {ErrorValue::TYPE_MISMATCH, 0, "Drives", 2, "",
         R"({"code":1537,"domain":"OrvixSrv","message":"TYPE_MISMATCH",)"
         R"("reason":"The value type does not match the type defined in the schema"})"},
        {ErrorValue::TYPE_MISMATCH, 0, "OrvixSrv", 0, "why", R"({"code":1537,"reason":"why"})"},
        {ErrorValue::EXTENSION, 17, "Drives", 2, "jam",
         R"({"code":17,"domain":"Drives","message":"Drives says 17",)"
         R"("reason":"jam"})"},
        {ErrorValue::SUCCESS, 17, "Drives", 0, "", R"({"code":17,"domain":"Drives"})"},
    };
    for (Case const& c : cases) {
        Command command("Motor");
        command.mapper()->set_server_result(c.result);
        command.set_extension_result(c.extension_result);
        command.mapper()->set_domain(c.domain);
        command.set_options(static_cast<CommandOption>(c.options));
        command.set_reason(c.reason);
        Value const written = write_client(command, &symbols);
        if (c.error == nullptr) {
            EXPECT_FALSE(written.contains("error")) << json_text(written);
        } else {
            EXPECT_EQ(json_text(written["error"]), c.error);
        }
    }
}

// A command whose members hold values unlike the defaults, so a round trip that lost one or
// swapped two would show it. The failure and group tests use it as well.
Command full_command() {
    Command command("Motor::speed");
    ICommandMapper& mapper = *command.mapper();
    mapper.set_mapping("Axis::speed");
    mapper.set_domain("Drives");
    mapper.set_path("speed");
    mapper.set_source_name("Motor");
    mapper.set_server_result(ErrorValue::EXTENSION);
    // Adds a bit that has no name. It lets the round trip tell the two ways of writing flags
    // apart, as names or as a number.
    mapper.set_state_flags(static_cast<uint32_t>(CommandStateFlag::Mapped) | 0x100000);
    // Lies above 2147483647, so a tag that passed through a signed 32-bit number would come back
    // changed.
    mapper.set_tag(0xDEADBEEF);
    command.set_options(static_cast<CommandOption>(4 | 128));
    command.set_extension_result(12);
    command.set_reason("jam");
    command.set_customer_data("c");
    command.set_read_value(json_value(R"({"r": [1, 2]})"));
    command.set_write_value(Value(3));
    command.set_extension_data(json_value(R"({"comment": "note"})"));
    command.paging()->ensure_object().insert("limit", Value(4));
    command.set_processed_start(Timestamp(1'700'000'000'000'000'000));
    // Half a second after the start, so a time cut to whole seconds on the way would be noticed.
    command.set_processed_end(Timestamp(1'700'000'000'500'000'000));
    return command;
}

TEST(CommandJsonForm, the_full_form_round_trips) {
    Command const original = full_command();
    // Runs once with enumerations as numbers and once as names; both must give back the same
    // command, except for the state flags.
    for (JsonFormFlags names : {JsonFormFlags{0}, kJsonEnumNames}) {
        Value written;
        // The hash has to be written because the read below uses kJsonRequireMembers, which
        // refuses a text without it. The read value is asked for so that it can be compared.
        command_to_json_without_session(original, written, names | kCommandWriteHash | kCommandWriteReadValue);
        Command read;
        ResultPair out;
        command_from_json_without_session(out, written, read, names | kJsonRequireMembers, "");
        ASSERT_EQ(out.result(), ErrorValue::SUCCESS) << out.text() << " " << json_text(written);
        EXPECT_STREQ(read.name(), "Motor::speed");
        EXPECT_STREQ(read.mapping(), "Axis::speed");
        EXPECT_STREQ(read.domain(), "Drives");
        EXPECT_STREQ(read.path(), "speed");
        EXPECT_STREQ(read.mapper()->source_name(), "Motor");
        EXPECT_EQ(read.result(), ErrorValue::EXTENSION);
        EXPECT_EQ(read.extension_result(), 12u);
        // 132 is 4 | 128, the two option bits set in full_command.
        EXPECT_EQ(static_cast<uint32_t>(read.options()), 132u);
        EXPECT_STREQ(read.reason(), "jam");
        EXPECT_STREQ(read.customer_data(), "c");
        EXPECT_EQ(read.mapper()->tag(), 0xDEADBEEFu);
        // The name form drops the unnamed bit; the number form keeps it.
        EXPECT_EQ(read.mapper()->state_flags(), names != 0 ? 64u : 64u | 0x100000u);
        EXPECT_EQ(json_text(read.read_value()), R"({"r":[1,2]})");
        EXPECT_EQ(read.write_value().get_int32(), 3);
        EXPECT_EQ(json_text(read.extension_data()), R"({"comment":"note"})");
        EXPECT_EQ((*read.paging())["limit"].get_int32(), 4);
        EXPECT_EQ(read.processed_start().nanoseconds(), original.processed_start().nanoseconds());
        EXPECT_EQ(read.processed_end().nanoseconds(), original.processed_end().nanoseconds());
    }

    Value lean;
    // The original has a read value, extension data and both times, and still none of them is
    // written with this flag alone. The write value is not among the extras and stays.
    command_to_json_without_session(original, lean, kCommandNoExtras);
    for (char const* absent : {"hash", "readValue", "extensionData", "processedStart", "processedEnd"}) {
        EXPECT_FALSE(lean.contains(absent)) << absent;
    }
    EXPECT_TRUE(lean.contains("writeValue"));
}

TEST(CommandJsonForm, full_form_failures_name_the_member) {
    Value written;
    // Written once as a complete text. Each row then spoils one member in a copy of its own, so
    // the error must come from that member.
    command_to_json_without_session(full_command(), written, kCommandWriteHash);
    struct Case {
        char const* member;
        char const* value;  // nullptr: the member is removed
        ErrorValue result;
        char const* text;
    };
    // The text is the path from the caller's prefix "cmd" down to the member, and to
    // "cmd.extensionData.comment" one level deeper. An unknown option word such as "Sparkle" is
    // accepted here, while the client form refuses it; the number 256 is refused in both forms.
    Case const cases[] = {
        {"name", nullptr, ErrorValue::REQUIRED_FIELD, "cmd.name"},
        {"hash", nullptr, ErrorValue::REQUIRED_FIELD, "cmd.hash"},
        {"flags", nullptr, ErrorValue::REQUIRED_FIELD, "cmd.flags"},
        {"name", "5", ErrorValue::TYPE_MISMATCH, "cmd.name"},
        {"options", "[\"Sparkle\"]", ErrorValue::SUCCESS, ""},
        {"options", "256", ErrorValue::INVALID_PARAMETER, "cmd.options"},
        {"result", "\"1\"", ErrorValue::TYPE_MISMATCH, "cmd.result"},
        {"extensionResult", "-1", ErrorValue::TYPE_MISMATCH, "cmd.extensionResult"},
        {"hash", "-1", ErrorValue::TYPE_MISMATCH, "cmd.hash"},
        {"processedStart", "\"yesterday\"", ErrorValue::INVALID_PARAMETER, "cmd.processedStart"},
        {"processedEnd", "5", ErrorValue::TYPE_MISMATCH, "cmd.processedEnd"},
        {"flags", "{}", ErrorValue::TYPE_MISMATCH, "cmd.flags"},
        {"extensionData", "5", ErrorValue::TYPE_MISMATCH, "cmd.extensionData"},
        {"extensionData", R"({"comment": 5})", ErrorValue::TYPE_MISMATCH, "cmd.extensionData.comment"},
        {"customerData", "[]", ErrorValue::TYPE_MISMATCH, "cmd.customerData"},
    };
    for (Case const& c : cases) {
        Value source = written;
        // The member is taken out in each row. A row with a value then puts its own in the free
        // place, and a row without one tests the missing member.
        source.get_object().remove(c.member);
        if (c.value != nullptr) source.get_object().insert(c.member, json_value(c.value));
        Command read;
        ResultPair out;
        command_from_json_without_session(out, source, read, kJsonRequireMembers, "cmd");
        EXPECT_EQ(out.result(), c.result) << c.member << " " << (c.value ? c.value : "missing");
        EXPECT_STREQ(out.text(), c.text) << c.member;
    }
    Command read;
    ResultPair out;
    EXPECT_EQ(command_from_json_without_session(out, json_value("{}"), read, 0, "").result(), ErrorValue::SUCCESS)
        << "without the flag every member is optional";
}

TEST(CommandJsonForm, processing_times_as_spans_or_dates) {
    Command command("x");
    // With option bit 8192 and no flags, the start of 1'500'000'000 ns is written as the span
    // "PT1.5S". With kJsonRequireMembers the same time becomes a date, one and a half seconds
    // after the start of 1970.
    command.set_options(static_cast<CommandOption>(8192));
    command.set_processed_start(Timestamp(1'500'000'000));
    Value written;
    // The times are added as members to a value the caller provides, so it is made an object
    // first.
    written.set_type(ValueType::Struct);
    command_times_to_json(command, written, 0);
    EXPECT_EQ(json_text(written), R"({"processedStart":"PT1.5S"})") << "the end at 0 is left out";
    // Writes into the object that already holds the span, so the date must replace it and not
    // stand beside it.
    command_times_to_json(command, written, kJsonRequireMembers);
    EXPECT_EQ(json_text(written), R"({"processedStart":"1970-01-01T00:00:01.5Z"})");

    Timestamp time;
    ResultPair out;
    // With true as the last argument the reader takes spans as well as dates: "PT1.5S" gives
    // 1'500'000'000 ns here, and a date is read the same way further down.
    EXPECT_EQ(processed_time_from_json(out, json_value(R"("PT1.5S")"), time, 0, "t", true).result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(time.nanoseconds(), 1'500'000'000);
    EXPECT_EQ(processed_time_from_json(out, json_value(R"("soon")"), time, 0, "t", true).result(),
              ErrorValue::INVALID_PARAMETER);
    EXPECT_STREQ(out.text(), "t");
    // The ResultPair still holds the failure of "soon"; this read must report its own success in
    // spite of it.
    EXPECT_EQ(processed_time_from_json(out, json_value(R"("1970-01-01T00:00:02Z")"), time, 0, "t", true).result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(time.nanoseconds(), 2'000'000'000);
}

TEST(CommandGroupJson, groups_round_trip_and_leave_out_what_the_flags_say) {
    CommandGroup group("Drives");
    group.set_result(2048);
    group.mapper()->set_state(1);
    // Of these two bits only 16 has a name, "WebSocket". The names written below therefore lose
    // 128, and the group read back holds 16 instead of 144.
    group.mapper()->set_state_flags(16 | 128);
    group.add(full_command());
    group.emplace("Second");

    Value written;
    command_group_to_json(group, written, kJsonEnumNames | kCommandWriteHash);
    EXPECT_EQ(json_text(written["changeState"]), R"(["CHANGED"])");
    EXPECT_EQ(json_text(written["flags"]), R"(["WebSocket"])");
    // The target starts with another domain and a command of its own, so a reader that added to it
    // instead of replacing its content would fail the comparison.
    CommandGroup read("old");
    read.emplace("stale");
    ResultPair out;
    // The text holds names, but the reader is not given kJsonEnumNames: it has to recognise a list
    // of names by itself.
    ASSERT_EQ(command_group_from_json(out, written, read, kJsonRequireMembers, "").result(), ErrorValue::SUCCESS)
        << out.text();
    EXPECT_STREQ(read.domain(), "Drives");
    EXPECT_EQ(read.result(), 2048u);
    // Holds although the state flags are 16 on one side and 144 on the other, so equality of
    // groups does not depend on those flags.
    EXPECT_TRUE(read == group) << "the stale command is gone";
    EXPECT_EQ(read.mapper()->state(), 1u);
    EXPECT_EQ(read.mapper()->state_flags(), 16u);

    Value lean;
    // With this flag a group without commands shrinks to its domain and result.
    command_group_to_json(CommandGroup("Empty"), lean, 0x40000);
    EXPECT_EQ(json_text(lean), R"({"domain":"Empty","result":0})");

    // Failures inside a command are named without its position in the list, as in
    // "group.commands.name", and an element that is no object is reported as "group.commands". The
    // two rows with "INVALID" share one text: it is refused at that word without flags and
    // accepted with 0x1000.
    ResultCase const cases[] = {
        {"7", 0, ErrorValue::TYPE_MISMATCH, "group"},
        {R"({"result": 0})", kJsonRequireMembers, ErrorValue::REQUIRED_FIELD, "group.domain"},
        {R"({"domain": "d", "result": -2})", 0, ErrorValue::TYPE_MISMATCH, "group.result"},
        {R"({"domain": "d", "commands": {}})", 0, ErrorValue::TYPE_MISMATCH, "group.commands"},
        {R"({"domain": "d", "commands": [{"name": 1}]})", 0, ErrorValue::TYPE_MISMATCH, "group.commands.name"},
        {R"({"domain": "d", "commands": [5]})", 0, ErrorValue::TYPE_MISMATCH, "group.commands"},
        {R"({"domain": "d", "changeState": ["INVALID", "FORCE"]})", 0, ErrorValue::INVALID_PARAMETER,
         "group.changeState.INVALID"},
        {R"({"domain": "d", "changeState": ["INVALID", "FORCE"]})", 0x1000, ErrorValue::SUCCESS, ""},
        {R"({"domain": "d", "result": 0, "commands": []})", kJsonRequireMembers, ErrorValue::REQUIRED_FIELD,
         "group.changeState"},
    };
    for (ResultCase const& c : cases) {
        // A new group for each row, so nothing from a partly read text reaches the next one.
        CommandGroup target;
        ResultPair failure;
        command_group_from_json(failure, json_value(c.json), target, c.flags, "group");
        EXPECT_EQ(failure.result(), c.result) << c.json;
        EXPECT_STREQ(failure.text(), c.text) << c.json;
    }
}

}  // namespace
}  // namespace OrvixSrv

namespace OrvixSrv {
namespace {

// Every member given every kind of JSON value: no read may crash, and a refused full-form member is named.
TEST(CommandJsonForm, any_value_in_any_member_is_read_or_refused) {
    // Twelve values that cover the JSON kinds, with a few that suit some member, such as ["Poll"]
    // for the options. With 15 client members and two sets of flags they make 360 reads, and with
    // 17 full-form members another 204.
    char const* const values[] = {"null",        "true",   "-1",          "3000000000",
                                  "1.5",         R"("x")", "[]",          "[1]",
                                  R"(["Poll"])", "{}",     R"({"a": 1})", R"({"code": 1, "reason": 2})"};
    char const* const client_members[] = {"symbol",         "version",
                                          "limit",          "offset",
                                          "orderBy",        "filter",
                                          "filterMap",      "maxSubSymbolDepth",
                                          "commandOptions", "disabledCommandOptions",
                                          "customerData",   "extensionData",
                                          "readValue",      "writeValue",
                                          "error"};
    for (char const* member : client_members) {
        for (char const* value : values) {
            Value source = json_value(R"({"symbol": "x"})");
            // Update and not just insert, because "symbol" is itself one of the members tried and
            // is already in the text.
            source.get_object().insert_or_update(member, json_value(value));
            for (JsonFormFlags flags : {kClient, kClient | kJsonRequireMembers | kCommandNoExtras}) {
                // The outcome is dropped on purpose, since a value may be valid for one member and
                // wrong for another; returning at all is what counts here.
                ReadOutcome const read = read_client(Testing::json_text(source).c_str(), nullptr, flags);
                (void)read;
            }
        }
    }

    Value full;
    // The hash is included because the reads below require it; without it they would fail for that
    // member and not for the one under test.
    command_to_json_without_session(Command("x"), full, kCommandWriteHash);
    char const* const full_members[] = {
        "name",         "mapping",        "domain", "options",      "result",       "extensionResult",
        "resultString", "processedStart", "path",   "symbolName",   "flags",        "hash",
        "readValue",    "writeValue",     "paging", "customerData", "extensionData"};
    for (char const* member : full_members) {
        for (char const* value : values) {
            Value source = full;
            source.get_object().insert_or_update(member, json_value(value));
            Command read;
            ResultPair out;
            command_from_json_without_session(out, source, read, kJsonRequireMembers, "c");
            // Success is allowed, as many values suit their member; only a refusal has to name it.
            if (out.result() != ErrorValue::SUCCESS) {
                // Compares the beginning and not the whole text, since a failure may lie deeper,
                // as with "cmd.extensionData.comment" above.
                EXPECT_TRUE(std::string(out.text()).starts_with(std::string("c.") + member))
                    << member << "=" << value << ": " << out.text();
            }
        }
    }
}

// The buffered pieces write what the SDK's own pieces write: texts that need no escape and integral
// doubles by themselves, everything else through the SDK, across the buffer's edge too.
TEST(BufferedPieces, write_the_same_text_as_the_sdk_pieces) {
    std::string const long_plain(1500, 'a');
    // Plain texts of 8 and 16 bytes stand beside ones whose quote, backslash or control byte comes
    // late, where a check of just the first bytes would miss it. The text with a zero byte is
    // given its length of 12, because from the pointer alone it would end after "before". The runs
    // of 1021 and 1500 letters add bulk to the output.
    std::string const texts[] = {"",
                                 "Plant.Line0::Motor0",
                                 "eight by",
                                 "sixteen bytes ok",
                                 "a quote in word two \" here",
                                 "a backslash at the end of it\\",
                                 std::string("control in the second word \x01", 28),
                                 "tab\there",
                                 "\x7f is copied",
                                 "n\xc3\xa4he",
                                 std::string("before\0after", 12),
                                 std::string(1021, 'b'),
                                 long_plain};
    // Zero is tried with both signs, and 9007199254740991 and 9007199254740992 are 2^53 - 1 and
    // 2^53, where doubles stop holding each whole number exactly. NaN and infinity have no JSON
    // number, so here the two writers need only agree.
    double const numbers[] = {0.0,   -0.0, 1.0,  -3.0, 9007199254740991.0, 9007199254740992.0,
                              1e300, 0.25, -1.5, 1e-7, std::nan(""),       -INFINITY};
    // Sends one fixed sequence through whichever writer it is given, so a difference in the texts
    // can come only from the writers. The comma after the last double is followed by the two
    // integers, which keeps the array well formed.
    auto const write = [&](auto& pieces) {
        pieces.raw("[");
        for (std::string const& text : texts) {
            pieces.string(text);
            pieces.raw(",");
        }
        for (double const number : numbers) {
            pieces.number(number);
            pieces.raw(",");
        }
        // The smallest signed and the largest unsigned 64-bit number, so one integer call has to
        // handle both ends: -9223372036854775808 and 18446744073709551615.
        pieces.integer(INT64_MIN);
        pieces.raw(",");
        pieces.integer(UINT64_MAX);
        pieces.raw("]");
    };
    // Takes its start text by value, writes behind it and returns the whole. finish has to run
    // before the return, as it completes the text and reports any failure.
    auto const sdk_text = [&](std::string out) {
        Detail::JsonPieces pieces(out);
        write(pieces);
        EXPECT_EQ(pieces.finish(), ErrorValue::SUCCESS);
        return out;
    };
    auto const buffered_text = [&](std::string out) {
        Detail::JsonPieces pieces(out);
        BufferedPieces buffered(pieces);
        write(buffered);
        // Hands what is still buffered to the pieces below. It must come before finish, or the
        // tail of the text would be missing when the text is closed.
        buffered.flush();
        EXPECT_EQ(pieces.finish(), ErrorValue::SUCCESS);
        return out;
    };
    // The output goes behind text that is already there, one character here and 5000 in the next
    // line, and both writers must cope with either start.
    EXPECT_EQ(buffered_text("{"), sdk_text("{"));
    EXPECT_EQ(buffered_text(std::string(5000, ' ')), sdk_text(std::string(5000, ' ')));

    // A text that is not UTF-8 still fails the whole text.
    std::string out = "kept";
    {
        Detail::JsonPieces pieces(out);
        BufferedPieces buffered(pieces);
        buffered.raw("[");
        // The byte 0xff occurs nowhere in UTF-8. The call itself reports nothing; the failure
        // appears when finish is called, after the closing bracket has been accepted.
        buffered.string("bad \xff");
        buffered.raw("]");
        buffered.flush();
        EXPECT_EQ(pieces.finish(), ErrorValue::ENCODE);
    }
    // Checked after both writers are gone, so neither their destructors nor the failed text, not
    // even its "[", may have left a mark on the string.
    EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace OrvixSrv
