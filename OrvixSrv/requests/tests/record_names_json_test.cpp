// Enumeration names, command bit sets, contexts and result pairs in JSON.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "OrvixSrv/Context.h"
#include "OrvixSrv/Host.h"
#include "json_values.h"
#include "values/json_enum_form.h"
#include "values/json_record_form.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// One row of a read table. `value` is compared only when `result` is SUCCESS and `text` only when
// it is not, so the other column holds a filler 0 or "".
struct ReadCase {
    char const* json;
    JsonFormFlags flags;
    ErrorValue result;
    int64_t value;     // when read
    char const* text;  // of the failure
};

// The table is taken by reference so that N is deduced and rows can be added without a count.
// `what` and the row's JSON label each expectation, since all rows share the same lines.
template <std::size_t N, class Read>
void check_reads(char const* what, ReadCase const (&cases)[N], Read&& read) {
    for (ReadCase const& c : cases) {
        Value const source = json_value(c.json);
        ResultPair out;
        // A marker that no row expects as its value, so a stored value can be told from one left
        // alone.
        int64_t value = -12345;
        read(out, source, c.flags, value);
        EXPECT_EQ(out.result(), c.result) << what << " " << c.json;
        if (c.result == ErrorValue::SUCCESS) {
            EXPECT_EQ(value, c.value) << what << " " << c.json;
        } else {
            EXPECT_STREQ(out.text(), c.text) << what << " " << c.json;
            EXPECT_EQ(value, -12345) << what << " " << c.json << ": a failed read changes nothing";
        }
    }
}

// A reader for check_reads: `from_json` into a fresh T under `path`, the value kept only when it succeeds.
template <class T, class FromJson>
auto reader_of(FromJson from_json, char const* path) {
    // The function and the path pointer are captured by copy because the lambda runs after
    // reader_of has returned. The path's characters are not copied, so it must outlive the lambda,
    // as a literal does.
    return [from_json, path](ResultPair& out, Value const& source, JsonFormFlags flags, int64_t& v) {
        T target{};
        if (from_json(out, source, target, flags, path).result() == ErrorValue::SUCCESS) {
            // int64_t holds both Severity's -1 and the whole range of uint32_t, so one table type
            // serves enumerations and bit sets.
            v = static_cast<int64_t>(target);
        }
    };
}

TEST(EnumNamesJson, enumerations_read_numbers_in_range_and_names_in_any_case) {
    // Both edges of the range are covered: -1 and 4 are accepted, -2 and 5 refused. A bad number
    // reports the path alone, while an unknown name is added to it, as in severity.loud. A
    // fraction is a wrong type, not a value out of range.
    ReadCase const severities[] = {
        {R"("warning")", 0, ErrorValue::SUCCESS, 2, ""},
        {R"("DIAGNOSTICS")", 0, ErrorValue::SUCCESS, -1, ""},
        {"4", 0, ErrorValue::SUCCESS, 4, ""},
        {"5", 0, ErrorValue::INVALID_PARAMETER, 0, "severity"},
        {"-2", 0, ErrorValue::INVALID_PARAMETER, 0, "severity"},
        {R"("loud")", 0, ErrorValue::INVALID_PARAMETER, 0, "severity.loud"},
        {"1.5", 0, ErrorValue::TYPE_MISMATCH, 0, "severity"},
    };
    check_reads("severity", severities, reader_of<Severity>(severity_from_json, "severity"));

    // 2 is accepted and 3 refused. `true` is not taken as 1 but is a type mismatch.
    ReadCase const request_types[] = {
        {R"("readwrite")", 0, ErrorValue::SUCCESS, 1, ""},
        {"2", 0, ErrorValue::SUCCESS, 2, ""},
        {"3", 0, ErrorValue::INVALID_PARAMETER, 0, "requestType"},
        {"true", 0, ErrorValue::TYPE_MISMATCH, 0, "requestType"},
    };
    check_reads("request type", request_types, reader_of<RequestType>(request_type_from_json, "requestType"));

    // A change type is passed through whatever its number; only a name must be known.
    ReadCase const change_types[] = {
        {R"("Dispose")", 0, ErrorValue::SUCCESS, 2, ""},
        {"77", 0, ErrorValue::SUCCESS, 77, ""},
        {R"("Vanish")", 0, ErrorValue::INVALID_PARAMETER, 0, "change.Vanish"},
    };
    check_reads("change type", change_types, reader_of<AlarmChangeType>(alarm_change_type_from_json, "change"));
}

TEST(EnumNamesJson, enumerations_write_numbers_or_names_with_a_fallback_name) {
    Value written;
    // 7 is outside the range that severity_from_json accepts. The name form falls back to "Info"
    // and loses the number, while the number form below keeps the 7.
    severity_to_json(static_cast<Severity>(7), written, kJsonEnumNames);
    EXPECT_EQ(json_text(written), R"("Info")");
    severity_to_json(static_cast<Severity>(7), written, 0);
    EXPECT_EQ(json_text(written), "7");
    request_type_to_json(RequestType::Event, written, kJsonEnumNames);
    EXPECT_EQ(json_text(written), R"("Event")");
    request_type_to_json(static_cast<RequestType>(9), written, kJsonEnumNames);
    EXPECT_EQ(json_text(written), R"("Subscription")");
    alarm_change_type_to_json(static_cast<AlarmChangeType>(77), written, kJsonEnumNames);
    EXPECT_EQ(json_text(written), R"("Raise")");
    alarm_change_type_to_json(AlarmChangeType::Change, written, 0);
    EXPECT_EQ(json_text(written), "1");
}

TEST(EnumNamesJson, command_options_read_as_bits_or_names) {
    // Names are joined by OR: Poll is 4 and Replace 128, giving 132, and "None" adds no bit.
    // 524288 is bit 19, 1048576 is bit 20. The set must be a number or an array of strings;
    // anything else is a type mismatch. A retired name reports its own constant instead of the
    // path.
    ReadCase const cases[] = {
        {R"(["Poll", "Replace"])", 0, ErrorValue::SUCCESS, 132, ""},
        {R"(["poll", "None", "extension4"])", 0, ErrorValue::SUCCESS, 4 | 524288, ""},
        {R"(["None"])", 0, ErrorValue::SUCCESS, 0, ""},
        {"[]", 0, ErrorValue::SUCCESS, 0, ""},
        {"524288", 0, ErrorValue::SUCCESS, 524288, ""},
        // Bits 8, 15 and everything above bit 19 are no options.
        {"256", 0, ErrorValue::INVALID_PARAMETER, 0, "options"},
        {"32768", 0, ErrorValue::INVALID_PARAMETER, 0, "options"},
        {"1048576", 0, ErrorValue::INVALID_PARAMETER, 0, "options"},
        {"-1", 0, ErrorValue::INVALID_PARAMETER, 0, "options"},
        // Unknown names pass unless the caller is strict; the retired ones never do.
        {R"(["Poll", "Sparkle"])", 0, ErrorValue::SUCCESS, 4, ""},
        {R"(["Poll", "Sparkle"])", kJsonRejectUnknownNames, ErrorValue::INVALID_PARAMETER, 0, "options.Sparkle"},
        {R"(["Poll", "Check"])", 0, ErrorValue::INVALID_PARAMETER, 0, kCheckOptionRetired},
        {R"(["forcesinglewrite"])", 0, ErrorValue::INVALID_PARAMETER, 0, kForceSingleWriteOptionRetired},
        {R"([4])", 0, ErrorValue::TYPE_MISMATCH, 0, "options"},
        {R"("Poll")", 0, ErrorValue::TYPE_MISMATCH, 0, "options"},
        {"{}", 0, ErrorValue::TYPE_MISMATCH, 0, "options"},
    };
    check_reads("options", cases, reader_of<CommandOption>(command_options_from_json, "options"));
}

TEST(EnumNamesJson, bit_sets_write_their_names_in_a_fixed_order) {
    struct WriteCase {
        char const* what;
        uint32_t bits;
        // A plain function pointer: writers that take uint32_t go in directly, and the lambda
        // below converts to it because it captures nothing.
        void (*write)(uint32_t, ValueRef, JsonFormFlags);
        char const* names;
    };
    // command_options_to_json takes a CommandOption, so the bits are cast here to fit the shared
    // signature.
    auto const options = [](uint32_t bits, ValueRef target, JsonFormFlags flags) {
        command_options_to_json(static_cast<CommandOption>(bits), target, flags);
    };
    // Zero has a name of its own, "None" or, for the change state, "INVALID". A nonzero set
    // without any named bit gives an empty array instead: group flag 128 writes "[]". Beside named
    // bits it is dropped, and the state flags row likewise sets four bits but yields three names.
    WriteCase const cases[] = {
        {"options", 132, options, R"(["Poll","Replace"])"},
        {"options", 0, options, R"(["None"])"},
        // Transaction's bit is below ProcessTimingAsTimespan's, and Import comes last.
        {"options", 4096 | 8192 | 16384 | 65536, options,
         R"(["ProcessTimingAsTimespan","Transaction","Extension1","Import"])"},
        {"group flags", 0, command_group_flags_to_json, R"(["None"])"},
        {"group flags", 128, command_group_flags_to_json, "[]"},
        {"group flags", 1 | 64 | 128, command_group_flags_to_json, R"(["NoSymbols","ContainsOfflineCommand"])"},
        {"state flags", 0x80000 | 0x200 | 0x100 | 0x100000, command_state_flags_to_json,
         R"(["Method","SubsymbolMapping","Sub"])"},
        {"change state", 0, change_state_to_json, R"(["INVALID"])"},
        {"change state", 1 | 8, change_state_to_json, R"(["CHANGED","RUN_ONCE"])"},
    };
    for (WriteCase const& c : cases) {
        Value names;
        c.write(c.bits, names, kJsonEnumNames);
        EXPECT_EQ(json_text(names), c.names) << c.what << " " << c.bits;
        // The name form can lose bits, so the number form is checked with the same set: group
        // flags 128 must give "128".
        Value number;
        c.write(c.bits, number, 0);
        EXPECT_EQ(json_text(number), std::to_string(c.bits)) << c.what << " " << c.bits << ": every bit as a number";
    }
}

TEST(EnumNamesJson, group_state_and_change_state_names) {
    // The strict flag does not make these names fail: "None" and "Whatever" add nothing, and the
    // other two give 0xA000. The number 1048577 is 0x100000 | 1 and comes back whole.
    ReadCase const state_flags[] = {
        {R"(["Raw", "keyaccess", "None", "Whatever"])", kJsonRejectUnknownNames, ErrorValue::SUCCESS, 0xA000, ""},
        {"1048577", 0, ErrorValue::SUCCESS, 1048577, ""},
        {R"([true])", 0, ErrorValue::TYPE_MISMATCH, 0, "flags"},
    };
    check_reads("state flags", state_flags, reader_of<uint32_t>(command_state_flags_from_json, "flags"));
    // 48 is 16 | 32, the two names together. 128 is read as a number although the writer has no
    // name for it.
    ReadCase const group_flags[] = {
        {R"(["None"])", 0, ErrorValue::SUCCESS, 0, ""},
        {R"(["WebSocket", "ApiCall"])", 0, ErrorValue::SUCCESS, 48, ""},
        {"128", 0, ErrorValue::SUCCESS, 128, ""},
    };
    check_reads("group flags", group_flags, reader_of<uint32_t>(command_group_flags_from_json, "flags"));
    // Stricter than the two sets above: 15, all four low bits, is accepted and 16 is not.
    // "changed" and "FORCE" are 1 | 4 = 5. "INVALID" stands for 0 and cannot be combined with a
    // bit, so next to FORCE it is the name reported.
    ReadCase const change_states[] = {
        {R"(["INVALID"])", 0, ErrorValue::SUCCESS, 0, ""},
        {R"(["changed", "FORCE"])", 0, ErrorValue::SUCCESS, 5, ""},
        {"15", 0, ErrorValue::SUCCESS, 15, ""},
        {"16", 0, ErrorValue::INVALID_PARAMETER, 0, "changeState"},
        {R"(["INVALID", "FORCE"])", 0, ErrorValue::INVALID_PARAMETER, 0, "changeState.INVALID"},
        // Unknown change-state names fail even without the strict flag.
        {R"(["SOMETIMES"])", 0, ErrorValue::INVALID_PARAMETER, 0, "changeState.SOMETIMES"},
        {R"(["None"])", 0, ErrorValue::INVALID_PARAMETER, 0, "changeState.None"},
    };
    check_reads("change state", change_states, reader_of<uint32_t>(change_state_from_json, "changeState"));
}

TEST(EnumNamesJson, small_integers_take_only_ints) {
    int16_t small = 0;
    ResultPair out;
    EXPECT_EQ(int16_from_json(out, json_value("-7"), small, 0, "n").result(), ErrorValue::SUCCESS);
    EXPECT_EQ(small, -7);
    // 7.5 is not cut to 7. The error text is the path exactly as passed in.
    EXPECT_EQ(int16_from_json(out, json_value("7.5"), small, 0, "n").result(), ErrorValue::TYPE_MISMATCH);
    EXPECT_STREQ(out.text(), "n");
    Value written;
    int32_to_json(-3, written, 0);
    EXPECT_EQ(json_text(written), "-3");
}

Context sample_context() {
    Context context("Drives");
    Session session;
    session.set_id("s-1");
    session.set_user("anna");
    session.set_locale("de");
    session.set_socket_id(42);
    session.set_endpoint_info(EndpointInfo::Local | EndpointInfo::Persistent);
    context.set_session(session);
    // Beyond the int32_t range: a signed 32-bit step on the way would turn 4294967280 into -16.
    context.set_hash(0xFFFFFFF0u);
    context.set_subscription_id(9);
    context.set_request_type(RequestType::Subscription);
    return context;
}

TEST(RecordsJson, context_round_trips_in_both_forms) {
    for (JsonFormFlags flags : {JsonFormFlags{0}, kJsonEnumNames}) {
        Context const original = sample_context();
        Value written;
        context_to_json(original, written, flags);
        Context read;
        ResultPair out;
        // Requiring members on the way back makes a member that the writer left out fail with its
        // path, instead of passing as a default.
        EXPECT_EQ(context_from_json(out, written, read, flags | kJsonRequireMembers, "context").result(),
                  ErrorValue::SUCCESS)
            << out.text();
        EXPECT_TRUE(read == original) << json_text(written);
        // Compared one by one as well, so that these members do not depend on operator== alone.
        EXPECT_EQ(read.hash(), 0xFFFFFFF0u);
        EXPECT_EQ(read.subscription_id(), 9u);
        EXPECT_EQ(read.request_type(), RequestType::Subscription);
    }
    Value written;
    context_to_json(sample_context(), written, kJsonEnumNames);
    // Members come out in alphabetical order at both levels, not in the order sample_context sets
    // them. The text is compared whole, so adding or renaming a written member changes this
    // literal.
    EXPECT_EQ(json_text(written),
              R"({"domain":"Drives","hash":4294967280,"requestType":"Subscription","session":{"endpointInfo":)"
              R"(["Local","Persistent"],"id":"s-1","locale":"de","socketId":42,"user":"anna"},"subscriptionId":9})");
}

TEST(RecordsJson, context_failures_name_the_member) {
    struct Case {
        char const* json;
        JsonFormFlags flags;
        ErrorValue result;
        char const* text;
    };
    std::string const session = R"("session": {"id": "", "user": "", "locale": "", "socketId": 1, "endpointInfo": 0})";
    // The closing brace is left off here and added at the call that uses the string.
    std::string const full = "{" + session + R"(, "requestType": 1, "domain": "d", "hash": 1, "subscriptionId": 2)";
    // The text is the dotted path to the member that failed, down into the session. A negative
    // number for the socket id or the hash is a type mismatch, unlike severity's -2, which is
    // INVALID_PARAMETER. An empty object fails only when members are required, and then reports
    // context.session.
    Case const cases[] = {
        {"[]", 0, ErrorValue::TYPE_MISMATCH, "context"},
        {"{}", kJsonRequireMembers, ErrorValue::REQUIRED_FIELD, "context.session"},
        {"{}", 0, ErrorValue::SUCCESS, ""},
        {R"({"session": 5})", 0, ErrorValue::TYPE_MISMATCH, "context.session"},
        {R"({"session": {"socketId": -1}})", 0, ErrorValue::TYPE_MISMATCH, "context.session.socketId"},
        {R"({"requestType": "Later"})", 0, ErrorValue::INVALID_PARAMETER, "context.requestType.Later"},
        {R"({"domain": 1})", 0, ErrorValue::TYPE_MISMATCH, "context.domain"},
        {R"({"hash": -1})", 0, ErrorValue::TYPE_MISMATCH, "context.hash"},
        {R"({"hash": "1"})", 0, ErrorValue::TYPE_MISMATCH, "context.hash"},
        {R"({"subscriptionId": 1.5})", 0, ErrorValue::TYPE_MISMATCH, "context.subscriptionId"},
    };
    for (Case const& c : cases) {
        Context context;
        ResultPair out;
        context_from_json(out, json_value(c.json), context, c.flags, "context");
        EXPECT_EQ(out.result(), c.result) << c.json;
        EXPECT_STREQ(out.text(), c.text) << c.json;
    }
    Context context;
    ResultPair out;
    EXPECT_EQ(context_from_json(out, json_value(full + "}"), context, kJsonRequireMembers, "").result(),
              ErrorValue::SUCCESS);
    EXPECT_EQ(context.subscription_id(), 2u);
}

TEST(RecordsJson, result_pair_needs_its_code_always) {
    ResultPair const original(ErrorValue::PAGING, "bad filter");
    Value written;
    result_pair_to_json(original, written, 0);
    EXPECT_EQ(json_text(written), R"({"result":298,"text":"bad filter"})");
    result_pair_to_json(ResultPair(), written, 0);
    EXPECT_EQ(json_text(written), R"({"result":0,"text":""})");

    struct Case {
        char const* json;
        JsonFormFlags flags;
        ErrorValue result;
        char const* text;
        // What the target holds afterwards, whereas `result` and `text` above describe the outcome
        // of the read itself.
        ErrorValue read_result;
        char const* read_text;
    };
    // `result` is required with or without the flag, `text` only with it; otherwise an absent text
    // replaces "old" with "". In the last row the code 5 is good but the text is not, and the
    // target keeps both old members, so nothing may be stored before both have been read.
    Case const cases[] = {
        {R"({"result": 298, "text": "bad filter"})", kJsonRequireMembers, ErrorValue::SUCCESS, "", ErrorValue::PAGING,
         "bad filter"},
        {R"({"result": 5})", 0, ErrorValue::SUCCESS, "", static_cast<ErrorValue>(5), ""},
        {R"({"text": "x"})", 0, ErrorValue::REQUIRED_FIELD, "r.result", ErrorValue::UNEXPECTED, "old"},
        {R"({"result": 5})", kJsonRequireMembers, ErrorValue::REQUIRED_FIELD, "r.text", ErrorValue::UNEXPECTED, "old"},
        {R"({"result": "5"})", 0, ErrorValue::TYPE_MISMATCH, "r.result", ErrorValue::UNEXPECTED, "old"},
        {R"({"result": 5, "text": 5})", 0, ErrorValue::TYPE_MISMATCH, "r.text", ErrorValue::UNEXPECTED, "old"},
    };
    for (Case const& c : cases) {
        // Starts with contents that no row supplies, so a failed read that touched either member
        // would show.
        ResultPair read(ErrorValue::UNEXPECTED, "old");
        ResultPair out;
        result_pair_from_json(out, json_value(c.json), read, c.flags, "r");
        EXPECT_EQ(out.result(), c.result) << c.json;
        EXPECT_STREQ(out.text(), c.text) << c.json;
        EXPECT_EQ(read.result(), c.read_result) << c.json;
        EXPECT_STREQ(read.text(), c.read_text) << c.json;
    }
}

}  // namespace
}  // namespace OrvixSrv
