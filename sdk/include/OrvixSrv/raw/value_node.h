#pragma once

// The value node tree: one ValueNode per value, owning everything below it. Every value that crosses a
// module boundary is such a tree, and the server's schema engine walks the nodes directly, so the layout
// here is shared by the SDK library and the server program.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "OrvixSrv/Export.h"
#include "OrvixSrv/ValueType.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORVIX_NODE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVIX_NODE_ASAN 1
#endif
#endif
#if defined(ORVIX_NODE_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace OrvixSrv::Detail {

// Which payload a node holds.
enum class StorageKind : uint8_t {
    Null = 0,
    Bool = 1,
    Int32 = 2,
    Double = 3,
    Bytes = 4,
    Vector = 5,
    Map = 6,
    AlarmRecord = 7,
    MessageRecord = 8,
    EventRecord = 9,
    Int64 = 10,
    UInt64 = 11,
    UInt32 = 12,
};

// The internal number of a ValueType (see value_type_to_code and code_to_value_type).
enum TypeCode : uint8_t {
    kCodeNull = 0,
    kCodeBool = 1,
    kCodeInt = 2,
    kCodeDouble = 3,
    kCodeString = 4,
    kCodeVector = 5,
    kCodeMap = 6,
    kCodeStruct = 7,
    kCodeBinary = 8,
    kCodeInt64 = 9,
    kCodeDateTime = 10,
    kCodeTimespan = 11,
    kCodeUInt64 = 12,
    kCodeUInt32 = 13,
    kCodeEvent = 14,
    kCodeMessage = 15,
    kCodeAlarm = 16,
    kCodeAny = 17,
};
inline constexpr uint8_t kTypeCodeCount = 18;

struct ValueNode;
struct MapMember;
struct AlarmRecord;
struct MessageRecord;
struct EventRecord;

// Strings hold their text and one NUL (length counts it); binaries hold exactly their bytes.
struct BytesPayload {
    uint64_t capacity;
    uint8_t* data;
    uint64_t length;
};

struct VectorPayload {
    uint64_t capacity;
    ValueNode* elements;
    uint64_t count;
};

// Members are allocated one by one and sorted by key, so growing or shifting the pointer array never
// moves a member.
struct MapPayload {
    uint64_t capacity;
    MapMember** members;
    uint64_t count;
};

// The three one-byte fields lead, so that they share the payload's alignment padding: 32 bytes a node.
struct ValueNode {
    StorageKind storage;
    uint8_t type_code;
    uint8_t any;
    union {
        uint8_t boolean;
        int32_t i32;
        double dbl;
        BytesPayload bytes;
        VectorPayload vec;
        MapPayload map;
        AlarmRecord* alarm;
        MessageRecord* message;
        EventRecord* event;
        int64_t i64;
        uint64_t u64;
        uint32_t u32;
    };
};
static_assert(sizeof(ValueNode) == 32, "a value node is four words");

// A null node: storage Null, type code 0, any flag 0.
inline void node_init(ValueNode* node) noexcept {
    node->storage = StorageKind::Null;
    node->u64 = 0;
    node->bytes.data = nullptr;
    node->bytes.length = 0;
    node->type_code = kCodeNull;
    node->any = 0;
}

// Moves every field of `from` into `to` (whose old payload must already be released or never existed)
// and leaves `from` a Null node.
inline void node_move(ValueNode* to, ValueNode* from) noexcept {
    *to = *from;
    node_init(from);
}

// A member name, always stored with its terminating NUL. Names of up to 13 bytes, nearly every member
// name a document or a configuration holds, stay inline, which keeps the key to two words and a member to
// six; longer names take a block of their own. The bytes past an inline name are zero, except that the
// SDK's reader keeps a member's place in its region in the last two of them (see alloc_unworded): a key
// is copied with key_clone, never byte for byte.
inline constexpr uint64_t kInlineKeyCapacity = 14;  // bytes including the NUL
struct MemberKey {
    union {
        struct {
            uint8_t form;    // 0
            uint8_t length;  // name length + 1
            char bytes[kInlineKeyCapacity];
        } inl;
        struct {
            uint8_t form;   // 1
            uint32_t size;  // name length + 1
            char* data;
        } heap;
    };
};
static_assert(sizeof(MemberKey) == 16, "a member key is two words");

struct MapMember {
    MemberKey key;
    ValueNode value;
};

// A record text: the text followed by one NUL; length counts the NUL. The empty text is {nullptr, 0}, a
// state without an address, so that a record made by one module reads and releases alike in any other;
// readers take it as "" (record_text_get answers it as kEmptyText with length 1).
struct RecordText {
    char* data;
    uint64_t length;
};

struct AlarmRecord {
    RecordText name;
    RecordText domain;
    int64_t time_raised;
    int64_t time_cleared;
    int64_t time_confirmed;
    ValueNode params;
    int32_t id;
    int32_t alarm_state;
    int32_t confirmation_state;
    int32_t severity;
    uint8_t active;
};

struct MessageRecord {
    RecordText name;
    RecordText domain;
    int64_t time_raised;
    ValueNode params;
    int32_t severity;
};

struct EventRecord {
    RecordText name;
    RecordText domain;
    int64_t time_received;
    ValueNode session;  // Struct with "endpointInfo", "id", "locale", "socketId", "user", or Null
    ValueNode payload;  // as a rule a Message or an Alarm node
    int32_t flags;
};

enum class RecordKind : uint8_t { Alarm, Message, Event };
enum class RecordField : uint8_t { Name, Domain };

// A byte text with its length; for keys and record texts the length counts the stored NUL.
struct NodeText {
    char const* data;
    uint64_t length;
};

// ---- Process-heap storage. Every allocation ends the process when it fails: there is no recoverable
// out-of-memory path for value trees.
//
// Every node block carries one 64-bit word in front of it, so that any copy of this code (the SDK library
// and the server program each link one) can release any block without shared state: 0 marks a block of its
// own on the C heap (malloc/free, the one heap of the process); otherwise the block lies in a region (see
// NodeRegion) and the word gives its size and its distance from the region's start. Blocks must therefore
// be released with node_free or node_realloc, never with free().
[[noreturn]] ORVIX_SDK_API void node_out_of_memory() noexcept;
ORVIX_SDK_API void* node_alloc(std::size_t size) noexcept;  // never null (size 0 is taken as 1); 8-byte aligned
ORVIX_SDK_API void* node_realloc(void* p, std::size_t size) noexcept;  // never null; moves a region block to the heap
ORVIX_SDK_API void node_free(void* p) noexcept;
// As node_realloc, but null (with `p` unchanged) when the heap has no room, for callers that report it.
ORVIX_SDK_API void* node_try_realloc(void* p, std::size_t size) noexcept;
// count * size, ending the process when it would overflow the address range.
ORVIX_SDK_API std::size_t node_array_bytes(uint64_t count, std::size_t size) noexcept;

// The calling thread's cache of released small heap blocks (see value_node.cpp): value_drop fills it, and
// code that builds many nodes at once fetches it once and allocates through it. Every block it hands out
// is an ordinary node block that any module may release with node_free. Null once the thread has begun to
// exit, which node_alloc_cached accepts.
struct NodeBlockCache;
ORVIX_SDK_API NodeBlockCache* node_block_cache() noexcept;
ORVIX_SDK_API void* node_alloc_cached(NodeBlockCache* cache, std::size_t size) noexcept;  // never null

// Packs the small blocks of a tree that is built in one go (the JSON reader's) into a few large heap
// blocks, regions, instead of one heap block each. A block in a region is still released on its own
// (node_free, by any thread and any module); each region counts its live blocks and goes back to the heap
// with its last one. Building and releasing a large tree then costs a few hundred heap calls instead of
// hundreds of thousands, and its blocks lie in the order they were built. The price: a block that outlives
// the rest of its tree keeps its region (at most kMaxRegionBytes) allocated.
// One builder belongs to one thread; the blocks it hands out may go anywhere.
class ORVIX_SDK_API NodeRegion {
public:
    // `expected_bytes`: a guess of the total the builder will hand out, which sizes its first region.
    explicit NodeRegion(std::size_t expected_bytes) noexcept;
    ~NodeRegion();
    NodeRegion(NodeRegion const&) = delete;
    NodeRegion& operator=(NodeRegion const&) = delete;

    // A block of `size` bytes (never null, 8-byte aligned); large blocks go to the heap on their own.
    void* alloc(std::size_t size) noexcept {
        std::size_t const need = region_stride(size);
        if (size <= kMaxRegionBlock && static_cast<std::size_t>(end_ - cur_) >= need) {
            char* const block = cur_;
            cur_ += need;
            ++handed_out_;
            return stamp(block, size);
        }
        return alloc_slow(size);
    }
    // A block of `size` bytes for a text, which needs no alignment: texts are packed down from the
    // region's far end without rounding their sizes up, so that a tree of many short texts does not pay
    // for padding. Its word, too, may be unaligned.
    char* alloc_text(std::size_t size) noexcept {
        std::size_t const need = 8 + size + kRedZone;
        if (size <= kMaxRegionBlock && static_cast<std::size_t>(end_ - cur_) >= need) {
            end_ -= need;
            ++handed_out_;
            return static_cast<char*>(stamp(end_, size));
        }
        return static_cast<char*>(alloc_slow(size));
    }
    // A block of `size` bytes (at most kMaxRegionBlock, 8-byte aligned) without a word in front, for a
    // block that records where it lies itself: `offset` receives its distance from the region's start,
    // less than kMaxRegionBytes. Its releaser takes it off the region's count through that distance (the
    // SDK's reader does so for its members), never through node_free.
    void* alloc_unworded(std::size_t size, std::size_t& offset) noexcept {
        std::size_t const need = ((size + 7) & ~std::size_t{7}) + kRedZone;
        if (static_cast<std::size_t>(end_ - cur_) < need) open(need);
        char* const block = cur_;
        cur_ += need;
        ++handed_out_;
#if defined(ORVIX_NODE_ASAN)
        ASAN_UNPOISON_MEMORY_REGION(block, size);
#endif
        offset = static_cast<std::size_t>(block - region_);
        return block;
    }

    static constexpr std::size_t kMaxRegionBytes = std::size_t{64} << 10;
    static constexpr std::size_t kMaxRegionBlock = 1024;

private:
#if defined(ORVIX_NODE_ASAN)
    // Under AddressSanitizer every region block is followed by poisoned bytes, so that a write past its
    // end is still reported.
    static constexpr std::size_t kRedZone = 16;
#else
    static constexpr std::size_t kRedZone = 0;
#endif
    // The block word, the block rounded up to 8 bytes and the red zone.
    static std::size_t region_stride(std::size_t size) noexcept {
        return 8 + ((size + 7) & ~std::size_t{7}) + kRedZone;
    }
    // The unused part of a region stays poisoned under AddressSanitizer; a block and its word are made
    // usable as they are handed out, and the red zone behind them stays poisoned.
    void* stamp(char* at, std::size_t size) noexcept {
#if defined(ORVIX_NODE_ASAN)
        ASAN_UNPOISON_MEMORY_REGION(at, 8 + size);
#endif
        uint64_t const word = (static_cast<uint64_t>(at - region_) << 32) | size;
        std::memcpy(at, &word, sizeof(word));
        return at + 8;
    }
    void* alloc_slow(std::size_t size) noexcept;
    void open(std::size_t need) noexcept;  // a fresh region with room for `need` bytes
    void close() noexcept;

    char* region_ = nullptr;
    char* cur_ = nullptr;
    char* end_ = nullptr;
    uint64_t handed_out_ = 0;
    std::size_t next_bytes_;
};

// Scratch areas for work stacks (release, copy, the JSON reader). Each thread keeps up to kScratchSlots
// released areas, kRetainedScratchBytes in all, for its next large operation. A large document needs work
// stacks of hundreds of kilobytes; taking and releasing them through the C heap in the middle of building
// or releasing a tree of small blocks makes the heap sweep every small block released so far (glibc merges
// its fast lists whenever a large block is asked for or given back), which costs far more than the work
// itself. A stack that outgrows the area it took reallocates that area rather than keeping it beside a
// larger one, so that the operation's peak holds one area, not every size it went through. Areas never
// hold nodes once released; they are the thread's own and are freed when it ends.
inline constexpr std::size_t kScratchSlots = 4;
inline constexpr std::size_t kRetainedScratchBytes = std::size_t{2} << 20;
struct ScratchArea {
    void* data;
    std::size_t bytes;
};
ORVIX_SDK_API ScratchArea scratch_acquire(std::size_t min_bytes) noexcept;  // never null; bytes >= min_bytes
ORVIX_SDK_API void scratch_release(ScratchArea area) noexcept;

// ---- Type tables.
// The ValueType number of a type code (0 to 17).
ORVIX_SDK_API ValueType code_to_value_type(uint8_t code) noexcept;
// The type code of a ValueType; false for a number without one.
ORVIX_SDK_API bool value_type_to_code(ValueType type, uint8_t& code) noexcept;
// The storage kind a type code is stored in.
ORVIX_SDK_API StorageKind storage_of_code(uint8_t code) noexcept;

// ---- Keys.
// A name given to a map operation may end with a NUL byte; that byte is not part of the name.
inline std::string_view key_name(std::string_view name) noexcept {
    if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    return name;
}
ORVIX_SDK_API void key_init(MemberKey* key, std::string_view name) noexcept;  // name without trailing NUL
ORVIX_SDK_API void key_clone(MemberKey* to, MemberKey const* from) noexcept;
ORVIX_SDK_API void key_release(MemberKey* key) noexcept;
// The name without its NUL.
inline std::string_view key_text(MemberKey const& key) noexcept {
    if (key.inl.form == 0) return {key.inl.bytes, static_cast<std::size_t>(key.inl.length - 1)};
    return {key.heap.data, static_cast<std::size_t>(key.heap.size - 1)};
}
// Key order: unsigned bytes over the shorter length, then the shorter name first.
ORVIX_SDK_API int key_compare(std::string_view a, std::string_view b) noexcept;

// ---- Members and records.
ORVIX_SDK_API MapMember* member_new(std::string_view name) noexcept;  // value is Null
ORVIX_SDK_API void member_delete(MapMember* member) noexcept;         // releases key, value and member

ORVIX_SDK_API AlarmRecord* alarm_record_new() noexcept;  // the empty record
ORVIX_SDK_API MessageRecord* message_record_new() noexcept;
ORVIX_SDK_API EventRecord* event_record_new() noexcept;
ORVIX_SDK_API void record_text_assign(RecordText* text, char const* data, std::size_t length) noexcept;
ORVIX_SDK_API void record_text_release(RecordText* text) noexcept;

// ---- Tree operations.
// `to` receives a deep copy of `from` (type code and any flag included); `to` is not released first.
ORVIX_SDK_API void value_clone(ValueNode* to, ValueNode const* from) noexcept;
// Releases the payload of `node` and every node below it without deep recursion; the node becomes Null.
ORVIX_SDK_API void value_drop(ValueNode* node) noexcept;
// The first step of value_drop: moves every nested container and record out of the subtree onto a work
// stack and releases it there, so that what remains below `node` is flat.
ORVIX_SDK_API void value_drop_children(ValueNode* node) noexcept;
// Releases the node's own payload; its child nodes are released with value_drop. The node becomes Null.
ORVIX_SDK_API void value_payload_drop(ValueNode* node) noexcept;

// The text field of a record, never null: the empty text (length 1) when the text is empty or the node is
// not a record of that kind.
ORVIX_SDK_API NodeText record_text_get(ValueNode const* node, RecordKind kind, RecordField field) noexcept;
// Replaces the record's text with a copy (bytes holding a NUL are stored as the empty text);
// false when the node is not a record of that kind.
ORVIX_SDK_API bool record_text_set(ValueNode* node, RecordKind kind, RecordField field, char const* data,
                                   std::size_t length) noexcept;
// The session node of an Event record, made an empty Struct first when it is Null; null otherwise.
ORVIX_SDK_API ValueNode* event_session_node(ValueNode* node) noexcept;

ORVIX_SDK_API std::size_t value_node_size() noexcept;

// The empty text (one NUL) that readers answer for nodes that hold no text. Every module has its own copy:
// it is only ever read, never compared by address or released.
inline constexpr char kEmptyText[1] = {'\0'};

}  // namespace OrvixSrv::Detail
