#pragma once

// A LIFO of trivially copyable items for the work stacks of the node code and the JSON reader. The first
// items live in the object itself, so small trees and documents never allocate for their scratch space;
// beyond that it takes one of the thread's retained scratch areas (scratch_acquire) and, once that is full,
// grows it in place where the heap can (node_realloc). An outgrown area is not kept: a stack that doubles
// would otherwise leave every smaller area it went through resident beside the one it fills.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "OrvixSrv/raw/value_node.h"

namespace OrvixSrv::Detail {

template <class T, std::size_t kInline>
class ScratchStack {
    static_assert(std::is_trivially_copyable_v<T>, "items are moved with memcpy");

public:
    ScratchStack() noexcept = default;
    ScratchStack(ScratchStack const&) = delete;
    ScratchStack& operator=(ScratchStack const&) = delete;
    ~ScratchStack() {
        if (data_ != inline_) scratch_release({data_, area_bytes_});
    }

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    T* data() noexcept { return data_; }

    void push(T const& item) noexcept {
        if (size_ == capacity_) grow(1);
        data_[size_++] = item;
    }
    // A new item on top, left for the caller to fill in place; the address holds until the stack grows.
    T* push_slot() noexcept {
        if (size_ == capacity_) grow(1);
        return &data_[size_++];
    }
    void append(T const* items, std::size_t n) noexcept {
        if (n == 0) return;
        if (capacity_ - size_ < n) grow(n);
        std::memcpy(static_cast<void*>(data_ + size_), static_cast<void const*>(items), n * sizeof(T));
        size_ += n;
    }
    T pop() noexcept { return data_[--size_]; }
    void truncate(std::size_t size) noexcept { size_ = size; }
    // Reverses the items pushed since `mark`, so that they come off in the order they went on.
    void reverse_from(std::size_t mark) noexcept { std::reverse(data_ + mark, data_ + size_); }

    // Every item as one node block of exactly their size (release it with node_free), and the stack empty;
    // null while the items still lie in the object itself. A large array built on the stack then becomes
    // the tree's own array without a second copy of it.
    T* take_all() noexcept {
        if (data_ == inline_ || size_ == 0) return nullptr;
        T* const items = static_cast<T*>(node_realloc(data_, node_array_bytes(size_, sizeof(T))));
        data_ = inline_;
        size_ = 0;
        capacity_ = kInline;
        area_bytes_ = 0;
        return items;
    }

private:
    [[gnu::noinline]] void grow(std::size_t extra) noexcept {
        std::size_t next = capacity_ * 2;
        if (next - size_ < extra) {
            if (extra > SIZE_MAX - size_) node_out_of_memory();
            next = size_ + extra;
        }
        std::size_t const bytes = node_array_bytes(next, sizeof(T));
        if (data_ == inline_) {
            ScratchArea const area = scratch_acquire(bytes);
            std::memcpy(area.data, static_cast<void const*>(data_), size_ * sizeof(T));
            data_ = static_cast<T*>(area.data);
            area_bytes_ = area.bytes;
        } else {
            data_ = static_cast<T*>(node_realloc(data_, bytes));
            area_bytes_ = bytes;
        }
        capacity_ = area_bytes_ / sizeof(T);
    }

    T inline_[kInline];
    T* data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = kInline;
    std::size_t area_bytes_ = 0;
};

}  // namespace OrvixSrv::Detail
