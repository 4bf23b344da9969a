#include "Helper/value_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "Helper/json_text.h"
#include "OrvixSrvExt.h"

namespace OrvixSrv::Hash {
namespace {

// Expected numbers below were computed independently of this code; peers compare
// these hashes, so a change to any of them is a compatibility break, not a refactoring.

Value json(char const* text) { return Json::parse(text); }

TEST(TextHash, raw_and_string_hashes_are_fixed) {
    EXPECT_EQ(raw_hash(""), 534543u);
    EXPECT_EQ(raw_hash("abc"), static_cast<uint32_t>(((534543ull * 101 + 97) * 101 + 98) * 101 + 99));
    EXPECT_EQ(raw_hash("abc"), 0x3abb9979u);
    EXPECT_EQ(raw_hash("\xff"), 534543u * 101u + 255u);  // bytes count unsigned

    EXPECT_EQ(string_hash(""), (534543u + 1403242087u) ^ 0x9e3779b9u);
    EXPECT_EQ(string_hash("flood"), 0x4e9bc293u);
    EXPECT_EQ(string_hash_seeded("abc", 7), 0xc9ca183eu);
    EXPECT_EQ(string_hash_seeded(nullptr, 7), 0xcb9075fau);
    EXPECT_EQ(string_hash_seeded(nullptr, 7), string_hash_seeded("", 7));
}

// The text hash walks several bytes a step; every length around a step, with bytes above 0x7f, must give
// the byte-at-a-time number.
TEST(TextHash, raw_hash_of_every_length_is_the_byte_at_a_time_number) {
    std::string const bytes = "Plant.Line0::M\x80tor\xff\x01z";
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        std::string_view const text(bytes.data(), length);
        uint32_t expected = 534543u;
        for (char const c : text) expected = expected * 101u + static_cast<unsigned char>(c);
        EXPECT_EQ(raw_hash(text), expected) << "length " << length;
    }
    static_assert(raw_hash("abcdefgh") == 0x4d9b3083u);
}

TEST(TextHash, combine_helpers_follow_the_combining_step) {
    uint32_t a = 11;
    combine_string(a, "abc");
    uint32_t b = 11;
    combine(b, raw_hash("abc"));
    EXPECT_EQ(a, b);

    uint32_t wide = 3;
    combine_64(wide, 0x0000000100000002ull);
    uint32_t halves = 3;
    combine(halves, 1);
    combine(halves, 2);
    EXPECT_EQ(wide, halves);

    uint32_t d = 0;
    combine_double(d, 1.0);
    uint32_t bits = 0;
    combine_64(bits, 0x3FF0000000000000ull);
    EXPECT_EQ(d, bits);
}

// The reader gives objects as Structs; a Map with the same members is built by hand.
Value as_map(Value const& object) {
    Value map;
    map.set_type(ValueType::Map);
    for (auto [name, member] : object.get_object().entries()) {
        map.get_object().insert(std::string(name), member);
    }
    return map;
}

TEST(ValueHash, every_scalar_and_container_type_has_its_fixed_hash) {
    Value const struct_value = json(R"({"b":true,"a":1})");
    ASSERT_EQ(struct_value.type(), ValueType::Struct);
    Value const map_value = as_map(struct_value);
    ASSERT_EQ(map_value.type(), ValueType::Map);
    ASSERT_EQ(map_value.size(), 2u);

    struct Case {
        char const* what;
        Value value;
        uint32_t expected;
    };
    Case const cases[] = {
        {"Null", Value(), 0xcd94bfdfu},
        {"Bool true", Value(true), 0xcd94bf12u},
        {"Int 1", Value(1), 0x07743fccu},
        {"Double 1.0", Value(1.0), 0x0774f0cau},
        {"Double -2.5", Value(-2.5), 0xa85bf0cau},
        {"String", Value("abc"), 0x1068195cu},
        {"Binary", Value(Binary{3, reinterpret_cast<uint8_t const*>("abc")}), 0x10681823u},
        {"empty Vector", json("[]"), 5u + 0x9e3779b9u},
        {"Vector", json(R"([1,"abc"])"), 0xeee45b8du},
        {"empty Map", as_map(json("{}")), 0xcd94be57u},
        {"Map", map_value, 0xae345e75u},
        {"Struct", struct_value, 0xae3451cbu},
        {"Int64", Value(5000000000LL), 0xad5a437bu},
        {"negative Int64", Value(-5000000000LL), 0xc157bc37u},
        {"UInt64", Value(9223372036854775808ULL), 0x5b5c610bu},
        {"UInt32", Value(4000000000u), 0xdc39886cu},
        {"DateTime", Value(Timestamp(1500000000)), 0x5da5aea9u},
        {"TimeSpan", Value(Timespan(-1)), 0xfb5c51deu},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(value_hash(c.value), c.expected) << c.what;
    }
    EXPECT_EQ(value_hash(ConstValueRef()), value_hash(Value()));
}

TEST(ValueHash, type_and_member_names_take_part) {
    EXPECT_NE(value_hash(Value(1)), value_hash(Value(1.0)));
    EXPECT_EQ(value_hash(json(R"({"a":1,"b":2})")), value_hash(json(R"({"b":2,"a":1})")));
    EXPECT_EQ(value_hash(as_map(json(R"({"a":1,"b":2})"))), value_hash(as_map(json(R"({"b":2,"a":1})"))));
    EXPECT_NE(value_hash(as_map(json(R"({"a":1})"))), value_hash(json(R"({"a":1})")));
    EXPECT_NE(value_hash(json(R"({"a":1})")), value_hash(json(R"({"c":1})")));
    EXPECT_NE(value_hash(json("[1,2]")), value_hash(json("[2,1]")));
    EXPECT_EQ(value_hash(json(R"({"x":[1,{"y":"z"}]})")), value_hash(json(R"({"x":[1,{"y":"z"}]})")));
}

class RecordHash : public ::testing::Test {
protected:
    void SetUp() override {
        message_.set_name("Boot");
        message_.set_domain("OrvixSrv");
        message_.set_severity(Severity::Warning);
        message_.set_time_raised(Timestamp(1500000000));
        message_.parameters().set(json(R"({"a":1,"b":true})"));

        alarm_.set_id(7);
        alarm_.set_name("Overheat");
        alarm_.set_domain("Pyx");
        alarm_.set_severity(Severity::Error);
        alarm_.set_time_raised(Timestamp(1000));
        alarm_.set_time_cleared(Timestamp(2000));
        alarm_.set_confirmation_state(AlarmConfirmationState::Wait);
        alarm_.parameters().set(json(R"({"a":1,"b":true})"));
    }

    Message message_;
    Alarm alarm_;
};

TEST_F(RecordHash, message_alarm_and_event_hashes_are_fixed) {
    EXPECT_EQ(value_hash(Value(ConstMessageView(message_))), 0xb9a1be2fu);
    EXPECT_EQ(alarm_hash(alarm_), 0x42898691u);
    EXPECT_EQ(value_hash(Value(ConstAlarmView(alarm_))), 0x081a2473u);

    Event event;
    event.set_name("Log");
    event.set_domain("Host");
    event.set_time_received(Timestamp(3000));
    event.set_payload(Value(ConstMessageView(message_)));
    EXPECT_EQ(value_hash(Value(ConstEventView(event))), 0xbccc272bu);
}

TEST_F(RecordHash, every_hashed_alarm_field_changes_the_hash) {
    uint32_t const before = alarm_hash(alarm_);
    Alarm renamed(alarm_);
    renamed.set_name("Overheat2");
    Alarm other_id(alarm_);
    other_id.set_id(8);
    Alarm other_parameters(alarm_);
    other_parameters.parameters()["a"] = 2;
    for (Alarm const* changed : {&renamed, &other_id, &other_parameters}) {
        EXPECT_NE(alarm_hash(*changed), before);
    }
    EXPECT_EQ(alarm_hash(Alarm(alarm_)), before);
}

TEST(CommandHash, default_and_filled_commands_have_fixed_hashes) {
    EXPECT_EQ(command_hash(Command("Any")), 0x5679d58du);

    Command command("Pyx.Motor");
    command.set_server_result(ErrorValue::ENTRY_NOT_FOUND);
    command.set_reason("gone");
    command.set_extension_result(5);
    command.set_options(CommandOption::Add);
    command.set_read_value(Value(1));
    command.set_write_value(Value("abc"));
    command.paging()->set(json(R"({"maxEntries":10,"filterMap":{}})"));
    command.symbol_options()->set(json(R"({"a":1,"b":true})"));
    EXPECT_EQ(command_hash(command), 0xcaaa8da2u);
}

TEST(CommandHash, changes_with_the_read_value_but_not_with_name_or_times) {
    Command command("Sub");
    command.set_read_value(json("[1,2,3]"));
    uint32_t const before = command_hash(command);

    Command renamed(command);
    renamed.set_name("Other");
    renamed.set_customer_data("client tag");
    renamed.set_processed_start(Timestamp(10));
    renamed.set_processed_end(Timestamp(20));
    EXPECT_EQ(command_hash(renamed), before);

    Command reread(command);
    reread.set_read_value(json("[1,2,4]"));
    EXPECT_NE(command_hash(reread), before);
}

TEST(CommandHash, absent_paging_members_count_as_zero) {
    Command with_max("Sub");
    with_max.paging()->set(json(R"({"maxEntries":0, "offset":3})"));
    Command with_filter("Sub");
    with_filter.paging()->set(json(R"({"filterMap":null})"));
    // maxEntries 0 and an absent filterMap hash as two zero steps; a present Null filterMap does not.
    EXPECT_NE(command_hash(with_max), command_hash(with_filter));
    Command without("Sub");
    EXPECT_NE(command_hash(with_max), command_hash(without));
}

}  // namespace
}  // namespace OrvixSrv::Hash
