/*
 * Keeps an ordered sequence of commands with a domain, a result and state words, and hands out
 * iterators over it. The implementation object is built inside the group's own storage, so moves
 * and swaps transfer contents between two fixed objects and never exchange the objects themselves.
 * An iterator holds the address of the sequence plus an index; insert and remove turn it back into
 * a checked position, and every access through it checks the index against the current size.
 * Iterators must therefore not outlive their group, while pointers to commands last only until the
 * sequence shifts or regrows.
 */
#include "OrvixSrv/Command.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "iterator_access.h"

namespace OrvixSrv {

namespace {

constexpr char kMutableOnConstText[] = "mutable access on const iterator";
constexpr char kVectorTooLongText[] = "vector too long";

// The largest count a sequence of pointer-sized elements can address.
constexpr std::size_t kMaxCommands = (std::size_t{1} << 60) - 1;
constexpr uint32_t kNewGroupState = 1;
// What position_in answers for an iterator that does not walk the group.
constexpr uint64_t kNotInGroup = UINT64_MAX;

}  // namespace

ICommandGroupMapper::~ICommandGroupMapper() = default;

using CommandSequence = std::vector<Command>;

// The contents of a CommandGroup, whose methods use the fields directly; the virtual methods are
// the side reached through mapper(). Once invalidate() has cleared set_, only an assignment or a
// swap can set it again; clear() does not.
class CommandGroupImpl final : public ICommandGroupMapper {
public:
    CommandGroupImpl() = default;
    explicit CommandGroupImpl(char const* domain) : domain_(domain) {}
    CommandGroupImpl(CommandGroupImpl const&) = default;
    // The vector's move leaves the source without commands, but set_, the result and both state
    // words are merely copied, so the source keeps its own.
    CommandGroupImpl(CommandGroupImpl&& other) noexcept
        : set_(other.set_), domain_(std::move(other.domain_)), result_(other.result_), state_flags_(other.state_flags_),
          state_(other.state_), commands_(std::move(other.commands_)) {}
    CommandGroupImpl& operator=(CommandGroupImpl const&) = default;
    CommandGroupImpl& operator=(CommandGroupImpl&& other) noexcept {
        set_ = other.set_;
        domain_ = std::move(other.domain_);
        result_ = other.result_;
        state_flags_ = other.state_flags_;
        state_ = other.state_;
        commands_ = std::move(other.commands_);
        // A vector's move assignment promises only a valid source, not an empty one; clearing it
        // gives the same outcome as the move constructor.
        other.commands_.clear();
        return *this;
    }
    ~CommandGroupImpl() override = default;

    uint32_t state() const override { return state_; }
    void set_state(uint32_t state) override { state_ = state; }
    void set_state_flags(uint32_t flags) override { state_flags_ = flags; }
    uint32_t state_flags() const override { return state_flags_; }
    void invalidate() override { set_ = false; }

    // Vector swap exchanges the buffers, so a Command pointer stays valid but now belongs to the
    // other group. Iterators go by the sequence's address and stay with their group, reading
    // whatever commands it received.
    void swap_contents(CommandGroupImpl& other) noexcept {
        std::swap(set_, other.set_);
        domain_.swap(other.domain_);
        std::swap(result_, other.result_);
        std::swap(state_flags_, other.state_flags_);
        std::swap(state_, other.state_);
        commands_.swap(other.commands_);
    }

    bool set_ = true;
    std::string domain_;
    uint32_t result_ = 0;
    uint32_t state_flags_ = 0;
    uint32_t state_ = kNewGroupState;
    CommandSequence commands_;
};

namespace Detail {

namespace {

template <class T>
class VectorIteratorImpl;
template <class T>
class ConstVectorIteratorImpl;

// Keeps the sequence and a position rather than a pointer to the entry, as the value iterators do: a stale
// iterator then reads what stands at its position, or throws past the end, instead of freed memory.
template <class Impl>
class CommandIteratorBase : public IIterator {
public:
    CommandIteratorBase(CommandSequence* commands, uint64_t position) noexcept
        : commands_(commands), position_(position) {}

    char const* key() const override { return ""; }
    // Unsigned arithmetic wraps, so a negative step works: from 5, advancing by -2 gives 3.
    // Nothing is checked here; stepping back from 0 gives UINT64_MAX, which current() rejects when
    // the iterator is read.
    void advance(int64_t n) override { position_ += static_cast<uint64_t>(n); }
    void retreat(int64_t n) override { position_ -= static_cast<uint64_t>(n); }
    Command const& command() const override { return current(); }
    ValueNodeTag* node() const override { return nullptr; }
    bool equals(IIterator const& other) const override {
        return other.container() == commands_ && other.index() == position_;
    }
    IIterator* advanced_copy(void* buffer, int64_t n) const override {
        return ::new (buffer) Impl(commands_, position_ + static_cast<uint64_t>(n));
    }
    // The difference is taken unsigned and then read as signed: 2 minus 5 wraps to 2^64 - 3, which
    // becomes -3. Iterators of different sequences answer 0 although equals() is false for them,
    // so 0 alone does not prove equality.
    int64_t distance(IIterator const& other) const override {
        if (other.container() != commands_) return 0;
        return static_cast<int64_t>(position_ - other.index());
    }
    // Iterators of different sequences are unordered: less, greater and equals are all false for
    // them.
    bool less(IIterator const& other) const override {
        return other.container() == commands_ && position_ < other.index();
    }
    bool greater(IIterator const& other) const override {
        return other.container() == commands_ && position_ > other.index();
    }
    void const* container() const override { return commands_; }
    uint64_t index() const override { return position_; }
    IIterator* copy_into(void* buffer) const override { return ::new (buffer) Impl(static_cast<Impl const&>(*this)); }
    // An iterator owns nothing, so moving is copying and the source remains usable.
    IIterator* move_into(void* buffer) override { return ::new (buffer) Impl(static_cast<Impl const&>(*this)); }

protected:
    Command& current() const {
        // Checked on each access, since the sequence may have shrunk after the iterator was made.
        // The end position fails here too.
        if (position_ >= commands_->size()) throw_not_dereferenceable();
        return (*commands_)[position_];
    }

    // Read-only iterators never write through it; one pointer type keeps the two variants alike.
    CommandSequence* commands_;
    uint64_t position_;
};

template <>
class VectorIteratorImpl<Command> final : public CommandIteratorBase<VectorIteratorImpl<Command>> {
public:
    using CommandIteratorBase::CommandIteratorBase;

    Command& mutable_command() override { return current(); }
};

template <>
class ConstVectorIteratorImpl<Command> final : public CommandIteratorBase<ConstVectorIteratorImpl<Command>> {
public:
    using CommandIteratorBase::CommandIteratorBase;

    Command& mutable_command() override { throw std::runtime_error(kMutableOnConstText); }
};

// The copying methods construct into a caller's buffer without checking its size, so a field added
// to the iterators must fail the build here rather than write past that buffer.
static_assert(sizeof(VectorIteratorImpl<Command>) <= IteratorBase::kBufferSize &&
              alignof(VectorIteratorImpl<Command>) <= IteratorBase::kBufferAlign);
static_assert(sizeof(ConstVectorIteratorImpl<Command>) <= IteratorBase::kBufferSize &&
              alignof(ConstVectorIteratorImpl<Command>) <= IteratorBase::kBufferAlign);

VectorIterator<Command> command_iterator(CommandSequence& commands, uint64_t position) {
    return VectorIterator<Command>(VectorIteratorImpl<Command>(&commands, position));
}

ConstVectorIterator<Command> const_command_iterator(CommandSequence const& commands, uint64_t position) {
    // The const implementation never writes through the sequence.
    return ConstVectorIterator<Command>(
        ConstVectorIteratorImpl<Command>(const_cast<CommandSequence*>(&commands), position));
}

// The position `at` stands on, or kNotInGroup when it is empty or walks another sequence.
uint64_t position_in(VectorIterator<Command> const& at, CommandSequence const& commands) noexcept {
    // An empty iterator has no implementation and must be tested before its container is asked
    // for.
    IIterator const* impl = IteratorAccess::impl(at);
    if (impl == nullptr || impl->container() != &commands) return kNotInGroup;
    return impl->index();
}

}  // namespace

}  // namespace Detail

using Detail::command_iterator;
using Detail::const_command_iterator;
using Detail::position_in;

CommandGroup::CommandGroup() : impl_(new (storage_) CommandGroupImpl) {
    // The implementation must fit the storage reserved in the public class, so adding a field to
    // it may require enlarging that storage.
    static_assert(sizeof(CommandGroupImpl) <= kCommandGroupStorageSize &&
                  kCommandGroupStorageAlign % alignof(CommandGroupImpl) == 0);
}
CommandGroup::CommandGroup(char const* domain) : impl_(new (storage_) CommandGroupImpl(domain)) {}
CommandGroup::CommandGroup(CommandGroup const& other) : impl_(new (storage_) CommandGroupImpl(*other.impl_)) {}
CommandGroup::CommandGroup(CommandGroup&& other) noexcept
    : impl_(new (storage_) CommandGroupImpl(std::move(*other.impl_))) {}

CommandGroup& CommandGroup::operator=(CommandGroup const& other) {
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}

CommandGroup& CommandGroup::operator=(CommandGroup&& other) noexcept {
    // Without this test a self-move would reach the clear() in the implementation's move
    // assignment and lose all commands.
    if (this != &other) *impl_ = std::move(*other.impl_);
    return *this;
}

CommandGroup::~CommandGroup() {
    // The object was made by placement new, so its destructor has to be called by hand; there is
    // no block to free.
    impl_->~CommandGroupImpl();
    impl_ = nullptr;
}

void CommandGroup::swap(CommandGroup& other) noexcept { impl_->swap_contents(*other.impl_); }

// impl_ keeps its value from construction to destruction, so this pointer stays good across
// assignments and swaps, which change only what it shows.
ICommandGroupMapper* CommandGroup::mapper() noexcept { return impl_; }
ICommandGroupMapper const* CommandGroup::mapper() const noexcept { return impl_; }

bool CommandGroup::isset() const noexcept { return impl_->set_; }
char const* CommandGroup::domain() const noexcept { return impl_->domain_.c_str(); }
// The text must not be null, unlike the name given to emplace().
void CommandGroup::set_domain(char const* domain) { impl_->domain_ = domain; }
uint32_t CommandGroup::result() const noexcept { return impl_->result_; }
void CommandGroup::set_result(uint32_t result) noexcept { impl_->result_ = result; }

std::size_t CommandGroup::size() const noexcept { return impl_->commands_.size(); }
bool CommandGroup::empty() const noexcept { return impl_->commands_.empty(); }

void CommandGroup::reserve(std::size_t count) {
    // Tested ahead of the vector's own limit, so that an oversized count throws with this text.
    if (count > kMaxCommands) throw std::length_error(kVectorTooLongText);
    impl_->commands_.reserve(count);
}

// Domain, result and state words stay as they were.
void CommandGroup::clear() noexcept { impl_->commands_.clear(); }

// The returned pointer holds until the sequence next regrows or shifts. The argument is left
// moved-from and reads as a default command.
Command* CommandGroup::add(Command&& command) { return &impl_->commands_.emplace_back(std::move(command)); }
Command* CommandGroup::add(Command const& command) { return &impl_->commands_.emplace_back(command); }

Command& CommandGroup::emplace(char const* name) {
    Command& command = impl_->commands_.emplace_back();
    // A null name leaves the new command with an empty one; set_name would measure the text and
    // cannot take null. The name may belong to another command of this group: regrowing moves only
    // the Command handles, while the records holding the names stay in place.
    if (name != nullptr) command.set_name(name);
    return command;
}
// A name containing a NUL is cut there, as only the C string is passed on.
Command& CommandGroup::emplace(std::string const& name) { return emplace(name.c_str()); }

VectorIterator<Command> CommandGroup::insert(VectorIterator<Command> const& at, Command const& command) {
    CommandSequence& commands = impl_->commands_;
    // With three commands, position 3 appends, while 4 or kNotInGroup inserts nothing. The result
    // equals the new end_vector() only when nothing was inserted.
    uint64_t const position = position_in(at, commands);
    // An iterator of this group stepped past the end cannot say where to insert either.
    if (position > commands.size()) return end_vector();
    // The sequence copies `command` before it moves anything, so it may be one of this group's own.
    commands.insert(commands.begin() + static_cast<std::ptrdiff_t>(position), command);
    // Built afresh from the index, which is still right after the vector has regrown.
    return command_iterator(commands, position);
}

VectorIterator<Command> CommandGroup::remove(VectorIterator<Command> const& at) {
    CommandSequence& commands = impl_->commands_;
    uint64_t const position = position_in(at, commands);
    if (position >= commands.size()) return end_vector();
    commands.erase(commands.begin() + static_cast<std::ptrdiff_t>(position));
    // The following commands have moved down by one, so the same position now holds the next one:
    // removing 1 of 3 returns the former command 2, and removing the last returns the end. A loop
    // that removes must not also advance.
    return command_iterator(commands, position);
}

// Looks up by index, not by name; an index past the end is clamped and gives the end iterator.
VectorIterator<Command> CommandGroup::find(std::size_t index) {
    return command_iterator(impl_->commands_, std::min(index, size()));
}
ConstVectorIterator<Command> CommandGroup::find(std::size_t index) const {
    return const_command_iterator(impl_->commands_, std::min(index, size()));
}

Command* CommandGroup::operator[](std::size_t index) noexcept {
    return index < size() ? &impl_->commands_[index] : nullptr;
}
Command const* CommandGroup::operator[](std::size_t index) const noexcept {
    return index < size() ? &impl_->commands_[index] : nullptr;
}

VectorIterator<Command> CommandGroup::begin_vector() { return command_iterator(impl_->commands_, 0); }
// The size is taken now: after a later add(), an end iterator obtained earlier stands on the added
// command.
VectorIterator<Command> CommandGroup::end_vector() { return command_iterator(impl_->commands_, size()); }
ConstVectorIterator<Command> CommandGroup::begin_vector() const { return const_command_iterator(impl_->commands_, 0); }
ConstVectorIterator<Command> CommandGroup::end_vector() const {
    return const_command_iterator(impl_->commands_, size());
}

bool CommandGroup::operator==(CommandGroup const& other) const noexcept {
    if (this == &other) return true;
    CommandSequence const& mine = impl_->commands_;
    CommandSequence const& theirs = other.impl_->commands_;
    // Both ends are passed, so groups of different length are unequal. Command's == compares names
    // alone, so two groups with the same names in the same order are equal whatever their values,
    // domains or results.
    return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end());
}
bool CommandGroup::operator!=(CommandGroup const& other) const noexcept { return !(*this == other); }

}  // namespace OrvixSrv
