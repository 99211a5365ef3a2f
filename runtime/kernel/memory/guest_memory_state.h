// The shared data of guest memory: the pool, the direct-block table, the
// sorted region table, the table lock with its nesting count, the counters
// and the hook queue. Everything here except the atomics is guarded by the
// table lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "console_error.h"
#include "guest_window.h"
#include "memory_bridge.h"
#include "types.h"

namespace guest_memory {

constexpr u64 kPage = 0x4000; // the guest's page: 16 KiB
constexpr u64 kWindowStart = guest_window::kStart;
constexpr u64 kWindowEnd = guest_window::kEnd;
constexpr u64 kFlexibleFileBytes = 1ull << 30;
constexpr u64 kFlexiblePages = kFlexibleFileBytes / kPage; // 65,536
constexpr u64 kFlexibleBudget = 0x1C000000;                // 448 MiB
constexpr std::size_t kBlockSlots = 4096;

enum vma_kind : u32 { kReserved = 1, kDirect = 2, kFlexible = 3 };

struct direct_block {
    u64 start;
    u64 size;
    u32 memory_type;
    u32 in_use;
};

struct vma {
    u64 start;
    u64 end;
    u32 kind;
    u32 protection;
    u32 memory_type;
    u64 backing_offset;
};

enum hook_kind : u32 { kHookMap = 0, kHookUnmap = 1, kHookInvalidate = 2 };

struct gpu_hook_event {
    u32 kind;
    u64 address;
    u64 length;
    u64 sequence; // of the table change that produced it, from 1
};

// A FIFO that grows by doubling, so that no valid burst of events (a replay
// of many regions, one unmap across many regions) can overflow it.
struct hook_fifo {
    gpu_hook_event* ring = nullptr;
    std::size_t capacity = 0; // a power of two, or 0
    std::size_t head = 0;     // index of the oldest event
    std::size_t count = 0;
};

struct state {
    // Pool (created on first need).
    int pool_fd = -1;
    u8* backing_base = nullptr;
    u64 flex_bitmap[kFlexiblePages / 64] = {};

    direct_block blocks[kBlockSlots] = {};

    vma* vmas = nullptr;
    std::size_t vma_count = 0;
    std::size_t vma_capacity = 0;

    // Events of the table change in progress; sequenced and handed to
    // delivery when the outermost write scope ends.
    hook_fifo pending;

    u64 allocations = 0;
    u64 maps = 0;
    u64 live_bytes = 0;
    u64 flexible_maps = 0;
    u64 flexible_bytes = 0;
    u64 protects = 0;
};

state& tables();

extern pthread_rwlock_t table_lock;
extern thread_local u32 exclusive_depth;
extern std::atomic<u64> table_generation;

// Hooks: written under the write lock, also read without it by the direct
// unmap path.
extern std::atomic<gpu_memory_hook> hook_map, hook_unmap, hook_invalidate;

// Holds off every other table change (but not readers) without the table
// lock, for a notice that must be delivered before the change it announces.
// Nests; write scopes inside it do not take it again.
class change_scope {
public:
    change_scope();
    ~change_scope();
    change_scope(const change_scope&) = delete;
    change_scope& operator=(const change_scope&) = delete;

private:
    u32 outer_;
};

// The nesting write-lock protocol: only the outermost scope of a thread
// takes and releases the lock (and the change lock, unless a change scope
// holds it); the generation is odd while a writer is in.
class write_scope {
public:
    write_scope();
    ~write_scope();
    write_scope(const write_scope&) = delete;
    write_scope& operator=(const write_scope&) = delete;

private:
    u32 outer_;
    bool owns_change_ = false;
};

// The read lock, unless the thread already holds the write lock.
class read_scope {
public:
    read_scope();
    ~read_scope();
    read_scope(const read_scope&) = delete;
    read_scope& operator=(const read_scope&) = delete;

private:
    bool locked_;
};

inline u64 round_up(u64 value, u64 alignment) { return (value + alignment - 1) & ~(alignment - 1); }
inline bool aligned(u64 value) { return (value & (kPage - 1)) == 0; }
// An exclusive range end, or 0 when the range is empty or wraps.
inline u64 range_end(u64 address, u64 length) {
    const u64 rounded = round_up(length, kPage);
    if (length == 0 || rounded < length || address + rounded < address) {
        return 0;
    }
    return address + rounded;
}
inline bool power_of_two(u64 value) { return value != 0 && (value & (value - 1)) == 0; }

// Host protection (PROT_*) of a guest protection word.
int host_protection(u32 guest_protection);

// --- Pool (guest_memory_pool.cpp) ---------------------------------------------
u64 pool_size_bytes();
// Creates the file and the backing view if they do not exist; ends the
// process with status 21 when it cannot. Write lock held.
void pool();
// Gives file bytes back to the system; they read as zero afterwards.
void punch_hole(u64 offset, u64 length);
// First run of pages clear bits, set; the first page's index or -1.
s64 flex_take(u64 pages);
// Clears the bits of the pages of [offset, offset + length) in the flexible
// part of the file and punches them out.
void flex_free(u64 offset, u64 length);
// Replaces [address, address + length) of the guest window with the
// inaccessible placeholder. False when the host refuses.
bool window_release(u64 address, u64 length);

// --- Region table (guest_memory_table.cpp) --------------------------------------
// Index of the first entry whose end lies above the address (vma_count when none).
std::size_t find_index(u64 address);
// Makes room for extra more entries. False when the table cannot grow.
bool table_reserve(std::size_t extra);
// Cuts the entry that straddles the address. Non-zero only when the table cannot grow.
int split_at(u64 address);
// Removes the entries inside [start, end), splitting at both ends. With
// unmap_events, queues an unmap event for each removed direct or flexible piece.
int drop_range(u64 start, u64 end, bool unmap_events);
int vma_insert(const vma& entry);

console_code place(u64* address, u64 length, u32 protection, u32 flags, u64 alignment, u32 kind, u32 memory_type,
                   u64 backing_offset);
console_code unmap_locked(u64 address, u64 length);
console_code protect_locked(u64 address, u64 length, u32 protection, s32 memory_type);
console_code map_direct_locked(u64* address, u64 length, u32 protection, u32 flags, u64 offset, u64 alignment);
console_code map_flexible_locked(u64* address, u64 length, u32 protection, u32 flags);
bool direct_range_allocated(u64 offset, u64 length);

// --- Hook queue (guest_memory_hooks.cpp) ----------------------------------------
// Write lock held. Does nothing while the hook of the kind is null.
void queue_hook(u32 kind, u64 address, u64 length);
// Drops the newest events of the change in progress until count are left
// (write lock held).
void truncate_hooks(std::size_t count);
// End of the outermost write scope (write lock still held): gives the
// change's events one sequence number and queues them for delivery.
void publish_hooks();
// Returns once every event this thread has published is delivered. One
// thread delivers at a time, oldest first, outside the table lock. Does
// nothing inside a write scope: the outermost operation delivers.
void flush_hooks();

} // namespace guest_memory
