/*
 * Gives threads numbered keys under which each stores its own value, and a call that runs a
 * function once. Key slots are shared by the process and change under one mutex; the values sit in
 * a thread-local array with the same index, so setting and getting take no lock. A generation
 * copied into the value at key_set ties it to one creation of the key. The cleanup has to run on
 * the ending thread itself, because it walks that thread's own array.
 */
#include "thread_specific.h"

#include <sched.h>

#include <atomic>
#include <mutex>

#include "console_error.h"

namespace {

constexpr u32 kKeys = 256;
// A destructor may store new values, so the cleanup repeats, but only this often.
constexpr int kDestructorRounds = 4;

// Slot 0 is never handed out. The generation changes at every creation, so
// a value a thread stored under a deleted key is not seen through the key
// that reuses the slot.
struct key_slot {
    std::atomic<u32> in_use;
    std::atomic<guest_key_destructor> destructor;
    std::atomic<u32> generation;
};

struct key_value {
    const void* value;
    u32 generation;
};

std::mutex key_lock; // creation and deletion
key_slot slots[kKeys];
// Starts as null with generation 0, so a key the thread has not set reads as null.
thread_local key_value key_values[kKeys];

bool valid_key(u32 key) { return key >= 1 && key < kKeys; }

} // namespace

extern "C" s32 key_create(u32* out, guest_key_destructor destructor) {
    if (!out) {
        return kernel_error::einval;
    }
    std::lock_guard lock(key_lock);
    for (u32 key = 1; key < kKeys; ++key) {
        key_slot& slot = slots[key];
        if (!slot.in_use.load(std::memory_order_relaxed)) {
            slot.generation.fetch_add(1, std::memory_order_relaxed);
            slot.destructor.store(destructor, std::memory_order_relaxed);
            // Stored last with release: a key_set that sees the slot in use also sees its new
            // generation.
            slot.in_use.store(1, std::memory_order_release);
            *out = key;
            return 0;
        }
    }
    return kernel_error::eagain;
}

extern "C" s32 key_delete(u32 key) {
    if (!valid_key(key)) {
        return kernel_error::einval;
    }
    std::lock_guard lock(key_lock);
    key_slot& slot = slots[key];
    if (!slot.in_use.load(std::memory_order_relaxed)) {
        return kernel_error::einval;
    }
    // No destructor runs here. Values that threads still hold under the key are skipped by their
    // cleanup.
    slot.in_use.store(0, std::memory_order_relaxed);
    slot.destructor.store(nullptr, std::memory_order_relaxed);
    return 0;
}

extern "C" s32 key_set(u32 key, const void* value) {
    if (!valid_key(key) || !slots[key].in_use.load(std::memory_order_acquire)) {
        return kernel_error::einval;
    }
    key_values[key] = {value, slots[key].generation.load(std::memory_order_relaxed)};
    return 0;
}

extern "C" void* key_get(u32 key) {
    if (!valid_key(key)) {
        return nullptr;
    }
    const key_value& v = key_values[key];
    // If a slot goes from generation 1 to 2 by being deleted and created again, a value stored at
    // 1 reads as null.
    if (v.generation != slots[key].generation.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    return const_cast<void*>(v.value);
}

extern "C" int posix_key_create(u32* out, guest_key_destructor destructor) {
    return posix_code(key_create(out, destructor));
}
extern "C" int posix_key_delete(u32 key) { return posix_code(key_delete(key)); }
extern "C" int posix_key_set(u32 key, const void* value) { return posix_code(key_set(key, value)); }

extern "C" void runtime_thread_keys_cleanup() {
    for (int round = 0; round < kDestructorRounds; ++round) {
        bool ran = false;
        for (u32 key = 1; key < kKeys; ++key) {
            key_value& v = key_values[key];
            if (!v.value) {
                continue;
            }
            guest_key_destructor destructor = nullptr;
            {
                // Released before the destructor is called, since that may create or delete keys
                // and the mutex is not recursive.
                std::lock_guard lock(key_lock);
                const key_slot& slot = slots[key];
                if (slot.in_use.load(std::memory_order_relaxed) &&
                    slot.generation.load(std::memory_order_relaxed) == v.generation) {
                    destructor = slot.destructor.load(std::memory_order_relaxed);
                }
            }
            if (!destructor) {
                continue;
            }
            void* old = const_cast<void*>(v.value);
            // Cleared before the call, so a value the destructor sets again survives for the next
            // round.
            v.value = nullptr;
            destructor(old);
            ran = true;
        }
        if (!ran) {
            return;
        }
    }
}

extern "C" s32 thread_once(s32* control, void (*function)()) {
    if (!control || !function) {
        return kernel_error::einval;
    }
    // The caller's word is 0 before the run, 2 during it and 1 afterwards.
    std::atomic_ref<s32> word(*control);
    for (;;) {
        s32 state = word.load(std::memory_order_acquire);
        if (state == 1) {
            return 0;
        }
        // One caller wins the change from 0 to 2; the others yield until they read 1, so none
        // returns before the function has finished.
        if (state == 0 && word.compare_exchange_strong(state, 2, std::memory_order_acquire)) {
            function();
            word.store(1, std::memory_order_release);
            return 0;
        }
        sched_yield();
    }
}

// The only failure is a null argument, hence the fixed 22, EINVAL.
extern "C" int posix_once(s32* control, void (*function)()) { return thread_once(control, function) == 0 ? 0 : 22; }
