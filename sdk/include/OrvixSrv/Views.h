#pragma once

// Structured access to the map and vector nodes of a value tree without copying them, and the iterators
// that walk members and elements. Views are one pointer and own nothing; they are invalidated exactly when
// a reference to the same node would be. Iterators hold their implementation object in an inline buffer
// and never allocate. Only the iterators throw (std::runtime_error); the views never do.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Export.h"
#include "OrvixSrv/Value.h"

namespace OrvixSrv {

class Command;

// The implementation behind every public iterator: the node-backed ones of the value tree and the command
// iterators of a command group. The order of the virtual functions is part of the library's interface.
class ORVIX_SDK_API IIterator {
public:
    // NUL-terminated name of the current member.
    virtual char const* key() const = 0;
    virtual void advance(int64_t n) = 0;
    virtual void retreat(int64_t n) = 0;
    virtual Command const& command() const = 0;
    virtual Command& mutable_command() = 0;
    // The current node, or null.
    virtual Detail::ValueNodeTag* node() const = 0;
    // Same container and same position.
    virtual bool equals(IIterator const& other) const = 0;
    // A copy built in `buffer`, n positions further on.
    virtual IIterator* advanced_copy(void* buffer, int64_t n) const = 0;
    virtual int64_t distance(IIterator const& other) const = 0;
    virtual bool less(IIterator const& other) const = 0;
    virtual bool greater(IIterator const& other) const = 0;
    virtual void const* container() const = 0;
    virtual uint64_t index() const = 0;
    virtual IIterator* copy_into(void* buffer) const = 0;
    virtual IIterator* move_into(void* buffer) = 0;
    virtual ~IIterator();
};

namespace Detail {

// Throws std::runtime_error "iterator not dereferenceable".
[[noreturn]] ORVIX_SDK_API void throw_not_dereferenceable();

// What the iterators over T yield.
template <class T, bool Const>
struct IteratorTraits;

template <>
struct IteratorTraits<Value, false> {
    using Reference = ValueRef;
    using Pointer = ValueRef;  // a reference answers -> with itself
    static Reference get(IIterator& impl) {
        ValueNodeTag* node = impl.node();
        if (node == nullptr) throw_not_dereferenceable();
        return ValueRef(node);
    }
    static Pointer arrow(IIterator& impl) { return get(impl); }
};

template <>
struct IteratorTraits<Value, true> {
    using Reference = ConstValueRef;
    using Pointer = ConstValueRef;
    static Reference get(IIterator& impl) {
        ValueNodeTag* node = impl.node();
        if (node == nullptr) throw_not_dereferenceable();
        return ConstValueRef(node);
    }
    static Pointer arrow(IIterator& impl) { return get(impl); }
};

struct IteratorAccess;

// The implementation object lives in the iterator's own buffer: copying builds a second object there,
// moving builds one and destroys the source's, and destroying the iterator frees nothing.
class IteratorBase {
public:
    static constexpr std::size_t kBufferSize = 40;
    static constexpr std::size_t kBufferAlign = 8;

protected:
    IteratorBase() noexcept = default;
    explicit IteratorBase(IIterator const& prototype) : impl_(prototype.copy_into(buffer_)) {}
    IteratorBase(IteratorBase const& other)
        : impl_(other.impl_ != nullptr ? other.impl_->copy_into(buffer_) : nullptr) {}
    IteratorBase(IteratorBase&& other) noexcept {
        if (other.impl_ != nullptr) {
            impl_ = other.impl_->move_into(buffer_);
            other.reset();
        }
    }
    IteratorBase& operator=(IteratorBase const& other) {
        if (this != &other) {
            reset();
            if (other.impl_ != nullptr) impl_ = other.impl_->copy_into(buffer_);
        }
        return *this;
    }
    IteratorBase& operator=(IteratorBase&& other) noexcept {
        if (this != &other) {
            reset();
            if (other.impl_ != nullptr) {
                impl_ = other.impl_->move_into(buffer_);
                other.reset();
            }
        }
        return *this;
    }
    ~IteratorBase() { reset(); }

    void reset() noexcept {
        if (impl_ != nullptr) {
            impl_->~IIterator();
            impl_ = nullptr;
        }
    }

    IIterator* impl_ = nullptr;
    alignas(kBufferAlign) unsigned char buffer_[kBufferSize];

    friend struct IteratorAccess;
};

// The public iterators are instances of this template: map iterators (RandomAccess false) and vector
// iterators (RandomAccess true), each mutable or read-only.
template <class T, bool Const, bool RandomAccess>
class BasicIterator : public IteratorBase {
    using Traits = IteratorTraits<T, Const>;

public:
    using reference = typename Traits::Reference;
    using pointer = typename Traits::Pointer;
    using difference_type = int64_t;

    BasicIterator() noexcept = default;
    // Builds a copy of `prototype` in this iterator's buffer.
    explicit BasicIterator(IIterator const& prototype) : IteratorBase(prototype) {}
    BasicIterator(BasicIterator const&) = default;
    BasicIterator(BasicIterator&&) noexcept = default;
    BasicIterator& operator=(BasicIterator const&) = default;
    BasicIterator& operator=(BasicIterator&&) noexcept = default;
    ~BasicIterator() = default;

    // A read-only iterator from the matching mutable one.
    template <bool C = Const>
    requires C BasicIterator(BasicIterator<T, false, RandomAccess> const& other)
        : IteratorBase(static_cast<IteratorBase const&>(other)) {}
    template <bool C = Const>
    requires C BasicIterator(BasicIterator<T, false, RandomAccess>&& other)
    noexcept : IteratorBase(static_cast<IteratorBase&&>(other)) {}

    reference operator*() const {
        if (impl_ == nullptr) throw_not_dereferenceable();
        return Traits::get(*impl_);
    }
    pointer operator->() const {
        if (impl_ == nullptr) throw_not_dereferenceable();
        return Traits::arrow(*impl_);
    }
    // The entry n positions further on, read through a copy; this iterator stays where it is.
    reference operator[](difference_type n) const {
        if (impl_ == nullptr) throw_not_dereferenceable();
        BasicIterator further(*this);
        further.impl_->advance(n);
        return Traits::get(*further.impl_);
    }

    // The current member's name; vector iterators answer an empty text.
    char const* name() const {
        if constexpr (RandomAccess) {
            return impl_ != nullptr ? impl_->key() : "";
        } else {
            if (impl_ == nullptr) throw_not_dereferenceable();
            return impl_->key();
        }
    }

    BasicIterator& operator++() {
        impl_->advance(1);
        return *this;
    }
    BasicIterator operator++(int) {
        BasicIterator before(*this);
        impl_->advance(1);
        return before;
    }
    BasicIterator& operator--() {
        impl_->retreat(1);
        return *this;
    }
    BasicIterator operator--(int) {
        BasicIterator before(*this);
        impl_->retreat(1);
        return before;
    }

    bool operator==(BasicIterator const& other) const {
        if (impl_ != nullptr && other.impl_ != nullptr) return impl_->equals(*other.impl_);
        return impl_ == nullptr && other.impl_ == nullptr;
    }
    bool operator!=(BasicIterator const& other) const { return !(*this == other); }

    BasicIterator operator+(difference_type n) const requires RandomAccess {
        BasicIterator moved;
        moved.impl_ = impl_->advanced_copy(moved.buffer_, n);
        return moved;
    }
    BasicIterator operator-(difference_type n) const requires RandomAccess {
        BasicIterator moved;
        moved.impl_ = impl_->advanced_copy(moved.buffer_, -n);
        return moved;
    }
    BasicIterator& operator+=(difference_type n) requires RandomAccess {
        impl_->advance(n);
        return *this;
    }
    BasicIterator& operator-=(difference_type n) requires RandomAccess {
        impl_->retreat(n);
        return *this;
    }
    // 0 when either iterator is empty or the two walk different containers.
    difference_type operator-(BasicIterator const& other) const requires RandomAccess {
        if (impl_ == nullptr || other.impl_ == nullptr) return 0;
        return impl_->distance(*other.impl_);
    }
    bool operator<(BasicIterator const& other) const requires RandomAccess { return impl_->less(*other.impl_); }
    bool operator>(BasicIterator const& other) const requires RandomAccess { return impl_->greater(*other.impl_); }
    bool operator<=(BasicIterator const& other) const requires RandomAccess {
        return impl_->less(*other.impl_) || *this == other;
    }
    bool operator>=(BasicIterator const& other) const requires RandomAccess {
        return impl_->greater(*other.impl_) || *this == other;
    }
};

}  // namespace Detail

// Map members in ascending name order.
template <class T>
using Iterator = Detail::BasicIterator<T, false, false>;
template <class T>
using ConstIterator = Detail::BasicIterator<T, true, false>;
// Vector elements in index order.
template <class T>
using VectorIterator = Detail::BasicIterator<T, false, true>;
template <class T>
using ConstVectorIterator = Detail::BasicIterator<T, true, true>;

// ---- Projections of a map iterator: what a ProjectedIterator yields.

// The member's name and value.
struct ObjectEntryProjection {
    template <class It>
    static std::pair<std::string_view, typename It::reference> project(It const& it) {
        std::string_view const name(it.name());
        return {name, *it};
    }
};

struct ObjectKeyProjection {
    template <class It>
    static std::string_view project(It const& it) {
        return it.name();
    }
};

struct ObjectValueProjection {
    template <class It>
    static typename It::reference project(It const& it) {
        return *it;
    }
};

template <class It, class Projection>
class ProjectedIterator {
public:
    ProjectedIterator() noexcept = default;
    explicit ProjectedIterator(It it) noexcept : it_(std::move(it)) {}

    decltype(auto) operator*() const { return Projection::project(it_); }

    ProjectedIterator& operator++() {
        ++it_;
        return *this;
    }
    ProjectedIterator operator++(int) {
        ProjectedIterator before(*this);
        ++it_;
        return before;
    }
    ProjectedIterator& operator--() {
        --it_;
        return *this;
    }
    ProjectedIterator operator--(int) {
        ProjectedIterator before(*this);
        --it_;
        return before;
    }
    bool operator==(ProjectedIterator const& other) const { return it_ == other.it_; }
    bool operator!=(ProjectedIterator const& other) const { return it_ != other.it_; }

private:
    It it_;
};

template <class It, class Projection>
class ProjectedRange {
public:
    ProjectedRange(It begin, It end) noexcept : begin_(std::move(begin)), end_(std::move(end)) {}

    ProjectedIterator<It, Projection> begin() const { return ProjectedIterator<It, Projection>(begin_); }
    ProjectedIterator<It, Projection> end() const { return ProjectedIterator<It, Projection>(end_); }

private:
    It begin_;
    It end_;
};

// ---- Map views: bound to a Map, a Struct or an Any-marked map.

class ORVIX_SDK_API ConstObjectView {
public:
    ConstObjectView() noexcept = default;
    explicit ConstObjectView(Detail::ValueNodeTag const* node) noexcept : node_(node) {}

    bool bound() const noexcept { return node_ != nullptr; }
    void rebind(ConstObjectView other) noexcept { node_ = other.node_; }
    void unbind() noexcept { node_ = nullptr; }
    Detail::ValueNodeTag const* native_handle() const noexcept { return node_; }

    uint64_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }

    // Empty iterators when unbound or not a map.
    ConstIterator<Value> begin() const;
    ConstIterator<Value> end() const;
    // end() when there is no such member (also for a null name).
    ConstIterator<Value> find(char const* name) const;
    ConstIterator<Value> find(std::string const& name) const;

    ProjectedRange<ConstIterator<Value>, ObjectEntryProjection> entries() const { return {begin(), end()}; }
    ProjectedRange<ConstIterator<Value>, ObjectKeyProjection> keys() const { return {begin(), end()}; }
    ProjectedRange<ConstIterator<Value>, ObjectValueProjection> values() const { return {begin(), end()}; }

protected:
    Detail::ValueNodeTag const* node_ = nullptr;
};

// Every insertion or removal moves the members behind it, so it invalidates all iterators and references
// into this map; the iterators that the operations return are fresh.
class ORVIX_SDK_API ObjectView : public ConstObjectView {
public:
    ObjectView() noexcept = default;
    explicit ObjectView(Detail::ValueNodeTag* node) noexcept : ConstObjectView(node) {}

    void rebind(ObjectView other) noexcept { node_ = other.node_; }

    Iterator<Value> begin() const;
    Iterator<Value> end() const;
    Iterator<Value> find(char const* name) const;
    Iterator<Value> find(std::string const& name) const;

    ProjectedRange<Iterator<Value>, ObjectEntryProjection> entries() const { return {begin(), end()}; }
    ProjectedRange<Iterator<Value>, ObjectKeyProjection> keys() const { return {begin(), end()}; }
    ProjectedRange<Iterator<Value>, ObjectValueProjection> values() const { return {begin(), end()}; }

    // A new Null member; unbound when the member exists (which is left as it is).
    ValueRef emplace(char const* name) const noexcept;
    ValueRef emplace(std::string const& name) const noexcept;

    // Adds the member when it does not exist and answers an iterator at the member either way; an existing
    // member and the argument are left unchanged. end() for a null name.
    Iterator<Value> insert(char const* name, Value&& value) const;
    Iterator<Value> insert(char const* name, Value const& value) const;
    Iterator<Value> insert(char const* name, ConstValueRef value) const;
    Iterator<Value> insert(char const* name, char const* text) const;
    Iterator<Value> insert(std::string const& name, Value&& value) const;
    Iterator<Value> insert(std::string const& name, Value const& value) const;
    Iterator<Value> insert(std::string const& name, ConstValueRef value) const;
    Iterator<Value> insert(std::string const& name, char const* text) const;

    // As insert, but an existing member takes the new value; a moved Value receives the member's old one.
    Iterator<Value> insert_or_update(char const* name, Value&& value) const;
    Iterator<Value> insert_or_update(char const* name, Value const& value) const;
    Iterator<Value> insert_or_update(char const* name, ConstValueRef value) const;
    Iterator<Value> insert_or_update(char const* name, char const* text) const;
    Iterator<Value> insert_or_update(std::string const& name, Value&& value) const;
    Iterator<Value> insert_or_update(std::string const& name, Value const& value) const;
    Iterator<Value> insert_or_update(std::string const& name, ConstValueRef value) const;
    Iterator<Value> insert_or_update(std::string const& name, char const* text) const;

    // SUCCESS, ENTRY_NOT_FOUND (no such member, or a null name), INVALID_TYPE (unbound or not a map).
    ErrorValue remove(char const* name) const noexcept;
    ErrorValue remove(std::string const& name) const noexcept;
    // Removes the member the iterator stands on when it belongs to this map and answers an iterator at the
    // same position, so that `it = view.remove(it)` visits every member once; otherwise end().
    Iterator<Value> remove(Iterator<Value> const& position) const;

private:
    Detail::ValueNodeTag* mutable_node() const noexcept { return const_cast<Detail::ValueNodeTag*>(node_); }
};

// ---- Vector views: bound to a node whose type code is Vector (an Any-marked vector included).

class ORVIX_SDK_API ConstVectorView {
public:
    ConstVectorView() noexcept = default;
    explicit ConstVectorView(Detail::ValueNodeTag const* node) noexcept : node_(node) {}

    bool bound() const noexcept { return node_ != nullptr; }
    void rebind(ConstVectorView other) noexcept { node_ = other.node_; }
    void unbind() noexcept { node_ = nullptr; }
    Detail::ValueNodeTag const* native_handle() const noexcept { return node_; }

    uint64_t size() const noexcept;
    bool empty() const noexcept { return size() == 0; }

    ConstVectorIterator<Value> begin() const;
    ConstVectorIterator<Value> end() const;
    // An iterator at min(index, size()).
    ConstVectorIterator<Value> find(uint64_t index) const;

protected:
    Detail::ValueNodeTag const* node_ = nullptr;
};

// Every insertion, removal or growth may move the elements, so it invalidates all iterators and references
// into this vector; the iterators that the operations return are fresh.
class ORVIX_SDK_API VectorView : public ConstVectorView {
public:
    VectorView() noexcept = default;
    explicit VectorView(Detail::ValueNodeTag* node) noexcept : ConstVectorView(node) {}

    void rebind(VectorView other) noexcept { node_ = other.node_; }

    VectorIterator<Value> begin() const;
    VectorIterator<Value> end() const;
    VectorIterator<Value> find(uint64_t index) const;

    // Appends a Null element.
    ValueRef push_back() const noexcept;
    // Appends the value, moved; answers the view so that appends chain.
    VectorView operator<<(Value&& value) const noexcept;
    // Appends a copy (a Null element for an unbound reference).
    VectorView operator<<(ConstValueRef value) const noexcept;

    // Inserts before `position` when it belongs to this vector and is at most the size, answering an
    // iterator at the new element; otherwise inserts nothing (a moved value stays with the caller), end().
    VectorIterator<Value> insert(VectorIterator<Value> const& position, Value&& value) const;
    VectorIterator<Value> insert(VectorIterator<Value> const& position, Value const& value) const;
    VectorIterator<Value> insert(VectorIterator<Value> const& position, ConstValueRef value) const;

    // Removes the element the iterator stands on and answers an iterator at the same index; otherwise end().
    VectorIterator<Value> remove(VectorIterator<Value> const& position) const;
    // SUCCESS, ENTRY_NOT_FOUND (index not below the size), INVALID_TYPE (unbound or not a vector).
    ErrorValue remove(uint64_t index) const noexcept;
    // Removes [first, min(last, size())); ENTRY_NOT_FOUND when that range is empty or invalid.
    ErrorValue remove(uint64_t first, uint64_t last) const noexcept;

    // Room for at least `count` elements in total.
    void reserve(uint64_t count) const noexcept;
    // Shrinking keeps the capacity; growing appends Null elements or copies of `fill` (Null when unbound).
    // An Any-marked vector is left unchanged.
    void resize(uint64_t count) const noexcept;
    void resize(uint64_t count, ConstValueRef fill) const noexcept;

private:
    Detail::ValueNodeTag* mutable_node() const noexcept { return const_cast<Detail::ValueNodeTag*>(node_); }
};

}  // namespace OrvixSrv
