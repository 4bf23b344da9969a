// The JSON request protocol: request decoding, extension-process messages, payloads and answers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Helper/cancellable_callback.h"
#include "Helper/error_values.h"
#include "command_json_form.h"
#include "json_values.h"
#include "requests/json_protocol.h"

namespace OrvixSrv {
namespace {

using Testing::json_text;
using Testing::json_value;

// What one decoding leaves behind: the code the decoder returned, the request it filled and the
// session. The request keeps its own error_code, so a test can check that both agree. The session
// stands apart because the client's session id is written here and not into request->session. Each
// Decoded starts with a request of its own, so no state passes from one text to the next.
struct Decoded {
    ErrorValue code = ErrorValue::SUCCESS;
    std::shared_ptr<RequestData> request = RequestData::create();
    Session session;
};

// Decodes with a protocol object that ends with the call, so the request and session have to stand
// on their own afterwards. The false turns file mode off, as in answer_of. The code is handed back
// unchecked, since many callers want a failure.
Decoded decode(std::string_view text) {
    Decoded decoded;
    OrvixJsonProtocol protocol(false);
    decoded.code = protocol.decode_request(text, *decoded.request, decoded.session);
    return decoded;
}

// All commands in the one group without a domain.
Decoded decode_ungrouped(std::string_view text) {
    Decoded decoded;
    OrvixJsonProtocol protocol(false);
    // Unlike decode_request, decode_text takes the choice of domain as an argument. With
    // kDecodeNoDefaultDomain the indexes 0, 1, 2 in the single group follow the order of the
    // commands in the text, which is why callers may reach the commands through
    // command_groups.begin().
    decoded.code = protocol.decode_text(text, *decoded.request, decoded.session, kDecodeNoDefaultDomain);
    return decoded;
}

// Encodes the answer with a fresh protocol, so a second call for the same request depends on
// nothing but the request and session. The request is passed as non-const, and several tests
// answer it twice to show that encoding does not use it up.
std::string answer_of(RequestData& request, Session const& session, bool file_mode = false,
                      char const* server_id = "srv1") {
    OrvixJsonProtocol protocol(file_mode);
    std::string out;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so need a
    // void function. After a failure the caller still gets whatever text was written.
    EXPECT_EQ(protocol.encode_response(request, session, server_id, out), ErrorValue::SUCCESS);
    return out;
}

// Lists the top-level names in the order in which the parsed object yields them; names inside
// nested objects are not visited. The parsed value is kept in a local, because the reference used
// for the walk points into it.
std::vector<std::string> member_names(std::string const& text) {
    std::vector<std::string> names;
    Value const value = json_value(text);
    for (auto const& entry : ConstValueRef(value).get_object().entries()) names.emplace_back(entry.first);
    return names;
}

TEST(JsonProtocol, refused_requests_give_their_code_and_field) {
    struct Case {
        std::string_view text;
        ErrorValue code;
        char const* reason;
    };
    using namespace std::string_view_literals;
    // The rows fall into three kinds. A member of the wrong type gives PROTOCOL with the member's
    // name as the reason. A known member with an unusable value, such as "Sometimes", gives
    // INVALID_PARAMETER without a reason. A request left without a command object gives
    // UNEXPECTED. The sv suffix matters for the row of NULs: it keeps all three characters, where
    // a plain char pointer would end at the first and turn the row into the empty request.
    Case const cases[] = {
        {""sv, ErrorValue::PROTOCOL, "empty request"},
        {"\0\0\0"sv, ErrorValue::PROTOCOL, "invalid type"},
        {"[1]"sv, ErrorValue::PROTOCOL, "invalid type"},
        {R"({"id": "5"})"sv, ErrorValue::PROTOCOL, "id"},
        {R"({"sessionId": 3})"sv, ErrorValue::PROTOCOL, "sessionId"},
        {R"({"requestType": 1})"sv, ErrorValue::PROTOCOL, "requestType"},
        {R"({"intervalTime": "5"})"sv, ErrorValue::PROTOCOL, "intervalTime"},
        {R"({"error": 7})"sv, ErrorValue::PROTOCOL, "error"},
        {R"({"commands": {"symbol": "A"}})"sv, ErrorValue::PROTOCOL, "commands"},
        // A failed member stops the reading: the later wrong "id" is never looked at.
        {R"({"sessionId": 1, "requestType": 2})"sv, ErrorValue::PROTOCOL, "sessionId"},
        {R"({"requestType": "Sometimes", "commands": [{"symbol": "A"}]})"sv, ErrorValue::INVALID_PARAMETER, ""},
        {R"({"id": 1})"sv, ErrorValue::UNEXPECTED, ""},
        {R"({"commands": []})"sv, ErrorValue::UNEXPECTED, ""},
        {R"({"commands": [1, "two", null]})"sv, ErrorValue::UNEXPECTED, ""},
    };
    // The returned code and the code stored on the request must be the same, since the answer is
    // later built from the request alone. A wrong member is reported before the lack of commands:
    // {"id": "5"} has no commands either, yet gives PROTOCOL and not UNEXPECTED.
    for (Case const& c : cases) {
        Decoded const decoded = decode(c.text);
        EXPECT_EQ(decoded.code, c.code) << c.text;
        EXPECT_EQ(decoded.request->error_code, c.code) << c.text;
        EXPECT_EQ(decoded.request->error_reason, c.reason) << c.text;
    }
}

TEST(JsonProtocol, broken_text_keeps_the_client_id_in_the_answer) {
    // The text ends inside the commands array, so it cannot be parsed as a whole, but the id
    // stands before the break. A client matches answers to requests by this id, so it has to
    // survive the syntax error.
    Decoded decoded = decode(R"({"id": 5, "commands": [)");
    ASSERT_EQ(decoded.code, ErrorValue::SYNTAX);
    EXPECT_FALSE(decoded.request->error_reason.empty());

    std::string const answer_text = answer_of(*decoded.request, decoded.session);
    Value const answer = json_value(answer_text);
    EXPECT_EQ(ConstValueRef(answer)["id"].get_double(), 5.0) << answer_text;
    EXPECT_EQ(ConstValueRef(answer)["error"]["code"].get_int32(), 263);
    EXPECT_STREQ(ConstValueRef(answer)["error"]["message"].get_string(), "SYNTAX");
    // The wording of the reason is not fixed here. It must merely be present and reach the client
    // unchanged, so it is compared with the request's own error_reason.
    EXPECT_EQ(std::string(ConstValueRef(answer)["error"]["reason"].get_string()), decoded.request->error_reason);
}

TEST(JsonProtocol, the_id_of_a_broken_text_is_found_before_the_fault) {
    struct Case {
        std::string_view text;
        double id;
    };
    // The id counts only at the top level and only as a number. In the second row the nested id 2
    // is passed over, the escaped quote and the bracket inside the string do not end the array,
    // and the bad "c": } stays enclosed in its own object, so -1.5e2 is reached and gives -150. A
    // missing colon at the top level, a string id, an outer array, a string that swallows the next
    // name, or 1.2.3 all leave 0.
    Case const cases[] = {
        {R"({"id": 5, "commands": [)", 5},
        {R"( {"a": [1, {"id": 2}, "x\"]"], "b": {"c": }, "id": -1.5e2 )", -150},
        {R"({"id": 7)", 7},
        {R"({"commands" [1], "id": 5})", 0},  // the fault comes first
        {R"({"id": "5", )", 0},
        {R"([{"id": 5)", 0},
        {R"({"a": "unterminated, "id": 5)", 0},
        {R"({"id": 1.2.3)", 0},
    };
    for (Case const& c : cases) {
        Decoded const decoded = decode(c.text);
        EXPECT_EQ(decoded.code, ErrorValue::SYNTAX) << c.text;
        EXPECT_EQ(decoded.request->id, c.id) << c.text;
    }
}

TEST(JsonProtocol, header_members_are_read) {
    struct Case {
        char const* header;
        uint16_t request_type;
        uint32_t interval;
        double id;
    };
    // The interval is cut toward zero and then to 32 bits: -2.9 becomes -2, which is 4294967296 -
    // 2 = 4294967294, and 4294967297 is 2^32 + 1, which leaves 1. For 1e300 the largest 64-bit
    // value, signed or unsigned, has its low 32 bits all set, hence 0xFFFFFFFF. Request types
    // match in either letter case, and a missing one means ReadWrite.
    Case const cases[] = {
        {R"("intervalTime": 2.9)", RequestData::kReadWrite, 2, 0},
        {R"("intervalTime": -2.9)", RequestData::kReadWrite, 4294967294u, 0},
        // Cut to 32 bits, and a double beyond 64 bits saturates rather than being undefined.
        {R"("intervalTime": 4294967297)", RequestData::kReadWrite, 1, 0},
        {R"("intervalTime": 1e300)", RequestData::kReadWrite, 0xFFFFFFFFu, 0},
        {R"("requestType": "subscription", "intervalTime": 500)", RequestData::kSubscription, 500, 0},
        {R"("requestType": "EVENT")", RequestData::kEvent, 0, 0},
        {R"("id": 7.5)", RequestData::kReadWrite, 0, 7.5},
        {R"("id": 18446744073709551615)", RequestData::kReadWrite, 0, 18446744073709551615.0},
    };
    for (Case const& c : cases) {
        // One command is added to each header because a request without commands is refused with
        // UNEXPECTED, whatever its header holds.
        std::string const text = std::string("{") + c.header + R"(, "commands": [{"symbol": "A"}]})";
        Decoded const decoded = decode(text);
        EXPECT_EQ(decoded.code, ErrorValue::SUCCESS) << text << " " << decoded.request->error_reason;
        EXPECT_EQ(decoded.request->request_type, c.request_type) << text;
        EXPECT_EQ(decoded.request->interval_time, c.interval) << text;
        // An exact comparison of doubles is fine here. The id 18446744073709551615 has no exact
        // double, but the text and the literal in the table both round to 2^64.
        EXPECT_EQ(decoded.request->id, c.id) << text;
    }

    Decoded const full =
        decode(R"({"sessionId": "S1", "serverId": "peer", "customerData": "cd", "error": {"code": 1292},)"
               R"( "commands": [{"symbol": "A"}]})");
    EXPECT_STREQ(full.session.id(), "S1");
    // The id from the client is left in the session argument; the request's own session stays
    // unnamed after decoding. Code that needs the client's session id right after a decode must
    // take it from the argument.
    EXPECT_STREQ(full.request->session.id(), "");
    EXPECT_EQ(full.request->server_id, "peer");
    EXPECT_EQ(full.request->customer_data, "cd");
    // The code comes from the client's own "error" member. It is compared as a number, so the test
    // does not depend on a named ErrorValue for 1292.
    EXPECT_EQ(static_cast<int32_t>(full.request->error_code), 1292);
}

TEST(JsonProtocol, trailing_nuls_are_not_part_of_the_text) {
    std::string text = R"({"id": 3, "commands": [{"symbol": "A"}]})";
    Decoded const plain = decode(text);
    // append with a count makes the NULs part of the string's size, so they are really inside the
    // view that the decoder receives.
    text.append(3, '\0');
    Decoded const terminated = decode(text);
    EXPECT_EQ(terminated.code, ErrorValue::SUCCESS);
    EXPECT_EQ(terminated.request->id, 3.0);
    // Equal hashes show that the NULs are left out of the hash as well. This works because a
    // request without "requestType" is hashed by its content; an explicit ReadWrite request would
    // use its request_number instead.
    EXPECT_EQ(terminated.request->request_hash, plain.request->request_hash);
}

TEST(JsonProtocol, commands_keep_their_request_positions) {
    // The leading 1 is no command object and is skipped, but it still takes up position 0. So B, A
    // and C get the group indexes 0, 1, 2 and the request positions 1, 2, 3.
    Decoded decoded = decode_ungrouped(R"({"commands": [1, {"symbol": "B"}, {"symbol": "A"}, {"symbol": "C"}]})");
    ASSERT_EQ(decoded.code, ErrorValue::SUCCESS);
    ASSERT_EQ(decoded.request->command_groups.size(), 1u);
    CommandGroup const& group = decoded.request->command_groups.begin()->second;
    ASSERT_EQ(group.size(), 3u);
    std::string const domain = group.domain();
    // command_order leads from a command's key, its domain and its index in the group, to its
    // positions in the client's array. Index 0 is B at position 1, and index 2 is C at position 3.
    EXPECT_EQ(decoded.request->command_order.at(command_key(domain.c_str(), 0)), std::vector<uint64_t>{1});
    EXPECT_EQ(decoded.request->command_order.at(command_key(domain.c_str(), 2)), std::vector<uint64_t>{3});

    // This version makes the writer add "commandIndex", which tells the client the position in its
    // own array. The answer has no gap for the skipped entry, so the i-th answer command carries i
    // + 1.
    decoded.request->framework_api_version = "1.0.0.1";
    Value const answer = json_value(answer_of(*decoded.request, decoded.session));
    ConstValueRef const commands = ConstValueRef(answer)["commands"];
    ASSERT_EQ(commands.size(), 3u);
    char const* const symbols[] = {"B", "A", "C"};
    for (unsigned long long i = 0; i < 3; ++i) {
        EXPECT_STREQ(commands[i]["symbol"].get_string(), symbols[i]);
        EXPECT_EQ(commands[i]["commandIndex"].get_uint64(), i + 1);
    }
    // The positions stay for the next answer of a subscription.
    EXPECT_EQ(decoded.request->command_order.at(command_key(domain.c_str(), 0)), std::vector<uint64_t>{1});

    // The same request is answered again with nothing but the version changed, so a missing
    // "commandIndex" can come from the version alone.
    decoded.request->framework_api_version = "1.0.0.0";
    Value const older = json_value(answer_of(*decoded.request, decoded.session));
    EXPECT_FALSE(ConstValueRef(older)["commands"][0ull].contains("commandIndex"));
}

// Commands of one domain that stand at their own indexes are placed without a search; positions moved
// by hand, or two on one key, still place each command where its positions say.
TEST(JsonProtocol, commands_of_one_domain_take_the_positions_of_their_keys) {
    struct Case {
        char const* what;
        // Positions that replace the decoded ones for the given group indexes. Indexes not named
        // here keep the position they were decoded with, which equals their index.
        std::vector<std::pair<uint32_t, std::vector<uint64_t>>> moved;  // index -> its positions
        char const* symbols;                                            // in answer order
        std::vector<uint64_t> indexes;
    };
    // With A, B, C at 0, 1, 2, swapping the first and last puts C at 0 and A at 2, so the answer
    // reads C, B, A. Moving B to 3 leaves 1 unused: the answer closes the gap, but the indexes 0,
    // 2, 3 still show it. With the positions 1 and 4 on B's key, B is written once, at 1, and
    // there is no fourth entry.
    Case const cases[] = {
        {"in order", {}, "ABC", {0, 1, 2}},
        {"first and last swapped", {{0, {2}}, {2, {0}}}, "CBA", {0, 1, 2}},
        {"moved past the end", {{1, {3}}}, "ACB", {0, 2, 3}},
        {"two positions on one key", {{1, {1, 4}}}, "ABC", {0, 1, 2}},
    };
    for (Case const& test : cases) {
        Decoded decoded = decode_ungrouped(R"({"commands": [{"symbol": "A"}, {"symbol": "B"}, {"symbol": "C"}]})");
        ASSERT_EQ(decoded.code, ErrorValue::SUCCESS);
        std::string const domain = decoded.request->command_groups.begin()->second.domain();
        for (auto const& [index, positions] : test.moved) {
            // Assignment drops the decoded position instead of adding to it; otherwise the swapped
            // and moved rows would leave commands with two positions each.
            decoded.request->command_order[command_key(domain.c_str(), index)] = positions;
        }
        decoded.request->framework_api_version = "1.0.0.1";
        Value const answer = json_value(answer_of(*decoded.request, decoded.session));
        ConstValueRef const commands = ConstValueRef(answer)["commands"];
        // ASSERT stops the test here on a wrong count, because the loop below reads the answer at
        // each expected index.
        ASSERT_EQ(commands.size(), test.indexes.size()) << test.what;
        for (unsigned long long i = 0; i < test.indexes.size(); ++i) {
            EXPECT_EQ(std::string(commands[i]["symbol"].get_string()), std::string(1, test.symbols[i])) << test.what;
            EXPECT_EQ(commands[i]["commandIndex"].get_uint64(), test.indexes[i]) << test.what;
        }
    }
}

TEST(JsonProtocol, equal_subscriptions_share_a_hash_and_read_write_requests_do_not) {
    char const* const subscription =
        R"({"requestType": "Subscription", "intervalTime": 100, "commands": [{"symbol": "A"}]})";
    char const* const other_interval =
        R"({"requestType": "Subscription", "intervalTime": 200, "commands": [{"symbol": "A"}]})";
    char const* const read_write = R"({"requestType": "ReadWrite", "commands": [{"symbol": "A"}]})";
    // This text names no request type, so its content would be hashed as for the implicit text.
    // The UniqueHash option on a single command is enough to give the whole request its own hash.
    char const* const unique = R"({"commands": [{"symbol": "A", "commandOptions": ["UniqueHash"]}]})";
    char const* const implicit = R"({"commands": [{"symbol": "A"}]})";

    // Each side decodes the text anew, so two separate requests are compared. Equal subscriptions
    // must meet in one hash, while the interval is part of it: 100 and 200 must not be taken for
    // the same subscription.
    EXPECT_EQ(decode(subscription).request->request_hash, decode(subscription).request->request_hash);
    EXPECT_NE(decode(subscription).request->request_hash, decode(other_interval).request->request_hash);
    EXPECT_EQ(decode(implicit).request->request_hash, decode(implicit).request->request_hash);
    for (char const* text : {read_write, unique}) {
        Decoded const decoded = decode(text);
        // A request that must not be shared uses its request_number as its hash. The later
        // comparison of direct and tree decoding relies on this to tell the two kinds of hash
        // apart.
        EXPECT_EQ(decoded.request->request_hash, decoded.request->request_number) << text;
    }
}

TEST(JsonProtocol, answer_members_are_sorted_and_file_mode_leaves_out_the_connection) {
    Decoded decoded = decode(R"({"id": 2, "sessionId": "S1", "customerData": "x", "requestType": "Subscription",)"
                             R"( "intervalTime": 50, "commands": [{"symbol": "A"}]})");
    ASSERT_EQ(decoded.code, ErrorValue::SUCCESS);
    // Points in time, deliberately out of order. The writer sorts them by time and gives each step
    // the distance to the next, divided by a million: decode lasts 3000000 - 1000000, written as
    // 2.0, and run lasts 3500000 - 3000000, written as 0.5. The last point, end, merely closes run
    // and gets no entry.
    decoded.request->server_timing = {{"run", 3000000}, {"decode", 1000000}, {"end", 3500000}};

    std::string const text = answer_of(*decoded.request, decoded.session);
    EXPECT_EQ(member_names(text),
              (std::vector<std::string>{"apiVersion", "commands", "customerData", "id", "intervalTime", "requestType",
                                        "serverId", "serverTiming", "sessionId"}));
    Value const answer = json_value(text);
    EXPECT_EQ(ConstValueRef(answer)["apiVersion"].get_int32(), 25);
    EXPECT_STREQ(ConstValueRef(answer)["requestType"].get_string(), "Subscription");
    EXPECT_STREQ(ConstValueRef(answer)["serverId"].get_string(), "srv1");
    EXPECT_EQ(json_text(ConstValueRef(answer)["serverTiming"]),
              R"([{"name":"decode","value":2.0},{"name":"run","value":0.5}])");

    // In file mode "serverId" and "sessionId" are left out, though the request and session are the
    // same as before and a server id is passed in.
    std::string const file_text = answer_of(*decoded.request, decoded.session, true);
    EXPECT_EQ(member_names(file_text), (std::vector<std::string>{"apiVersion", "commands", "customerData", "id",
                                                                 "intervalTime", "requestType", "serverTiming"}));

    // A ReadWrite answer without an interval has no "intervalTime"; an empty server id is still written.
    Decoded read_write = decode(R"({"commands": [{"symbol": "A"}]})");
    // "id" is written although the client sent none, while "sessionId" and "customerData" are left
    // out when they were not given.
    EXPECT_EQ(member_names(answer_of(*read_write.request, read_write.session, false, "")),
              (std::vector<std::string>{"apiVersion", "commands", "id", "requestType", "serverId"}));
}

TEST(JsonProtocol, subscription_answer_holds_only_changed_commands) {
    Decoded decoded =
        decode_ungrouped(R"({"requestType": "Subscription", "commands": [{"symbol": "A"}, {"symbol": "B"}]})");
    ASSERT_EQ(decoded.code, ErrorValue::SUCCESS);
    CommandGroup& group = decoded.request->command_groups.begin()->second;
    // Freshly decoded commands count as changed, so both flags have to be cleared before the
    // answer can be empty.
    group[0]->set_changed(false);
    group[1]->set_changed(false);
    // With nothing changed, "commands" is still written as an empty array, so a client can rely on
    // the member being there.
    EXPECT_EQ(json_text(ConstValueRef(json_value(answer_of(*decoded.request, decoded.session)))["commands"]), "[]");

    group[1]->set_changed(true);
    Value const answer = json_value(answer_of(*decoded.request, decoded.session));
    ASSERT_EQ(ConstValueRef(answer)["commands"].size(), 1u);
    EXPECT_STREQ(ConstValueRef(answer)["commands"][0ull]["symbol"].get_string(), "B");

    // Overrides change a single answer without touching the request. write_all brings back A,
    // which is still marked unchanged, so two commands appear instead of one. The customer data is
    // keyed by domain and group index, here index 0, so it lands on A and not on B.
    AnswerOverrides overrides;
    overrides.id = 9;
    overrides.write_all = true;
    overrides.customer_data_by_command[command_key(group.domain(), 0)] = "first";
    OrvixJsonProtocol protocol(false);
    std::string out;
    ASSERT_EQ(protocol.build_response(*decoded.request, decoded.session, "", out, 0, &overrides), ErrorValue::SUCCESS);
    Value const again = json_value(out);
    EXPECT_EQ(ConstValueRef(again)["id"].get_double(), 9.0);
    ASSERT_EQ(ConstValueRef(again)["commands"].size(), 2u);
    EXPECT_STREQ(ConstValueRef(again)["commands"][0ull]["customerData"].get_string(), "first");
}

TEST(JsonProtocol, failed_groups_become_the_answer_error) {
    auto request = RequestData::create();
    // The groups are built by hand, because no text is decoded here. Beta gets no result and must
    // be missing from the answer's error list.
    for (char const* domain : {"Alpha", "Beta", "Gamma"}) {
        CommandGroup& group = request->command_groups[domain];
        group.set_domain(domain);
        group.emplace("Cmd");
    }
    request->command_groups["Alpha"].set_result(2049);
    request->command_groups["Gamma"].set_result(2050);
    Session const session;
    Value const answer = json_value(answer_of(*request, session));
    // Failures of extension groups do not put their own codes at the top. The answer gets the
    // general EXTENSION code, 2048, and lists 2049 and 2050 under "errors" with their domains.
    EXPECT_EQ(json_text(ConstValueRef(answer)["error"]),
              R"({"code":2048,"errors":[{"code":2049,"domain":"Alpha"},{"code":2050,"domain":"Gamma"}],)"
              R"("message":"EXTENSION","reason":")" +
                  error_value_message(ErrorValue::EXTENSION, false) + R"("})");

    // A server group's own failure puts its code at the top, with its texts.
    CommandGroup& server = request->command_groups[kServerDomain];
    server.set_domain(kServerDomain);
    server.emplace("GetCurrentUser");
    server.set_result(static_cast<uint32_t>(ErrorValue::UNEXPECTED));
    // The flag marks the failure as the server's own. With it the group's code replaces 2048 at
    // the top, and the group is not repeated in "errors", which still holds just Alpha and Gamma.
    server.mapper()->set_state_flags(static_cast<uint32_t>(CommandGroupFlag::ServerError));
    Value const with_server = json_value(answer_of(*request, session));
    ConstValueRef const error = ConstValueRef(with_server)["error"];
    EXPECT_EQ(error["code"].get_int32(), static_cast<int32_t>(ErrorValue::UNEXPECTED));
    EXPECT_STREQ(error["message"].get_string(), error_value_name(ErrorValue::UNEXPECTED));
    EXPECT_EQ(error["errors"].size(), 2u);
}

// The whole text of an answer of many commands, of several domains and value kinds, with holes in the
// request positions: the writer must give it byte for byte, also when the request is answered again.
TEST(JsonProtocol, a_large_answer_is_written_exactly) {
    // The array opens with a 1 that is no command, so Motor0 stands at position 1 and Motor i at
    // position i + 1.
    std::string text = R"({"id": 7, "customerData": "c", "requestType": "Subscription", "intervalTime": 500,)"
                       R"( "commands": [1)";
    for (int i = 0; i < 12; ++i) {
        text += R"(, {"symbol": "Plant.Line)" + std::to_string(i % 3) + "::Motor" + std::to_string(i) + "\"";
        // Every fourth motor, 3, 7 and 11, carries options and a write value. These are also the
        // ones marked unchanged below, so none of this may show up in the answer.
        if (i % 4 == 3) text += R"(, "commandOptions": ["SendErrorMessage"], "writeValue": {"mode": 1})";
        text += "}";
    }
    text += "]}";
    Decoded decoded = decode(text);
    ASSERT_EQ(decoded.code, ErrorValue::SUCCESS);
    decoded.request->framework_api_version = "1.0.0.1";
    // i runs on across the groups instead of starting again in each. The three Plant.Line prefixes
    // do not split the commands into groups, so i is also the motor's number, which the expected
    // text relies on: Motor4 reads 4 * 0.25 = 1.0.
    int i = 0;
    for (auto& [domain, group] : decoded.request->command_groups) {
        for (std::size_t index = 0; index < group.size(); ++index, ++i) {
            Command& command = *group[index];
            // Three kinds of value take turns: a number, a string and a nested object. The object
            // is given with b before a and comes out sorted. The fourth kind is marked unchanged
            // and left out, so the command indexes 4, 8 and 12 are missing from the text.
            switch (i % 4) {
            case 0: command.set_read_value(Value(i * 0.25)); break;
            case 1: command.set_read_value(Value(("state " + std::to_string(i)).c_str())); break;
            case 2: command.set_read_value(json_value(R"({"b": [1, "x", {"c": null}], "a": true})")); break;
            default: command.set_changed(false);
            }
        }
    }
    // Neighbouring literals are joined by the compiler, so the breaks fall anywhere, even inside a
    // word, and add nothing to the text. Versions and the id are doubles and keep their ".0",
    // while the interval is written as an integer.
    char const* const expected =
        R"({"apiVersion":25,"commands":[{"commandIndex":1,"readValue":0.0,"symbol":"Plant.Line0::Motor0","versi)"
        R"(on":0.0},{"commandIndex":2,"readValue":"state 1","symbol":"Plant.Line1::Motor1","version":0.0},{"com)"
        R"(mandIndex":3,"readValue":{"a":true,"b":[1,"x",{"c":null}]},"symbol":"Plant.Line2::Motor2","version":)"
        R"(0.0},{"commandIndex":5,"readValue":1.0,"symbol":"Plant.Line1::Motor4","version":0.0},{"commandIndex")"
        R"(:6,"readValue":"state 5","symbol":"Plant.Line2::Motor5","version":0.0},{"commandIndex":7,"readValue")"
        R"(:{"a":true,"b":[1,"x",{"c":null}]},"symbol":"Plant.Line0::Motor6","version":0.0},{"commandIndex":9,")"
        R"(readValue":2.0,"symbol":"Plant.Line2::Motor8","version":0.0},{"commandIndex":10,"readValue":"state 9)"
        R"(","symbol":"Plant.Line0::Motor9","version":0.0},{"commandIndex":11,"readValue":{"a":true,"b":[1,"x",)"
        R"({"c":null}]},"symbol":"Plant.Line1::Motor10","version":0.0}],"customerData":"c","id":7.0,"intervalTi)"
        R"(me":500,"requestType":"Subscription","serverId":"srv1"})";
    EXPECT_EQ(answer_of(*decoded.request, decoded.session), expected);
    // The second answer must equal the first. It would differ if writing used up the positions,
    // cleared the changed marks or moved values out of the request.
    EXPECT_EQ(answer_of(*decoded.request, decoded.session), expected);
}

// Every member kind a client command can carry in its answer, with the answer's own error, timing and
// overrides: the text is pinned byte for byte.
TEST(JsonProtocol, an_answer_of_every_member_kind_is_written_exactly) {
    Decoded decoded =
        decode(R"({"id": 3, "sessionId": "S9", "requestType": "Subscription", "intervalTime": 20, "commands": [)"
               R"({"symbol": "A", "customerData": "tag", "commandOptions": ["SendErrorMessage", "SendWriteValue"],)"
               R"( "writeValue": {"mode": 2, "on": true}, "limit": 5, "offset": 1, "orderBy": "name DESC",)"
               R"( "filter": "a >= 2", "maxSubSymbolDepth": 2, "version": 1.5},)"
               R"({"symbol": "B", "error": {"code": 5, "domain": "Ext", "message": "m", "reason": "r"}},)"
               R"({"symbol": "C\"\u00e9"}, {"symbol": "D"}]})");
    ASSERT_EQ(decoded.code, ErrorValue::SUCCESS);
    RequestData& request = *decoded.request;
    request.server_timing = {{"run", 3000000}, {"decode", 1000000}, {"end", 3500000}};
    // This code does not appear in the expected text: the failed group set below takes precedence
    // and puts EXTENSION, 2048, at the top of the answer.
    request.error_code = ErrorValue::PAGING;
    int i = 0;
    for (auto& [domain, group] : request.command_groups) {
        // The group has no name, so its entry under "errors" is just {"code":2049}, without a
        // "domain" member.
        group.set_result(2049);
        for (std::size_t index = 0; index < group.size(); ++index, ++i) {
            Command& command = *group[index];
            switch (i) {
            case 0:
                command.set_read_value(json_value(R"([1, {"x": null}, -2.5])"));
                command.mapper()->set_server_result(ErrorValue::TYPE_MISMATCH);
                // Times are written with seven decimals and the rest is cut, not rounded: the
                // fraction .123456789 becomes .1234567, where rounding would end in 8.
                command.set_processed_start(Timestamp(1700000000123456789LL));
                command.set_processed_end(Timestamp(1700000000223456789LL));
                break;
            // This number does not fit in 32 bits. In the expected answer its "readValue" is a
            // JSON string and not a number.
            case 1: command.set_read_value(Value(static_cast<long long>(-5000000000LL))); break;
            case 2:
                // With the Raw flag the string is taken as JSON and put into the answer without
                // quotes. The spaces of the source text are gone there: {"raw":[1,2]}.
                command.set_read_value(Value(R"({"raw": [1, 2]})"));
                // The bit is added to the flags already set. Setting Raw alone would lose the
                // changed mark, and a subscription answer leaves out commands without it.
                command.mapper()->set_state_flags(command.mapper()->state_flags() |
                                                  static_cast<uint32_t>(CommandStateFlag::Raw));
                break;
            // JSON has no number for NaN, so the answer holds the string "NaN".
            default: command.set_read_value(Value(std::nan("")));
            }
        }
    }
    // Each override wins over the request: the id becomes 4.0 instead of 3.0, and version "2.0"
    // brings in "commandIndex" although the request's own version is not set. The empty customer
    // data for index 1 is still written as "customerData":"" on B, whereas D, which has neither an
    // override nor data, gets no such member.
    AnswerOverrides overrides;
    overrides.id = 4;
    overrides.framework_api_version = "2.0";
    overrides.customer_data_by_command[command_key(request.command_groups.begin()->first.c_str(), 1)] = "";
    OrvixJsonProtocol protocol(false);
    // build_response appends to the string and does not clear it; the prefix has to be there
    // afterwards.
    std::string out = "prefix ";
    ASSERT_EQ(protocol.build_response(request, decoded.session, "srv", out, 0, &overrides), ErrorValue::SUCCESS);
    // The two bytes of the é stand in an ordinary literal, because escapes have no effect in a raw
    // one. The writer gives the letter as plain UTF-8 but escapes the quote before it. Other
    // details pinned here: the options come in a fixed order and not the request's, the filter
    // text becomes a list of conditions, and B's domain, message and reason are joined into "Ext
    // m: r".
    char const* const expected =
        R"(prefix {"apiVersion":25,"commands":[{"commandIndex":0,"commandOptions":["SendWriteValue","SendErrorM)"
        R"(essage"],"customerData":"tag","error":{"code":1537,"domain":"OrvixSrv","message":"TYPE_MISMATCH","re)"
        R"(ason":"The value type does not match the type defined in the schema"},"filter":[{"comparator":">=",")"
        R"(path":"a","value":2}],"limit":5,"maxEntries":0,"maxSubSymbolDepth":2,"offset":1,"orderBy":"name DESC)"
        R"(","processedEnd":"2023-11-14T22:13:20.2234567Z","processedStart":"2023-11-14T22:13:20.1234567Z","rea)"
        R"(dValue":[1,{"x":null},-2.5],"symbol":"A","version":1.5,"writeValue":{"mode":2,"on":true}},{"commandI)"
        R"(ndex":1,"customerData":"","error":{"code":5,"domain":"","reason":"Ext m: r"},"readValue":"AA761f7///)"
        R"(8=","symbol":"B","version":0.0},{"commandIndex":2,"readValue":{"raw":[1,2]},"symbol":"C\")"
        "\xC3\xA9"
        R"(","version":0.0},{"commandIndex":3,"readValue":"NaN","symbol":"D","version":0.0}],"error":{"code":20)"
        R"(48,"errors":[{"code":2049}],"message":"EXTENSION","reason":"An extension returned an error"},"id":4.)"
        R"(0,"intervalTime":20,"requestType":"Subscription","serverId":"srv","serverTiming":[{"name":"decode",")"
        R"(value":2.0},{"name":"run","value":0.5}],"sessionId":"S9"})";
    EXPECT_EQ(out, expected);
}

// The fields of every command of a decoded request, in the full form, with its groups, positions and hash.
TEST(JsonProtocol, a_decoded_request_keeps_every_member) {
    // The first command carries nearly every member. Poll is both requested and disabled, so
    // SendWriteValue alone is left among its options. The bare 7 takes position 1 without becoming
    // a command, and the unknown member "ignored" leaves no trace on C.
    Decoded decoded =
        decode(R"({"requestType": "Subscription", "intervalTime": 250, "customerData": "c", "commands": [)"
               R"({"symbol": "A::x[1]", "version": 2, "limit": 3, "offset": 4, "orderBy": "a", "filter": "a >= 2",)"
               R"( "filterMap": {"k": [1]}, "maxSubSymbolDepth": 1, "commandOptions": ["SendWriteValue", "Poll"],)"
               R"( "disabledCommandOptions": ["Poll"], "customerData": "cd", "extensionData": {"comment": "n"},)"
               R"( "readValue": {"r": [1, 2]}, "writeValue": {"w": "v", "n": [true, null]}},)"
               R"( 7, {"symbol": "B", "writeValue": 12.5, "error": {"code": 5, "domain": "Ext", "reason": "r"}},)"
               R"( {"symbol": "C", "ignored": 1}]})");
    ASSERT_EQ(decoded.code, ErrorValue::SUCCESS);
    // Everything is gathered in one string, so a single comparison covers all groups and a failure
    // shows the whole state at once.
    std::string seen;
    for (auto const& [domain, group] : decoded.request->command_groups) {
        seen += "[" + domain + "]";
        for (std::size_t index = 0; index < group.size(); ++index) {
            Value full;
            command_to_json_without_session(*group[index], full, 0x4 | kCommandWriteReadValue | kCommandWriteHash);
            // Version, state flags and extension data are added by hand, because the JSON form has
            // no version or state, and leaves extension data out when there is none.
            // std::to_string writes a double with six decimals, hence "2.000000".
            seen += json_text(full) + " version " + std::to_string(group[index]->version()) + " state " +
                    std::to_string(group[index]->mapper()->state_flags()) + " data " +
                    json_text(group[index]->extension_data()) + "\n";
        }
    }
    // The positions close the text as "0 2 3 ": the 1 is missing because the skipped 7 stood
    // there.
    for (auto const& [key, positions] : decoded.request->command_order) {
        for (uint64_t const position : positions) seen += std::to_string(position) + " ";
    }
    EXPECT_EQ(
        seen,
        R"([]{"customerData":"cd","domain":"","extensionData":{"comment":"n"},"extensionResult":0,"flags":["Cha)"
        R"(nged"],"hash":0,"mapping":"","name":"A::x[1]","options":["SendWriteValue"],"paging":{"filter":[{"com)"
        R"(parator":">=","path":"a","value":2}],"filterMap":{"k":[1]},"limit":3,"maxSubSymbolDepth":1,"offset":)"
        R"(4,"orderBy":"a"},"path":"","readValue":{"r":[1,2]},"result":0,"resultString":"","symbolName":"","wri)"
        R"(teValue":{"n":[true,null],"w":"v"}} version 2.000000 state 393217 data {"comment":"n"})"
        "\n"
        R"({"customerData":"","domain":"","extensionResult":5,"flags":["Changed"],"hash":0,"mapping":)"
        R"("","name":"B","options":["None"],"path":"","result":5,"resultString":"Ext: r","symbolName":"","write)"
        R"(Value":12.5} version 0.000000 state 131073 data null)"
        "\n"
        R"({"customerData":"","domain":"","extensionResult":0,"flags":["Changed"],"hash":0,"mapping":"","name":)"
        R"("C","options":["None"],"path":"","result":0,"resultString":"","symbolName":""} version 0.000000 state 1 data)"
        R"( null)"
        "\n"
        R"(0 2 3 )");
    // A subscription is hashed by its content, so this number stays the same from run to run. A
    // change to what goes into the hash, or to how it is computed, shows up here.
    EXPECT_EQ(decoded.request->request_hash, 3198738824u);
}

// Most request texts are read straight from the text, without a tree of the whole text; the others (and
// broken ones) are read as a tree. Either way a request is what its parsed tree gives (decode_fields).
TEST(JsonProtocol, a_request_read_from_its_text_is_the_request_its_tree_gives) {
    // The outer object, the commands array and the command add three levels, so 126 brackets reach
    // depth 129 and the 127 of the next text reach 130. The loop fixes neither result; it requires
    // that both ways of reading treat the same depth alike.
    std::string const deep_ok =
        R"({"commands":[{"symbol":"a","writeValue":)" + std::string(126, '[') + std::string(126, ']') + "}]}";
    std::string const too_deep =
        R"({"commands":[{"symbol":"a","writeValue":)" + std::string(127, '[') + std::string(127, ']') + "}]}";
    std::string const cases[] = {
        R"({"commands":[{"symbol":"a"}]})",
        " \n{ \"requestType\" : \"Subscription\" ,\t\"commands\" : [ { \"symbol\" : \"a\" } , 7 ] } \r\n",
        R"({"id":1,"sessionId":"s","id":2.5,"customerData":"c","serverId":"x","commands":[{"symbol":"a"}]})",
        R"({"commands":[{"symbol":"a","symbol":"b","writeValue":1,"writeValue":{"k":[1,"x"]},"other":[{}]}]})",
        R"({"commands":[{"symbol":"a"}],"commands":[{"symbol":"b"},{"symbol":"c"}]})",
        R"({"commands":[{"symbol":"a"}]})",
        R"({"commands":[{"symbol":"a","ü":1,"writeValue":2}]})",
        R"({"commands":[1,"x",null,{"symbol":"a"},[2],{"symbol":"b","commandOptions":["SendWriteValue"]}]})",
        R"({"commands":[{}]})",
        R"({"commands":{"symbol":"a"}})",
        R"({"commands":[]})",
        R"({})",
        R"([{"symbol":"a"}])",
        R"({"requestType":5,"commands":[{"symbol":"a"}]})",
        R"({"error":{"code":7},"intervalTime":1e3,"requestType":"Subscription","commands":[{"symbol":"a"}]})",
        R"({"commands":[{"symbol":"a","writeValue":"x\u0000y"}]})",
        R"({"commands":[{"symbol":"a","writeValue":{"bad:key":1}}]})",
        R"({"commands":[{"symbol":"a","commandOptions":["NoSuchOption"]}]})",
        R"({"commands":[{"symbol":"a"},{"symbol":1}]})",
        R"({"commands":[{"symbol":"a\u0062"},{"symbol":"\u00e4::x"},{"symbol":""},{"symbol":"P.L::M[2]"}]})",
        R"({"commands":[{"symbol":"a","symbol":1},{"symbol":1,"symbol":"b"},{"symbol":"\u00e4","symbol":"b"}]})",
        R"({"commands":[{"symbol":"b","symbol":"\u00e4"},{"symbol":"b","writeValue":1,"symbol":"c"}]})",
        R"({"commands":[{"symbol":"a",}]})",
        R"({"commands":[{"symbol":"a"},]})",
        R"({"commands":[{"symbol":"a"}]} x)",
        R"({"id":3,"commands":[{"symbol":"a"})",
        deep_ok,
        too_deep,
    };
    for (std::string const& text : cases) {
        Decoded direct = decode(text);
        Decoded tree;
        Value root;
        // A separate parse decides which branch applies, so the sorting of the cases does not rest
        // on the decoder under test.
        if (root.parse_json(text.data(), text.size()).result() == ErrorValue::SUCCESS) {
            OrvixJsonProtocol protocol(false);
            tree.code = protocol.decode_fields(root, *tree.request, tree.session, kDecodeResolveDomain);
        } else {
            // A broken text has no tree: the decoder reads it as one and reports the fault.
            tree = decode(text);
            EXPECT_EQ(direct.code, ErrorValue::SYNTAX) << text;
        }
        EXPECT_EQ(direct.code, tree.code) << text;
        EXPECT_EQ(direct.request->error_code, tree.request->error_code) << text;
        EXPECT_EQ(direct.request->error_reason, tree.request->error_reason) << text;
        EXPECT_STREQ(direct.session.id(), tree.session.id()) << text;
        // Requests hashed by their number cannot be compared by value, as direct and tree are two
        // requests. So the test first checks that both are of the same kind, and compares the
        // hashes only when they come from the content.
        EXPECT_EQ(direct.request->request_hash == direct.request->request_number,
                  tree.request->request_hash == tree.request->request_number)
            << text;
        if (direct.request->request_hash != direct.request->request_number) {
            EXPECT_EQ(direct.request->request_hash, tree.request->request_hash) << text;
        }
        // Comparing the answers covers the commands, their values and their order without looking
        // into the groups. It is done for refused requests too, so their error answers must also
        // match.
        EXPECT_EQ(answer_of(*direct.request, direct.session), answer_of(*tree.request, tree.session)) << text;
    }
}

// Without a configured domain a request's commands share the group without a name, however many there
// are; a payload's commands all go to the server, next to the context's group that was there first.
TEST(JsonProtocol, the_default_domain_is_the_same_for_every_command_of_a_message) {
    char const* const commands = R"("commands": [{"symbol": "A"}, {"symbol": "B::x"}, {"symbol": "C"}])";
    Decoded decoded = decode(std::string("{") + commands + "}");
    ASSERT_EQ(decoded.code, ErrorValue::SUCCESS);
    ASSERT_EQ(decoded.request->command_groups.size(), 1u);
    // B::x stays in the same group as the others: its prefix does not open a group of its own
    // here.
    EXPECT_EQ(decoded.request->command_groups.at("").size(), 3u);

    OrvixJsonProtocol protocol(false);
    ResultPair out;
    Value rest;
    Context context;
    auto request = RequestData::create();
    std::string const payload =
        std::string(R"({"context": {"session": {}, "requestType": "Subscription", "domain": "Ext", "hash": 4,)"
                    R"( "subscriptionId": 2}, )") +
        commands + "}";
    // The request is passed as a plain pointer while the local shared_ptr keeps it alive. The text
    // in out is printed on failure, since it holds the reason.
    ASSERT_EQ(protocol.parse_payload(out, payload, rest, &context, request.get(), nullptr).result(),
              ErrorValue::SUCCESS)
        << out.text();
    ASSERT_EQ(request->command_groups.size(), 2u);
    EXPECT_TRUE(request->command_groups.at("Ext").empty());
    EXPECT_EQ(request->command_groups.at(kServerDomain).size(), 3u);
}

TEST(JsonProtocol, extension_messages) {
    struct Case {
        std::string_view text;
        ErrorValue code;
        char const* reason;
    };
    Case const failures[] = {
        {"", ErrorValue::PROTOCOL, "empty request"},
        {"[true]", ErrorValue::PROTOCOL, "invalid type"},
        {R"({"requestType": 5})", ErrorValue::PROTOCOL, "requestType"},
    };
    for (Case const& c : failures) {
        // Protocol, result and slot are new for each row, so an empty slot after a failure cannot
        // be mixed up with what an earlier row left behind.
        OrvixJsonProtocol protocol(false);
        ResultPair out;
        MessageSlot slot;
        bool from_extension = false;
        protocol.decode_extension_message(out, c.text, slot, from_extension);
        EXPECT_EQ(out.result(), c.code) << c.text;
        EXPECT_STREQ(out.text(), c.reason) << c.text;
        EXPECT_TRUE(std::holds_alternative<std::monostate>(slot)) << c.text;
    }

    OrvixJsonProtocol protocol(false);
    ResultPair out;
    MessageSlot slot;
    bool from_extension = false;
    // Only members that are the boolean true set a flag: is_debugger_attached is false and
    // on_event is the number 1, so neither counts. std::get throws if the slot holds something
    // other than the flags.
    protocol.decode_extension_message(
        out, R"({"is_debugger_attached": false, "on_subscribe": true, "on_event": 1, "read_value_caching": true})",
        slot, from_extension);
    ASSERT_EQ(out.result(), ErrorValue::SUCCESS);
    EXPECT_EQ(std::get<uint16_t>(slot), kExtensionOnSubscribe | kExtensionReadValueCaching);

    // Not from the extension itself: every symbol stays whole, in the group without a name.
    OrvixJsonProtocol requests(false);
    // The slot still holds the flags of the previous message, so this also shows that a new
    // message replaces the content with another kind.
    requests.decode_extension_message(out, R"({"commands": [{"symbol": "Ext::Value"}]})", slot, from_extension);
    ASSERT_EQ(out.result(), ErrorValue::SUCCESS);
    EXPECT_FALSE(from_extension);
    auto const& request = std::get<std::shared_ptr<RequestData>>(slot);
    ASSERT_EQ(request->command_groups.count(""), 1u);
    EXPECT_STREQ(request->command_groups.at("")[0]->name(), "Ext::Value");
}

TEST(JsonProtocol, payloads) {
    OrvixJsonProtocol protocol(false);
    ResultPair out;
    Value value;
    // An empty payload is a SYNTAX error without a text, unlike an empty request, which gives
    // PROTOCOL and "empty request". The context and request may be null when a caller wants just
    // the value.
    EXPECT_EQ(protocol.parse_payload(out, "", value, nullptr, nullptr, nullptr).result(), ErrorValue::SYNTAX);
    EXPECT_STREQ(out.text(), "");
    // The last argument names the source of the payload and must turn up in the error text, so a
    // reader can tell where the broken text came from.
    EXPECT_EQ(protocol.parse_payload(out, "{", value, nullptr, nullptr, "pipe.json").result(), ErrorValue::SYNTAX);
    EXPECT_NE(std::string(out.text()).find("pipe.json"), std::string::npos);
    // The text is well-formed JSON. It is refused for the member name "b::c", even though that
    // name stands one level down.
    EXPECT_EQ(protocol.parse_payload(out, R"({"a": {"b::c": 1}})", value, nullptr, nullptr, nullptr).result(),
              ErrorValue::SYNTAX);

    // Without symbol storage every command whose symbol is a string goes to the server; the context's
    // domain group, added first, stays empty.
    Context context;
    auto request = RequestData::create();
    ASSERT_EQ(protocol
                  .parse_payload(out,
                                 R"({"context": {"session": {}, "requestType": "Subscription", "domain": "Ext",)"
                                 R"( "hash": 4, "subscriptionId": 2}, "commands": [{"symbol": "A"}], "rest": 1})",
                                 value, &context, request.get(), nullptr)
                  .result(),
              ErrorValue::SUCCESS)
        << out.text();
    EXPECT_STREQ(context.domain(), "Ext");
    // What the parser understands, "context" and "commands", is taken out, and the value keeps
    // what is left over for the caller.
    EXPECT_EQ(json_text(value), R"({"rest":1})");
    ASSERT_EQ(request->command_groups.size(), 2u);
    EXPECT_TRUE(request->command_groups.at("Ext").empty());
    ASSERT_EQ(request->command_groups.at(kServerDomain).size(), 1u);
}

TEST(JsonProtocol, plain_values_as_json_messages) {
    Value const value = json_value(R"({"a": [1, 2]})");
    struct Case {
        JsonMessageFormat format;
        char const* text;
    };
    // For the two longer formats just the opening brace and the line break are fixed, so their
    // indentation may change without breaking the test.
    Case const cases[] = {{JsonMessageFormat::Compact, R"({"a":[1,2]})"},
                          {JsonMessageFormat::Pretty, "{\n"},
                          {JsonMessageFormat::ValueForm, "{\n"}};
    for (Case const& c : cases) {
        std::string out;
        EXPECT_EQ(OrvixJsonProtocol::encode_json_message(value, out, c.format), ErrorValue::SUCCESS);
        // rfind with position 0 can match at the very start alone, which makes it a test for a
        // prefix.
        EXPECT_EQ(out.rfind(c.text, 0), 0u) << static_cast<int>(c.format) << ": " << out;
    }
}

// Notes each result it is told, so a test can check both which code arrived and how often. It does
// not own the list, which has to outlive the recorder and any callback that may still reach it.
struct Recorder : IAsyncExecCallback {
    explicit Recorder(std::vector<ErrorValue>* list) : heard(list) {}
    std::vector<ErrorValue>* heard;
    void on_done(ErrorValue result) override { heard->push_back(result); }
};

TEST(CancelDomain, pending_callbacks_of_the_domain_finish_once) {
    CancellableCallbackRegistry registry;
    std::vector<ErrorValue> first, second, other;
    Recorder a(&first), b(&second), c(&other);
    CancellableCallbackWrapper* const run_a = CancellableCallbackWrapper::create(registry, "Ext", &a);
    CancellableCallbackWrapper* const run_b = CancellableCallbackWrapper::create(registry, "Ext", &b);
    CancellableCallbackWrapper* const run_c = CancellableCallbackWrapper::create(registry, "Other", &c);

    // No callback waits under this name, so the call must do nothing; if it reached the other
    // domains, the lists checked below would hold the wrong entries.
    registry.cancel_domain("Never");
    registry.cancel_domain("Ext");
    EXPECT_EQ(first, std::vector<ErrorValue>{ErrorValue::FINISHED});
    EXPECT_EQ(second, std::vector<ErrorValue>{ErrorValue::FINISHED});
    EXPECT_TRUE(other.empty());

    // The operations behind the cancelled callbacks still report their end later. The wrappers
    // must stay usable until then and swallow the second result, so first and second keep one
    // entry each. The callback of the other domain was not cancelled and passes its SUCCESS on.
    run_a->on_done(ErrorValue::SUCCESS);
    run_b->on_done(ErrorValue::SUCCESS);
    run_c->on_done(ErrorValue::SUCCESS);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(other, std::vector<ErrorValue>{ErrorValue::SUCCESS});
    // Finished wrappers must no longer be listed, or a later cancel_domain would reach callbacks
    // that are already done.
    EXPECT_TRUE(registry.wrappers["Ext"].empty());
}

}  // namespace
}  // namespace OrvixSrv
