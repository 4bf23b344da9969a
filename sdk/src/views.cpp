/*
 * Gives map and vector nodes a container-style interface: lookup, insertion, removal, resizing and
 * iteration through small view objects. A view method turns its opaque tag into a node, lets the
 * node operations do the work and wraps the resulting position in an iterator. kNoPosition is the
 * shared signal on that path: a node of the wrong kind yields it, and the iterator helpers turn it
 * into an empty iterator. Iterators handed back to a view are first matched against its own node,
 * so a position taken from another container is not applied. Operations without an iterator to
 * return report through ErrorValue, return a reference or the view, or return nothing.
 */
#include "OrvixSrv/Views.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "iterator_access.h"
#include "value_access.h"

// The map and vector views over the node operations, and the node-backed iterator implementations. An
// iterator keeps the container node and a position, never a pointer to a member or element, so a stale
// iterator reads whatever stands at its position instead of freed memory.

namespace OrvixSrv {

using Detail::node_of;
using Detail::tag_of;
using Detail::ValueNode;

namespace {

constexpr char kNotDereferenceableText[] = "iterator not dereferenceable";
constexpr char kNoRandomAccessText[] = "iterator does not support random access";
constexpr char kNoCommandText[] = "value iterators dereference through node()";

}  // namespace

IIterator::~IIterator() = default;

namespace Detail {

// Stands outside the unnamed namespace and so has external linkage, which lets other library code
// raise the same error with the same text.
void throw_not_dereferenceable() { throw std::runtime_error(kNotDereferenceableText); }

namespace {

// State and position arithmetic shared by the map and vector iterators. Impl is the deriving
// class, which lets the copy functions build the full iterator type without each class repeating
// them.
template <class Impl, bool Mutable>
class NodeIteratorBase : public IIterator {
public:
    NodeIteratorBase(ValueNode const* container, uint64_t position) noexcept
        : container_(const_cast<ValueNode*>(container)), position_(position) {}

    // The signed step is added modulo 2^64, so a negative n moves backwards: from position 5,
    // advance(-2) adds 2^64 - 2 and lands on 3. Nothing is checked against the container here; a
    // step past either end only shows when the iterator is dereferenced or handed to a view.
    void advance(int64_t n) override { position_ += static_cast<uint64_t>(n); }
    void retreat(int64_t n) override { position_ -= static_cast<uint64_t>(n); }
    // The iterator interface also serves commands. A node holds values, so both command accessors
    // throw and node() is the way to dereference.
    Command const& command() const override { throw std::runtime_error(kNoCommandText); }
    Command& mutable_command() override { throw std::runtime_error(kNoCommandText); }
    // Compares through the interface, not the concrete type, so a read-only and a mutable iterator
    // on the same node and position are equal.
    bool equals(IIterator const& other) const override {
        return other.container() == container() && other.index() == position_;
    }
    void const* container() const override { return container_; }
    uint64_t index() const override { return position_; }
    // Placement-constructs the copy in storage owned by the caller, which must be large and
    // aligned enough for Impl; the assertions below the iterator classes check this against
    // IteratorBase's buffer.
    IIterator* copy_into(void* buffer) const override { return ::new (buffer) Impl(static_cast<Impl const&>(*this)); }
    // The state is one pointer and one number, so moving is copying, and the source keeps its
    // position.
    IIterator* move_into(void* buffer) override { return ::new (buffer) Impl(static_cast<Impl const&>(*this)); }

protected:
    // Read-only iterators never write through it; one pointer type keeps the two variants alike.
    ValueNode* container_;
    uint64_t position_;
};

template <bool Mutable>
class NodeMapIteratorImplT final : public NodeIteratorBase<NodeMapIteratorImplT<Mutable>, Mutable> {
    using Base = NodeIteratorBase<NodeMapIteratorImplT<Mutable>, Mutable>;

public:
    using Base::Base;

    // The name is looked up at each call. A null name pointer marks a position without a member,
    // as at the end, and becomes an exception.
    char const* key() const override {
        char const* name = map_key_at(this->container_, this->position_).data;
        if (name == nullptr) throw_not_dereferenceable();
        return name;
    }
    ValueNodeTag* node() const override {
        ValueNode* value = map_member_at(this->container_, this->position_);
        if (value == nullptr) throw_not_dereferenceable();
        return tag_of(value);
    }
    // Map iterators only step; jumps by copy, distance and ordering throw. Equality still works,
    // so the usual loop from begin() to end() is unaffected.
    IIterator* advanced_copy(void*, int64_t) const override { throw std::runtime_error(kNoRandomAccessText); }
    int64_t distance(IIterator const&) const override { throw std::runtime_error(kNoRandomAccessText); }
    bool less(IIterator const&) const override { throw std::runtime_error(kNoRandomAccessText); }
    bool greater(IIterator const&) const override { throw std::runtime_error(kNoRandomAccessText); }
};

template <bool Mutable>
class NodeVectorIteratorImplT final : public NodeIteratorBase<NodeVectorIteratorImplT<Mutable>, Mutable> {
    using Base = NodeIteratorBase<NodeVectorIteratorImplT<Mutable>, Mutable>;

public:
    using Base::Base;

    // Elements have no name, so this gives the empty text instead of throwing as a map iterator
    // does at a position without a member.
    char const* key() const override { return kEmptyText; }
    ValueNodeTag* node() const override { return tag_of(vector_element_at(this->container_, this->position_)); }
    // Builds the shifted iterator in the caller's buffer and leaves this one where it is. A
    // negative n wraps in the same way as in advance().
    IIterator* advanced_copy(void* buffer, int64_t n) const override {
        return ::new (buffer) NodeVectorIteratorImplT(this->container_, this->position_ + static_cast<uint64_t>(n));
    }
    int64_t distance(IIterator const& other) const override {
        // Positions in different vectors cannot be compared, so the distance is 0. A result of 0
        // therefore does not prove that two iterators are equal.
        if (other.container() != this->container_) return 0;
        // The unsigned difference is read back as signed: position 2 against 5 gives 2^64 - 3,
        // which becomes -3.
        return static_cast<int64_t>(this->position_ - other.index());
    }
    // For iterators over different vectors both less() and greater() are false, although equals()
    // is false too.
    bool less(IIterator const& other) const override {
        return other.container() == this->container_ && this->position_ < other.index();
    }
    bool greater(IIterator const& other) const override {
        return other.container() == this->container_ && this->position_ > other.index();
    }
};

// Iterators are placed in a fixed buffer inside IteratorBase, so a new field here must still fit.
// Mutable adds no data members, so checking the mutable variant covers the read-only one.
static_assert(sizeof(NodeMapIteratorImplT<true>) <= IteratorBase::kBufferSize &&
              alignof(NodeMapIteratorImplT<true>) <= IteratorBase::kBufferAlign);
static_assert(sizeof(NodeVectorIteratorImplT<true>) <= IteratorBase::kBufferSize &&
              alignof(NodeVectorIteratorImplT<true>) <= IteratorBase::kBufferAlign);

// Iterators at a position, or empty ones for a node that is not a map or vector (kNoPosition).
template <class It, class Impl>
It iterator_at(ValueNode const* container, uint64_t position) {
    if (position == kNoPosition) return It();
    return It(Impl(container, position));
}

// These four helpers pair each public iterator type with its implementation. Creating iterators
// through them keeps the handling of kNoPosition in one place.
inline Iterator<Value> map_iterator(ValueNode const* map, uint64_t position) {
    return iterator_at<Iterator<Value>, NodeMapIteratorImplT<true>>(map, position);
}
inline ConstIterator<Value> const_map_iterator(ValueNode const* map, uint64_t position) {
    return iterator_at<ConstIterator<Value>, NodeMapIteratorImplT<false>>(map, position);
}
inline VectorIterator<Value> vector_iterator(ValueNode const* vector, uint64_t position) {
    return iterator_at<VectorIterator<Value>, NodeVectorIteratorImplT<true>>(vector, position);
}
inline ConstVectorIterator<Value> const_vector_iterator(ValueNode const* vector, uint64_t position) {
    return iterator_at<ConstVectorIterator<Value>, NodeVectorIteratorImplT<false>>(vector, position);
}

// The position of a lookup by name: the member's, end for a missing member or a null name, none for a node
// that is not a map.
inline uint64_t name_position(ValueNode const* map, char const* name) noexcept {
    if (name == nullptr) return map_end(map);
    return map_position(map, name);
}

// The position an iterator stands on when it walks `container`, or kNoPosition.
inline uint64_t position_in(IteratorBase const& it, ValueNode const* container) noexcept {
    IIterator const* impl = IteratorAccess::impl(it);
    // An empty iterator has no implementation. The container check matters because an index from
    // another node could be in range here and would make a caller change the wrong entry.
    if (impl == nullptr || impl->container() != container) return kNoPosition;
    return impl->index();
}

inline ChangeResult as_change(int result) noexcept { return static_cast<ChangeResult>(result); }

// Turns a node operation's result into the public error: done is success, nothing to change is a
// missing entry, and any other result is reported as a wrong type.
ErrorValue change_error(int result) noexcept {
    switch (as_change(result)) {
    case kChangeDone: return ErrorValue::SUCCESS;
    case kChangeNothing: return ErrorValue::ENTRY_NOT_FOUND;
    default: return ErrorValue::INVALID_TYPE;
    }
}

// Inserts the moved node when the name is free; otherwise the node stays with the caller, or, when
// `update` is set, is exchanged with the member's value.
Iterator<Value> insert_moved(ValueNode* map, char const* name, ValueNode* moved, bool update) {
    // The kind is checked before the name, so a node that is not a map gives an empty iterator
    // even for a null name, while a map with a null name gives its end.
    if (!is_map_node(map)) return {};
    if (name == nullptr) return map_iterator(map, map_end(map));
    MapInsertResult const at = map_insert_moved(map, name, moved);
    // With {"a": 1} and a moved 2, updating leaves 2 in the map and 1 in the caller's node.
    // Without `update` the map keeps 1 and the caller keeps 2. Either way the returned iterator
    // stands on "a".
    if (!at.inserted && update) value_swap(map_member_at(map, at.position), moved);
    return map_iterator(map, at.position);
}

// Inserts a copy of `source` (Null for none) when the name is free, or, with `update`, copies it over the
// member's value. The node code copies before it changes the map, so the source may lie inside it.
Iterator<Value> insert_copy(ValueNode* map, char const* name, ValueNode const* source, bool update) {
    if (!is_map_node(map)) return {};
    if (name == nullptr) return map_iterator(map, map_end(map));
    // A local Null node serves as the source when there is none. It only has to live until the
    // call below has copied it.
    ValueNode null_node;
    node_init(&null_node);
    if (source == nullptr) source = &null_node;
    // map_insert leaves an existing member as it is and still reports its position, so the
    // iterator stands on the named member in both modes.
    uint64_t const position = update ? map_insert_or_update(map, name, source) : map_insert(map, name, source).position;
    return map_iterator(map, position);
}

// Builds a temporary string node and moves it in. A null text inserts Null; otherwise the length
// comes from strlen, so the text ends at its first zero byte.
Iterator<Value> insert_text(ValueNode* map, char const* name, char const* text, bool update) {
    if (!is_map_node(map)) return {};
    ValueNode node;
    node_init(&node);
    if (text != nullptr) value_set_string(&node, text, std::strlen(text));
    Iterator<Value> it = insert_moved(map, name, &node, update);
    // The node belongs to this function whatever happened above. If the name was taken it still
    // holds the new text, and after an update it holds the member's former value, so it has to be
    // dropped here.
    value_drop(&node);
    return it;
}

}  // namespace

}  // namespace Detail

using Detail::change_error;
using Detail::const_map_iterator;
using Detail::const_vector_iterator;
using Detail::insert_copy;
using Detail::insert_moved;
using Detail::insert_text;
using Detail::kChangeDone;
using Detail::kNoPosition;
using Detail::map_iterator;
using Detail::MutableValueStorage;
using Detail::name_position;
using Detail::position_in;
using Detail::ValueStorage;
using Detail::vector_iterator;

// ---- ConstObjectView

uint64_t ConstObjectView::size() const noexcept {
    // The end position of a map equals its member count. A node that is not a map has no end and
    // counts as empty.
    uint64_t const end = map_end(node_of(node_));
    return end == kNoPosition ? 0 : end;
}

ConstIterator<Value> ConstObjectView::begin() const {
    // The kind is checked here because 0 would otherwise make an iterator over a node without
    // members. For an empty map 0 is also the end, so begin() equals end().
    return const_map_iterator(node_of(node_), is_map_node(node_of(node_)) ? 0 : kNoPosition);
}
ConstIterator<Value> ConstObjectView::end() const {
    return const_map_iterator(node_of(node_), map_end(node_of(node_)));
}
ConstIterator<Value> ConstObjectView::find(char const* name) const {
    return const_map_iterator(node_of(node_), name_position(node_of(node_), name));
}
// Names pass on as C strings, so a std::string with an embedded zero byte is looked up only by the
// part before it. The other std::string overloads in this class and in ObjectView behave the same
// way.
ConstIterator<Value> ConstObjectView::find(std::string const& name) const { return find(name.c_str()); }

// ---- ObjectView

Iterator<Value> ObjectView::begin() const {
    return map_iterator(node_of(node_), is_map_node(node_of(node_)) ? 0 : kNoPosition);
}
Iterator<Value> ObjectView::end() const { return map_iterator(node_of(node_), map_end(node_of(node_))); }
Iterator<Value> ObjectView::find(char const* name) const {
    return map_iterator(node_of(node_), name_position(node_of(node_), name));
}
Iterator<Value> ObjectView::find(std::string const& name) const { return find(name.c_str()); }

// A null name gives a default-constructed reference and leaves the map alone.
ValueRef ObjectView::emplace(char const* name) const noexcept {
    if (name == nullptr) return {};
    return ValueRef(tag_of(map_emplace(node_of(mutable_node()), name)));
}
ValueRef ObjectView::emplace(std::string const& name) const noexcept { return emplace(name.c_str()); }

// Works directly on the caller's node: if the name is already taken, the value is not consumed and
// the caller still has it.
Iterator<Value> ObjectView::insert(char const* name, Value&& value) const {
    return insert_moved(node_of(mutable_node()), name, node_of(MutableValueStorage(value).node()), false);
}
Iterator<Value> ObjectView::insert(char const* name, Value const& value) const {
    return insert_copy(node_of(mutable_node()), name, node_of(ValueStorage(value).node()), false);
}
// A reference with a null handle inserts Null, which insert_copy supplies.
Iterator<Value> ObjectView::insert(char const* name, ConstValueRef value) const {
    return insert_copy(node_of(mutable_node()), name, node_of(value.native_handle()), false);
}
Iterator<Value> ObjectView::insert(char const* name, char const* text) const {
    return insert_text(node_of(mutable_node()), name, text, false);
}
Iterator<Value> ObjectView::insert(std::string const& name, Value&& value) const {
    // The cast is needed because a named rvalue reference is an lvalue; without it a copying
    // overload would be chosen.
    return insert(name.c_str(), static_cast<Value&&>(value));
}
Iterator<Value> ObjectView::insert(std::string const& name, Value const& value) const {
    return insert(name.c_str(), value);
}
Iterator<Value> ObjectView::insert(std::string const& name, ConstValueRef value) const {
    return insert(name.c_str(), value);
}
Iterator<Value> ObjectView::insert(std::string const& name, char const* text) const {
    return insert(name.c_str(), text);
}

// When the name exists, `value` comes back holding the member's former value, since the two are
// swapped.
Iterator<Value> ObjectView::insert_or_update(char const* name, Value&& value) const {
    return insert_moved(node_of(mutable_node()), name, node_of(MutableValueStorage(value).node()), true);
}
Iterator<Value> ObjectView::insert_or_update(char const* name, Value const& value) const {
    return insert_copy(node_of(mutable_node()), name, node_of(ValueStorage(value).node()), true);
}
Iterator<Value> ObjectView::insert_or_update(char const* name, ConstValueRef value) const {
    return insert_copy(node_of(mutable_node()), name, node_of(value.native_handle()), true);
}
Iterator<Value> ObjectView::insert_or_update(char const* name, char const* text) const {
    return insert_text(node_of(mutable_node()), name, text, true);
}
Iterator<Value> ObjectView::insert_or_update(std::string const& name, Value&& value) const {
    return insert_or_update(name.c_str(), static_cast<Value&&>(value));
}
Iterator<Value> ObjectView::insert_or_update(std::string const& name, Value const& value) const {
    return insert_or_update(name.c_str(), value);
}
Iterator<Value> ObjectView::insert_or_update(std::string const& name, ConstValueRef value) const {
    return insert_or_update(name.c_str(), value);
}
Iterator<Value> ObjectView::insert_or_update(std::string const& name, char const* text) const {
    return insert_or_update(name.c_str(), text);
}

ErrorValue ObjectView::remove(char const* name) const noexcept {
    ValueNode* map = node_of(mutable_node());
    // The kind is tested first, so a null name on a node that is not a map reports INVALID_TYPE,
    // not ENTRY_NOT_FOUND.
    if (!is_map_node(map)) return ErrorValue::INVALID_TYPE;
    if (name == nullptr) return ErrorValue::ENTRY_NOT_FOUND;
    return change_error(map_remove(map, name));
}
ErrorValue ObjectView::remove(std::string const& name) const noexcept { return remove(name.c_str()); }

// Removes the member the iterator stands on and returns an iterator at the same index. A loop that
// removes should go on from the result without advancing it, or it skips the member now standing
// there.
Iterator<Value> ObjectView::remove(Iterator<Value> const& position) const {
    ValueNode* map = node_of(mutable_node());
    if (!is_map_node(map)) return {};
    uint64_t const at = position_in(position, map);
    // The position test comes first, so map_remove_at is not called for an empty iterator or one
    // from another map. That case and a failed removal both return the end.
    if (at == kNoPosition || map_remove_at(map, at) != kChangeDone) return end();
    uint64_t const end_position = map_end(map);
    // With three members, removing index 1 returns index 1 of the remaining two; removing index 2
    // returns 2, which is now the end.
    return map_iterator(map, at < end_position ? at : end_position);
}

// ---- ConstVectorView

uint64_t ConstVectorView::size() const noexcept {
    uint64_t const end = vector_end(node_of(node_));
    return end == kNoPosition ? 0 : end;
}

ConstVectorIterator<Value> ConstVectorView::begin() const {
    // Uses the same lookup as find(0), so what an empty vector or another kind of node gives is
    // decided by vector_find.
    return const_vector_iterator(node_of(node_), vector_find(node_of(node_), 0));
}
ConstVectorIterator<Value> ConstVectorView::end() const {
    return const_vector_iterator(node_of(node_), vector_end(node_of(node_)));
}
ConstVectorIterator<Value> ConstVectorView::find(uint64_t index) const {
    return const_vector_iterator(node_of(node_), vector_find(node_of(node_), index));
}

// ---- VectorView

VectorIterator<Value> VectorView::begin() const {
    return vector_iterator(node_of(node_), vector_find(node_of(node_), 0));
}
VectorIterator<Value> VectorView::end() const { return vector_iterator(node_of(node_), vector_end(node_of(node_))); }
VectorIterator<Value> VectorView::find(uint64_t index) const {
    return vector_iterator(node_of(node_), vector_find(node_of(node_), index));
}

// The reference is made from the new element's node itself, not from a vector and an index as an
// iterator is.
ValueRef VectorView::push_back() const noexcept { return ValueRef(tag_of(vector_push_null(node_of(mutable_node())))); }

// Returns the view to allow chaining. The result of the push is not passed on, so a caller that
// needs to know must check the size.
VectorView VectorView::operator<<(Value&& value) const noexcept {
    vector_push_moved(node_of(mutable_node()), node_of(MutableValueStorage(value).node()));
    return *this;
}

VectorView VectorView::operator<<(ConstValueRef value) const noexcept {
    ValueNode* vector = node_of(mutable_node());
    // An unbound reference appends Null and is not skipped, so a chain of pushes keeps its element
    // positions.
    if (value.bound()) {
        vector_push(vector, node_of(value.native_handle()));
    } else {
        vector_push_null(vector);
    }
    return *this;
}

namespace {

// The index at which `position` inserts into `vector`, or kNoPosition.
uint64_t insert_index(ValueNode const* vector, VectorIterator<Value> const& position) noexcept {
    uint64_t const at = position_in(position, vector);
    // The end is a valid place to insert: with three elements, 0 to 3 are accepted and 3 appends.
    // A position of 4, left over from a longer vector, is refused.
    return at <= vector_end(vector) ? at : kNoPosition;
}

}  // namespace

// Returns an empty iterator if the node is not a vector, and the end if the position is not usable
// or the insertion fails. On success the iterator stands on the new element at the requested
// index.
VectorIterator<Value> VectorView::insert(VectorIterator<Value> const& position, Value&& value) const {
    ValueNode* vector = node_of(mutable_node());
    if (!is_vector_node(vector)) return {};
    uint64_t const at = insert_index(vector, position);
    if (at == kNoPosition) return end();
    if (vector_insert_moved(vector, at, node_of(MutableValueStorage(value).node())) == nullptr) return end();
    return vector_iterator(vector, at);
}

VectorIterator<Value> VectorView::insert(VectorIterator<Value> const& position, Value const& value) const {
    // The explicit ConstValueRef selects the copying overload below; passing `value` unchanged
    // would call this same function again.
    return insert(position, ConstValueRef(value));
}

VectorIterator<Value> VectorView::insert(VectorIterator<Value> const& position, ConstValueRef value) const {
    ValueNode* vector = node_of(mutable_node());
    if (!is_vector_node(vector)) return {};
    uint64_t const at = insert_index(vector, position);
    if (at == kNoPosition) return end();
    // Declared at function scope because `source` may point to it until vector_insert returns.
    ValueNode null_node;
    node_init(&null_node);
    ValueNode const* source = value.bound() ? node_of(value.native_handle()) : &null_node;
    if (vector_insert(vector, at, source) == nullptr) return end();
    return vector_iterator(vector, at);
}

// Follows the same pattern as removal from a map: the result keeps the index, now held by whatever
// element stands there, or is the end when the last element was removed.
VectorIterator<Value> VectorView::remove(VectorIterator<Value> const& position) const {
    ValueNode* vector = node_of(mutable_node());
    if (!is_vector_node(vector)) return {};
    uint64_t const at = position_in(position, vector);
    if (at == kNoPosition || !vector_remove_at(vector, at)) return end();
    uint64_t const end_position = vector_end(vector);
    return vector_iterator(vector, at < end_position ? at : end_position);
}

// Makes no checks of its own; what vector_remove reports is translated by change_error, as for the
// range form below.
ErrorValue VectorView::remove(uint64_t index) const noexcept {
    return change_error(vector_remove(node_of(mutable_node()), index));
}

ErrorValue VectorView::remove(uint64_t first, uint64_t last) const noexcept {
    return change_error(vector_remove_range(node_of(mutable_node()), first, last));
}

void VectorView::reserve(uint64_t count) const noexcept { vector_ensure_capacity(node_of(mutable_node()), count); }

void VectorView::resize(uint64_t count) const noexcept { resize(count, ConstValueRef()); }

void VectorView::resize(uint64_t count, ConstValueRef fill) const noexcept {
    // The node code would turn a Null node into a vector; a view only resizes what is one already.
    ValueNode* vector = node_of(mutable_node());
    if (!is_vector_node(vector)) return;
    vector_resize(vector, count, node_of(fill.native_handle()));
}

}  // namespace OrvixSrv
