#include "OrvixSrv/Command.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "OrvixSrv/raw/node_ops.h"
#include "OrvixSrv/raw/value_node.h"
#include "node/memory_poison.h"

namespace OrvixSrv {

namespace {

// Bit 0 of the state word marks a command changed, bit 12 records that the mark was cleared on purpose;
// the server reads both. Every other bit is the server's (a new command carries its bit 18 too).
constexpr uint32_t kChangedBit = 0x1;
constexpr uint32_t kChangeClearedBit = 0x1000;
constexpr uint32_t kNewStateFlags = 0x40001;

// A command's name, its symbol path. Most paths fit the inline bytes, so that a command usually needs no
// block of its own for its name.
class CommandName {
public:
    CommandName() noexcept { inline_[0] = '\0'; }
    CommandName(CommandName const& other) : CommandName() { assign(other.view()); }
    CommandName& operator=(CommandName const& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    ~CommandName() { delete[] heap_; }

    // The text up to its NUL; it may lie in this name itself.
    void assign(char const* text) { assign(std::string_view(text)); }
    // The text as given; it may lie in this name itself.
    void assign(std::string_view text) {
        char* const current = heap_ != nullptr ? heap_ : inline_;
        std::size_t const room = heap_ != nullptr ? heap_room_ : kInlineBytes;
        if (text.size() < room) {
            // memmove: the text may be (a part of) this name.
            std::memmove(current, text.data(), text.size());
            current[text.size()] = '\0';
        } else {
            char* const block = new char[text.size() + 1];
            std::memcpy(block, text.data(), text.size());
            block[text.size()] = '\0';
            delete[] heap_;
            heap_ = block;
            heap_room_ = text.size() + 1;
        }
        size_ = text.size();
    }

    char const* c_str() const noexcept { return heap_ != nullptr ? heap_ : inline_; }
    std::size_t size() const noexcept { return size_; }

private:
    static constexpr std::size_t kInlineBytes = 48;

    std::string_view view() const noexcept { return {c_str(), size_}; }

    char* heap_ = nullptr;
    std::size_t heap_room_ = 0;
    std::size_t size_ = 0;
    char inline_[kInlineBytes];
};

// One of a command's values, held as its bare node: a record is made and dropped with each command of a
// request, and a Value would cost a call to make and one to drop for each of the three, nearly always Null.
class ValueSlot {
public:
    ValueSlot() noexcept { Detail::node_init(&node_); }
    ValueSlot(ValueSlot const& other) noexcept { Detail::value_clone(&node_, &other.node_); }
    ValueSlot& operator=(ValueSlot const&) = delete;
    ~ValueSlot() {
        // Only these hold blocks; the other kinds hold their payload in the node.
        if (node_.storage >= Detail::StorageKind::Bytes && node_.storage <= Detail::StorageKind::EventRecord) {
            Detail::value_drop(&node_);
        }
    }

    Detail::ValueNodeTag* tag() noexcept { return reinterpret_cast<Detail::ValueNodeTag*>(&node_); }
    Detail::ValueNodeTag const* tag() const noexcept { return reinterpret_cast<Detail::ValueNodeTag const*>(&node_); }
    ValueType type() const noexcept { return Detail::value_type_inline(&node_); }

    // As Value's move assignment: the old content goes and `value` is left Null.
    void take(Value& value) noexcept {
        Detail::ValueNode* const from = reinterpret_cast<Detail::ValueNode*>(Detail::MutableValueStorage(value).node());
        if (from == &node_) return;
        Detail::value_drop(&node_);
        Detail::node_move(&node_, from);
    }
    // A copy of `value`, made before the old content goes, so that `value` may lie inside it; Null when
    // `value` is unbound.
    void copy(ConstValueRef value) noexcept { ValueRef(tag()).set(value); }

private:
    Detail::ValueNode node_;
};

}  // namespace

ICommandMapper::~ICommandMapper() = default;

namespace {

// A request makes and drops all of its commands together: tens of records of one size at a time, more than
// the C heap keeps at hand per thread, so most of them would go the heap's slow way. Each thread keeps up to
// kCachedRecords freed records for the next ones instead. A record freed on another thread than the one
// that made it simply joins that thread's cache. Under the address sanitizer a cached record is poisoned,
// so that a use after free is still caught.
class RecordCache {
public:
    static constexpr std::size_t kCachedRecords = 128;

    // `size` is always the size of one record.
    static void* take(std::size_t size) {
        Slots& slots = thread_slots();
        if (slots.count == 0) return ::operator new(size);
        void* const record = slots.records[--slots.count];
        Detail::unpoison_block(record, size);
        return record;
    }

    static void give(void* record, std::size_t size) noexcept {
        Slots& slots = thread_slots();
        if (slots.count == kCachedRecords || slots.state == State::Closed) {
            ::operator delete(record);
            return;
        }
        if (slots.state == State::Fresh) open(slots);
        slots.record_size = size;
        Detail::poison_block(record, size);
        slots.records[slots.count++] = record;
    }

private:
    enum class State : uint8_t { Fresh, Open, Closed };
    // Trivially destructible, so that it lasts as long as the thread: records dropped by other objects'
    // destructors at the thread's exit, after the drain, go back to the heap.
    struct Slots {
        void* records[kCachedRecords];
        std::size_t count;
        std::size_t record_size;
        State state;
    };
    struct Drain {
        ~Drain() {
            Slots& slots = slots_;
            slots.state = State::Closed;
            while (slots.count != 0) {
                void* const record = slots.records[--slots.count];
                Detail::unpoison_block(record, slots.record_size);
                ::operator delete(record);
            }
        }
    };
    // The thread's slots, looked up once per call: the compiler would otherwise look the thread-local
    // address up again on each path that uses it, and each look-up is a call in a shared library.
    static Slots& thread_slots() noexcept {
        Slots* slots = &slots_;
        asm("" : "+r"(slots));
        return *slots;
    }
    [[gnu::noinline]] static void touch(Drain const&) noexcept {}
    // The drain is made with the first record kept, so that the thread's exit frees the cache. Apart, so that
    // keeping a record looks up the thread's slots alone.
    [[gnu::noinline]] static void open(Slots& slots) noexcept {
        slots.state = State::Open;
        touch(drain_);
    }

    static thread_local Slots slots_;
    static thread_local Drain drain_;
};

thread_local RecordCache::Slots RecordCache::slots_{};
thread_local RecordCache::Drain RecordCache::drain_;

}  // namespace

class CommandImpl final : public ICommandMapper {
public:
    static void* operator new(std::size_t size) { return RecordCache::take(size); }
    static void operator delete(void* record, std::size_t size) noexcept { RecordCache::give(record, size); }

    void set_state_flags(uint32_t flags) override { state_flags_ = flags; }
    uint32_t state_flags() const override { return state_flags_; }
    void set_time_stamp(int64_t nanoseconds) override { time_stamp_ = nanoseconds; }
    int64_t time_stamp() const override { return time_stamp_; }
    void set_path(char const* path) override { path_ = path; }
    void set_source_name(char const* name) override { source_name_ = name; }
    char const* source_name() const override { return source_name_.c_str(); }
    void set_mapping(char const* mapping) override { mapping_ = mapping; }
    void set_domain(char const* domain) override { domain_ = domain; }
    void set_server_result(ErrorValue result) override {
        if (result != server_result_) mark_changed(true);
        server_result_ = result;
    }
    void set_tag(uint32_t tag) override { tag_ = tag; }
    uint32_t tag() const override { return tag_; }
    void invalidate() override { set_ = false; }
    void set_symbol_options(Value const& options) override {
        std::optional<Value>& symbol_options = extras().symbol_options;
        if (symbol_options) {
            *symbol_options = options;
        } else {
            symbol_options.emplace(options);
        }
    }

    void mark_changed(bool changed) noexcept {
        state_flags_ = changed ? (state_flags_ | kChangedBit) & ~kChangeClearedBit
                               : (state_flags_ & ~kChangedBit) | kChangeClearedBit;
    }

    bool set_ = true;
    CommandName name_;
    std::string source_name_;
    std::string mapping_;
    std::string path_;
    ErrorValue server_result_ = ErrorValue::SUCCESS;
    uint32_t extension_result_ = 0;
    CommandOption options_ = CommandOption::None;
    uint32_t state_flags_ = kNewStateFlags;
    uint32_t tag_ = 0;
    int64_t time_stamp_ = 0;
    // Nanoseconds: a Timestamp's construction and destruction are calls, and every record makes two.
    int64_t processed_start_ = 0;
    int64_t processed_end_ = 0;
    std::string domain_;

    double version_ = 0.0;
    ValueSlot read_value_;
    ValueSlot write_value_;

    // What most commands never have, apart, so that the record that every command of a request makes and
    // drops stays small: made on first access, also through the const accessors, which is why it is mutable.
    struct Extras {
        std::string customer_data;
        std::string reason;
        std::optional<Value> symbol_options;
        std::optional<Value> paging;
        ValueSlot extension_data;
    };
    Extras& extras() const {
        if (!extras_) extras_ = std::make_unique<Extras>();
        return *extras_;
    }
    Extras const* extras_if_any() const noexcept { return extras_.get(); }

    CommandImpl() = default;
    CommandImpl(CommandImpl const& other) : CommandImpl(other, 0) {}
    CommandImpl& operator=(CommandImpl const&) = delete;

private:
    // Every field copied; the extras as a copy of their own.
    CommandImpl(CommandImpl const& other, int)
        : set_(other.set_), name_(other.name_), source_name_(other.source_name_), mapping_(other.mapping_),
          path_(other.path_), server_result_(other.server_result_), extension_result_(other.extension_result_),
          options_(other.options_), state_flags_(other.state_flags_), tag_(other.tag_), time_stamp_(other.time_stamp_),
          processed_start_(other.processed_start_), processed_end_(other.processed_end_), domain_(other.domain_),
          version_(other.version_), read_value_(other.read_value_), write_value_(other.write_value_),
          extras_(other.extras_ ? std::make_unique<Extras>(*other.extras_) : nullptr) {}

    mutable std::unique_ptr<Extras> extras_;
};

namespace {

// What a moved-from command reads. Shared by every thread, so it is never written: the accessors that
// would create a value on it answer null_value() instead.
CommandImpl const& default_record() noexcept {
    static CommandImpl const record;
    return record;
}

Value const& null_value() noexcept {
    static Value const value;
    return value;
}

// The extension data of a record without extras: a Null node that is only ever read.
ValueSlot const& null_slot() noexcept {
    static ValueSlot const slot;
    return slot;
}

Value* present_or_null(std::optional<Value>& slot) noexcept {
    if (!slot) slot.emplace();
    return &*slot;
}

bool present_and_not_empty(std::optional<Value> const& slot) noexcept { return slot && !slot->empty(); }

}  // namespace

Command::Command() : impl_(new CommandImpl) {}
Command::Command(char const* name) : impl_(new CommandImpl) { impl_->name_.assign(name); }
Command::Command(Command const& other) : impl_(new CommandImpl(other.record())) {}
Command::Command(Command&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

Command& Command::operator=(Command const& other) {
    if (this != &other) {
        CommandImpl* copy = new CommandImpl(other.record());
        delete impl_;
        impl_ = copy;
    }
    return *this;
}

Command& Command::operator=(Command&& other) noexcept {
    if (this != &other) {
        delete impl_;
        impl_ = std::exchange(other.impl_, nullptr);
    }
    return *this;
}

Command::~Command() { delete impl_; }

void Command::swap(Command& other) noexcept { std::swap(impl_, other.impl_); }

CommandImpl const& Command::record() const noexcept { return impl_ != nullptr ? *impl_ : default_record(); }

CommandImpl& Command::mutable_record() {
    if (impl_ == nullptr) impl_ = new CommandImpl;
    return *impl_;
}

ICommandMapper* Command::mapper() { return &mutable_record(); }
ICommandMapper const* Command::mapper() const noexcept { return &record(); }

bool Command::isset() const noexcept { return record().set_; }

char const* Command::name() const noexcept { return record().name_.c_str(); }
void Command::set_name(char const* name) { mutable_record().name_.assign(name); }
char const* Command::domain() const noexcept { return record().domain_.c_str(); }
char const* Command::path() const noexcept { return record().path_.c_str(); }
char const* Command::mapping() const noexcept { return record().mapping_.c_str(); }

double Command::version() const noexcept { return record().version_; }
void Command::set_version(double version) { mutable_record().version_ = version; }

ValueRef Command::write_value() { return ValueRef(mutable_record().write_value_.tag()); }
ConstValueRef Command::write_value() const noexcept { return ConstValueRef(record().write_value_.tag()); }
ValueRef Command::read_value() { return ValueRef(mutable_record().read_value_.tag()); }
ConstValueRef Command::read_value() const noexcept { return ConstValueRef(record().read_value_.tag()); }
ValueRef Command::extension_data() { return ValueRef(mutable_record().extras().extension_data.tag()); }
ConstValueRef Command::extension_data() const noexcept {
    CommandImpl::Extras const* const extras = record().extras_if_any();
    return ConstValueRef(extras != nullptr ? extras->extension_data.tag() : null_slot().tag());
}

// Value::set copies a referenced node completely before it replaces the target, so a reference into the
// command's own value is safe.
void Command::set_write_value(Value&& value) { mutable_record().write_value_.take(value); }
void Command::set_write_value(Value const& value) { mutable_record().write_value_.copy(value); }
void Command::set_write_value(ConstValueRef value) { mutable_record().write_value_.copy(value); }
void Command::set_read_value(Value&& value) { mutable_record().read_value_.take(value); }
void Command::set_read_value(Value const& value) { mutable_record().read_value_.copy(value); }
void Command::set_read_value(ConstValueRef value) { mutable_record().read_value_.copy(value); }
void Command::set_extension_data(Value&& value) { mutable_record().extras().extension_data.take(value); }
void Command::set_extension_data(Value const& value) { mutable_record().extras().extension_data.copy(value); }
void Command::set_extension_data(ConstValueRef value) { mutable_record().extras().extension_data.copy(value); }

ErrorValue Command::result() const noexcept { return record().server_result_; }
ErrorValue Command::server_result() const noexcept { return record().server_result_; }
void Command::set_server_result(ErrorValue result) { mutable_record().set_server_result(result); }
uint32_t Command::extension_result() const noexcept { return record().extension_result_; }
void Command::set_extension_result(uint32_t result) { mutable_record().extension_result_ = result; }

char const* Command::reason() const noexcept {
    CommandImpl::Extras const* const extras = record().extras_if_any();
    return extras != nullptr ? extras->reason.c_str() : "";
}
char const* Command::result_string() const noexcept { return reason(); }
void Command::set_reason(char const* reason) { mutable_record().extras().reason = reason; }
void Command::set_reason(std::string const& reason) { mutable_record().extras().reason = reason; }
void Command::set_result_string(char const* reason) { mutable_record().extras().reason = reason; }

CommandOption Command::options() const noexcept { return record().options_; }
void Command::set_options(CommandOption options) { mutable_record().options_ = options; }

char const* Command::customer_data() const noexcept {
    CommandImpl::Extras const* const extras = record().extras_if_any();
    return extras != nullptr ? extras->customer_data.c_str() : "";
}
void Command::set_customer_data(char const* data) { mutable_record().extras().customer_data = data; }

bool Command::changed() const noexcept { return (record().state_flags_ & kChangedBit) != 0; }
void Command::set_changed(bool changed) { mutable_record().mark_changed(changed); }

Timestamp Command::processed_start() const noexcept { return Timestamp(record().processed_start_); }
Timestamp Command::processed_end() const noexcept { return Timestamp(record().processed_end_); }

void Command::set_processed_start(Timestamp const& time) {
    CommandImpl& r = mutable_record();
    r.processed_start_ = time.nanoseconds();
}

void Command::set_processed_end(Timestamp const& time) {
    CommandImpl& r = mutable_record();
    r.processed_end_ = time.nanoseconds();
}

void Command::set_processed_start() { mutable_record().processed_start_ = Timestamp::steady_now().nanoseconds(); }
void Command::set_processed_end() { mutable_record().processed_end_ = Timestamp::steady_now().nanoseconds(); }

Value* Command::paging() { return present_or_null(mutable_record().extras().paging); }
Value const* Command::paging() const noexcept {
    if (impl_ == nullptr) return &null_value();
    return present_or_null(impl_->extras().paging);
}
Value* Command::symbol_options() { return present_or_null(mutable_record().extras().symbol_options); }
Value const* Command::symbol_options() const noexcept {
    if (impl_ == nullptr) return &null_value();
    return present_or_null(impl_->extras().symbol_options);
}
bool Command::has_paging() const noexcept {
    CommandImpl::Extras const* const extras = record().extras_if_any();
    return extras != nullptr && present_and_not_empty(extras->paging);
}
bool Command::has_symbol_options() const noexcept {
    CommandImpl::Extras const* const extras = record().extras_if_any();
    return extras != nullptr && present_and_not_empty(extras->symbol_options);
}

void Detail::command_answer_fields(Command const& command, CommandAnswerFields& out) noexcept {
    CommandImpl const& r = command.record();
    out.name = r.name_.c_str();
    out.name_size = r.name_.size();
    out.mapping = r.mapping_.c_str();
    out.mapping_size = r.mapping_.size();
    CommandImpl::Extras const* const extras = r.extras_if_any();
    out.customer_data = extras != nullptr ? extras->customer_data.c_str() : "";
    out.result = r.server_result_;
    out.extension_result = r.extension_result_;
    out.options = static_cast<uint32_t>(r.options_);
    out.state_flags = r.state_flags_;
    out.version = r.version_;
    out.processed_start = r.processed_start_;
    out.processed_end = r.processed_end_;
    out.read_value = r.read_value_.tag();
    out.read_type = r.read_value_.type();
    out.write_value = r.write_value_.tag();
    out.write_type = r.write_value_.type();
    out.paging = extras != nullptr && present_and_not_empty(extras->paging) ? &*extras->paging : nullptr;
    out.symbol_options =
        extras != nullptr && present_and_not_empty(extras->symbol_options) && extras->symbol_options->isset()
            ? &*extras->symbol_options
            : nullptr;
}

namespace {

void fill_request_slots(CommandImpl& r, Detail::CommandRequestSlots& out) noexcept {
    out.version = &r.version_;
    out.options = &r.options_;
    out.state_flags = &r.state_flags_;
    out.read_value = r.read_value_.tag();
    out.write_value = r.write_value_.tag();
}

}  // namespace

void Detail::command_request_slots(Command& command, CommandRequestSlots& out) {
    fill_request_slots(command.mutable_record(), out);
}

void Detail::command_request_slots(Command& command, std::string_view name, CommandRequestSlots& out) {
    CommandImpl& r = command.mutable_record();
    r.name_.assign(name);
    fill_request_slots(r, out);
}

bool Command::operator==(Command const& other) const noexcept {
    if (this == &other) return true;
    return std::strcmp(name(), other.name()) == 0;
}
bool Command::operator!=(Command const& other) const noexcept { return !(*this == other); }

}  // namespace OrvixSrv
