#include "lua_value.h"

#include <lfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string_view>
#include <type_traits>

#include "Helper/numbers.h"
#include "Helper/text_escapes.h"
#include "Helper/time_text.h"
#include "lua/lua_guard.h"
#include "lua/lua_handler.h"
#include "lua/lua_state_registry.h"
#include "lua_message.h"
#include "lua_state_allocator.h"
#include "schema_types.h"

namespace OrvixSrv {

namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;

// What the functions below may hold while they make a call that raises: references and views of nodes,
// which a long jump may skip.
static_assert(std::is_trivially_destructible_v<ValueRef> && std::is_trivially_destructible_v<ObjectView> &&
              std::is_trivially_destructible_v<BinaryView>);

// A step as the pushes take it: the key is the caller's text, copied only into the record of the handle, so
// that nothing with a destructor exists while the handle's userdata is made.
struct StepRef {
    bool is_index = false;
    uint64_t index = 0;
    std::string_view key;
};
static_assert(std::is_trivially_destructible_v<StepRef>);

StepRef index_at(uint64_t index) { return StepRef{true, index, {}}; }
StepRef member_named(std::string_view key) { return StepRef{false, 0, key}; }

bool same_step(LuaValueStep const& a, LuaValueStep const& b) {
    if (a.is_index != b.is_index) return false;
    return a.is_index ? a.index == b.index : a.key == b.key;
}

// A kept step names its member by a string already; only a borrowed name is copied for the lookup.
std::string const& member_key(std::string const& key) { return key; }
std::string member_key(std::string_view key) { return std::string(key); }

template <class Step>
ValueRef step_into(ValueRef node, Step const& step) {
    if (!node.bound()) return {};
    if (step.is_index) {
        if (node.type() != ValueType::Vector || step.index >= node.size()) return {};
        return node[static_cast<unsigned long long>(step.index)];
    }
    if (!is_object_type(node.type())) return {};
    ObjectView object = node.get_object();
    auto it = object.find(member_key(step.key));
    if (it == object.end()) return {};
    return *it;
}

// The steps from the root down to handle; empty for a root.
void path_of(LuaValueHandle const* handle, std::vector<LuaValueStep const*>& out) {
    out.clear();
    for (LuaValueHandle const* h = handle; h->root != h; h = h->parent) out.push_back(&h->step);
    std::reverse(out.begin(), out.end());
}

enum class DetachScope {
    Below,      // every handle strictly below the changed node (its content was replaced)
    Member,     // the member `step.key` of the changed node and everything below it (it was removed)
    IndexFrom,  // the elements from `step.index` on and everything below them (removed or shifted down)
};

// Marks the handles whose nodes a change at `changed` freed or moved. Handles of the tree that merely share
// a map or vector with a moved node resolve again by name on their next use and stay live.
void detach_handles(LuaValueHandle* changed, DetachScope scope, LuaValueStep const* step) {
    LuaValueHandle* root = changed->root;
    std::vector<LuaValueStep const*> base;
    std::vector<LuaValueStep const*> other;
    path_of(changed, base);
    for (LuaValueHandle* member : root->members) {
        if (member->detached) continue;
        path_of(member, other);
        if (other.size() <= base.size()) continue;
        bool prefix = true;
        for (std::size_t i = 0; i < base.size() && prefix; ++i) prefix = same_step(*base[i], *other[i]);
        if (!prefix) continue;
        LuaValueStep const& next = *other[base.size()];
        bool hit = false;
        switch (scope) {
        case DetachScope::Below: hit = true; break;
        case DetachScope::Member: hit = !next.is_index && next.key == step->key; break;
        case DetachScope::IndexFrom: hit = next.is_index && next.index >= step->index; break;
        }
        if (hit) member->detached = true;
    }
}

// An anchored handle stands on a node of its own and only counts its parent for keep-alive.
bool is_container(ValueType type) { return type == ValueType::Vector || is_object_type(type); }

// A change that may have moved or freed the members of a map (one added or removed, or a container's content
// replaced) ends the map walks of the tree; a scalar converted in place moves nothing.
void note_shape_change(LuaValueHandle* changed) { ++changed->root->epoch; }

// The functions of the binding carry the Value metatable as their first upvalue, marked by the address of
// this tag in the second, so that making or checking a handle needs no lookup by name in the registry. Any
// other caller (a C function without these upvalues, or C++ outside a Lua call) finds the table by name.
char const kMetatableTag = 0;

// Pushes the Value metatable.
void push_value_metatable(lua_State* state) {
    if (lua_touserdata(state, lua_upvalueindex(2)) == &kMetatableTag) {
        lua_pushvalue(state, lua_upvalueindex(1));
    } else {
        luaL_getmetatable(state, kValueMetatable);
    }
}

// The slot of a "luaL_Value" userdata at index, else null; the test of luaL_testudata.
LuaValueHandle** value_slot(lua_State* state, int index) {
    void* const data = lua_touserdata(state, index);
    if (data == nullptr || !lua_getmetatable(state, index)) return nullptr;
    bool same = false;
    if (lua_touserdata(state, lua_upvalueindex(2)) == &kMetatableTag) {
        same = lua_rawequal(state, -1, lua_upvalueindex(1)) != 0;
        lua_pop(state, 1);
    } else {
        luaL_getmetatable(state, kValueMetatable);
        same = lua_rawequal(state, -1, -2) != 0;
        lua_pop(state, 2);
    }
    return same ? static_cast<LuaValueHandle**>(data) : nullptr;
}

// The slot of a "luaL_Value" argument; anything else raises the argument error of luaL_checkudata.
LuaValueHandle** checked_value_slot(lua_State* state, int index) {
    LuaValueHandle** const slot = value_slot(state, index);
    if (slot != nullptr) return slot;
    return static_cast<LuaValueHandle**>(luaL_checkudata(state, index, kValueMetatable));
}

// The record of a handle that owns its value, with the value in the same block: a script that reads many
// values gets one allocation per handle instead of two. Every owned value is made this way.
struct OwningRecord : LuaValueHandle {
    Value value;
};

// Records come and go with their userdata, in the collector's batches: they take their blocks from the
// state's own free lists (see lua_state_allocator.h) instead of the C allocator.
constexpr std::size_t kRecordBlockSize = sizeof(OwningRecord);
static_assert(kRecordBlockSize <= kLuaSmallBlockLimit, "records are kept by the state's allocator");
static_assert(alignof(OwningRecord) <= alignof(std::max_align_t));

// The userdata of a new handle, carrying the Value metatable and an empty slot, which the finalizer skips.
// It may raise, so the caller holds nothing with a destructor.
LuaValueHandle** push_slot(lua_State* state) {
    count_state_blocks(state);
    auto** slot = static_cast<LuaValueHandle**>(lua_newuserdatauv(state, sizeof(LuaValueHandle*), 0));
    *slot = nullptr;
    push_value_metatable(state);
    lua_setmetatable(state, -2);
    return slot;
}

// The same for a caller that holds C++ objects: it never raises and throws LuaErrorPending instead.
LuaValueHandle** push_slot_protected(lua_State* state) {
    LuaValueHandle** slot = nullptr;
    auto body = [&slot](lua_State* s) noexcept {
        count_state_blocks(s);
        slot = static_cast<LuaValueHandle**>(lua_newuserdatauv(s, sizeof(LuaValueHandle*), 0));
        *slot = nullptr;
        luaL_getmetatable(s, kValueMetatable);
        lua_setmetatable(s, -2);
        return 1;
    };
    call_protected(state, 0, 1, body);
    return slot;
}

// The record of a new handle, put into the empty slot of its userdata. Never raises; throws std::bad_alloc
// before it changes anything, so a failure leaves only the empty userdata for the collector.
LuaValueHandle* bind_handle(lua_State* state, LuaValueHandle** slot, LuaValueHandle* parent, bool anchored = false,
                            bool owning = false) {
    LuaValueHandle* const root = parent != nullptr && !anchored ? parent->root : nullptr;
    if (root != nullptr && root->members.size() == root->members.capacity()) {
        root->members.reserve(std::max<std::size_t>(8, root->members.capacity() * 2));
    }
    void* const block = take_state_block(state, kRecordBlockSize);
    if (block == nullptr) throw std::bad_alloc();
    LuaValueHandle* handle = nullptr;
    if (owning) {
        auto* const record = new (block) OwningRecord;
        record->owned = &record->value;
        handle = record;
    } else {
        handle = new (block) LuaValueHandle;
    }
    handle->count = 1;
    if (parent != nullptr) {
        handle->parent = parent;
        handle->has_parent = true;
        if (root != nullptr) {
            handle->root = root;
            root->members.push_back(handle);
        } else {
            handle->root = handle;
        }
        for (LuaValueHandle* a = parent; a != nullptr; a = a->parent) ++a->count;
    } else {
        handle->root = handle;
    }
    *slot = handle;
    return handle;
}

LuaValueHandle* new_handle(lua_State* state, LuaValueHandle* parent, bool anchored = false, bool owning = false) {
    return bind_handle(state, push_slot(state), parent, anchored, owning);
}

void free_handle(lua_State* state, LuaValueHandle* handle) {
    if (handle->root != handle) {
        auto& members = handle->root->members;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i] == handle) {
                members[i] = members.back();
                members.pop_back();
                break;
            }
        }
    }
    if (handle->owned != nullptr) {
        static_cast<OwningRecord*>(handle)->~OwningRecord();
    } else {
        handle->~LuaValueHandle();
    }
    give_state_block(state, handle, kRecordBlockSize);
}

// A record lives while its own userdata or the userdata of any handle below it lives.
void release_handle(lua_State* state, LuaValueHandle* handle) {
    --handle->count;
    for (LuaValueHandle* a = handle->parent; a != nullptr; a = a->parent) --a->count;
    LuaValueHandle* current = handle;
    while (current != nullptr && current->count == 0) {
        LuaValueHandle* up = current->parent;
        free_handle(state, current);
        current = up;
    }
}

// A child handle of parent in the empty slot, found again by step.
void bind_child(lua_State* state, LuaValueHandle** slot, LuaValueHandle* parent, StepRef step, std::string_view name) {
    LuaValueHandle* handle = bind_handle(state, slot, parent);
    handle->step.is_index = step.is_index;
    handle->step.index = step.index;
    handle->step.key.assign(step.key);
    handle->name.assign(name);
}

void push_child(lua_State* state, LuaValueHandle* parent, StepRef step, std::string_view name) {
    bind_child(state, push_slot(state), parent, step, name);
}

LuaValueStep index_step(uint64_t index) {
    LuaValueStep step;
    step.is_index = true;
    step.index = index;
    return step;
}

LuaValueStep key_step(std::string key) {
    LuaValueStep step;
    step.key = std::move(key);
    return step;
}

// The light push of a node reached from `parent`: the handle is kept as a child so that a later in-place
// conversion of an ancestor makes it read nil instead of freed memory.
void push_plain_or_child(lua_State* state, ValueRef node, LuaValueHandle* parent, StepRef step) {
    switch (node.bound() ? node.type() : ValueType::Null) {
    case ValueType::Null: lua_pushnil(state); return;
    case ValueType::Bool: lua_pushboolean(state, node.get_bool() ? 1 : 0); return;
    case ValueType::Int: lua_pushinteger(state, node.get_int32()); return;
    case ValueType::Double: lua_pushnumber(state, node.get_double()); return;
    case ValueType::String: lua_pushstring(state, node.get_string()); return;
    default: push_child(state, parent, step, {}); return;
    }
}

int32_t truncated_int32(lua_Number number) {
    if (!(number == number)) return 0;
    double const t = std::trunc(number);
    if (t >= 2147483647.0) return INT32_MAX;
    if (t <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(t);
}

// ---- Methods of "luaL_Value"

int value_name(lua_State* state) {
    LuaValueHandle* self = check_value_handle(state, 1);
    luaL_checkstack(state, 1, nullptr);
    lua_pushlstring(state, self->name.data(), self->name.size());
    return 1;
}

int value_value(lua_State* state) {
    LuaValueHandle* self = check_value_handle(state, 1);
    luaL_checkstack(state, 1, nullptr);
    to_lua(state, self->resolve(), self);
    return 1;
}

int value_type(lua_State* state) {
    LuaValueHandle* self = check_value_handle(state, 1);
    luaL_checkstack(state, 1, nullptr);
    ValueRef node = self->resolve();
    lua_pushinteger(state, node.bound() ? static_cast<lua_Integer>(node.type()) : 0);
    return 1;
}

// set_type and convert differ only in how the node takes its new type; a node whose type changed loses the
// handles below it, and a container that changed its shape tells its parents' walks.
template <typename Retype>
int retype_value(lua_State* state, Retype retype) {
    LuaValueHandle* self = check_value_handle(state, 1);
    if (lua_type(state, 2) != LUA_TNUMBER) return 0;
    ValueRef node = self->resolve();
    if (!node.bound()) return 0;
    auto const type = static_cast<ValueType>(truncated_int32(lua_tonumber(state, 2)));
    ValueType const before = node.type();
    retype(node, type);
    if (node.type() != before) {
        if (is_container(before)) note_shape_change(self);
        detach_handles(self, DetachScope::Below, nullptr);
    }
    return 0;
}

int value_set_type(lua_State* state) {
    return retype_value(state, [](ValueRef& node, ValueType type) { node.set_type(type); });
}

int value_convert(lua_State* state) {
    return retype_value(state, [](ValueRef& node, ValueType type) { node.convert(type); });
}

int value_size(lua_State* state) {
    LuaValueHandle* self = check_value_handle(state, 1);
    luaL_checkstack(state, 1, nullptr);
    ValueRef node = self->resolve();
    lua_Integer size = 0;
    if (node.bound()) {
        ValueType const type = node.type();
        if (type == ValueType::Vector || is_object_type(type)) size = static_cast<lua_Integer>(node.size());
    }
    lua_pushinteger(state, size);
    return 1;
}

// value_get's lookup: binds the handle in slot to the member (key HTML-entity decoded) or the element (key read
// as strtol reads it, no digits as 0) that key names; false when there is none.
bool bind_entry(lua_State* state, LuaValueHandle** slot, LuaValueHandle* self, std::string_view key) {
    ValueRef node = self->resolve();
    ValueType const type = node.bound() ? node.type() : ValueType::Null;
    if (is_object_type(type)) {
        std::string const decoded = Encoding::html_unescape(key);
        ObjectView object = node.get_object();
        if (object.find(decoded) == object.end()) return false;
        bind_child(state, slot, self, member_named(decoded), key);
        return true;
    }
    if (type == ValueType::Vector) {
        // Lua keeps a zero byte behind every string's bytes.
        long const index = std::strtol(key.data(), nullptr, 10);
        if (index < 0 || static_cast<uint64_t>(index) >= node.size()) return false;
        bind_child(state, slot, self, index_at(static_cast<uint64_t>(index)), key);
        return true;
    }
    return false;
}

int value_get(lua_State* state) {
    LuaValueHandle* self = check_value_handle(state, 1);
    luaL_checkstack(state, 2, nullptr);
    if (self->name == "errors" || lua_type(state, 2) != LUA_TSTRING) {
        lua_pushnil(state);
        return 1;
    }
    // The handle's userdata comes first: the texts of the lookup exist only after it, when nothing raises.
    LuaValueHandle** const slot = push_slot(state);
    std::size_t length = 0;
    char const* text = lua_tolstring(state, 2, &length);
    if (!bind_entry(state, slot, self, std::string_view(text, length))) lua_pushnil(state);
    return 1;
}

int value_set(lua_State* state) {
    LuaValueHandle* self = check_value_handle(state, 1);
    int const kind = lua_type(state, 2);
    LuaValueHandle* source = nullptr;
    if (kind != LUA_TSTRING && kind != LUA_TNUMBER && kind != LUA_TBOOLEAN) source = check_value_handle(state, 2);
    ValueRef node = self->resolve();
    if (!node.bound()) return 0;
    bool const was_container = is_container(node.type());
    if (kind == LUA_TSTRING) {
        std::size_t length = 0;
        char const* text = lua_tolstring(state, 2, &length);
        node.set(std::string_view(text, length));
    } else if (kind == LUA_TNUMBER) {
        node.set(static_cast<double>(lua_tonumber(state, 2)));
    } else if (kind == LUA_TBOOLEAN) {
        node.set(lua_toboolean(state, 2) != 0);
    } else {
        ValueRef from = source->resolve();
        if (!from.bound()) return 0;
        node.set(ConstValueRef(from));
    }
    if (was_container) note_shape_change(self);
    detach_handles(self, DetachScope::Below, nullptr);
    return 0;
}

int value_remove(lua_State* state) {
    LuaValueHandle* self = check_value_handle(state, 1);
    ValueRef node = self->resolve();
    if (!node.bound()) return 0;
    int const kind = lua_type(state, 2);
    if (kind == LUA_TSTRING && is_object_type(node.type())) {
        std::size_t length = 0;
        char const* text = lua_tolstring(state, 2, &length);
        LuaValueStep const step = key_step(std::string(text, length));
        if (node.get_object().remove(step.key) == ErrorValue::SUCCESS) {
            note_shape_change(self);
            detach_handles(self, DetachScope::Member, &step);
        }
    } else if (kind == LUA_TNUMBER && node.type() == ValueType::Vector) {
        lua_Number const number = std::trunc(lua_tonumber(state, 2));
        if (number >= 0 && number < static_cast<lua_Number>(node.size())) {
            LuaValueStep const step = index_step(static_cast<uint64_t>(number));
            if (node.get_vector().remove(step.index) == ErrorValue::SUCCESS) {
                note_shape_change(self);
                detach_handles(self, DetachScope::IndexFrom, &step);
            }
        }
    }
    return 0;
}

int value_add(lua_State* state) {
    LuaValueHandle* self = check_value_handle(state, 1);
    luaL_checkstack(state, 1, nullptr);
    ValueRef node = self->resolve();
    ValueType const type = node.bound() ? node.type() : ValueType::Null;
    if (is_object_type(type) && lua_type(state, 2) == LUA_TSTRING) {
        int const kind = lua_type(state, 3);
        LuaValueHandle* source = nullptr;
        if (kind != LUA_TSTRING && kind != LUA_TBOOLEAN && kind != LUA_TNUMBER) {
            source = check_value_handle(state, 3);
        }
        Value item;
        if (kind == LUA_TSTRING) {
            std::size_t length = 0;
            char const* text = lua_tolstring(state, 3, &length);
            item.set(std::string_view(text, length));
        } else if (kind == LUA_TBOOLEAN) {
            item.set(lua_toboolean(state, 3) != 0);
        } else if (kind == LUA_TNUMBER) {
            item.set(static_cast<double>(lua_tonumber(state, 3)));
        } else {
            ValueRef from = source->resolve();
            if (!from.bound()) {
                lua_pushnil(state);
                return 1;
            }
            item.set(ConstValueRef(from));
        }
        std::size_t length = 0;
        char const* name = lua_tolstring(state, 2, &length);
        node.get_object().insert(std::string(name, length), std::move(item));
        note_shape_change(self);
    } else if (type == ValueType::Vector) {
        LuaValueHandle* source = check_value_handle(state, 2);
        ValueRef from = source->resolve();
        if (from.bound()) {
            // The copy is made before the append, which may move the source when it lies in this vector.
            Value item(ConstValueRef{from});
            node.get_vector() << std::move(item);
            note_shape_change(self);
        }
    }
    lua_pushnil(state);
    return 1;
}

int value_new(lua_State* state) {
    LuaValueHandle* source = nullptr;
    if (lua_type(state, 1) == LUA_TUSERDATA) source = check_value_handle(state, 1);
    luaL_checkstack(state, 1, nullptr);
    LuaValueHandle* handle = new_handle(state, nullptr, false, true);
    if (source != nullptr) {
        ValueRef from = source->resolve();
        if (from.bound()) handle->owned->set(ConstValueRef(from));
    }
    handle->node = ValueRef(*handle->owned);
    return 1;
}

// The finalizer runs once for every handle the collector frees, so it tests its argument against the
// metatable it always carries as its first upvalue (it is only ever registered with them) instead of probing
// for the upvalues first. A script may call it too, with anything: what is not a handle gets the argument error.
LuaValueHandle** finalized_slot(lua_State* state) {
    void* const data = lua_touserdata(state, 1);
    if (data != nullptr && lua_getmetatable(state, 1)) {
        bool const same = lua_rawequal(state, -1, lua_upvalueindex(1)) != 0;
        lua_pop(state, 1);
        if (same) return static_cast<LuaValueHandle**>(data);
    }
    return static_cast<LuaValueHandle**>(luaL_checkudata(state, 1, kValueMetatable));
}

int value_gc(lua_State* state) {
    LuaValueHandle** const slot = finalized_slot(state);
    if (*slot != nullptr) {
        LuaValueHandle* handle = *slot;
        *slot = nullptr;
        release_handle(state, handle);
    }
    return 0;
}

int value_type_from_schema(lua_State* state) {
    LuaValueHandle* self = check_value_handle(state, 1);
    luaL_checkstack(state, 1, nullptr);
    ValueRef node = self->resolve();
    if (node.bound()) {
        self->cached_type = type_from_schema(node);
        self->cached_type_valid = true;
    }
    if (self->cached_type_valid) {
        lua_pushinteger(state, static_cast<lua_Integer>(self->cached_type));
    } else {
        lua_pushnil(state);
    }
    return 1;
}

int value_compare(lua_State* state) {
    LuaValueHandle* a = check_value_handle(state, 1);
    LuaValueHandle* b = check_value_handle(state, 2);
    luaL_checkstack(state, 1, nullptr);
    ValueRef left = a->resolve();
    ValueRef right = b->resolve();
    lua_Integer order = 0;
    if (left.bound() && right.bound()) {
        try {
            ConstValueRef const l(left);
            ConstValueRef const r(right);
            if (l < r) {
                order = -1;
            } else if (r < l) {
                order = 1;
            }
        } catch (...) {
            order = 0;
        }
    }
    lua_pushinteger(state, order);
    return 1;
}

// ---- Light form

int light_index(lua_State* state) {
    LuaValueHandle* self = check_value_handle(state, 1);
    luaL_checkstack(state, 1, nullptr);
    if (lua_type(state, 2) != LUA_TSTRING) return 0;
    std::size_t length = 0;
    char const* text = lua_tolstring(state, 2, &length);
    std::string_view const key(text, length);
    ValueRef node = self->resolve();
    ValueType const type = node.bound() ? node.type() : ValueType::Null;
    StepRef step;
    if (is_object_type(type)) {
        step = member_named(key);
    } else if (type == ValueType::Vector) {
        // A vector element by its decimal index, digits only.
        if (key.empty() || key.size() > 19) return 0;
        uint64_t index = 0;
        for (char c : key) {
            if (c < '0' || c > '9') return 0;
            index = index * 10 + static_cast<uint64_t>(c - '0');
        }
        step = index_at(index);
    } else {
        return 0;
    }
    ValueRef child = step_into(node, step);
    if (!child.bound()) return 0;
    push_plain_or_child(state, child, self, step);
    return 1;
}

int light_tostring(lua_State* state) {
    LuaValueHandle* self = check_value_handle(state, 1);
    luaL_checkstack(state, 1, nullptr);
    ValueRef node = self->resolve();
    if (!node.bound()) {
        lua_pushliteral(state, "");
        return 1;
    }
    ValueType const before = node.type();
    node.convert(ValueType::String);
    if (node.type() != before) {
        if (is_container(before)) note_shape_change(self);
        detach_handles(self, DetachScope::Below, nullptr);
    }
    lua_pushstring(state, node.type() == ValueType::String ? node.get_string() : "");
    return 1;
}

// The map iterator walks by position over the live map and stops as soon as the tree changed, so an
// insertion or removal during the walk never leaves it on a moved member.
struct MapIterator {
    LuaValueHandle* handle = nullptr;
    uint64_t position = 0;
    uint64_t epoch = 0;
    Detail::ValueNodeTag const* map = nullptr;
    Iterator<Value>* current = nullptr;
    Iterator<Value>* end = nullptr;
};

void destroy_iterators(MapIterator* it) {
    delete it->current;
    delete it->end;
    it->current = nullptr;
    it->end = nullptr;
}

int map_iterator_gc(lua_State* state) {
    auto* it = static_cast<MapIterator*>(luaL_checkudata(state, 1, kMapIteratorMetatable));
    destroy_iterators(it);
    return 0;
}

int map_step(lua_State* state) {
    auto* it = static_cast<MapIterator*>(luaL_checkudata(state, lua_upvalueindex(1), kMapIteratorMetatable));
    luaL_checkstack(state, 2, nullptr);
    if (it->current == nullptr) return 0;
    ValueRef node = it->handle->resolve();
    if (it->handle->root->epoch != it->epoch || !node.bound() || node.native_handle() != it->map ||
        !is_object_type(node.type()) || *it->current == *it->end) {
        destroy_iterators(it);
        return 0;
    }
    // The member's name lies in the map, which nothing changes before the pushes are done.
    char const* const name = (*it->current).name();
    ++*it->current;
    ++it->position;
    lua_pushstring(state, name);
    StepRef const step = member_named(name);
    push_plain_or_child(state, step_into(node, step), it->handle, step);
    return 2;
}

int vector_step(lua_State* state) {
    LuaValueHandle* self = check_value_handle(state, 1);
    luaL_checkstack(state, 2, nullptr);
    int32_t const i = truncated_int32(lua_tonumber(state, 2));
    int64_t const j = i < 0 ? 0 : static_cast<int64_t>(i) + 1;
    ValueRef node = self->resolve();
    if (!node.bound() || node.type() != ValueType::Vector || static_cast<uint64_t>(j) >= node.size()) return 0;
    lua_pushinteger(state, j);
    StepRef const step = index_at(static_cast<uint64_t>(j));
    push_plain_or_child(state, step_into(node, step), self, step);
    return 2;
}

int light_pairs(lua_State* state) {
    LuaValueHandle* self = check_value_handle(state, 1);
    luaL_checkstack(state, 3, nullptr);
    ValueRef node = self->resolve();
    if (node.bound() && is_object_type(node.type())) {
        auto* it = static_cast<MapIterator*>(lua_newuserdatauv(state, sizeof(MapIterator), 1));
        new (it) MapIterator();
        if (luaL_newmetatable(state, kMapIteratorMetatable) != 0) {
            lua_pushcfunction(state, guarded<map_iterator_gc>);
            lua_setfield(state, -2, "__gc");
        }
        lua_setmetatable(state, -2);
        // The iterator keeps the handle's userdata, and with it the handle, alive.
        lua_pushvalue(state, 1);
        lua_setiuservalue(state, -2, 1);
        it->handle = self;
        it->epoch = self->root->epoch;
        it->map = node.native_handle();
        ObjectView object = node.get_object();
        it->current = new Iterator<Value>(object.begin());
        it->end = new Iterator<Value>(object.end());
        lua_pushcclosure(state, guarded<map_step>, 1);
        lua_pushnil(state);
        lua_pushnil(state);
        return 3;
    }
    lua_pushcfunction(state, guarded<vector_step>);
    lua_pushvalue(state, 1);
    lua_pushinteger(state, -1);
    return 3;
}

luaL_Reg const kFullMethods[] = {
    {"name", guarded<value_name>},       {"value", guarded<value_value>},
    {"type", guarded<value_type>},       {"set_type", guarded<value_set_type>},
    {"convert", guarded<value_convert>}, {"size", guarded<value_size>},
    {"entry", guarded<value_get>},       {"get", guarded<value_get>},
    {"set", guarded<value_set>},         {"remove", guarded<value_remove>},
    {"add", guarded<value_add>},         {"new", guarded<value_new>},
    {"__gc", guarded<value_gc>},         {"type_from_schema", guarded<value_type_from_schema>},
    {"compare", guarded<value_compare>}, {nullptr, nullptr},
};

luaL_Reg const kLightMethods[] = {
    {"__len", guarded<value_size>},    {"__tostring", guarded<light_tostring>},
    {"__pairs", guarded<light_pairs>}, {"__index", guarded<light_index>},
    {"__gc", guarded<value_gc>},       {nullptr, nullptr},
};

int no_module(lua_State*) { return 0; }

}  // namespace

ValueRef LuaValueHandle::resolve() const noexcept {
    LuaValueHandle const* chain[64];
    std::vector<LuaValueHandle const*> long_chain;
    std::size_t depth = 0;
    for (LuaValueHandle const* h = this;; h = h->parent) {
        if (h->detached) return {};
        if (depth < 64) {
            chain[depth] = h;
        } else {
            if (long_chain.empty()) long_chain.assign(chain, chain + 64);
            long_chain.push_back(h);
        }
        ++depth;
        if (h->root == h) break;
    }
    auto at = [&](std::size_t i) { return long_chain.empty() ? chain[i] : long_chain[i]; };
    ValueRef node = at(depth - 1)->node;
    for (std::size_t i = depth - 1; i-- > 0;) {
        node = step_into(node, at(i)->step);
        if (!node.bound()) return {};
    }
    return node;
}

LuaValueHandle* check_value_handle(lua_State* state, int index) {
    LuaValueHandle** const slot = checked_value_slot(state, index);
    if (*slot == nullptr) luaL_argerror(state, index, "collected luaL_Value");
    return *slot;
}

LuaValueHandle* test_value_handle(lua_State* state, int index) {
    LuaValueHandle** const slot = value_slot(state, index);
    return slot != nullptr ? *slot : nullptr;
}

void register_value_binding(lua_State* state, bool light) {
    luaL_newmetatable(state, kValueMetatable);
    push_binding_upvalues(state, -1);
    luaL_setfuncs(state, light ? kLightMethods : kFullMethods, 2);
    if (!light) {
        lua_pushvalue(state, -1);
        lua_setfield(state, -2, "__index");
    }
    lua_setglobal(state, "Value");
}

int push_binding_upvalues(lua_State* state, int metatable) {
    metatable = lua_absindex(state, metatable);
    luaL_checkstack(state, 2, nullptr);
    lua_pushvalue(state, metatable);
    lua_pushlightuserdata(state, const_cast<char*>(&kMetatableTag));
    return 2;
}

void create_lua_state(lua_State** state_out, lua_CFunction opener, bool light) {
    lua_State* state = new_lua_state();
    *state_out = state;
    if (state == nullptr) return;
    luaL_openlibs(state);
    // Most of what scripts make dies young: a handle for every value read, whose C++ value the collector does
    // not see. Collected incrementally, thousands of them pile up between cycles and are finalized in one
    // batch, far beyond the caches; minor collections free them in small batches while they are still warm.
    lua_gc(state, LUA_GCGEN, 0, 0);
    luaL_Reg const preload[] = {
        {"lfs", luaopen_lfs},
        {"OrvixSrv", opener != nullptr ? opener : guarded<no_module>},
        {"rings", guarded<no_module>},
        {nullptr, nullptr},
    };
    lua_getglobal(state, "package");
    lua_getfield(state, -1, "preload");
    luaL_setfuncs(state, preload, 0);
    lua_settop(state, -3);
    register_message_binding(state);
    register_value_binding(state, light);
}

int push_value(lua_State* state, Value& value, LuaValueHandle* parent, std::string_view name, int flags) {
    bool const own = (flags & kPushOwn) != 0;
    LuaValueHandle* handle = bind_handle(state, push_slot_protected(state), parent, true, own);
    if (!name.empty()) handle->name.assign(name);
    if (own) {
        handle->owned->swap(value);
        handle->node = ValueRef(*handle->owned);
    } else {
        handle->node = ValueRef(value);
    }
    return 1;
}

namespace {

void take_into_slot(lua_State* state, LuaValueHandle** slot, ValueRef source) {
    LuaValueHandle* handle = bind_handle(state, slot, nullptr, true, true);
    source.swap(*handle->owned);
    handle->node = ValueRef(*handle->owned);
}

}  // namespace

int push_taken(lua_State* state, ValueRef source) {
    take_into_slot(state, push_slot_protected(state), source);
    return 1;
}

void push_empty_slots(lua_State* state, int count) {
    if (count <= 0) return;
    auto body = [count](lua_State* s) noexcept {
        luaL_checkstack(s, count + 2, nullptr);
        count_state_blocks(s);
        luaL_getmetatable(s, kValueMetatable);
        for (int i = 0; i < count; ++i) {
            auto** const slot = static_cast<LuaValueHandle**>(lua_newuserdatauv(s, sizeof(LuaValueHandle*), 0));
            *slot = nullptr;
            lua_pushvalue(s, 1);
            lua_setmetatable(s, -2);
        }
        return count;
    };
    call_protected(state, 0, count, body);
}

void take_into(lua_State* state, int index, ValueRef source) {
    take_into_slot(state, static_cast<LuaValueHandle**>(lua_touserdata(state, index)), source);
}

void push_child_handle(lua_State* state, ValueRef node, LuaValueHandle* parent, std::string_view name) {
    luaL_checkstack(state, 1, nullptr);
    LuaValueHandle** const slot = push_slot(state);
    if (parent == nullptr) {
        LuaValueHandle* handle = bind_handle(state, slot, nullptr);
        handle->node = node;
        handle->name.assign(name);
        return;
    }
    // A child is found again under the same name or index: decimal for a vector, exact for a map.
    ValueRef parent_node = parent->resolve();
    if (parent_node.bound() && parent_node.type() == ValueType::Vector) {
        uint64_t const index = std::strtoull(std::string(name).c_str(), nullptr, 10);
        bind_child(state, slot, parent, index_at(index), name);
    } else {
        bind_child(state, slot, parent, member_named(name), name);
    }
}

void push_plain_or_handle(lua_State* state, ValueRef node, std::string_view name) {
    luaL_checkstack(state, 1, nullptr);
    switch (node.bound() ? node.type() : ValueType::Null) {
    case ValueType::Null:
    case ValueType::Bool:
    case ValueType::Int:
    case ValueType::Double:
    case ValueType::String: push_plain_or_child(state, node, nullptr, StepRef()); return;
    default: {
        LuaValueHandle* handle = new_handle(state, nullptr);
        handle->node = node;
        handle->name.assign(name);
        return;
    }
    }
}

namespace {

// The decimal text of a vector index, the key of its element in a converted table.
void index_text(char (&buffer)[24], uint64_t index) {
    auto const end = std::to_chars(buffer, buffer + sizeof buffer - 1, index).ptr;
    *end = '\0';
}

// The member after `name` (the first for null) and its node; null after the last. No iterator outlives the
// call, so the pushes between two members hold nothing with a destructor; the name lies in the map.
char const* next_member(ObjectView object, char const* name, ValueRef& child) {
    auto it = name == nullptr ? object.begin() : object.find(name);
    if (name != nullptr && it != object.end()) ++it;
    if (it == object.end()) return nullptr;
    child = *it;
    return it.name();
}

}  // namespace

void to_lua(lua_State* state, ValueRef node, LuaValueHandle* handle) {
    luaL_checkstack(state, 3, nullptr);
    if (!node.bound()) {
        lua_pushnil(state);
        return;
    }
    switch (node.type()) {
    case ValueType::Bool: lua_pushboolean(state, node.get_bool() ? 1 : 0); return;
    case ValueType::Int: {
        double const number = node.get_double();
        if (number >= kTwoPow63 || number <= -kTwoPow63) {
            lua_pushnumber(state, number);
        } else {
            lua_pushinteger(state, static_cast<lua_Integer>(number));
        }
        return;
    }
    case ValueType::Double: lua_pushnumber(state, node.get_double()); return;
    case ValueType::String: lua_pushstring(state, node.get_string()); return;
    case ValueType::Vector: {
        uint64_t const size = node.size();
        lua_createtable(state, 0, static_cast<int>(std::min<uint64_t>(size, INT_MAX)));
        for (uint64_t i = 0; i < size; ++i) {
            char key[24];
            index_text(key, i);
            if (handle != nullptr) {
                push_child(state, handle, index_at(i), key);
            } else {
                push_child_handle(state, node[static_cast<unsigned long long>(i)], nullptr, key);
            }
            lua_setfield(state, -2, key);
        }
        return;
    }
    case ValueType::Map:
    case ValueType::Struct: {
        ObjectView object = node.get_object();
        lua_createtable(state, 0, static_cast<int>(std::min<uint64_t>(object.size(), INT_MAX)));
        ValueRef child;
        for (char const* name = next_member(object, nullptr, child); name != nullptr;
             name = next_member(object, name, child)) {
            if (handle != nullptr) {
                push_child(state, handle, member_named(name), name);
            } else {
                push_child_handle(state, child, nullptr, name);
            }
            lua_setfield(state, -2, name);
        }
        return;
    }
    case ValueType::Binary: {
        BinaryView const bytes = node.binary_view();
        lua_pushlstring(state, reinterpret_cast<char const*>(bytes.data), static_cast<std::size_t>(bytes.size));
        return;
    }
    case ValueType::Int64: lua_pushinteger(state, static_cast<lua_Integer>(node.get_int64())); return;
    case ValueType::DateTime:
        push_text_protected(state, Time::timestamp_to_iso8601(node.get_timestamp().nanoseconds()));
        return;
    case ValueType::Timespan:
        push_text_protected(state, Time::timespan_to_iso8601(node.get_timespan().nanoseconds()));
        return;
    case ValueType::UInt64: {
        uint64_t const number = node.get_uint64();
        if (number <= static_cast<uint64_t>(INT64_MAX)) {
            lua_pushinteger(state, static_cast<lua_Integer>(number));
        } else {
            char text[24];
            index_text(text, number);
            lua_pushstring(state, text);
        }
        return;
    }
    case ValueType::Message: {
        // The userdata first, then the event it owns from its making on.
        Event** const slot = push_event_slot(state);
        *slot = new Event;
        (*slot)->set_payload(ConstValueRef(node));
        return;
    }
    case ValueType::Event: push_event_for_owner(state, node); return;
    default: lua_pushnil(state); return;
    }
}

}  // namespace OrvixSrv
