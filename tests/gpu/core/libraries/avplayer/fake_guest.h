// The game's side of a media player in the tests: memory callbacks that
// record every allocation, and file callbacks over bytes in memory that
// notice two calls at once.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/libraries/avplayer/avplayer.h"

namespace AvPlayerTest {

using namespace Libraries::AvPlayer;

class FakeGuest {
public:
    struct Allocation {
        bool texture;
        u32 alignment;
        u32 size;
        void* address;
    };

    // The memory group always; the file group when with_files.
    AvPlayerInitData InitData(bool with_files) {
        AvPlayerInitData data{};
        data.memory_replacement = {this, &Allocate, &Deallocate, &AllocateTexture, &DeallocateTexture};
        if (with_files) {
            data.file_replacement = {this, &Open, &Close, &ReadOffset, &Size};
        }
        return data;
    }

    std::vector<Allocation> Allocations() {
        std::lock_guard lock(mutex);
        return allocations;
    }
    std::vector<void*> Freed() {
        std::lock_guard lock(mutex);
        return freed;
    }
    // Allocations not freed yet.
    std::size_t Live() {
        std::lock_guard lock(mutex);
        return allocations.size() - freed.size();
    }

    // Memory: null from the allocation with this number on (0-based), or never.
    std::atomic<int> fail_from{-1};
    // The objects the callbacks were handed, last call each.
    std::atomic<void*> memory_object{nullptr};
    std::atomic<void*> file_object{nullptr};

    // File: the bytes served and what the callbacks answer.
    std::vector<u8> file;
    s32 open_result = 3;
    std::atomic<bool> fail_reads{false};
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> reads{0};
    std::string opened_path;
    const char* opened_pointer = nullptr;
    // Positions of every read, in order.
    std::vector<u64> read_positions;
    // Set when a file callback starts while another is running.
    std::atomic<bool> overlapped{false};
    // How long each read stays inside the callback, to make overlaps visible.
    std::atomic<int> read_spin{0};

private:
    static FakeGuest& Self(void* object) { return *static_cast<FakeGuest*>(object); }

    void* Alloc(bool texture, u32 alignment, u32 size) {
        std::lock_guard lock(mutex);
        const int n = static_cast<int>(allocations.size());
        if (fail_from >= 0 && n >= fail_from) {
            allocations_refused++;
            return nullptr;
        }
        const std::size_t align = alignment < sizeof(void*) ? sizeof(void*) : alignment;
        const std::size_t rounded = (static_cast<std::size_t>(size) + align - 1) / align * align;
        void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded);
        std::memset(p, 0xCD, rounded);
        allocations.push_back({texture, alignment, size, p});
        return p;
    }
    void Free(void* p) {
        std::lock_guard lock(mutex);
        freed.push_back(p);
        std::free(p);
    }

    static void* Allocate(void* object, u32 alignment, u32 size) {
        Self(object).memory_object = object;
        return Self(object).Alloc(false, alignment, size);
    }
    static void Deallocate(void* object, void* memory) {
        Self(object).memory_object = object;
        Self(object).Free(memory);
    }
    static void* AllocateTexture(void* object, u32 alignment, u32 size) {
        Self(object).memory_object = object;
        return Self(object).Alloc(true, alignment, size);
    }
    static void DeallocateTexture(void* object, void* memory) {
        Self(object).memory_object = object;
        Self(object).Free(memory);
    }

    // Marks the time a file callback runs.
    struct Inside {
        explicit Inside(FakeGuest& g) : guest(g) {
            if (guest.inside.fetch_add(1) != 0) {
                guest.overlapped = true;
            }
        }
        ~Inside() { guest.inside.fetch_sub(1); }
        FakeGuest& guest;
    };

    static s32 Open(void* object, const char* path) {
        FakeGuest& g = Self(object);
        Inside inside(g);
        g.file_object = object;
        g.opens++;
        g.opened_pointer = path;
        g.opened_path = path;
        return g.open_result;
    }
    static s32 Close(void* object) {
        FakeGuest& g = Self(object);
        {
            Inside inside(g);
            g.file_object = object;
        }
        // Last: a test that sees the count may let the guest go.
        g.closes++;
        return 0;
    }
    static s32 ReadOffset(void* object, u8* buffer, u64 position, u32 length) {
        FakeGuest& g = Self(object);
        Inside inside(g);
        g.file_object = object;
        g.reads++;
        g.read_positions.push_back(position);
        for (int i = 0; i < g.read_spin; ++i) {
            std::this_thread::yield();
        }
        if (g.fail_reads) {
            return -1;
        }
        if (position >= g.file.size()) {
            return 0;
        }
        const u64 n = std::min<u64>(length, g.file.size() - position);
        std::memcpy(buffer, g.file.data() + position, n);
        return static_cast<s32>(n);
    }
    static u64 Size(void* object) {
        FakeGuest& g = Self(object);
        Inside inside(g);
        g.file_object = object;
        return g.file.size();
    }

    std::mutex mutex;
    std::vector<Allocation> allocations;
    std::vector<void*> freed;
    int allocations_refused = 0;
    std::atomic<int> inside{0};
};

} // namespace AvPlayerTest
