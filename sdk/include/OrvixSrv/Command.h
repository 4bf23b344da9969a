#pragma once

// One command of a client request and the group of commands that a request hands to one domain. Request
// listeners fill in read values and results in place; the server reaches what extensions only read (the
// domain, path and mapping of a command, its state bits, the group's state) through the mapper interfaces.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "OrvixSrv/ErrorValue.h"
#include "OrvixSrv/Export.h"
#include "OrvixSrv/IObject.h"
#include "OrvixSrv/Time.h"
#include "OrvixSrv/Value.h"
#include "OrvixSrv/Views.h"

namespace OrvixSrv {

// A 32-bit set of bits; bits without a name pass through unchanged.
enum class CommandOption : uint32_t {
    None = 0,
    Config = 16,
    Add = 64,
    Replace = 128,
    Delete = 1024,
};

constexpr CommandOption operator|(CommandOption a, CommandOption b) noexcept {
    return static_cast<CommandOption>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr CommandOption operator&(CommandOption a, CommandOption b) noexcept {
    return static_cast<CommandOption>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}

// The server's access to a command's record. The order of the virtual functions is part of the library's
// interface. Texts are copied up to their NUL and must not be null.
class ORVIX_SDK_API ICommandMapper {
public:
    // The whole state word: bit 0 marks the command changed, bit 12 records that the mark was cleared
    // explicitly; every other bit belongs to the server.
    virtual void set_state_flags(uint32_t flags) = 0;
    virtual uint32_t state_flags() const = 0;
    virtual void set_time_stamp(int64_t nanoseconds) = 0;
    virtual int64_t time_stamp() const = 0;
    virtual void set_path(char const* path) = 0;
    virtual void set_source_name(char const* name) = 0;
    virtual char const* source_name() const = 0;
    virtual void set_mapping(char const* mapping) = 0;
    virtual void set_domain(char const* domain) = 0;
    // As Command::set_server_result.
    virtual void set_server_result(ErrorValue result) = 0;
    virtual void set_tag(uint32_t tag) = 0;
    virtual uint32_t tag() const = 0;
    // Clears the set flag for good; only copying from a set command sets it again.
    virtual void invalidate() = 0;
    // Copies the value into the symbol options, creating them when absent.
    virtual void set_symbol_options(Value const& options) = 0;
    virtual ~ICommandMapper();
};

class CommandImpl;
class Command;

namespace Detail {

// Every field of a command that the answer writer reads, taken in one call instead of one call per field.
// Texts and values point into the record and stay valid as long as the getters' answers would. Left
// uninitialised on purpose: command_answer_fields sets every member, and clearing it first costs the
// writer more than the call.
struct CommandAnswerFields {
    char const* name;
    std::size_t name_size;
    char const* mapping;
    std::size_t mapping_size;
    char const* customer_data;
    ErrorValue result;
    uint32_t extension_result;
    uint32_t options;
    uint32_t state_flags;
    double version;
    int64_t processed_start;  // nanoseconds
    int64_t processed_end;
    ValueNodeTag const* read_value;
    ValueType read_type;
    ValueNodeTag const* write_value;
    ValueType write_type;
    Value const* paging;          // only when has_paging()
    Value const* symbol_options;  // only when has_symbol_options() and the options are set
};

// Fills `out` from `command`; a moved-from command reads as a default one.
ORVIX_SDK_API void command_answer_fields(Command const& command, CommandAnswerFields& out) noexcept;

// The fields of a command that the request reader writes, reached in one call instead of one call per
// field. They point into the record (made for a moved-from command) and stay valid as long as it does;
// the values are the record's own nodes. The state word is written as ICommandMapper::set_state_flags
// writes it.
struct CommandRequestSlots {
    double* version;
    CommandOption* options;
    uint32_t* state_flags;
    ValueNodeTag* read_value;
    ValueNodeTag* write_value;
};

ORVIX_SDK_API void command_request_slots(Command& command, CommandRequestSlots& out);
// The same, and the command is named `name` (as set_name would name it with the text up to its NUL, which
// `name` stands for), so that the request reader reaches the record once per command.
ORVIX_SDK_API void command_request_slots(Command& command, std::string_view name, CommandRequestSlots& out);

}  // namespace Detail

// One command: the symbol it addresses, the values written and read, its results, options and the data the
// server resolved. The record is allocated separately, so moving a command moves one pointer. A moved-from
// command has no record: it reads as a default command, and writing to it gives it a fresh record.
class ORVIX_SDK_API Command : public IObject {
public:
    Command();
    explicit Command(char const* name);
    Command(Command const& other);
    Command(Command&& other) noexcept;
    Command& operator=(Command const& other);
    Command& operator=(Command&& other) noexcept;
    ~Command() override;

    void swap(Command& other) noexcept;

    ICommandMapper* mapper();
    ICommandMapper const* mapper() const noexcept;

    bool isset() const noexcept;

    // Text getters answer a pointer into the record, valid until that text changes or the command is
    // destroyed. Text arguments must not be null.
    char const* name() const noexcept;
    void set_name(char const* name);
    // Set by the server through the mapper.
    char const* domain() const noexcept;
    char const* path() const noexcept;
    char const* mapping() const noexcept;

    double version() const noexcept;
    void set_version(double version);

    ValueRef write_value();
    ConstValueRef write_value() const noexcept;
    ValueRef read_value();
    ConstValueRef read_value() const noexcept;
    ValueRef extension_data();
    ConstValueRef extension_data() const noexcept;
    // A moved Value is left Null; an unbound reference stores Null.
    void set_write_value(Value&& value);
    void set_write_value(Value const& value);
    void set_write_value(ConstValueRef value);
    void set_read_value(Value&& value);
    void set_read_value(Value const& value);
    void set_read_value(ConstValueRef value);
    void set_extension_data(Value&& value);
    void set_extension_data(Value const& value);
    void set_extension_data(ConstValueRef value);

    // result() and server_result() read the same field.
    ErrorValue result() const noexcept;
    ErrorValue server_result() const noexcept;
    // A code that differs from the stored one marks the command changed.
    void set_server_result(ErrorValue result);
    uint32_t extension_result() const noexcept;
    void set_extension_result(uint32_t result);

    // reason() and result_string() read the same text.
    char const* reason() const noexcept;
    char const* result_string() const noexcept;
    void set_reason(char const* reason);
    void set_reason(std::string const& reason);
    void set_result_string(char const* reason);

    CommandOption options() const noexcept;
    void set_options(CommandOption options);

    char const* customer_data() const noexcept;
    void set_customer_data(char const* data);

    bool changed() const noexcept;
    void set_changed(bool changed);

    // Without an argument the setters read the monotonic clock: only the difference of the two times
    // means anything, neither is a calendar time.
    Timestamp processed_start() const noexcept;
    Timestamp processed_end() const noexcept;
    void set_processed_start(Timestamp const& time);
    void set_processed_end(Timestamp const& time);
    void set_processed_start();
    void set_processed_end();

    // Never null: an absent value is created as Null (through the const forms too).
    Value* paging();
    Value const* paging() const noexcept;
    Value* symbol_options();
    Value const* symbol_options() const noexcept;
    // Present and not empty in the sense of Value::empty().
    bool has_paging() const noexcept;
    bool has_symbol_options() const noexcept;

    // Commands are equal when their names are; nothing else is compared.
    bool operator==(Command const& other) const noexcept;
    bool operator!=(Command const& other) const noexcept;

private:
    friend void Detail::command_answer_fields(Command const& command, Detail::CommandAnswerFields& out) noexcept;
    friend void Detail::command_request_slots(Command& command, Detail::CommandRequestSlots& out);
    friend void Detail::command_request_slots(Command& command, std::string_view name,
                                              Detail::CommandRequestSlots& out);

    CommandImpl const& record() const noexcept;
    CommandImpl& mutable_record();

    CommandImpl* impl_;
};

namespace Detail {

// What the command iterators of a CommandGroup yield: the Command itself.
template <>
struct IteratorTraits<Command, false> {
    using Reference = Command&;
    using Pointer = Command*;
    static Reference get(IIterator& impl) { return impl.mutable_command(); }
    static Pointer arrow(IIterator& impl) { return &impl.mutable_command(); }
};

template <>
struct IteratorTraits<Command, true> {
    using Reference = Command const&;
    using Pointer = Command const*;
    static Reference get(IIterator& impl) { return impl.command(); }
    static Pointer arrow(IIterator& impl) { return &get(impl); }
};

}  // namespace Detail

// The server's access to a group's record. The order of the virtual functions is part of the library's
// interface.
class ORVIX_SDK_API ICommandGroupMapper {
public:
    virtual uint32_t state() const = 0;
    virtual void set_state(uint32_t state) = 0;
    virtual void set_state_flags(uint32_t flags) = 0;
    virtual uint32_t state_flags() const = 0;
    // Clears the set flag for good; only copying from a set group sets it again.
    virtual void invalidate() = 0;
    virtual ~ICommandGroupMapper();
};

class CommandGroupImpl;

// The commands of one request for one domain, in request order. Pointers, references and iterators to its
// commands are invalidated when the sequence grows beyond its capacity (add, emplace, insert, reserve) or
// shrinks (remove, clear).
class ORVIX_SDK_API CommandGroup : public IObject {
public:
    static constexpr std::size_t kCommandGroupStorageSize = 112;
    static constexpr std::size_t kCommandGroupStorageAlign = 8;

    CommandGroup();
    explicit CommandGroup(char const* domain);
    CommandGroup(CommandGroup const& other);
    // The source keeps its scalar fields and an empty sequence.
    CommandGroup(CommandGroup&& other) noexcept;
    CommandGroup& operator=(CommandGroup const& other);
    CommandGroup& operator=(CommandGroup&& other) noexcept;
    ~CommandGroup() override;

    void swap(CommandGroup& other) noexcept;

    ICommandGroupMapper* mapper() noexcept;
    ICommandGroupMapper const* mapper() const noexcept;

    bool isset() const noexcept;
    char const* domain() const noexcept;
    void set_domain(char const* domain);
    uint32_t result() const noexcept;
    void set_result(uint32_t result) noexcept;

    std::size_t size() const noexcept;
    bool empty() const noexcept;
    // More than 2^60 - 1 commands throw std::length_error.
    void reserve(std::size_t count);
    void clear() noexcept;

    // Append and answer the new element.
    Command* add(Command&& command);
    Command* add(Command const& command);
    // A null name leaves the new command's name empty.
    Command& emplace(char const* name);
    Command& emplace(std::string const& name);

    // Inserts a copy of `command` before `at` and answers an iterator at it; inserts nothing and answers
    // end_vector() when `at` is empty or walks another group.
    VectorIterator<Command> insert(VectorIterator<Command> const& at, Command const& command);
    // Removes the command at `at` and answers an iterator at the same position, so that
    // `it = group.remove(it)` visits every command once; removes nothing and answers end_vector() when `at`
    // is empty, at the end or walks another group.
    VectorIterator<Command> remove(VectorIterator<Command> const& at);

    // An iterator at i, or at the end when i is not below the size.
    VectorIterator<Command> find(std::size_t index);
    ConstVectorIterator<Command> find(std::size_t index) const;
    // Null when the index is not below the size.
    Command* operator[](std::size_t index) noexcept;
    Command const* operator[](std::size_t index) const noexcept;

    VectorIterator<Command> begin_vector();
    VectorIterator<Command> end_vector();
    ConstVectorIterator<Command> begin_vector() const;
    ConstVectorIterator<Command> end_vector() const;

    // Groups are equal when their commands' names are, position by position; domain, result and flags are
    // not compared.
    bool operator==(CommandGroup const& other) const noexcept;
    bool operator!=(CommandGroup const& other) const noexcept;

private:
    CommandGroupImpl* impl_;
    alignas(kCommandGroupStorageAlign) unsigned char storage_[kCommandGroupStorageSize];
};

static_assert(sizeof(Command) == 2 * sizeof(void*), "a command is its record pointer beside the vtable pointer");
static_assert(CommandGroup::kCommandGroupStorageSize == 112 && CommandGroup::kCommandGroupStorageAlign == 8);

}  // namespace OrvixSrv
