#include "OrvixSrv/raw/value_node.h"

#include "node/memory_poison.h"
#include "node/region_members.h"
#include "node/scratch_stack.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace OrvixSrv::Detail {

namespace {

// Recursion is cheaper than a work stack, but only up to this depth; below it the copy runs on an explicit
// stack so that no tree, however deep, can exhaust the thread's stack.
constexpr unsigned kRecursiveCloneDepth = 512;

constexpr uint8_t kCodeToValueType[kTypeCodeCount] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 64, 65, 66, 0};

constexpr StorageKind kCodeStorage[kTypeCodeCount] = {
    StorageKind::Null,        StorageKind::Bool,   StorageKind::Int32,       StorageKind::Double,
    StorageKind::Bytes,       StorageKind::Vector, StorageKind::Map,         StorageKind::Map,
    StorageKind::Bytes,       StorageKind::Int64,  StorageKind::Int64,       StorageKind::Int64,
    StorageKind::UInt64,      StorageKind::UInt32, StorageKind::EventRecord, StorageKind::MessageRecord,
    StorageKind::AlarmRecord, StorageKind::Bytes,
};

// One test of a bit instead of a jump: copy and release ask it of every node.
constexpr uint32_t kNestedKinds = (uint32_t{1} << static_cast<unsigned>(StorageKind::Vector)) |
                                  (uint32_t{1} << static_cast<unsigned>(StorageKind::Map)) |
                                  (uint32_t{1} << static_cast<unsigned>(StorageKind::AlarmRecord)) |
                                  (uint32_t{1} << static_cast<unsigned>(StorageKind::MessageRecord)) |
                                  (uint32_t{1} << static_cast<unsigned>(StorageKind::EventRecord));

inline bool is_nested(StorageKind kind) noexcept {
    unsigned const k = static_cast<unsigned>(kind);
    return k < 32 && ((kNestedKinds >> k) & 1) != 0;
}

// Where a copy takes its blocks: a large copy packs its small blocks into regions as the reader does, in
// the order they are made, so that it costs a few heap calls instead of one per block and is released in
// that order; a small copy takes heap blocks of its own (see kRegionCopyBytes).
class CopyBlocks {
public:
    // With a block cache, heap blocks come from the blocks that releases on this thread gave back first.
    explicit CopyBlocks(NodeRegion* region, NodeBlockCache* cache = nullptr) noexcept
        : region_(region), cache_(cache) {}
    [[gnu::always_inline]] void* alloc(std::size_t size) noexcept {
        return region_ != nullptr ? region_->alloc(size) : node_alloc_cached(cache_, size);
    }

private:
    NodeRegion* region_;
    NodeBlockCache* cache_;
};

// Copies of trees whose small blocks take fewer bytes than this keep heap blocks of their own: such copies
// are mostly single settings or records that are edited afterwards, and a replaced block of their own goes
// back to the heap at once, where one in a region would wait for the rest of it.
constexpr std::size_t kRegionCopyBytes = 1024;

// The bytes a block of `size` takes in a region (its word and its size rounded up to 8); 0 for a block too
// large for a region, which goes to the heap in any case.
constexpr std::size_t region_block_bytes(uint64_t size) noexcept {
    if (size == 0 || size > NodeRegion::kMaxRegionBlock) return 0;
    return 8 + ((static_cast<std::size_t>(size) + 7) & ~std::size_t{7});
}

// The region bytes of a copy of the tree under `root`, counted only up to `limit` (then `limit`), so that a
// large tree is not walked twice.
std::size_t copy_region_bytes(ValueNode const* root, std::size_t limit) noexcept {
    ScratchStack<ValueNode const*, 32> pending;
    pending.push(root);
    std::size_t total = 0;
    auto text = [&total](RecordText const& t) { total += region_block_bytes(t.length); };
    auto child = [&](ValueNode const* node) {
        if (is_nested(node->storage)) {
            pending.push(node);
        } else if (node->storage == StorageKind::Bytes) {
            total += region_block_bytes(node->bytes.length);
        }
    };
    while (!pending.empty() && total < limit) {
        ValueNode const* const node = pending.pop();
        switch (node->storage) {
        case StorageKind::Vector:
            total += region_block_bytes(node->vec.count * sizeof(ValueNode));
            for (uint64_t i = 0; i < node->vec.count && total < limit; ++i) child(&node->vec.elements[i]);
            break;
        case StorageKind::Map:
            total += region_block_bytes(node->map.count * sizeof(MapMember*));
            for (uint64_t i = 0; i < node->map.count && total < limit; ++i) {
                MapMember const* const member = node->map.members[i];
                total += region_block_bytes(sizeof(MapMember));
                if (member->key.inl.form == 1) total += region_block_bytes(member->key.heap.size);
                child(&member->value);
            }
            break;
        case StorageKind::AlarmRecord:
            total += region_block_bytes(sizeof(AlarmRecord));
            text(node->alarm->name);
            text(node->alarm->domain);
            child(&node->alarm->params);
            break;
        case StorageKind::MessageRecord:
            total += region_block_bytes(sizeof(MessageRecord));
            text(node->message->name);
            text(node->message->domain);
            child(&node->message->params);
            break;
        case StorageKind::EventRecord:
            total += region_block_bytes(sizeof(EventRecord));
            text(node->event->name);
            text(node->event->domain);
            child(&node->event->session);
            child(&node->event->payload);
            break;
        default: break;
        }
    }
    return total < limit ? total : limit;
}

// record_text_assign with the copy's blocks taken from `blocks`.
void record_text_store(RecordText* text, char const* data, std::size_t length, CopyBlocks& blocks) noexcept {
    if (length == 0 || data == nullptr || std::memchr(data, '\0', length) != nullptr) {
        *text = RecordText{nullptr, 0};
        return;
    }
    if (length == SIZE_MAX) node_out_of_memory();
    char* copy = static_cast<char*>(blocks.alloc(length + 1));
    std::memcpy(copy, data, length);
    copy[length] = '\0';
    text->data = copy;
    text->length = length + 1;
}

void record_text_clone(RecordText* to, RecordText const& from, CopyBlocks& blocks) noexcept {
    record_text_store(to, from.data, from.length == 0 ? 0 : static_cast<std::size_t>(from.length - 1), blocks);
}

// key_clone with the copy's blocks taken from `blocks`.
void key_copy(MemberKey* to, MemberKey const* from, CopyBlocks& blocks) noexcept {
    if (from->inl.form == 0) {
        std::memcpy(to, from, sizeof(MemberKey));
        key_clear_region_mark(to);  // the copy's member has a block word
        return;
    }
    to->heap.form = 1;
    to->heap.size = from->heap.size;
    to->heap.data = static_cast<char*>(blocks.alloc(from->heap.size));
    std::memcpy(to->heap.data, from->heap.data, from->heap.size);
}

void bytes_clone(ValueNode* to, ValueNode const* from, CopyBlocks& blocks) noexcept {
    *to = *from;
    uint64_t const length = from->bytes.length;
    if (length == 0) {
        to->bytes.data = nullptr;
        to->bytes.capacity = 0;
        return;
    }
    to->bytes.data = static_cast<uint8_t*>(blocks.alloc(length));
    std::memcpy(to->bytes.data, from->bytes.data, length);
    to->bytes.capacity = length;
}

// Copies the shell of a container or record into `to`: its own arrays, keys and texts, with every child
// node left Null. The caller fills the children through visit(child_to, child_from).
template <class Visit>
void clone_shell(ValueNode* to, ValueNode const* from, CopyBlocks& blocks, Visit&& visit) noexcept {
    to->storage = from->storage;
    to->type_code = from->type_code;
    to->any = from->any;
    switch (from->storage) {
    case StorageKind::Vector: {
        uint64_t const count = from->vec.count;
        to->vec.count = count;
        to->vec.capacity = count;
        to->vec.elements = nullptr;
        if (count == 0) return;
        to->vec.elements = static_cast<ValueNode*>(blocks.alloc(node_array_bytes(count, sizeof(ValueNode))));
        for (uint64_t i = 0; i < count; ++i) node_init(&to->vec.elements[i]);
        for (uint64_t i = 0; i < count; ++i) visit(&to->vec.elements[i], &from->vec.elements[i]);
        return;
    }
    case StorageKind::Map: {
        uint64_t const count = from->map.count;
        to->map.count = 0;
        to->map.capacity = count;
        to->map.members = nullptr;
        if (count == 0) return;
        to->map.members = static_cast<MapMember**>(blocks.alloc(node_array_bytes(count, sizeof(MapMember*))));
        for (uint64_t i = 0; i < count; ++i) {
            MapMember* member = static_cast<MapMember*>(blocks.alloc(sizeof(MapMember)));
            key_copy(&member->key, &from->map.members[i]->key, blocks);
            node_init(&member->value);
            to->map.members[i] = member;
        }
        to->map.count = count;
        for (uint64_t i = 0; i < count; ++i) visit(&to->map.members[i]->value, &from->map.members[i]->value);
        return;
    }
    case StorageKind::AlarmRecord: {
        AlarmRecord const* src = from->alarm;
        AlarmRecord* rec = static_cast<AlarmRecord*>(blocks.alloc(sizeof(AlarmRecord)));
        std::memcpy(static_cast<void*>(rec), src, sizeof(AlarmRecord));
        record_text_clone(&rec->name, src->name, blocks);
        record_text_clone(&rec->domain, src->domain, blocks);
        node_init(&rec->params);
        to->alarm = rec;
        visit(&rec->params, &src->params);
        return;
    }
    case StorageKind::MessageRecord: {
        MessageRecord const* src = from->message;
        MessageRecord* rec = static_cast<MessageRecord*>(blocks.alloc(sizeof(MessageRecord)));
        std::memcpy(static_cast<void*>(rec), src, sizeof(MessageRecord));
        record_text_clone(&rec->name, src->name, blocks);
        record_text_clone(&rec->domain, src->domain, blocks);
        node_init(&rec->params);
        to->message = rec;
        visit(&rec->params, &src->params);
        return;
    }
    case StorageKind::EventRecord: {
        EventRecord const* src = from->event;
        EventRecord* rec = static_cast<EventRecord*>(blocks.alloc(sizeof(EventRecord)));
        std::memcpy(static_cast<void*>(rec), src, sizeof(EventRecord));
        record_text_clone(&rec->name, src->name, blocks);
        record_text_clone(&rec->domain, src->domain, blocks);
        node_init(&rec->session);
        node_init(&rec->payload);
        to->event = rec;
        visit(&rec->session, &src->session);
        visit(&rec->payload, &src->payload);
        return;
    }
    default: return;
    }
}

void clone_leaf(ValueNode* to, ValueNode const* from, CopyBlocks& blocks) noexcept {
    if (from->storage == StorageKind::Bytes) {
        bytes_clone(to, from, blocks);
    } else {
        *to = *from;
    }
}

struct ClonePair {
    ValueNode* to;
    ValueNode const* from;
};

// Beyond the recursion depth: every shell is built at once (arrays of exactly the source's size, so child
// addresses are stable) and its children are queued, so the native stack stays flat.
void clone_iterative(ValueNode* to, ValueNode const* from, CopyBlocks& blocks) noexcept {
    ScratchStack<ClonePair, 64> pending;
    pending.push({to, from});
    while (!pending.empty()) {
        ClonePair const item = pending.pop();
        if (!is_nested(item.from->storage)) {
            clone_leaf(item.to, item.from, blocks);
            continue;
        }
        clone_shell(item.to, item.from, blocks, [&](ValueNode* child_to, ValueNode const* child_from) {
            if (is_nested(child_from->storage)) {
                pending.push({child_to, child_from});
            } else {
                clone_leaf(child_to, child_from, blocks);
            }
        });
    }
}

void clone_at(ValueNode* to, ValueNode const* from, unsigned depth, CopyBlocks& blocks) noexcept {
    if (!is_nested(from->storage)) {
        clone_leaf(to, from, blocks);
        return;
    }
    if (depth >= kRecursiveCloneDepth) {
        clone_iterative(to, from, blocks);
        return;
    }
    // Record nodes count as a level too, so that containers nested through records cannot recurse
    // without bound either.
    // Leaves, most of the children, are copied in place rather than through another call.
    clone_shell(to, from, blocks, [depth, &blocks](ValueNode* child_to, ValueNode const* child_from) {
        if (is_nested(child_from->storage)) {
            clone_at(child_to, child_from, depth + 1, blocks);
        } else {
            clone_leaf(child_to, child_from, blocks);
        }
    });
}

// ---- Cache of released small blocks
//
// Trees are mostly small blocks: members, short texts, small arrays. The C heap keeps only a few released
// blocks of each size at hand and links the others through the blocks themselves, so that a tree built
// after a large one was released reads each of its blocks before it can use it, and the heap's checks on
// every release and allocation cost more than the work on the node itself. Each thread therefore keeps
// released small blocks in plain arrays by size, up to kCachedBlockBytes, and hands them out first. A
// cached block stays an ordinary node block: whatever module gets it may release it with node_free.

// Class k holds blocks with at least class_bytes(k) usable bytes behind their word: the sizes of the C
// heap's small blocks (32, 48, ... 144 bytes with its own header and the block word), so that a block made
// at its class's size takes no more of the heap than one made at the size asked for.
constexpr std::size_t kBlockClasses = 8;
constexpr std::size_t kCachedBlockBytes = std::size_t{1} << 20;

constexpr std::size_t class_bytes(std::size_t k) noexcept { return 16 * k + 16; }

// The class that serves a request, and the class a block with `usable` bytes (at least 16) belongs to.
constexpr std::size_t request_class(std::size_t size) noexcept { return size <= 16 ? 0 : (size - 1) / 16; }
constexpr std::size_t block_class(std::size_t usable) noexcept { return (usable - 16) / 16; }
static_assert(request_class(sizeof(MapMember)) < kBlockClasses, "members are cached");

// ---- Block words (see node_alloc): 0 for a heap block of its own, else (offset << 32) | size of a block
// in a region, the offset counted from the region's start to the word.

// A text in a region may lie at any address (NodeRegion::alloc_text), and its word with it.
inline uint64_t block_word(void const* p) noexcept {
    uint64_t word;
    std::memcpy(&word, static_cast<char const*>(p) - 8, sizeof(word));
    return word;
}

// A heap block of its own: its allocation starts at the word.
inline void heap_block_free(void* p) noexcept { std::free(static_cast<char*>(p) - 8); }

// A region starts with its count of live blocks; while its builder still hands out blocks from it, the
// count holds kRegionOpen on top, so that no release can take it to zero before the builder is done.
struct RegionHead {
    std::atomic<uint64_t> live;
    uint64_t bytes;
};
static_assert(sizeof(RegionHead) == 16, "blocks start 8 bytes into a 16-byte step");
constexpr uint64_t kRegionOpen = uint64_t{1} << 62;

void region_give_back(char* region) noexcept;  // below, beside the thread's other retained memory

void region_free(char* region) noexcept { region_give_back(region); }

// Takes one block off a region's count; the last one takes the region with it. The release orders every
// write to the region's blocks before the region's memory goes back to the heap.
inline void region_count_release(char* region) noexcept {
    if (reinterpret_cast<RegionHead*>(region)->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        region_free(region);
    }
}

// Releases one block of a region.
inline void region_block_release(void* p, uint64_t word) noexcept {
    std::size_t const size = static_cast<std::size_t>(word & 0xFFFFFFFFu);
    poison_block(static_cast<char*>(p) - 8, 8 + size);
    region_count_release(static_cast<char*>(p) - 8 - (word >> 32));
}

}  // namespace

struct NodeBlockCache {
    void** blocks[kBlockClasses];
    uint32_t count[kBlockClasses];
    uint32_t capacity[kBlockClasses];
    std::size_t bytes;
};

namespace {

// Zero-initialised and trivially destructible, so that it can be reached at any time of the thread's life;
// the flusher releases its blocks when the thread ends and closes it, so that later releases go straight
// to the heap.
thread_local NodeBlockCache t_block_cache;
thread_local bool t_block_cache_closed;

// The thread's retained scratch areas (see scratch_acquire); zero-initialised like the block cache.
struct ScratchSlots {
    ScratchArea area[kScratchSlots];
    std::size_t bytes;
};
thread_local ScratchSlots t_scratch;

// The thread's spare region: of the regions whose last block this thread released, the one at the highest
// address, kept (one, at most NodeRegion::kMaxRegionBytes) for the thread's next reader. A large tree
// leaves many regions free next to each other; freed, the one at the top of the heap would merge them all
// into the heap's top, which the C heap then returns to the system, so that the next large tree faults
// every page back in. Kept, it stands above them, and their memory stays in the heap for any later use.
thread_local char* t_spare_region;

struct BlockCacheFlush {
    bool armed = false;
    ~BlockCacheFlush() {
        NodeBlockCache& cache = t_block_cache;
        for (std::size_t k = 0; k < kBlockClasses; ++k) {
            for (uint32_t i = 0; i < cache.count[k]; ++i) {
                unpoison_block(cache.blocks[k][i], class_bytes(k));
                heap_block_free(cache.blocks[k][i]);
            }
            std::free(cache.blocks[k]);
        }
        cache = {};
        for (ScratchArea& area : t_scratch.area) {
            unpoison_block(area.data, area.bytes);
            node_free(area.data);
        }
        t_scratch = {};
        if (t_spare_region != nullptr) {
            unpoison_block(t_spare_region, reinterpret_cast<RegionHead*>(t_spare_region)->bytes);
            std::free(t_spare_region);
            t_spare_region = nullptr;
        }
        t_block_cache_closed = true;
    }
};
thread_local BlockCacheFlush t_block_cache_flush;  // its first use registers the destructor

void region_give_back(char* region) noexcept {
    std::size_t const bytes = reinterpret_cast<RegionHead*>(region)->bytes;
    unpoison_block(region, bytes);
    if (t_block_cache_closed) {
        std::free(region);
        return;
    }
    t_block_cache_flush.armed = true;
    char* const spare = t_spare_region;
    if (spare != nullptr && reinterpret_cast<uintptr_t>(spare) > reinterpret_cast<uintptr_t>(region)) {
        std::free(region);
        return;
    }
    if (spare != nullptr) {
        unpoison_block(spare, reinterpret_cast<RegionHead*>(spare)->bytes);
        std::free(spare);
    }
    poison_block(region + sizeof(RegionHead), bytes - sizeof(RegionHead));
    t_spare_region = region;
}

// The spare region when it holds at least `bytes`; null otherwise.
char* take_spare_region(std::size_t bytes) noexcept {
    char* const spare = t_spare_region;
    if (spare == nullptr || reinterpret_cast<RegionHead*>(spare)->bytes < bytes) return nullptr;
    t_spare_region = nullptr;
    return spare;
}

[[gnu::noinline]] bool grow_block_class(NodeBlockCache* cache, std::size_t k) noexcept {
    uint32_t const grown = cache->capacity[k] == 0 ? 256 : cache->capacity[k] * 2;
    void* fresh = std::realloc(static_cast<void*>(cache->blocks[k]), grown * sizeof(void*));
    if (fresh == nullptr) return false;
    cache->blocks[k] = static_cast<void**>(fresh);
    cache->capacity[k] = grown;
    return true;
}

inline void release_block_of_class(NodeBlockCache* cache, void* p, std::size_t k) noexcept {
    if (cache != nullptr && k < kBlockClasses && cache->bytes + class_bytes(k) <= kCachedBlockBytes &&
        (cache->count[k] != cache->capacity[k] || grow_block_class(cache, k))) {
        poison_block(p, class_bytes(k));
        cache->blocks[k][cache->count[k]++] = p;
        cache->bytes += class_bytes(k);
        return;
    }
    heap_block_free(p);
}

// What one release of a tree is doing: the thread's block cache, and the blocks released from the region
// met last, whose count is taken off that region in one step (a tree's blocks come in long runs from the
// same region), when the next region is met or the release ends.
struct Releaser {
    NodeBlockCache* cache;
    char* region = nullptr;
    uintptr_t region_end = 0;  // with `region`, the address range of the region met last
    uint64_t pending = 0;

    explicit Releaser(NodeBlockCache* c) noexcept : cache(c) {}
    Releaser(Releaser const&) = delete;
    Releaser& operator=(Releaser const&) = delete;
    ~Releaser() { flush(); }

    [[gnu::noinline]] void flush() noexcept {
        if (pending == 0) return;
        if (reinterpret_cast<RegionHead*>(region)->live.fetch_sub(pending, std::memory_order_acq_rel) == pending) {
            region_free(region);
        }
        pending = 0;
    }
    void region_block(void* p, uint64_t word) noexcept {
        std::size_t const size = static_cast<std::size_t>(word & 0xFFFFFFFFu);
        poison_block(static_cast<char*>(p) - 8, 8 + size);
        count_in(static_cast<char*>(p) - 8 - (word >> 32));
    }
    // A member that keeps its region's offset itself (region_members.h).
    void marked_member(MapMember* member, uint16_t mark) noexcept {
        poison_block(member, sizeof(MapMember));
        count_in(member_region_start(member, mark));
    }
    void count_in(char* from) noexcept {
        if (from != region) {
            flush();
            region = from;
            region_end = reinterpret_cast<uintptr_t>(from) + reinterpret_cast<RegionHead*>(from)->bytes;
        }
        ++pending;
    }
    // A block inside the region met last belongs to it: that region is still allocated (its count holds
    // the pending blocks), so no other block can lie there. Most blocks of a tree read in one go are known
    // this way from their address alone, without a load of their word.
    bool in_region(void const* p) const noexcept {
        uintptr_t const at = reinterpret_cast<uintptr_t>(p);
        return at > reinterpret_cast<uintptr_t>(region) && at < region_end;
    }
};

// A heap block of unknown size; its class comes from the heap.
[[gnu::noinline]] void release_heap_block(Releaser& rel, void* p) noexcept {
    NodeBlockCache* const cache = rel.cache;
    if (cache == nullptr || cache->bytes + class_bytes(0) > kCachedBlockBytes) {
        heap_block_free(p);
        return;
    }
    std::size_t const usable = malloc_usable_size(static_cast<char*>(p) - 8) - 8;
    if (usable < class_bytes(0)) {
        heap_block_free(p);
        return;
    }
    release_block_of_class(cache, p, block_class(usable));
}

// Runs for every block of a tree that goes: a region block, what a tree read in one go is made of, is
// counted without a call.
[[gnu::always_inline]] inline void release_block(Releaser& rel, void* p) noexcept {
    if (p == nullptr) return;
    if (rel.in_region(p)) {
#if defined(ORVIX_NODE_ASAN)
        poison_block(static_cast<char*>(p) - 8, 8 + (block_word(p) & 0xFFFFFFFFu));
#endif
        ++rel.pending;
        return;
    }
    uint64_t const word = block_word(p);
    if (word != 0) {
        rel.region_block(p, word);
        return;
    }
    release_heap_block(rel, p);
}

// A member inside the region met last is counted from its address alone, whether it has a word or keeps
// its region's offset itself (region_members.h); only a member elsewhere is asked which.
[[gnu::always_inline]] inline void release_member(Releaser& rel, MapMember* member) noexcept {
    if (rel.in_region(member)) {
#if defined(ORVIX_NODE_ASAN)
        std::size_t const word = member_region_mark(member) == 0 ? 8 : 0;
        poison_block(reinterpret_cast<char*>(member) - word, word + sizeof(MapMember));
#endif
        ++rel.pending;
        return;
    }
    uint16_t const mark = member_region_mark(member);
    if (mark != 0) {
        rel.marked_member(member, mark);
        return;
    }
    // Classed by what the heap gave it: a block made at a member's size may belong to the class below the
    // one that serves members.
    release_block(rel, member);
}

using DropStack = ScratchStack<ValueNode, 32>;

// How far ahead of the member being released the next members are fetched.
constexpr uint64_t kPrefetchMembers = 4;

// Releases what a leaf node owns.
inline void release_leaf(ValueNode* node, Releaser& rel) noexcept {
    if (node->storage == StorageKind::Bytes && node->bytes.capacity != 0) release_block(rel, node->bytes.data);
}

// A child of a node being released: a container or record goes on the stack, a leaf is released now.
inline void release_child(ValueNode* child, DropStack& stack, Releaser& rel) noexcept {
    if (is_nested(child->storage)) {
        stack.push(*child);
    } else {
        release_leaf(child, rel);
    }
}

inline void release_key(MemberKey* key, Releaser& rel) noexcept {
    if (key->inl.form == 1) release_block(rel, key->heap.data);
}

inline void release_record_text(RecordText* text, Releaser& rel) noexcept {
    if (text->data != nullptr) release_block(rel, text->data);
}

void release_record(ValueNode* node, DropStack& stack, Releaser& rel) noexcept;

// Releases the storage of a container or record node itself (its arrays, members, keys and texts) and its
// leaf children, and moves its container and record children onto the stack, the first child on top. A
// tree thus goes in the order it was built in, which for a tree read in one go (its blocks packed in
// regions in that order) walks memory upwards, the direction the processor fetches ahead in.
void release_shell(ValueNode* node, DropStack& stack, Releaser& rel) noexcept {
    std::size_t const mark = stack.size();
    // Objects and arrays, nearly every node a release pops, are told apart by compares: a switch over the
    // storage kind becomes a jump through a table, which is mispredicted whenever the kinds alternate.
    StorageKind const storage = node->storage;
    if (storage == StorageKind::Map) {
        MapMember** const members = node->map.members;
        uint64_t const count = node->map.count;
        // Members lie apart in memory and are rarely cached when a large tree goes: the first few are
        // fetched together, then each one kPrefetchMembers ahead of its release.
        for (uint64_t i = 0; i < count && i < kPrefetchMembers; ++i) __builtin_prefetch(members[i]);
        for (uint64_t i = 0; i < count; ++i) {
            if (i + kPrefetchMembers < count) __builtin_prefetch(members[i + kPrefetchMembers]);
            MapMember* const member = members[i];
            release_key(&member->key, rel);
            release_child(&member->value, stack, rel);
            release_member(rel, member);
        }
        release_block(rel, members);
    } else if (storage == StorageKind::Vector) {
        ValueNode* const elements = node->vec.elements;
        for (uint64_t i = 0; i < node->vec.count; ++i) release_child(&elements[i], stack, rel);
        release_block(rel, elements);
    } else {
        release_record(node, stack, rel);
    }
    stack.reverse_from(mark);
}

// The records' part of release_shell (and any leaf it is handed).
void release_record(ValueNode* node, DropStack& stack, Releaser& rel) noexcept {
    switch (node->storage) {
    case StorageKind::AlarmRecord: {
        AlarmRecord* const rec = node->alarm;
        release_record_text(&rec->name, rel);
        release_record_text(&rec->domain, rel);
        release_child(&rec->params, stack, rel);
        release_block(rel, rec);
        break;
    }
    case StorageKind::MessageRecord: {
        MessageRecord* const rec = node->message;
        release_record_text(&rec->name, rel);
        release_record_text(&rec->domain, rel);
        release_child(&rec->params, stack, rel);
        release_block(rel, rec);
        break;
    }
    case StorageKind::EventRecord: {
        EventRecord* const rec = node->event;
        release_record_text(&rec->name, rel);
        release_record_text(&rec->domain, rel);
        release_child(&rec->payload, stack, rel);
        release_child(&rec->session, stack, rel);
        release_block(rel, rec);
        break;
    }
    default: release_leaf(node, rel); break;
    }
}

// The address of the block a container or record node points to (its array or its record); 0 for other
// nodes. Chosen without a jump table: it runs for every node a release pops.
inline uintptr_t shell_block(ValueNode const& node) noexcept {
    switch (node.storage) {
    case StorageKind::Vector: return reinterpret_cast<uintptr_t>(node.vec.elements);
    case StorageKind::Map: return reinterpret_cast<uintptr_t>(node.map.members);
    default: break;
    }
    // The three record kinds hold their record pointer in the same place.
    static_assert(offsetof(ValueNode, alarm) == offsetof(ValueNode, event) &&
                  offsetof(ValueNode, message) == offsetof(ValueNode, event));
    bool const record = node.storage == StorageKind::AlarmRecord || node.storage == StorageKind::MessageRecord ||
                        node.storage == StorageKind::EventRecord;
    return record ? reinterpret_cast<uintptr_t>(node.event) : 0;
}

// A tree read in one go lies in its regions in the order it was built, each container's array or record
// last, after everything below it. So when the node released next is the sibling built just after this
// one, its whole subtree lies between this node's block and its own: up to this many bytes of it are
// fetched at once, so that its members, texts and nested arrays arrive together instead of one miss
// after another.
constexpr std::size_t kPrefetchSpanBytes = 4096;
constexpr std::size_t kCacheLine = 64;
// A tree that leaves fewer nodes than this pending is small enough to be in cache still, and fetching
// would only cost time.
constexpr std::size_t kPrefetchSpanPending = 32;

// Pops the next node to release and fetches the node after it (see kPrefetchSpanBytes), which comes up
// once this node's subtree is gone: by then its blocks have arrived. `fetched` is where the last span
// ended, so that no line is asked for twice.
inline ValueNode pop_for_release(DropStack& stack, uintptr_t& fetched) noexcept {
    ValueNode const top = stack.pop();
    if (!stack.empty()) {
        uintptr_t const to = shell_block(stack.data()[stack.size() - 1]);
        if (to != 0) {
            __builtin_prefetch(reinterpret_cast<void const*>(to));
            // Addresses of unrelated blocks are compared as numbers; a wrong guess only costs fetches.
            uintptr_t from = shell_block(top);
            if (stack.size() >= kPrefetchSpanPending && from != 0 && to > from && to - from <= kPrefetchSpanBytes) {
                if (fetched > from && fetched < to) from = fetched;
                for (uintptr_t line = from; line < to; line += kCacheLine) {
                    __builtin_prefetch(reinterpret_cast<void const*>(line));
                }
                fetched = to;
            }
        }
    }
    return top;
}

// Moves every container or record child of `node` onto the stack, leaving Null in its place.
void move_nested_children(ValueNode* node, DropStack& stack) noexcept {
    auto take = [&stack](ValueNode* child) {
        if (is_nested(child->storage)) {
            stack.push(*child);
            node_init(child);
        }
    };
    // Children go on in reverse so that they come off first to last: the tree is then released in the
    // order it was built, which keeps the allocator from merging every freed block into the heap's top
    // (and trimming it) one block at a time.
    switch (node->storage) {
    case StorageKind::Vector:
        for (uint64_t i = node->vec.count; i-- > 0;) take(&node->vec.elements[i]);
        break;
    case StorageKind::Map:
        for (uint64_t i = node->map.count; i-- > 0;) take(&node->map.members[i]->value);
        break;
    case StorageKind::AlarmRecord: take(&node->alarm->params); break;
    case StorageKind::MessageRecord: take(&node->message->params); break;
    case StorageKind::EventRecord:
        take(&node->event->payload);
        take(&node->event->session);
        break;
    default: break;
    }
}

}  // namespace

// ---- Storage

void node_out_of_memory() noexcept {
    std::fputs("OrvixSrvExt: out of memory in the value tree\n", stderr);
    std::abort();
}

void* node_alloc(std::size_t size) noexcept {
    if (size > SIZE_MAX - 16) node_out_of_memory();
    char* raw = static_cast<char*>(std::malloc(size + 8));
    if (raw == nullptr) node_out_of_memory();
    *reinterpret_cast<uint64_t*>(raw) = 0;
    return raw + 8;
}

void* node_try_realloc(void* p, std::size_t size) noexcept {
    if (size > SIZE_MAX - 16) return nullptr;
    if (size == 0) size = 1;
    if (p == nullptr || block_word(p) == 0) {
        char* raw = static_cast<char*>(std::realloc(p == nullptr ? nullptr : static_cast<char*>(p) - 8, size + 8));
        if (raw == nullptr) return nullptr;
        if (p == nullptr) *reinterpret_cast<uint64_t*>(raw) = 0;
        return raw + 8;
    }
    // A region block cannot grow in place: it moves to a heap block of its own.
    uint64_t const word = block_word(p);
    std::size_t const old_size = static_cast<std::size_t>(word & 0xFFFFFFFFu);
    char* raw = static_cast<char*>(std::malloc(size + 8));
    if (raw == nullptr) return nullptr;
    *reinterpret_cast<uint64_t*>(raw) = 0;
    std::memcpy(raw + 8, p, old_size < size ? old_size : size);
    region_block_release(p, word);
    return raw + 8;
}

void* node_realloc(void* p, std::size_t size) noexcept {
    void* const q = node_try_realloc(p, size);
    if (q == nullptr) node_out_of_memory();
    return q;
}

void node_free(void* p) noexcept {
    if (p == nullptr) return;
    uint64_t const word = block_word(p);
    if (word == 0) {
        heap_block_free(p);
    } else {
        region_block_release(p, word);
    }
}

NodeRegion::NodeRegion(std::size_t expected_bytes) noexcept {
    std::size_t bytes = 256;
    while (bytes < expected_bytes && bytes < kMaxRegionBytes) bytes *= 2;
    next_bytes_ = bytes;
}

NodeRegion::~NodeRegion() { close(); }

void* NodeRegion::alloc_slow(std::size_t size) noexcept {
    if (size > kMaxRegionBlock) return node_alloc(size);
    open(region_stride(size));
    return alloc(size);
}

void NodeRegion::open(std::size_t need) noexcept {
    close();
    std::size_t bytes = next_bytes_;
    if (bytes < sizeof(RegionHead) + need) bytes = sizeof(RegionHead) + need;
    region_ = take_spare_region(bytes);
    if (region_ != nullptr) {
        bytes = reinterpret_cast<RegionHead*>(region_)->bytes;
    } else {
        region_ = static_cast<char*>(std::malloc(bytes));
        if (region_ == nullptr) node_out_of_memory();
    }
    RegionHead* const head = new (region_) RegionHead;
    head->live.store(kRegionOpen, std::memory_order_relaxed);
    head->bytes = bytes;
    cur_ = region_ + sizeof(RegionHead);
    end_ = region_ + bytes;
    poison_block(cur_, bytes - sizeof(RegionHead));
    handed_out_ = 0;
    if (next_bytes_ < kMaxRegionBytes) next_bytes_ *= 2;
}

// The builder is done with its region: the count drops to the blocks still live.
void NodeRegion::close() noexcept {
    if (region_ == nullptr) return;
    uint64_t const unused = kRegionOpen - handed_out_;
    if (reinterpret_cast<RegionHead*>(region_)->live.fetch_sub(unused, std::memory_order_acq_rel) == unused) {
        region_free(region_);
    }
    region_ = cur_ = end_ = nullptr;
    handed_out_ = 0;
}

NodeBlockCache* node_block_cache() noexcept {
    if (t_block_cache_closed) return nullptr;
    t_block_cache_flush.armed = true;
    return &t_block_cache;
}

void* node_alloc_cached(NodeBlockCache* cache, std::size_t size) noexcept {
    std::size_t const k = request_class(size);
    if (cache != nullptr && k < kBlockClasses && cache->count[k] != 0) {
        cache->bytes -= class_bytes(k);
        void* const p = cache->blocks[k][--cache->count[k]];
        unpoison_block(p, size);
        return p;
    }
    // A block made at its class's size comes back to that class when released: one made at the size asked
    // for (a short text, a two-member array) would be too small for the class that serves it and go to the
    // heap instead, so that the class would never fill.
    return node_alloc(k < kBlockClasses ? class_bytes(k) : size);
}

ScratchArea scratch_acquire(std::size_t min_bytes) noexcept {
    if (!t_block_cache_closed) {
        t_block_cache_flush.armed = true;
        // The smallest retained area that is large enough.
        ScratchArea* best = nullptr;
        for (ScratchArea& area : t_scratch.area) {
            if (area.data != nullptr && area.bytes >= min_bytes && (best == nullptr || area.bytes < best->bytes)) {
                best = &area;
            }
        }
        if (best != nullptr) {
            ScratchArea const taken = *best;
            *best = {};
            t_scratch.bytes -= taken.bytes;
            unpoison_block(taken.data, taken.bytes);
            return taken;
        }
    }
    return {node_alloc(min_bytes), min_bytes};
}

void scratch_release(ScratchArea area) noexcept {
    if (area.data == nullptr) return;
    if (t_block_cache_closed || area.bytes > kRetainedScratchBytes) {
        node_free(area.data);
        return;
    }
    t_block_cache_flush.armed = true;
    // Keep the largest areas: a free slot if the bound allows, otherwise in place of smaller ones.
    for (;;) {
        ScratchArea* slot = nullptr;
        for (ScratchArea& candidate : t_scratch.area) {
            if (candidate.data == nullptr) {
                slot = &candidate;
                break;
            }
        }
        if (slot != nullptr && t_scratch.bytes + area.bytes <= kRetainedScratchBytes) {
            poison_block(area.data, area.bytes);
            *slot = area;
            t_scratch.bytes += area.bytes;
            return;
        }
        ScratchArea* smallest = nullptr;
        for (ScratchArea& candidate : t_scratch.area) {
            if (candidate.data != nullptr && (smallest == nullptr || candidate.bytes < smallest->bytes)) {
                smallest = &candidate;
            }
        }
        if (smallest == nullptr || smallest->bytes >= area.bytes) {
            node_free(area.data);
            return;
        }
        unpoison_block(smallest->data, smallest->bytes);
        node_free(smallest->data);
        t_scratch.bytes -= smallest->bytes;
        *smallest = {};
    }
}

std::size_t node_array_bytes(uint64_t count, std::size_t size) noexcept {
    std::size_t bytes = 0;
    if (count > SIZE_MAX || __builtin_mul_overflow(static_cast<std::size_t>(count), size, &bytes)) {
        node_out_of_memory();
    }
    return bytes;
}

// ---- Type tables

ValueType code_to_value_type(uint8_t code) noexcept {
    if (code >= kTypeCodeCount) return ValueType::Null;
    if (code == kCodeAny) return ValueType::Any;
    return static_cast<ValueType>(kCodeToValueType[code]);
}

bool value_type_to_code(ValueType type, uint8_t& code) noexcept {
    int32_t const n = static_cast<int32_t>(type);
    if (n >= 0 && n <= 13) {
        code = static_cast<uint8_t>(n);
        return true;
    }
    switch (n) {
    case 64: code = kCodeEvent; return true;
    case 65: code = kCodeMessage; return true;
    case 66: code = kCodeAlarm; return true;
    case 256: code = kCodeAny; return true;
    default: return false;
    }
}

StorageKind storage_of_code(uint8_t code) noexcept {
    return code < kTypeCodeCount ? kCodeStorage[code] : StorageKind::Null;
}

// ---- Keys

void key_init(MemberKey* key, std::string_view name) noexcept {
    std::size_t const n = name.size();
    if (n + 1 <= kInlineKeyCapacity) {
        std::memset(key, 0, sizeof(MemberKey));
        key->inl.form = 0;
        key->inl.length = static_cast<uint8_t>(n + 1);
        if (n != 0) std::memcpy(key->inl.bytes, name.data(), n);
        return;
    }
    // A name of 4 GiB or more cannot be stored; like every allocation that fails, it ends the process.
    if (n >= UINT32_MAX) node_out_of_memory();
    key->heap.form = 1;
    key->heap.data = static_cast<char*>(node_alloc(n + 1));
    std::memcpy(key->heap.data, name.data(), n);
    key->heap.data[n] = '\0';
    key->heap.size = static_cast<uint32_t>(n + 1);
}

void key_clone(MemberKey* to, MemberKey const* from) noexcept {
    CopyBlocks heap(nullptr);
    key_copy(to, from, heap);
}

void key_release(MemberKey* key) noexcept {
    if (key->inl.form == 1) {
        node_free(key->heap.data);
        key->heap.data = nullptr;
        key->heap.size = 0;
    }
}

int key_compare(std::string_view a, std::string_view b) noexcept {
    std::size_t const n = a.size() < b.size() ? a.size() : b.size();
    if (n != 0) {
        int const c = std::memcmp(a.data(), b.data(), n);
        if (c != 0) return c < 0 ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// ---- Members and records

MapMember* member_new(std::string_view name) noexcept {
    // At the size of the class that serves members, so that it serves a member again once released.
    MapMember* member = static_cast<MapMember*>(node_alloc(class_bytes(request_class(sizeof(MapMember)))));
    key_init(&member->key, name);
    node_init(&member->value);
    return member;
}

void member_delete(MapMember* member) noexcept {
    if (member == nullptr) return;
    uint16_t const mark = member_region_mark(member);
    key_release(&member->key);
    value_drop(&member->value);
    if (mark != 0) {
        poison_block(member, sizeof(MapMember));
        region_count_release(member_region_start(member, mark));
    } else {
        node_free(member);
    }
}

void record_text_assign(RecordText* text, char const* data, std::size_t length) noexcept {
    CopyBlocks heap(nullptr);
    record_text_store(text, data, length, heap);
}

void record_text_release(RecordText* text) noexcept {
    if (text->data != nullptr) node_free(text->data);
    *text = RecordText{nullptr, 0};
}

namespace {

void empty_params(ValueNode* params) noexcept {
    node_init(params);
    params->storage = StorageKind::Map;
    params->map.capacity = 0;
    params->map.members = nullptr;
    params->map.count = 0;
    params->type_code = kCodeMap;
}

}  // namespace

AlarmRecord* alarm_record_new() noexcept {
    AlarmRecord* rec = static_cast<AlarmRecord*>(node_alloc(sizeof(AlarmRecord)));
    std::memset(static_cast<void*>(rec), 0, sizeof(AlarmRecord));
    record_text_assign(&rec->name, nullptr, 0);
    record_text_assign(&rec->domain, nullptr, 0);
    empty_params(&rec->params);
    rec->confirmation_state = 1;  // NotRequired
    rec->severity = 1;            // Info
    rec->active = 1;
    return rec;
}

MessageRecord* message_record_new() noexcept {
    MessageRecord* rec = static_cast<MessageRecord*>(node_alloc(sizeof(MessageRecord)));
    std::memset(static_cast<void*>(rec), 0, sizeof(MessageRecord));
    record_text_assign(&rec->name, nullptr, 0);
    record_text_assign(&rec->domain, nullptr, 0);
    empty_params(&rec->params);
    rec->severity = 1;
    return rec;
}

EventRecord* event_record_new() noexcept {
    EventRecord* rec = static_cast<EventRecord*>(node_alloc(sizeof(EventRecord)));
    std::memset(static_cast<void*>(rec), 0, sizeof(EventRecord));
    record_text_assign(&rec->name, nullptr, 0);
    record_text_assign(&rec->domain, nullptr, 0);
    node_init(&rec->session);
    node_init(&rec->payload);
    return rec;
}

// ---- Tree operations

void value_clone(ValueNode* to, ValueNode const* from) noexcept {
    // A number, a flag or Null owns nothing: the copy is the node itself, without the thread's cache.
    if (!is_nested(from->storage) && from->storage != StorageKind::Bytes) {
        *to = *from;
        return;
    }
    std::size_t const bytes = is_nested(from->storage) ? copy_region_bytes(from, NodeRegion::kMaxRegionBytes) : 0;
    if (bytes < kRegionCopyBytes) {
        // Small copies come and go by the thousand (every value a command reads is one), and releases fill
        // the thread's cache: taking from it keeps their blocks circulating instead of through the heap.
        CopyBlocks heap(nullptr, node_block_cache());
        clone_at(to, from, 0, heap);
        return;
    }
    // A tree that fits one region gets one large enough for it (with room for the region's head).
    NodeRegion region(bytes + sizeof(RegionHead));
    CopyBlocks blocks(&region);
    clone_at(to, from, 0, blocks);
}

void value_drop_children(ValueNode* node) noexcept {
    if (!is_nested(node->storage)) return;
    DropStack stack;
    Releaser rel(node_block_cache());
    uintptr_t fetched = 0;
    move_nested_children(node, stack);
    while (!stack.empty()) {
        ValueNode top = pop_for_release(stack, fetched);
        release_shell(&top, stack, rel);
    }
}

void value_drop(ValueNode* node) noexcept {
    if (node == nullptr) return;
    if (!is_nested(node->storage)) {
        if (node->storage == StorageKind::Bytes && node->bytes.capacity != 0) node_free(node->bytes.data);
        node_init(node);
        return;
    }
    DropStack stack;
    Releaser rel(node_block_cache());
    uintptr_t fetched = 0;
    release_shell(node, stack, rel);
    node_init(node);
    while (!stack.empty()) {
        ValueNode top = pop_for_release(stack, fetched);
        release_shell(&top, stack, rel);
    }
}

void value_payload_drop(ValueNode* node) noexcept {
    if (node == nullptr) return;
    switch (node->storage) {
    case StorageKind::Bytes:
        if (node->bytes.capacity != 0) node_free(node->bytes.data);
        break;
    case StorageKind::Vector:
        for (uint64_t i = 0; i < node->vec.count; ++i) value_drop(&node->vec.elements[i]);
        node_free(node->vec.elements);
        break;
    case StorageKind::Map:
        for (uint64_t i = 0; i < node->map.count; ++i) member_delete(node->map.members[i]);
        node_free(node->map.members);
        break;
    case StorageKind::AlarmRecord: {
        AlarmRecord* rec = node->alarm;
        record_text_release(&rec->name);
        record_text_release(&rec->domain);
        value_drop(&rec->params);
        node_free(rec);
        break;
    }
    case StorageKind::MessageRecord: {
        MessageRecord* rec = node->message;
        record_text_release(&rec->name);
        record_text_release(&rec->domain);
        value_drop(&rec->params);
        node_free(rec);
        break;
    }
    case StorageKind::EventRecord: {
        EventRecord* rec = node->event;
        record_text_release(&rec->name);
        record_text_release(&rec->domain);
        value_drop(&rec->session);
        value_drop(&rec->payload);
        node_free(rec);
        break;
    }
    default: break;
    }
    node_init(node);
}

namespace {

RecordText* record_text_field(ValueNode const* node, RecordKind kind, RecordField field) noexcept {
    if (node == nullptr) return nullptr;
    RecordText* name = nullptr;
    RecordText* domain = nullptr;
    switch (kind) {
    case RecordKind::Alarm:
        if (node->type_code != kCodeAlarm || node->storage != StorageKind::AlarmRecord) return nullptr;
        name = &node->alarm->name;
        domain = &node->alarm->domain;
        break;
    case RecordKind::Message:
        if (node->type_code != kCodeMessage || node->storage != StorageKind::MessageRecord) return nullptr;
        name = &node->message->name;
        domain = &node->message->domain;
        break;
    case RecordKind::Event:
        if (node->type_code != kCodeEvent || node->storage != StorageKind::EventRecord) return nullptr;
        name = &node->event->name;
        domain = &node->event->domain;
        break;
    }
    return field == RecordField::Name ? name : domain;
}

}  // namespace

NodeText record_text_get(ValueNode const* node, RecordKind kind, RecordField field) noexcept {
    RecordText const* text = record_text_field(node, kind, field);
    if (text == nullptr || text->data == nullptr) return {kEmptyText, 1};
    return {text->data, text->length};
}

bool record_text_set(ValueNode* node, RecordKind kind, RecordField field, char const* data,
                     std::size_t length) noexcept {
    RecordText* text = record_text_field(node, kind, field);
    if (text == nullptr) return false;
    RecordText fresh;
    record_text_assign(&fresh, data, length);
    record_text_release(text);
    *text = fresh;
    return true;
}

ValueNode* event_session_node(ValueNode* node) noexcept {
    if (node == nullptr || node->type_code != kCodeEvent || node->storage != StorageKind::EventRecord) return nullptr;
    ValueNode* session = &node->event->session;
    if (session->storage == StorageKind::Null) {
        empty_params(session);
        session->type_code = kCodeStruct;
    }
    return session;
}

std::size_t value_node_size() noexcept { return sizeof(ValueNode); }

}  // namespace OrvixSrv::Detail
