/*
 * Turns what a Lua script passes into a tree of Value nodes. Plain values are set directly, while
 * convert and convert_table call each other for tables, so an inner table is finished before it is
 * stored in the outer one. A finished object first has its path-named members moved into nested
 * maps and is then replaced if it describes a typed form field. The conversion passes over foreign
 * userdata without an error, so a separate search walks the tables by the same key and depth rules
 * and leaves the offender on the stack for raise_not_a_value to report.
 */
#include "lua_to_value.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Helper/json_text.h"
#include "Helper/numbers.h"
#include "Helper/symbol_path.h"
#include "Helper/text_escapes.h"
#include "Helper/url.h"
#include "lua_module_args.h"
#include "lua_value.h"

namespace OrvixSrv {

namespace {

using LuaModule::string_at;

constexpr char kTooDeep[] = "Tables nested too deeply";

// Both table walks stop at the first key that fails this test, so the search for foreign userdata
// looks at no element that the conversion would not reach.
bool has_key_type(lua_State* state, int index) {
    int const type = lua_type(state, index);
    return type == LUA_TNUMBER || type == LUA_TSTRING;
}

// The text of a form field's "Value": a String as it is, anything else as its conversion to a String.
std::string form_text(ConstValueRef member) {
    if (!member.bound()) return {};
    if (member.type() == ValueType::String) return member.get_string();
    // The conversion runs on a copy, so the member in the tree keeps its own type.
    Value copy;
    ValueRef(copy).set(member);
    ValueRef(copy).convert(ValueType::String);
    return copy.type() == ValueType::String ? std::string(ValueRef(copy).get_string()) : std::string();
}

// A number integral in value is stored in the narrowest of Int, Int64 and UInt64 that holds it.
ResultPair narrow_number(Value& value) {
    // The narrowest type is tried first: 5.0 becomes an Int, 3000000000.0 an Int64 and 1e19 a
    // UInt64, while 1e20 is an error. A fraction such as 2.5 stays a Double.
    if (value.type() != ValueType::Double) return {};
    double const number = ConstValueRef(value).get_double();
    if (!Numbers::is_integral(number)) return {};
    if (Numbers::fits_int32(number)) {
        ValueRef(value).set(static_cast<int>(number));
    } else if (Numbers::fits_int64(number)) {
        ValueRef(value).set(static_cast<long long>(number));
    } else if (Numbers::fits_uint64(number)) {
        ValueRef(value).set(static_cast<unsigned long long>(number));
    } else {
        return ResultPair(ErrorValue::RANGE_MISMATCH);
    }
    return {};
}

// Replaces a converted object that has an "Action" by the typed value the action describes.
ResultPair apply_form_action(ValueRef target) {
    if (!is_object_type(target.type())) return {};
    ConstValueRef const action_member = ConstValueRef(target)["Action"];
    if (!action_member.bound()) return {};
    std::string const action = action_member.type() == ValueType::String ? action_member.get_string() : "";
    ConstValueRef const value_member = ConstValueRef(target)["Value"];
    Value result;
    ResultPair outcome;
    // The two JSON markers are searched for within the action text, while the other actions must
    // match it whole. The map marker counts only beside the JSON one.
    if (action.find(FormAction::kJson) != std::string::npos) {
        std::string const text = form_text(value_member);
        // Empty text is not parsed and is no error: result is still Null here and gets its type
        // below.
        if (!text.empty()) outcome = Json::parse_into(text, ValueRef(result), {});
        if (action.find(FormAction::kJsonAsMap) != std::string::npos) {
            ValueRef(result).convert(ValueType::Map);
            if (result.type() != ValueType::Map) ValueRef(result).set_type(ValueType::Map);
        } else if (result.type() == ValueType::Null) {
            ValueRef(result).set_type(ValueType::Any);
        }
    } else if (action == FormAction::kSignedInteger) {
        std::string const text = form_text(value_member);
        if (std::optional<int64_t> const number = Strings::read_int64(text, true)) {
            ValueRef(result).set(static_cast<long long>(*number));
        } else {
            // Text that does not read as a signed 64-bit number is kept as a String instead of
            // failing.
            ValueRef(result).set(std::string_view(text));
        }
    } else if (action == FormAction::kUnsignedInteger) {
        std::string const text = form_text(value_member);
        if (std::optional<uint64_t> const number = Strings::read_uint64(text, true)) {
            ValueRef(result).set(static_cast<unsigned long long>(*number));
        } else {
            ValueRef(result).set(std::string_view(text));
        }
    } else if (action == FormAction::kNull) {
        // result stays Null
    } else if (action == FormAction::kNarrowNumber) {
        ValueRef(result).set(value_member);
        outcome = narrow_number(result);
    } else if (action == FormAction::kPlain) {
        ValueRef(result).set(value_member);
    } else {
        return {};
    }
    // The target is overwritten only now, because value_member refers to a node inside it. This
    // happens even when outcome holds an error, which then ends the conversion of the enclosing
    // tables too.
    target.set(std::move(result));
    return outcome;
}

// Members named by a path («a::b::c») move into nested maps made on the way; index parts («a[2]») are
// passed over, so that the key names the member of that name.
void move_path_members(ValueRef target) {
    ObjectView object = target.get_object();
    std::vector<std::string> paths;
    // The names are gathered first, because the moves below add and remove members of this same
    // object while an iterator would still be walking it.
    for (auto it = object.begin(); it != object.end(); ++it) {
        std::string const name = it.name();
        if (SymbolPath::split_segments(name.c_str()).size() > 1) paths.push_back(name);
    }
    for (std::string const& path : paths) {
        Value moved;
        {
            auto it = object.find(path);
            if (it == object.end()) continue;
            // The value is swapped out before its member is removed, so that it outlives the
            // removal.
            ValueRef(*it).swap(moved);
        }
        object.remove(path);
        std::vector<std::string> const segments = SymbolPath::split_segments(path.c_str());
        ValueRef node = target;
        // For "a::b" = 1 the first round finds or makes the Map a and steps into it, and the last
        // round stores 1 there as b, overwriting a b that already exists.
        for (std::size_t i = 0; i < segments.size(); ++i) {
            std::string name = segments[i];
            std::size_t const bracket = name.find('[');
            if (bracket != std::string::npos) name.erase(bracket);
            ObjectView level = node.ensure_object();
            if (i + 1 == segments.size()) {
                level.insert_or_update(name, std::move(moved));
                break;
            }
            auto it = level.find(name);
            if (it == level.end()) {
                Value map;
                ValueRef(map).set_type(ValueType::Map);
                it = level.insert(name, std::move(map));
            }
            node = *it;
            // A member that exists but is no object, like a in {a = 5, ["a::b"] = 1}, is retyped
            // so that b has a map to go into.
            if (!is_object_type(node.type())) node.set_type(ValueType::Map);
        }
    }
}

ResultPair convert(lua_State* state, int index, ValueRef target, ValueType default_type, int depth);

ResultPair convert_table(lua_State* state, int index, ValueRef target, ValueType default_type, int depth) {
    // The outermost table has depth 0, so depths 0 to 199 are converted and a table at depth 200
    // fails.
    if (depth >= kLuaTableDepthLimit || !lua_checkstack(state, 3)) {
        return ResultPair(ErrorValue::INVALID_PARAMETER, kTooDeep);
    }
    // The loop never runs for an empty table, so this is what makes it a Struct.
    if (target.type() == ValueType::Null) target.set_type(ValueType::Struct);
    ValueType const element_type = default_type == ValueType::Any ? ValueType::Struct : default_type;
    lua_pushnil(state);
    while (lua_next(state, index) != 0) {
        if (!has_key_type(state, -2)) {
            // What was converted stays; the path and form steps do not apply to a table cut short.
            lua_pop(state, 2);
            return {};
        }
        ValueType const type = target.type();
        if (type != ValueType::Struct && type != ValueType::Vector) target.set_type(element_type);
        Value element;
        // An element that convert has no rule for, such as a function, stays Null but is still
        // stored under its key.
        ResultPair converted = convert(state, lua_gettop(state), ValueRef(element), default_type, depth + 1);
        if (converted.result() != ErrorValue::SUCCESS) {
            lua_pop(state, 2);
            return converted;
        }
        // Once the target is a Vector, elements under string keys are converted but not stored.
        if (lua_type(state, -2) == LUA_TNUMBER) {
            // The key's number is no position: elements follow in the order the table gives them.
            if (target.type() != ValueType::Vector) target.set_type(ValueType::Vector);
            target.get_vector() << std::move(element);
        } else if (is_object_type(target.type())) {
            // Only string keys are read as text: lua_tolstring would change a number key in place
            // and confuse lua_next.
            target.get_object().insert_or_update(decoded_table_key(string_at(state, -2)), std::move(element));
        }
        // The key stays on the stack, since lua_next needs it to find the next entry.
        lua_pop(state, 1);
    }
    if (is_object_type(target.type())) {
        move_path_members(target);
        return apply_form_action(target);
    }
    return {};
}

ResultPair convert(lua_State* state, int index, ValueRef target, ValueType default_type, int depth) {
    switch (lua_type(state, index)) {
    // Lua integers pass through a double as well, so beyond 2^53 they may be rounded:
    // 9007199254740993 becomes 9007199254740992.
    case LUA_TNUMBER: target.set(static_cast<double>(lua_tonumber(state, index))); return {};
    case LUA_TSTRING: target.set(std::string_view(Encoding::html_unescape(string_at(state, index)))); return {};
    case LUA_TBOOLEAN: target.set(lua_toboolean(state, index) != 0); return {};
    case LUA_TUSERDATA: {
        LuaValueHandle const* handle = test_value_handle(state, index);
        if (handle == nullptr) return {};
        // The handle looks its node up again from the root; if the node is gone, target keeps what
        // it had.
        ValueRef const node = handle->resolve();
        if (node.bound()) target.set(ConstValueRef(node));
        return {};
    }
    case LUA_TTABLE: return convert_table(state, index, target, default_type, depth);
    default: return {};
    }
}

bool find_foreign(lua_State* state, int index, int depth) {
    int const type = lua_type(state, index);
    if (type == LUA_TUSERDATA) {
        if (test_value_handle(state, index) != nullptr) return false;
        lua_pushvalue(state, index);
        return true;
    }
    // The three slots are the key, the value and the copy of a userdata found in that value. A
    // table past the limit is not searched, as lua_to_value reports it itself.
    if (type != LUA_TTABLE || depth >= kLuaTableDepthLimit || !lua_checkstack(state, 3)) return false;
    int const top = lua_gettop(state);
    lua_pushnil(state);
    while (lua_next(state, index) != 0) {
        if (!has_key_type(state, -2)) break;
        if (find_foreign(state, lua_gettop(state), depth + 1)) {
            // With top at 3, the key is at 4, the value at 5 and the found userdata at 6. It moves
            // into slot 4 and the rest is cut off, so each level hands up exactly one extra slot.
            lua_replace(state, top + 1);
            lua_settop(state, top + 1);
            return true;
        }
        lua_pop(state, 1);
    }
    // After a break the key and value are still on the stack; after a full walk this changes
    // nothing.
    lua_settop(state, top);
    return false;
}

}  // namespace

// The order matters: "a%26lt;b" gives "a&lt;b" and not "a<b", because entities are not decoded a
// second time.
std::string decoded_table_key(std::string_view key) { return Http::url_decode(Encoding::html_unescape(key), true); }

ResultPair lua_to_value(lua_State* state, int index, ValueRef target, ValueType default_type) {
    // A relative index would point elsewhere as soon as the walk pushes its keys and values.
    return convert(state, lua_absindex(state, index), target, default_type, 0);
}

bool find_foreign_userdata(lua_State* state, int index) { return find_foreign(state, lua_absindex(state, index), 0); }

int raise_not_a_value(lua_State* state, int argument) {
    lua_replace(state, argument);
    // This raises in both cases that the search reports: userdata of another kind fails the type
    // check, and a handle whose slot is already empty is reported as collected.
    check_value_handle(state, argument);
    return 0;
}

}  // namespace OrvixSrv
