// A vector whose elements keep their index for life; freed indices are reused,
// the last freed first.
#pragma once

#include <bit>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/types.h"

namespace Common {

// A default-made id is false. The id holds no generation, so once a slot is erased and reused, an
// old id names the new element.
struct SlotId {
    static constexpr u32 INVALID_INDEX = 0xFFFFFFFFu;

    constexpr auto operator<=>(const SlotId&) const noexcept = default;
    constexpr explicit operator bool() const noexcept { return index != INVALID_INDEX; }

    u32 index = INVALID_INDEX;
};

// Raw storage with a bitset and a stack of free indices. Each index below values_capacity is
// either marked in stored_bitset or waiting in free_list, and insert, erase and Reserve must keep
// it so. Growth moves the elements, so ids survive it but pointers and references do not.
template <class T>
class SlotVector {
public:
    SlotVector() = default;
    SlotVector(const SlotVector&) = delete;
    SlotVector& operator=(const SlotVector&) = delete;

    ~SlotVector() noexcept {
        for (u32 i = 0; i < values_capacity; ++i) {
            if (ReadStorageBit(i)) {
                values[i].object.~T();
            }
        }
        Deallocate(values);
    }

    template <typename... Args>
    [[nodiscard]] SlotId insert(Args&&... args) noexcept {
        // Capacity goes 0, 1, 2, 4 and so on. Growing from 2 to 4 pushes 3 and then 2, so the next
        // insert takes index 2.
        if (free_list.empty()) {
            Reserve(values_capacity ? 2 * static_cast<std::size_t>(values_capacity) : 1);
        }
        const u32 index = free_list.back();
        free_list.pop_back();
        std::construct_at(&values[index].object, std::forward<Args>(args)...);
        SetStorageBit(index);
        return SlotId{index};
    }

    void erase(SlotId id) noexcept {
        ValidateIndex(id);
        values[id.index].object.~T();
        ResetStorageBit(id.index);
        free_list.push_back(id.index);
    }

    [[nodiscard]] T& operator[](SlotId id) noexcept {
        ValidateIndex(id);
        return values[id.index].object;
    }
    [[nodiscard]] const T& operator[](SlotId id) const noexcept {
        ValidateIndex(id);
        return values[id.index].object;
    }

    // The bounds check must come first, as the bitset has words only for the current capacity. It
    // also turns away INVALID_INDEX, which no capacity exceeds.
    bool is_allocated(SlotId id) const noexcept { return id.index < values_capacity && ReadStorageBit(id.index); }

    void Reserve(std::size_t new_capacity) noexcept {
        // The storage never shrinks, and the upper limit keeps the highest index one below
        // INVALID_INDEX.
        ASSERT(new_capacity <= 0xFFFFFFFFull && new_capacity >= values_capacity);
        auto* const new_values = Allocate(new_capacity);
        for (u32 i = 0; i < values_capacity; ++i) {
            if (ReadStorageBit(i)) {
                std::construct_at(&new_values[i].object, std::move(values[i].object));
                // The moved-from object still has to be destroyed, because Deallocate frees the
                // memory without running destructors.
                values[i].object.~T();
            }
        }
        Deallocate(values);
        values = new_values;
        // Rounds up to whole words: 65 slots need 2. Old bits stay and new words start at 0, so
        // the added slots read as free.
        stored_bitset.resize((new_capacity + 63) / 64, 0);
        const u32 old_capacity = values_capacity;
        free_list.reserve(free_list.size() + (new_capacity - old_capacity));
        // Highest first, so that the lowest new index is on top of the stack.
        for (std::size_t i = new_capacity; i > old_capacity; --i) {
            free_list.push_back(static_cast<u32>(i - 1));
        }
        values_capacity = static_cast<u32>(new_capacity);
    }

    u32 capacity() const noexcept { return values_capacity; }

private:
    struct NonTrivialDummy {
        NonTrivialDummy() noexcept {}
    };
    // The union keeps T from being constructed or destroyed along with its slot; the object is
    // alive only while its storage bit is set.
    union Entry {
        Entry() noexcept : dummy{} {}
        ~Entry() noexcept {}
        NonTrivialDummy dummy;
        T object;
    };

    static Entry* Allocate(std::size_t count) {
        return count ? static_cast<Entry*>(::operator new(count * sizeof(Entry), std::align_val_t{alignof(Entry)}))
                     : nullptr;
    }
    static void Deallocate(Entry* entries) {
        if (entries) {
            ::operator delete(entries, std::align_val_t{alignof(Entry)});
        }
    }

    void SetStorageBit(u32 index) noexcept { stored_bitset[index / 64] |= u64(1) << (index % 64); }
    void ResetStorageBit(u32 index) noexcept { stored_bitset[index / 64] &= ~(u64(1) << (index % 64)); }
    bool ReadStorageBit(u32 index) const noexcept { return ((stored_bitset[index / 64] >> (index % 64)) & 1) != 0; }

    void ValidateIndex(SlotId id) const noexcept {
        ASSERT(id);
        ASSERT(id.index < values_capacity);
        ASSERT(ReadStorageBit(id.index));
    }

    Entry* values = nullptr;
    u32 values_capacity = 0;
    std::vector<u64> stored_bitset;
    std::vector<u32> free_list;
};

} // namespace Common

// Lets SlotId be a key in the standard unordered containers; equal ids have equal indices and so
// equal hashes.
template <>
struct std::hash<Common::SlotId> {
    std::size_t operator()(const Common::SlotId& id) const noexcept { return std::hash<u32>{}(id.index); }
};
