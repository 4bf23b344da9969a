/*
 * Exercises detail::value_convert, which turns a node into a requested ValueType in place and
 * reports whether it could. Small builders make source and expected values as TestNode, and
 * container and record builders nest the values given to them. Most tests are tables of Case rows:
 * expect_conversions copies a row's source, converts the copy and hands both results to identical,
 * which also looks at the type code and the Any mark. A refused conversion has to leave the node
 * as it was, so failing rows are compared with their own source. The later tests take Message,
 * Alarm and Event to their map forms and back, then read hand-written maps to pin down which
 * members are required, defaulted or not read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "OrvixSrv/raw/node_compare.h"
#include "OrvixSrv/raw/node_convert.h"
#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "node_test_util.h"
#include "test_node.h"

using OrvixSrv::ValueType;
namespace detail = OrvixSrv::Detail;
using detail::ValueNode;
using OrvixSrv::Testing::TestNode;

// The builders here make values (TestNode) under the short names that node_compare_test.cpp gives its
// closures (map, vec, strct, ...), so this file's helpers and tests keep to a namespace of their own: a
// unity build compiles the two files as one translation unit.
namespace node_convert_test {
namespace {

using node_test::kInf;
using node_test::kNaN;

// A node that nothing has been set on is the Null value. It serves as a source, as the member for
// an unset alarm time, and as "no session" or "no payload" in an event.
TestNode null_node() { return TestNode(); }

TestNode boolean(bool v) {
    TestNode n;
    detail::value_set_bool(n.get(), v);
    return n;
}

// The signed 32-bit target is called ValueType::Int, so rows pair this builder with Int, while the
// 64-bit one pairs with Int64.
TestNode i32(int32_t v) {
    TestNode n;
    detail::value_set_int32(n.get(), v);
    return n;
}

TestNode u32(uint32_t v) {
    TestNode n;
    detail::value_set_uint32(n.get(), v);
    return n;
}

TestNode i64(int64_t v) {
    TestNode n;
    detail::value_set_int64(n.get(), v);
    return n;
}

TestNode u64(uint64_t v) {
    TestNode n;
    detail::value_set_uint64(n.get(), v);
    return n;
}

TestNode dbl(double v) {
    TestNode n;
    detail::value_set_double(n.get(), v);
    return n;
}

// The count is in nanoseconds from 1970-01-01T00:00:00Z: 0 is that instant and 1500000000 is one
// and a half seconds later.
TestNode datetime(int64_t ns) {
    TestNode n;
    detail::value_set_datetime(n.get(), ns);
    return n;
}

// The count is in nanoseconds, so one day is 86400000000000. Its type keeps it apart from an Int64
// or a DateTime holding the same number.
TestNode timespan(int64_t ns) {
    TestNode n;
    detail::value_set_timespan(n.get(), ns);
    return n;
}

// The size is passed along with the pointer, so a NUL inside the view ends up in the node. The
// rows about text after a NUL depend on this, and they build their view with an explicit length
// because a bare literal would stop at the NUL.
TestNode text(std::string_view s) {
    TestNode n;
    detail::value_set_string(n.get(), s.data(), s.size());
    return n;
}

// For an empty vector data() may be null, so binary({}) may pass a null pointer with length 0.
TestNode binary(std::vector<uint8_t> const& bytes) {
    TestNode n;
    detail::value_set_binary(n.get(), bytes.data(), bytes.size());
    return n;
}

// Puts the Any mark on a node that already holds a value; the value stays underneath, which is
// what the rows with marked sources rely on. The mark has to come after the value is set. The
// argument is taken by value, so the caller's own node keeps its type.
TestNode marked(TestNode n) {
    detail::value_set_type(n.get(), ValueType::Any);
    return n;
}

// The type is set before the first push, so vec({}) gives an empty Vector and not a Null.
TestNode vec(std::initializer_list<TestNode> elements) {
    TestNode n;
    detail::value_set_type(n.get(), ValueType::Vector);
    for (TestNode const& e : elements) detail::vector_push(n.get(), e.get());
    return n;
}

using Members = std::initializer_list<std::pair<std::string_view, TestNode>>;

// Shared by the Map and Struct builders, which differ in nothing but the type code. Setting the
// type first makes an empty member list give an empty Map or Struct instead of a Null.
TestNode map_of(ValueType type, Members members) {
    TestNode n;
    detail::value_set_type(n.get(), type);
    for (auto const& [name, value] : members) detail::map_insert(n.get(), name, value.get());
    return n;
}

TestNode map(Members members) { return map_of(ValueType::Map, members); }
TestNode strct(Members members) { return map_of(ValueType::Struct, members); }

// value_set_type comes first because it provides the record that the following lines write through
// n->message. The params are taken by value since their content is moved into the record.
TestNode message(std::string_view name, std::string_view domain, int32_t severity, int64_t time, TestNode params) {
    TestNode n;
    detail::value_set_type(n.get(), ValueType::Message);
    detail::record_text_set(n.get(), detail::RecordKind::Message, detail::RecordField::Name, name.data(), name.size());
    detail::record_text_set(n.get(), detail::RecordKind::Message, detail::RecordField::Domain, domain.data(),
                            domain.size());
    n->message->severity = severity;
    n->message->time_raised = time;
    // Whatever the new record holds as params is released before the move fills the slot; without
    // the drop, a value owned by that slot would be lost when it is overwritten.
    detail::value_drop(&n->message->params);
    detail::node_move(&n->message->params, params.get());
    return n;
}

// Apart from the name, domain and confirmation state, these defaults are also what value_convert
// is expected to supply when a map leaves the members out: severity 1, active true, id, alarm
// state and times 0. Changing one of them changes what the "alarm with required members only" row
// demands. Callers use designated initializers, which must follow the declaration order of the
// fields.
struct AlarmFields {
    std::string_view name = "";
    std::string_view domain = "";
    int64_t raised = 0;
    int64_t cleared = 0;
    int64_t confirmed = 0;
    int32_t id = 0;
    int32_t alarm_state = 0;
    int32_t confirmation_state = 1;
    int32_t severity = 1;
    bool active = true;
};

// Works like message: set the type to get the record, write the texts and fields, then replace the
// params. Left out, the params are an empty Map, which is also what reading a map without "params"
// should give. A time of 0 stands for "not set".
TestNode alarm(AlarmFields const& f, TestNode params = map({})) {
    TestNode n;
    detail::value_set_type(n.get(), ValueType::Alarm);
    detail::record_text_set(n.get(), detail::RecordKind::Alarm, detail::RecordField::Name, f.name.data(),
                            f.name.size());
    detail::record_text_set(n.get(), detail::RecordKind::Alarm, detail::RecordField::Domain, f.domain.data(),
                            f.domain.size());
    detail::AlarmRecord* rec = n->alarm;
    rec->time_raised = f.raised;
    rec->time_cleared = f.cleared;
    rec->time_confirmed = f.confirmed;
    rec->id = f.id;
    rec->alarm_state = f.alarm_state;
    rec->confirmation_state = f.confirmation_state;
    rec->severity = f.severity;
    rec->active = f.active ? 1 : 0;
    detail::value_drop(&rec->params);
    detail::node_move(&rec->params, params.get());
    return n;
}

TestNode session(int32_t endpoint, std::string_view id, std::string_view locale, uint32_t socket,
                 std::string_view user) {
    // The session is an ordinary Struct node inside the event, not a record of its own. Member
    // types matter: endpointInfo is an Int but socketId is a UInt32, and a session read back from
    // a map is compared against exactly these.
    return strct({{"endpointInfo", i32(endpoint)},
                  {"id", text(id)},
                  {"locale", text(locale)},
                  {"socketId", u32(socket)},
                  {"user", text(user)}});
}

TestNode event(std::string_view name, std::string_view domain, int64_t time, TestNode session_node, TestNode payload,
               int32_t flags = 0) {
    // Both node arguments are moved from, so they are taken by value. Passing null_node() gives an
    // event without a session or payload.
    TestNode n;
    detail::value_set_type(n.get(), ValueType::Event);
    detail::record_text_set(n.get(), detail::RecordKind::Event, detail::RecordField::Name, name.data(), name.size());
    detail::record_text_set(n.get(), detail::RecordKind::Event, detail::RecordField::Domain, domain.data(),
                            domain.size());
    detail::EventRecord* rec = n->event;
    rec->time_received = time;
    rec->flags = flags;
    // There is no value_drop here, unlike in message and alarm: the moves count on the session and
    // payload slots of a new Event holding nothing that has to be released.
    detail::node_move(&rec->session, session_node.get());
    detail::node_move(&rec->payload, payload.get());
    return n;
}

// Storage, type code, any flag and content all equal. Stricter than value_equals, which takes Map and
// Struct as one and reads every Any-marked node as a text.
testing::AssertionResult identical(ValueNode const* a, ValueNode const* b) {
    // This check has to come first, because the switch below reads both nodes through the field
    // that a's storage names, which is right only if b has the same storage. The three numbers are
    // printed as ints so that a mismatch in the mark or type code can be told from one in the
    // content.
    if (a->storage != b->storage || a->type_code != b->type_code || a->any != b->any) {
        return testing::AssertionFailure()
               << "storage/code/any " << int(a->storage) << "/" << int(a->type_code) << "/" << int(a->any) << " vs "
               << int(b->storage) << "/" << int(b->type_code) << "/" << int(b->any);
    }
    bool same = true;
    switch (a->storage) {
    case detail::StorageKind::Null: break;
    case detail::StorageKind::Bool: same = a->boolean == b->boolean; break;
    case detail::StorageKind::Int32: same = a->i32 == b->i32; break;
    // The bits are compared, not the numbers. That tells -0.0 from 0.0, which == would take as
    // equal, and lets a NaN match a NaN of the same pattern, which == would refuse.
    case detail::StorageKind::Double: same = std::memcmp(&a->dbl, &b->dbl, sizeof(double)) == 0; break;
    case detail::StorageKind::Int64: same = a->i64 == b->i64; break;
    case detail::StorageKind::UInt64: same = a->u64 == b->u64; break;
    case detail::StorageKind::UInt32: same = a->u32 == b->u32; break;
    case detail::StorageKind::Bytes:
        // The length test before memcmp keeps an empty value from passing a pointer that may be
        // null, which memcmp does not allow even for length 0.
        same = a->bytes.length == b->bytes.length &&
               (a->bytes.length == 0 || std::memcmp(a->bytes.data, b->bytes.data, a->bytes.length) == 0);
        break;
    case detail::StorageKind::Vector:
        if (a->vec.count != b->vec.count) return testing::AssertionFailure() << "element counts differ";
        for (uint64_t i = 0; i < a->vec.count; ++i) {
            // Each level adds its own position to the message on the way out, so the path reads
            // from the inside. If the text in {"a": {"b": ["c"]}} differed, the message would end
            // with: content differs at [0] in "b" in "a".
            testing::AssertionResult r = identical(&a->vec.elements[i], &b->vec.elements[i]);
            if (!r) return r << " at [" << i << "]";
        }
        break;
    case detail::StorageKind::Map:
        if (a->map.count != b->map.count) return testing::AssertionFailure() << "member counts differ";
        for (uint64_t i = 0; i < a->map.count; ++i) {
            // Members are matched by position and not looked up by name, so two maps with the same
            // members in another order are not identical. The count check above keeps the index
            // within b.
            std::string_view const key = detail::key_text(a->map.members[i]->key);
            if (key != detail::key_text(b->map.members[i]->key)) {
                return testing::AssertionFailure()
                       << "member " << key << " vs " << detail::key_text(b->map.members[i]->key);
            }
            testing::AssertionResult r = identical(&a->map.members[i]->value, &b->map.members[i]->value);
            if (!r) return r << " in \"" << key << "\"";
        }
        break;
    default: {
        // Records: value_equals compares every field, nested nodes included.
        TestNode left;
        TestNode right;
        // Clones are needed because the inputs are const and the mark has to be cleared:
        // value_equals would read a marked record as a text and not look at its fields. Nothing is
        // lost by clearing it, since the marks were already found equal at the top.
        detail::value_clone(left.get(), a);
        detail::value_clone(right.get(), b);
        left->any = 0;
        right->any = 0;
        same = detail::value_equals(left.get(), right.get());
        break;
    }
    }
    if (!same) return testing::AssertionFailure() << "content differs";
    return testing::AssertionSuccess();
}

// One table row. The source is kept unchanged beside the expected value, because a failing row
// needs it afterwards as the reference for what the node must still look like.
struct Case {
    char const* label;
    TestNode source;
    ValueType target;
    std::optional<TestNode> expected;  // nullopt: the conversion fails and leaves the source as it was
};

// Expecting failure is not the same as expecting Null: a row with null_node() demands a successful
// conversion whose result is Null.
constexpr std::nullopt_t kFails = std::nullopt;

// Runs each row on a fresh copy, so no row sees the effect of another. The checks are EXPECT and
// not ASSERT, so one bad row does not hide the rows after it, and the label tells which one
// failed.
void expect_conversions(std::vector<Case> const& cases) {
    for (Case const& c : cases) {
        TestNode n(c.source);
        bool const converted = detail::value_convert(n.get(), c.target);
        if (!c.expected) {
            EXPECT_FALSE(converted) << c.label;
            // A false return alone is not enough: a conversion that refuses after it has dropped
            // the content, cleared the mark or changed the type code is caught here.
            EXPECT_TRUE(identical(n.get(), c.source.get())) << c.label;
        } else {
            EXPECT_TRUE(converted) << c.label;
            EXPECT_TRUE(identical(n.get(), c.expected->get())) << c.label;
        }
    }
}

// Up to this magnitude a double holds each integer exactly. The next one, 9007199254740993, has no
// double of its own and would round to 9007199254740992, so the Int64 and UInt64 rows accept 2^53
// and refuse 2^53+1.
constexpr int64_t k2e53 = int64_t{1} << 53;
// The first value too large for a UInt32. Cut to its low 32 bits it would become 0, which makes a
// missing range check visible.
constexpr uint64_t k2e32 = uint64_t{1} << 32;

// Number conversions are exact or refused; nothing is rounded, clamped or wrapped. The rows sit on
// both sides of each limit: -2147483648.0 fits an Int while 2147483648.0 is one above the largest,
// and 2^64 is one above UINT64_MAX. INT64_MIN to Int is there because its low 32 bits are 0, so a
// plain cast would pass it off as a harmless zero.
TEST(ValueConvertTest, numbers_convert_only_when_the_value_survives) {
    // Negative zero depends on the target: Int64 takes it as 0, while UInt64 and UInt32 refuse it
    // as they refuse other negative numbers. The last rows show that holding a number inside is
    // not enough. A DateTime, a Timespan, a Bool or eight binary bytes are not number sources, and
    // a container is not unwrapped to reach its element.
    expect_conversions({
        {"Int to Double", i32(-7), ValueType::Double, dbl(-7.0)},
        {"Int to Int64", i32(INT32_MIN), ValueType::Int64, i64(INT32_MIN)},
        {"Int 0 to UInt32", i32(0), ValueType::UInt32, u32(0)},
        {"Int -1 to UInt32", i32(-1), ValueType::UInt32, kFails},
        {"Int -1 to UInt64", i32(-1), ValueType::UInt64, kFails},
        {"Double 3.0 to Int", dbl(3.0), ValueType::Int, i32(3)},
        {"Double 3.5 to Int", dbl(3.5), ValueType::Int, kFails},
        {"Double 2^31 to Int", dbl(2147483648.0), ValueType::Int, kFails},
        {"Double -2^31 to Int", dbl(-2147483648.0), ValueType::Int, i32(INT32_MIN)},
        {"Double NaN to Int64", dbl(kNaN), ValueType::Int64, kFails},
        {"Double inf to Int64", dbl(kInf), ValueType::Int64, kFails},
        {"Double -0.0 to Int64", dbl(-0.0), ValueType::Int64, i64(0)},
        {"Double -0.0 to UInt64", dbl(-0.0), ValueType::UInt64, kFails},
        {"Double -0.0 to UInt32", dbl(-0.0), ValueType::UInt32, kFails},
        {"Double 2^64 to UInt64", dbl(18446744073709551616.0), ValueType::UInt64, kFails},
        {"Double 2^32-1 to UInt32", dbl(4294967295.0), ValueType::UInt32, u32(UINT32_MAX)},
        {"Double 2^32 to UInt32", dbl(4294967296.0), ValueType::UInt32, kFails},
        {"Int64 2^53 to Double", i64(k2e53), ValueType::Double, dbl(9007199254740992.0)},
        {"Int64 2^53+1 to Double", i64(k2e53 + 1), ValueType::Double, kFails},
        {"Int64 -2^53 to Double", i64(-k2e53), ValueType::Double, dbl(-9007199254740992.0)},
        {"Int64 -2^53-1 to Double", i64(-k2e53 - 1), ValueType::Double, kFails},
        {"Int64 -2^31 to Int", i64(INT32_MIN), ValueType::Int, i32(INT32_MIN)},
        {"Int64 2^31 to Int", i64(int64_t{INT32_MAX} + 1), ValueType::Int, kFails},
        {"Int64 min to Int", i64(INT64_MIN), ValueType::Int, kFails},
        {"Int64 -1 to UInt64", i64(-1), ValueType::UInt64, kFails},
        {"Int64 2^32-1 to UInt32", i64(UINT32_MAX), ValueType::UInt32, u32(UINT32_MAX)},
        {"Int64 2^32 to UInt32", i64(int64_t{1} << 32), ValueType::UInt32, kFails},
        {"UInt64 2^31-1 to Int", u64(INT32_MAX), ValueType::Int, i32(INT32_MAX)},
        {"UInt64 2^31 to Int", u64(uint64_t{INT32_MAX} + 1), ValueType::Int, kFails},
        {"UInt64 2^53 to Double", u64(uint64_t{1} << 53), ValueType::Double, dbl(9007199254740992.0)},
        {"UInt64 2^53+1 to Double", u64((uint64_t{1} << 53) + 1), ValueType::Double, kFails},
        {"UInt64 2^63-1 to Int64", u64(INT64_MAX), ValueType::Int64, i64(INT64_MAX)},
        {"UInt64 2^63 to Int64", u64(uint64_t{1} << 63), ValueType::Int64, kFails},
        {"UInt64 2^32 to UInt32", u64(k2e32), ValueType::UInt32, kFails},
        {"UInt32 max to Int", u32(UINT32_MAX), ValueType::Int, kFails},
        {"UInt32 2^31-1 to Int", u32(INT32_MAX), ValueType::Int, i32(INT32_MAX)},
        {"UInt32 max to Double", u32(UINT32_MAX), ValueType::Double, dbl(4294967295.0)},
        {"UInt32 max to Int64", u32(UINT32_MAX), ValueType::Int64, i64(UINT32_MAX)},
        {"UInt32 max to UInt64", u32(UINT32_MAX), ValueType::UInt64, u64(UINT32_MAX)},
        {"Bool to Int", boolean(true), ValueType::Int, kFails},
        {"DateTime to Int64", datetime(5), ValueType::Int64, kFails},
        {"Timespan to Int64", timespan(5), ValueType::Int64, kFails},
        {"Binary to UInt64", binary({1, 0, 0, 0, 0, 0, 0, 0}), ValueType::UInt64, kFails},
        {"Vector to Double", vec({i32(1)}), ValueType::Double, kFails},
        {"Map to Int", map({{"a", i32(1)}}), ValueType::Int, kFails},
        {"Message to Int", message("m", "d", 1, 0, map({})), ValueType::Int, kFails},
    });
}

// Int counts milliseconds when it becomes a duration; Int64 and Double are already nanoseconds and
// milliseconds respectively, and unsigned sources have no duration form.
TEST(ValueConvertTest, timespan_scale_depends_on_the_source_type) {
    // Int 1500 is multiplied by 1000000 to give 1500000000 ns, Int64 1500 stays 1500, and Double
    // 1.5 gives 1500000. The product of a Double is cut, not rounded: 0.0000015 ms is 1.5 ns and
    // becomes 1. The limit applies to that product, so 9.3e12 fails because 9.3e18 is above 2^63,
    // about 9.22e18. The smallest Int still fits after scaling, and its expected value is widened
    // to 64 bits before the multiplication, which would overflow in 32 bits. Text must be a
    // duration with its units.
    expect_conversions({
        {"Int 1500", i32(1500), ValueType::Timespan, timespan(1500000000)},
        {"Int min", i32(INT32_MIN), ValueType::Timespan, timespan(int64_t{INT32_MIN} * 1000000)},
        {"Int64 1500", i64(1500), ValueType::Timespan, timespan(1500)},
        {"Double 1.5", dbl(1.5), ValueType::Timespan, timespan(1500000)},
        {"Double -1.5", dbl(-1.5), ValueType::Timespan, timespan(-1500000)},
        {"Double truncates toward zero", dbl(0.0000015), ValueType::Timespan, timespan(1)},
        {"Double product beyond 2^63", dbl(9.3e12), ValueType::Timespan, kFails},
        {"Double infinity", dbl(kInf), ValueType::Timespan, kFails},
        {"Double NaN", dbl(kNaN), ValueType::Timespan, kFails},
        {"UInt64", u64(5), ValueType::Timespan, kFails},
        {"UInt32", u32(5), ValueType::Timespan, kFails},
        {"duration text", text("PT1.5S"), ValueType::Timespan, timespan(1500000000)},
        {"bare number text", text("1500"), ValueType::Timespan, kFails},
    });
}

TEST(ValueConvertTest, numbers_from_texts) {
    // Blanks are skipped in front but refused behind. Reading stops at the first NUL, so the three
    // bytes of "7\0x" give 7. Unsigned targets refuse a minus sign even on zero. The limits are
    // tested in text as they were for numbers: 4294967295 is the last UInt32 and 4294967296 fails.
    // Infinity is accepted as a Double with its exact spelling shown here, and lower-case "nan" is
    // not.
    expect_conversions({
        {"leading blanks", text("  42"), ValueType::Int, i32(42)},
        {"trailing blank", text("42 "), ValueType::Int, kFails},
        {"above Int range", text("2147483648"), ValueType::Int, kFails},
        {"decimal point makes a Double", text("1.5"), ValueType::Int, dbl(1.5)},
        {"decimal point with exponent", text("1.5e3"), ValueType::Int, dbl(1500.0)},
        {"exponent without point", text("1e5"), ValueType::Int, kFails},
        {"point but not a number", text("1.5x"), ValueType::Int, kFails},
        {"point rule is only for Int", text("1.5"), ValueType::Int64, kFails},
        {"exponent as Double", text("1e5"), ValueType::Double, dbl(100000.0)},
        {"Infinity as Double", text("Infinity"), ValueType::Double, dbl(kInf)},
        {"-Infinity as Double", text("-Infinity"), ValueType::Double, dbl(-kInf)},
        {"lower-case nan", text("nan"), ValueType::Double, kFails},
        {"Int64 min", text("-9223372036854775808"), ValueType::Int64, i64(INT64_MIN)},
        {"UInt64 max", text("18446744073709551615"), ValueType::UInt64, u64(UINT64_MAX)},
        {"UInt64 minus", text("-1"), ValueType::UInt64, kFails},
        {"UInt32 max", text("4294967295"), ValueType::UInt32, u32(UINT32_MAX)},
        {"UInt32 2^32", text("4294967296"), ValueType::UInt32, kFails},
        {"UInt32 minus zero", text("-0"), ValueType::UInt32, kFails},
        {"text after a NUL is ignored", text(std::string_view("7\0x", 3)), ValueType::Int, i32(7)},
        {"empty text", text(""), ValueType::Int, kFails},
        {"marked text", marked(text("7")), ValueType::Int, i32(7)},
    });
}

// This stands outside the tables because identical compares the bits of a double, and a NaN can
// have many bit patterns. std::isnan accepts whichever one the conversion produces. The ASSERT
// ends the test on failure, since the checks after it make sense only on a converted node.
TEST(ValueConvertTest, double_from_nan_text_is_nan) {
    TestNode n = text("NaN");
    ASSERT_TRUE(detail::value_convert(n.get(), ValueType::Double));
    EXPECT_EQ(detail::value_type(n.get()), ValueType::Double);
    EXPECT_TRUE(std::isnan(detail::value_get_double(n.get())));
}

// Eight bytes in base64 carry a 64-bit pattern, least significant byte first; the 32-bit targets read
// decimal text only.
TEST(ValueConvertTest, base64_of_eight_bytes_reads_little_endian) {
    // The bytes 01 to 08 in text order must give 0x0807060504030201, so the first byte is the
    // lowest. The same eight full bytes read as -1 for Int64 and as UINT64_MAX for UInt64, which
    // shows that the pattern is taken over without a range check. The seven, eight and nine byte
    // texts are all twelve characters long and differ in their padding, so the decoded length has
    // to be tested and not the length of the text.
    expect_conversions({
        {"1 as Int64", text("AQAAAAAAAAA="), ValueType::Int64, i64(1)},
        {"1 as UInt64", text("AQAAAAAAAAA="), ValueType::UInt64, u64(1)},
        {"byte order", text("AQIDBAUGBwg="), ValueType::UInt64, u64(0x0807060504030201)},
        {"all ones as Int64", text("//////////8="), ValueType::Int64, i64(-1)},
        {"all ones as UInt64", text("//////////8="), ValueType::UInt64, u64(UINT64_MAX)},
        {"marked text", marked(text("AQAAAAAAAAA=")), ValueType::Int64, i64(1)},
        {"UInt32 reads decimal only", text("AQAAAAAAAAA="), ValueType::UInt32, kFails},
        {"Int reads decimal only", text("AQAAAAAAAAA="), ValueType::Int, kFails},
        {"seven bytes", text("AQAAAAAAAA=="), ValueType::Int64, kFails},
        {"nine bytes", text("AQAAAAAAAAAA"), ValueType::Int64, kFails},
    });
}

// The mark does not hide a number: a marked Int 7 still becomes Double 7.0, and a marked 2.5 is
// refused as Int like a plain one. Targets that read text see a marked non-text as having none,
// and then behave as for an empty text: String gives "", Bool gives false and Binary gives no
// bytes, but DateTime fails. Bool and Binary keep a value that is already of their own kind.
TEST(ValueConvertTest, marked_values_convert_as_what_they_hold) {
    // Expected values are written without marked, because a successful conversion clears the mark;
    // the last row, whose target is Any itself, is the exception. Compare the Bool row with the
    // plain Int 1 in the next test, which is refused: the mark alone turns that refusal into
    // false.
    expect_conversions({
        {"marked Int to Int clears the mark", marked(i32(7)), ValueType::Int, i32(7)},
        {"marked Int to Double", marked(i32(7)), ValueType::Double, dbl(7.0)},
        {"marked Int64 to Int64", marked(i64(INT64_MIN)), ValueType::Int64, i64(INT64_MIN)},
        {"marked UInt64 to UInt64", marked(u64(UINT64_MAX)), ValueType::UInt64, u64(UINT64_MAX)},
        {"marked Double to Int", marked(dbl(2.5)), ValueType::Int, kFails},
        {"marked Int to String has no text", marked(i32(7)), ValueType::String, text("")},
        {"marked text to String", marked(text("abc")), ValueType::String, text("abc")},
        {"marked Vector to Vector", marked(vec({i32(1), text("x")})), ValueType::Vector, vec({i32(1), text("x")})},
        {"marked Int to Bool has no text", marked(i32(1)), ValueType::Bool, boolean(false)},
        {"marked Bool keeps its value", marked(boolean(true)), ValueType::Bool, boolean(true)},
        {"marked Binary keeps its bytes", marked(binary({0, 0xFF})), ValueType::Binary, binary({0, 0xFF})},
        {"marked Int to Binary has no text", marked(i32(1)), ValueType::Binary, binary({})},
        {"marked DateTime has no text", marked(datetime(5)), ValueType::DateTime, kFails},
        {"marked text to Any is unchanged", marked(text("a")), ValueType::Any, marked(text("a"))},
    });
}

// From a text this conversion succeeds whatever the text says, so "yes", "1" and "" become false
// and a caller cannot tell them from a real "false" by the return value. Case is ignored but
// blanks are not trimmed, so "true " is false. The six bytes of "true\0x" are read up to the NUL
// and give true. Non-text sources such as Int 1 are refused outright.
TEST(ValueConvertTest, bool_from_text_accepts_only_true_in_any_case) {
    expect_conversions({
        {"TRUE", text("TRUE"), ValueType::Bool, boolean(true)},
        {"True", text("True"), ValueType::Bool, boolean(true)},
        {"tRuE", text("tRuE"), ValueType::Bool, boolean(true)},
        {"cut at NUL", text(std::string_view("true\0x", 6)), ValueType::Bool, boolean(true)},
        {"marked text", marked(text("true")), ValueType::Bool, boolean(true)},
        {"yes", text("yes"), ValueType::Bool, boolean(false)},
        {"1", text("1"), ValueType::Bool, boolean(false)},
        {"trailing blank", text("true "), ValueType::Bool, boolean(false)},
        {"empty", text(""), ValueType::Bool, boolean(false)},
        {"Int 1", i32(1), ValueType::Bool, kFails},
        {"Double", dbl(1.0), ValueType::Bool, kFails},
    });
}

// Scalars have a text form, while containers and records are refused. Null and an empty Binary
// both become an empty text, so the source type cannot be recovered from the result. A Double is
// written with two decimals, 2.0 as "2.00", and 86400000000000 ns is exactly one day, "P1D".
TEST(ValueConvertTest, string_form_by_source_type) {
    // The extreme values are there for the formatting of digits: INT64_MIN has no positive
    // counterpart in 64 bits, so code that negates before it writes would go wrong on this row.
    expect_conversions({
        {"Null", null_node(), ValueType::String, text("")},
        {"true", boolean(true), ValueType::String, text("true")},
        {"false", boolean(false), ValueType::String, text("false")},
        {"Int", i32(-42), ValueType::String, text("-42")},
        {"Int64 min", i64(INT64_MIN), ValueType::String, text("-9223372036854775808")},
        {"UInt64 max", u64(UINT64_MAX), ValueType::String, text("18446744073709551615")},
        {"UInt32 max", u32(UINT32_MAX), ValueType::String, text("4294967295")},
        {"Double two decimals", dbl(2.0), ValueType::String, text("2.00")},
        {"Binary as base64", binary({0x00, 0xFF}), ValueType::String, text("AP8=")},
        {"empty Binary", binary({}), ValueType::String, text("")},
        {"DateTime", datetime(0), ValueType::String, text("1970-01-01T00:00:00Z")},
        {"Timespan", timespan(86400000000000), ValueType::String, text("P1D")},
        {"Vector", vec({}), ValueType::String, kFails},
        {"Map", map({{"a", i32(1)}}), ValueType::String, kFails},
        {"Struct", strct({{"a", i32(1)}}), ValueType::String, kFails},
        {"Alarm", alarm({}), ValueType::String, kFails},
    });
}

// Converting to Any goes through the text form, so Int 5 ends as the text "5" with the mark. That
// differs from marked(i32(5)), which still has its Int storage. What has no string form, such as a
// Map or an Event, cannot become Any this way either.
TEST(ValueConvertTest, any_is_the_string_form_marked) {
    expect_conversions({
        {"Int", i32(5), ValueType::Any, marked(text("5"))},
        {"Null", null_node(), ValueType::Any, marked(text(""))},
        {"Binary", binary({0x00, 0xFF}), ValueType::Any, marked(text("AP8="))},
        {"String", text("abc"), ValueType::Any, marked(text("abc"))},
        {"Map", map({{"a", i32(1)}}), ValueType::Any, kFails},
        {"Event", event("e", "d", 0, null_node(), null_node()), ValueType::Any, kFails},
    });
}

// Base64 has to be in its strict form. Three characters carry 18 bits and two bytes need 16, so
// the last two bits must be zero: "8" stands for 111100 and passes, "9" for 111101 and fails. Five
// characters are not a multiple of four. Empty text is a valid empty Binary but not a date-time.
// Int64 and Timespan are refused as DateTime, although they are built from the same kind of 64-bit
// count.
TEST(ValueConvertTest, binary_and_datetime_from_text) {
    expect_conversions({
        {"base64", text("AP8="), ValueType::Binary, binary({0x00, 0xFF})},
        {"unused bits set", text("AP9="), ValueType::Binary, kFails},
        {"length 5", text("AP8=A"), ValueType::Binary, kFails},
        {"empty text", text(""), ValueType::Binary, binary({})},
        {"Int to Binary", i32(1), ValueType::Binary, kFails},
        {"date-time text", text("1970-01-01T00:00:01.5Z"), ValueType::DateTime, datetime(1500000000)},
        {"marked date-time text", marked(text("1970-01-01T00:00:01Z")), ValueType::DateTime, datetime(1000000000)},
        {"not a date-time", text("yesterday"), ValueType::DateTime, kFails},
        {"empty text to DateTime", text(""), ValueType::DateTime, kFails},
        {"Int64 to DateTime", i64(5), ValueType::DateTime, kFails},
        {"Timespan to DateTime", timespan(5), ValueType::DateTime, kFails},
    });
}

// Map and Struct hold the same members, so moving between them changes the type code alone. The
// direction matters when there are no members: an empty Struct becomes a Map, an empty Map is
// refused as a Struct, yet a marked empty Map is accepted. The mark also matters for records: a
// marked Message is refused as a Map, whereas the plain one converts in the round-trip test below.
TEST(ValueConvertTest, containers_change_only_their_tag) {
    expect_conversions({
        {"Struct to Map", strct({{"a", i32(1)}}), ValueType::Map, map({{"a", i32(1)}})},
        {"empty Struct to Map", strct({}), ValueType::Map, map({})},
        {"marked Struct to Map", marked(strct({{"a", i32(1)}})), ValueType::Map, map({{"a", i32(1)}})},
        {"Map to Struct", map({{"a", i32(1)}}), ValueType::Struct, strct({{"a", i32(1)}})},
        {"empty Map to Struct", map({}), ValueType::Struct, kFails},
        {"marked empty Map to Struct", marked(map({})), ValueType::Struct, strct({})},
        {"Vector to Map", vec({i32(1)}), ValueType::Map, kFails},
        {"Map to Vector", map({{"a", i32(1)}}), ValueType::Vector, kFails},
        {"text to Vector", text("[]"), ValueType::Vector, kFails},
        {"marked Message to Map", marked(message("m", "d", 1, 0, map({}))), ValueType::Map, kFails},
    });
}

// String and Any are missing from this list because a Null does convert to them, as an empty text.
// The target is printed as an int to show which one failed.
TEST(ValueConvertTest, null_converts_only_to_null_string_and_any) {
    for (ValueType target :
         {ValueType::Bool, ValueType::Int, ValueType::Double, ValueType::Vector, ValueType::Map, ValueType::Struct,
          ValueType::Binary, ValueType::Int64, ValueType::DateTime, ValueType::Timespan, ValueType::UInt64,
          ValueType::UInt32, ValueType::Event, ValueType::Message, ValueType::Alarm}) {
        TestNode n;
        EXPECT_FALSE(detail::value_convert(n.get(), target)) << static_cast<int>(target);
        EXPECT_TRUE(identical(n.get(), null_node().get())) << static_cast<int>(target);
    }
    // In the other direction Null takes whatever the node holds. The first row has content two
    // levels down that must go with the outer map, and the second checks that the mark does not
    // remain on the resulting Null.
    expect_conversions({
        {"deep map to Null", map({{"a", map({{"b", vec({text("c")})}})}}), ValueType::Null, null_node()},
        {"marked Int to Null", marked(i32(1)), ValueType::Null, null_node()},
    });
}

// These numbers are cast straight into the enum, as a caller with a bad number could do. 257 would
// turn into 1 and -1 into 255 if the number were cut to a byte before the check, so the whole
// value has to be tested. The Int 3 must come through untouched.
TEST(ValueConvertTest, types_without_a_code_are_refused) {
    for (int32_t number : {14, 63, 67, 100, 255, 257, -1}) {
        TestNode n = i32(3);
        EXPECT_FALSE(detail::value_convert(n.get(), static_cast<ValueType>(number))) << number;
        EXPECT_TRUE(identical(n.get(), i32(3).get())) << number;
    }
    // A null node is refused before the target is looked at in a way that would touch it, even for
    // Null, which the other sources here accept.
    EXPECT_FALSE(detail::value_convert(nullptr, ValueType::Null));
}

// ---- Records and their map forms

TestNode message_form(ValueType type) {
    // The names are in ascending order, and identical compares by position, so new members have to
    // be added in their sorted place. The type applies to the outer node alone: params stays a Map
    // in the Struct form too. The time appears as a DateTime and not as a bare Int64.
    return map_of(type, {{"domain", text("plc")},
                         {"name", text("overheat")},
                         {"params", map({{"limit", i32(90)}})},
                         {"severity", i32(3)},
                         {"timeRaised", datetime(1500000000)}});
}

// A fresh copy is taken for both forms, so the Struct pass does not start from the result of the
// Map pass. The check of the form uses identical because value_equals takes Map and Struct as one
// and could not tell whether the requested type was produced.
TEST(ValueConvertTest, message_round_trips_through_its_map_forms) {
    TestNode const original = message("overheat", "plc", 3, 1500000000, map({{"limit", i32(90)}}));
    for (ValueType type : {ValueType::Map, ValueType::Struct}) {
        TestNode n(original);
        ASSERT_TRUE(detail::value_convert(n.get(), type));
        EXPECT_TRUE(identical(n.get(), message_form(type).get()));
        ASSERT_TRUE(detail::value_convert(n.get(), ValueType::Message));
        EXPECT_TRUE(detail::value_equals(n.get(), original.get()));
        EXPECT_TRUE(identical(n.get(), original.get()));
    }
}

TEST(ValueConvertTest, alarm_round_trips_and_writes_unset_times_as_null) {
    AlarmFields const closed{.name = "pump",
                             .domain = "plc",
                             .raised = 1000,
                             .cleared = 2000,
                             .confirmed = 3000,
                             .id = 17,
                             .alarm_state = 2,
                             .confirmation_state = 3,
                             .severity = 4,
                             .active = false};
    // The open alarm differs from the closed one in its two zero times and in being active. In the
    // Struct form those times must appear as Null members, not be left out and not become the
    // DateTime of 1970, and the way back has to turn Null into 0 again.
    AlarmFields open = closed;
    open.cleared = 0;
    open.confirmed = 0;
    open.active = true;
    struct AlarmCase {
        char const* label;
        AlarmFields fields;
        TestNode cleared;
        TestNode confirmed;
        bool active;
    };
    AlarmCase const cases[] = {
        {"closed", closed, datetime(2000), datetime(3000), false},
        {"open", open, null_node(), null_node(), true},
    };
    for (AlarmCase const& c : cases) {
        TestNode const original = alarm(c.fields, map({{"p", text("x")}}));
        // The numbers and names repeat the fields of closed above, so both places have to be
        // changed together. Only the two times and isActive vary by case. The record keeps active
        // as 1 or 0, but the form carries a Bool.
        TestNode const form = strct({{"alarmState", i32(2)},
                                     {"confirmationState", i32(3)},
                                     {"domain", text("plc")},
                                     {"id", i32(17)},
                                     {"isActive", boolean(c.active)},
                                     {"name", text("pump")},
                                     {"params", map({{"p", text("x")}})},
                                     {"severity", i32(4)},
                                     {"timeCleared", c.cleared},
                                     {"timeConfirmed", c.confirmed},
                                     {"timeRaised", datetime(1000)}});
        TestNode n(original);
        ASSERT_TRUE(detail::value_convert(n.get(), ValueType::Struct)) << c.label;
        EXPECT_TRUE(identical(n.get(), form.get())) << c.label;
        ASSERT_TRUE(detail::value_convert(n.get(), ValueType::Alarm)) << c.label;
        EXPECT_TRUE(detail::value_equals(n.get(), original.get())) << c.label;
    }
}

// The map form tells the payload's kind by "payloadType", so a payload comes back as the record it was.
TEST(ValueConvertTest, event_round_trips_with_its_payload_kind) {
    // The type is the "payloadType" number the map form must carry: 0 for a Message, 1 for an
    // Alarm and 2 for other payloads.
    struct PayloadCase {
        char const* label;
        TestNode payload;
        int32_t type;
    };
    // The last payload has a name, a domain and a severity, which is all a Message needs. It must
    // still come back as a Map, so the kind has to be taken from payloadType and not worked out
    // from the members.
    PayloadCase const cases[] = {
        {"message", message("overheat", "plc", 3, 7, map({{"limit", i32(90)}})), 0},
        {"alarm", alarm({.name = "pump", .domain = "plc", .id = 4}), 1},
        {"other", vec({i32(1), text("two")}), 2},
        {"map stays a map", map({{"name", text("n")}, {"domain", text("d")}, {"severity", i32(1)}}), 2},
    };
    for (PayloadCase const& c : cases) {
        // The session holds just the values that reading a map supplies by itself, plus the id.
        // With another locale, socket or user the final comparison would fail, because those do
        // not travel in the form.
        TestNode const original = event("login", "srv", 5000, session(0, "s1", "en", 0, ""), c.payload);
        // The payload goes into the form as it is: a Message payload is still a Message record
        // inside the Map and is not itself turned into a map.
        TestNode const form = map({{"domain", text("srv")},
                                   {"name", text("login")},
                                   {"payload", c.payload},
                                   {"payloadType", i32(c.type)},
                                   {"sessionId", text("s1")},
                                   {"timeReceived", datetime(5000)}});
        TestNode n(original);
        ASSERT_TRUE(detail::value_convert(n.get(), ValueType::Map)) << c.label;
        EXPECT_TRUE(identical(n.get(), form.get())) << c.label;
        ASSERT_TRUE(detail::value_convert(n.get(), ValueType::Event)) << c.label;
        EXPECT_TRUE(detail::value_equals(n.get(), original.get())) << c.label;
        // The payload is checked again on its own because value_equals on the event would not
        // notice a Map that came back as a Struct.
        EXPECT_TRUE(identical(&n->event->payload, c.payload.get())) << c.label;
    }
}

// Only the session id and a non-zero flags value travel in the map form, and flags are not read back;
// an event read from a map always gets a full session with the default locale.
TEST(ValueConvertTest, event_map_form_keeps_only_the_session_id) {
    struct SessionCase {
        char const* label;
        TestNode session;
        TestNode form;
        TestNode back;
    };
    // An empty id and a missing session give the same form, without "sessionId", and so the same
    // event on the way back. A Null payload leaves out both "payload" and "payloadType". The
    // receive time of 0 is written as a DateTime, unlike the zero times of an alarm, which become
    // Null.
    SessionCase const cases[] = {
        {"id kept, the rest dropped", session(3, "s1", "de", 9, "bob"),
         map({{"domain", text("srv")},
              {"flags", i32(5)},
              {"name", text("e")},
              {"sessionId", text("s1")},
              {"timeReceived", datetime(0)}}),
         event("e", "srv", 0, session(0, "s1", "en", 0, ""), null_node())},
        {"empty id loses the session", session(3, "", "de", 9, "bob"),
         map({{"domain", text("srv")}, {"flags", i32(5)}, {"name", text("e")}, {"timeReceived", datetime(0)}}),
         event("e", "srv", 0, session(0, "", "en", 0, ""), null_node())},
        {"no session", null_node(),
         map({{"domain", text("srv")}, {"flags", i32(5)}, {"name", text("e")}, {"timeReceived", datetime(0)}}),
         event("e", "srv", 0, session(0, "", "en", 0, ""), null_node())},
    };
    for (SessionCase const& c : cases) {
        TestNode n = event("e", "srv", 0, c.session, null_node(), 5);
        ASSERT_TRUE(detail::value_convert(n.get(), ValueType::Map)) << c.label;
        EXPECT_TRUE(identical(n.get(), c.form.get())) << c.label;
        ASSERT_TRUE(detail::value_convert(n.get(), ValueType::Event)) << c.label;
        EXPECT_TRUE(identical(n.get(), c.back.get())) << c.label;
        // identical leaves records to value_equals, so the session is compared separately here to
        // prove that it is a Struct with the exact member types. The event started with flags 5,
        // and the 0 below shows that the number written to the form is not picked up again.
        EXPECT_TRUE(identical(&n->event->session, &c.back->event->session)) << c.label;
        EXPECT_EQ(n->event->flags, 0) << c.label;
    }
}

// A Message needs name, domain and severity, an Alarm needs name, domain and confirmationState,
// and an Event needs name and domain. An event's payload and payloadType come as a pair: one
// without the other is refused. For name and domain, required means present, since the next test
// accepts values that are not usable text.
TEST(ValueConvertTest, records_need_their_required_members) {
    // Used as a payload announced as a Message. It lacks the severity, so the payload cannot be
    // built, and that makes the whole event fail instead of being dropped or kept as a plain map.
    TestNode const no_severity_form = map({{"name", text("n")}, {"domain", text("d")}});
    expect_conversions({
        {"message without name", map({{"domain", text("d")}, {"severity", i32(1)}}), ValueType::Message, kFails},
        {"message without domain", map({{"name", text("n")}, {"severity", i32(1)}}), ValueType::Message, kFails},
        {"message without severity", map({{"name", text("n")}, {"domain", text("d")}}), ValueType::Message, kFails},
        {"alarm without confirmationState", map({{"name", text("n")}, {"domain", text("d")}}), ValueType::Alarm,
         kFails},
        {"alarm without name", map({{"domain", text("d")}, {"confirmationState", i32(1)}}), ValueType::Alarm, kFails},
        {"event without domain", map({{"name", text("n")}}), ValueType::Event, kFails},
        {"event payload without payloadType", map({{"name", text("n")}, {"domain", text("d")}, {"payload", map({})}}),
         ValueType::Event, kFails},
        {"event payloadType without payload",
         map({{"name", text("n")}, {"domain", text("d")}, {"payloadType", i32(2)}}), ValueType::Event, kFails},
        {"message payload that is no message",
         map({{"name", text("n")}, {"domain", text("d")}, {"payload", no_severity_form}, {"payloadType", i32(0)}}),
         ValueType::Event, kFails},
        {"alarm payload that is no alarm",
         map({{"name", text("n")}, {"domain", text("d")}, {"payload", i32(3)}, {"payloadType", i32(1)}}),
         ValueType::Event, kFails},
        {"Int to Message", i32(1), ValueType::Message, kFails},
        {"Vector to Alarm", vec({}), ValueType::Alarm, kFails},
        {"text to Event", text("{}"), ValueType::Event, kFails},
        {"Message to Alarm", message("m", "d", 1, 0, map({})), ValueType::Alarm, kFails},
    });
}

TEST(ValueConvertTest, message_and_alarm_from_maps_take_defaults_and_read_loosely) {
    // Rows that expect this same message prove that the changed member has no effect, or reads as
    // its default: time 0 and empty Map params.
    TestNode const base_message = message("n", "d", 2, 0, map({}));
    // A Double severity of 2.0 is read as Int 2. A name with a NUL inside becomes empty and is not
    // cut to "a", unlike number texts, which are read up to the NUL; a domain of Int 5 becomes
    // empty and not "5". A date-time text counts as a time, but an Int64 leaves it at 0. For
    // isActive, missing means true while a value that is no Bool means false, so the Int 1 gives
    // an inactive alarm.
    expect_conversions({
        {"message with required members only", map({{"name", text("n")}, {"domain", text("d")}, {"severity", i32(2)}}),
         ValueType::Message, base_message},
        {"severity read as Int", map({{"name", text("n")}, {"domain", text("d")}, {"severity", dbl(2.0)}}),
         ValueType::Message, base_message},
        {"marked map", marked(map({{"name", text("n")}, {"domain", text("d")}, {"severity", i32(2)}})),
         ValueType::Message, base_message},
        {"Struct params are copied",
         map({{"name", text("n")}, {"domain", text("d")}, {"params", strct({{"a", i32(1)}})}, {"severity", i32(2)}}),
         ValueType::Message, message("n", "d", 2, 0, strct({{"a", i32(1)}}))},
        {"params of another type become an empty Map",
         map({{"name", text("n")}, {"domain", text("d")}, {"params", vec({i32(1)})}, {"severity", i32(2)}}),
         ValueType::Message, base_message},
        {"name holding a NUL and a domain that is no text",
         map({{"name", text(std::string_view("a\0b", 3))}, {"domain", i32(5)}, {"severity", i32(2)}}),
         ValueType::Message, message("", "", 2, 0, map({}))},
        {"time as text",
         map({{"name", text("n")},
              {"domain", text("d")},
              {"severity", i32(2)},
              {"timeRaised", text("1970-01-01T00:00:01Z")}}),
         ValueType::Message, message("n", "d", 2, 1000000000, map({}))},
        {"time as Int64 is not read",
         map({{"name", text("n")}, {"domain", text("d")}, {"severity", i32(2)}, {"timeRaised", i64(5)}}),
         ValueType::Message, base_message},
        {"alarm with required members only",
         map({{"name", text("n")}, {"domain", text("d")}, {"confirmationState", i32(2)}}), ValueType::Alarm,
         alarm({.name = "n", .domain = "d", .confirmation_state = 2})},
        {"isActive that is no Bool",
         map({{"name", text("n")}, {"domain", text("d")}, {"confirmationState", i32(2)}, {"isActive", i32(1)}}),
         ValueType::Alarm, alarm({.name = "n", .domain = "d", .confirmation_state = 2, .active = false})},
        {"alarm times",
         map({{"name", text("n")},
              {"domain", text("d")},
              {"confirmationState", i32(2)},
              {"timeCleared", datetime(20)},
              {"timeConfirmed", null_node()},
              {"timeRaised", datetime(10)}}),
         ValueType::Alarm, alarm({.name = "n", .domain = "d", .raised = 10, .cleared = 20, .confirmation_state = 2})},
    });
}

TEST(ValueConvertTest, event_from_map_builds_its_session_and_payload) {
    TestNode const head = map({{"name", text("e")}, {"domain", text("d")}});
    // Copies head for each call, so a row starts from the two required members and adds its own;
    // no row passes name or domain again. Capturing by reference is fine because head outlives the
    // lambda, and the member list lives until the call has returned.
    auto with = [&head](Members members) {
        TestNode n(head);
        for (auto const& [name, value] : members) detail::map_insert(n.get(), name, value.get());
        return n;
    };
    // One payload form is a Struct and the other a Map, so the rows show that both container types
    // can be read as a record.
    TestNode const message_form_struct = strct({{"name", text("m")}, {"domain", text("d")}, {"severity", i32(3)}});
    TestNode const alarm_form_map = map({{"name", text("a")}, {"domain", text("d")}, {"confirmationState", i32(2)}});
    // A session map wins over sessionId, but a session that is no map is passed over and sessionId
    // is used. A missing or empty locale becomes "en". socketId is stricter than value_convert:
    // Int64 7 is read, while Double 7.0 and 4294967296 leave it at 0 without failing the event.
    // The same alarm map becomes an Alarm with payloadType 1 and stays a Map with 7. The flags row
    // also sets a time, to show that the neighbouring member is read.
    expect_conversions({
        {"required members only", TestNode(head), ValueType::Event,
         event("e", "d", 0, session(0, "", "en", 0, ""), null_node())},
        {"sessionId", with({{"sessionId", text("s9")}}), ValueType::Event,
         event("e", "d", 0, session(0, "s9", "en", 0, ""), null_node())},
        {"session map",
         with({{"session", map({{"endpointInfo", i32(3)},
                                {"id", text("s")},
                                {"locale", text("")},
                                {"socketId", i64(7)},
                                {"user", text("u")}})},
               {"sessionId", text("ignored")}}),
         ValueType::Event, event("e", "d", 0, session(3, "s", "en", 7, "u"), null_node())},
        {"session with locale", with({{"session", strct({{"locale", text("de")}})}}), ValueType::Event,
         event("e", "d", 0, session(0, "", "de", 0, ""), null_node())},
        {"socketId Double is not read", with({{"session", map({{"socketId", dbl(7.0)}})}}), ValueType::Event,
         event("e", "d", 0, session(0, "", "en", 0, ""), null_node())},
        {"socketId beyond 32 bits", with({{"session", map({{"socketId", u64(k2e32)}})}}), ValueType::Event,
         event("e", "d", 0, session(0, "", "en", 0, ""), null_node())},
        {"session that is no map", with({{"session", text("s1")}, {"sessionId", text("s2")}}), ValueType::Event,
         event("e", "d", 0, session(0, "s2", "en", 0, ""), null_node())},
        {"flags are not read", with({{"flags", i32(9)}, {"timeReceived", datetime(77)}}), ValueType::Event,
         event("e", "d", 77, session(0, "", "en", 0, ""), null_node())},
        {"message payload from its form", with({{"payload", message_form_struct}, {"payloadType", i32(0)}}),
         ValueType::Event, event("e", "d", 0, session(0, "", "en", 0, ""), message("m", "d", 3, 0, map({})))},
        {"alarm payload from its form", with({{"payload", alarm_form_map}, {"payloadType", i32(1)}}), ValueType::Event,
         event("e", "d", 0, session(0, "", "en", 0, ""), alarm({.name = "a", .domain = "d", .confirmation_state = 2}))},
        {"other payload kept", with({{"payload", alarm_form_map}, {"payloadType", i32(7)}}), ValueType::Event,
         event("e", "d", 0, session(0, "", "en", 0, ""), alarm_form_map)},
    });
}

}  // namespace
}  // namespace node_convert_test
