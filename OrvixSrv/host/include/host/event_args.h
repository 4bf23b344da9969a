#pragma once

// The holders in which the arguments of a listener call travel. They decide whether the listener works on the
// caller's objects (the caller waits, or calls in its own thread) or on copies of its own (nobody waits).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace OrvixSrv {

inline constexpr char const* kEmptyReferenceText = "Reference is empty";

// The type of the argument positions that a call does not use.
struct Nothing {};

// The number of real arguments of a call, 0 to 5. A type of its own, so that it never mixes with an unsigned
// argument of the listener method.
struct EventArgCount {
    constexpr explicit EventArgCount(int32_t count) noexcept : value(count) {}
    int32_t value;
};

// T is the parameter type of the listener method (Context const&, char const*, ValueRef, unsigned, ...); get
// returns the argument as the method takes it.
template <typename T>
class BasicRef {
public:
    BasicRef() = default;
    BasicRef(BasicRef const&) = delete;
    BasicRef& operator=(BasicRef const&) = delete;
    virtual ~BasicRef() = default;

    virtual T get() const = 0;
};

// For a caller that outlives the call: a reference type keeps a pointer to the caller's object, any other type
// (pointers, handles, numbers, values) is kept as given and handed out as a copy.
template <typename T>
class HmiRef : public BasicRef<T> {
public:
    explicit HmiRef(T value) : value_(std::move(value)) {}
    T get() const override { return value_; }

private:
    T value_;
};

template <typename T>
class HmiRef<T&> : public BasicRef<T&> {
public:
    explicit HmiRef(T& object) noexcept : object_(&object) {}
    // The temporary would be gone before the pooled call reads it.
    HmiRef(std::remove_const_t<T>&&) = delete;
    T& get() const override { return *object_; }

private:
    T* object_;
};

// For a call nobody waits for: the holder owns a copy that lives as long as the task. For a type that is not
// a reference, that is what an HmiRef keeps already.
template <typename T>
class HmiTaskRef : public HmiRef<T> {
public:
    using HmiRef<T>::HmiRef;
};

template <typename T>
class HmiTaskRef<T&> : public BasicRef<T&> {
public:
    explicit HmiTaskRef(std::remove_const_t<T> value) : value_(std::move(value)) {}
    T& get() const override { return value_; }

private:
    // The listener may change a non-const argument; the change stays in the copy.
    mutable std::remove_const_t<T> value_;
};

// A text pointer alone would not outlive the caller's text.
template <>
class HmiTaskRef<char const*> : public BasicRef<char const*> {
public:
    explicit HmiTaskRef(char const* text) : text_(text == nullptr ? std::nullopt : std::optional<std::string>(text)) {}
    char const* get() const override { return text_ ? text_->c_str() : nullptr; }

private:
    std::optional<std::string> text_;
};

// For a gated call made in the calling thread: a pointer to the caller's argument. A reference type hands out
// the reference, any other type a copy of the pointee.
template <typename T>
class SyncRef : public BasicRef<T> {
public:
    explicit SyncRef(T const& argument) noexcept : argument_(&argument) {}
    T get() const override { return *argument_; }

private:
    T const* argument_;
};

template <typename T>
class SyncRef<T&> : public HmiRef<T&> {
public:
    explicit SyncRef(T& argument) noexcept : HmiRef<T&>(argument) {}
};

// Fills the positions of Nothing arguments; a call never reads one.
class EmptyRef final : public BasicRef<Nothing> {
public:
    Nothing get() const override { throw std::runtime_error(kEmptyReferenceText); }
};

}  // namespace OrvixSrv
