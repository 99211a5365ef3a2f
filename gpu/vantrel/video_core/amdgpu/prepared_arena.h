// Bump storage for the arrays that one submission's prepared draws point
// into: zero-filled 64 KiB chunks (a larger allocation gets a chunk of its
// own), 8-byte aligned, freed in one go with the submission.
#pragma once

#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "common/types.h"

namespace AmdGpu {

class PreparedArena {
public:
    static constexpr u64 kChunkWords = 16384; // 64 KiB of 32-bit words
    using Chunk = std::unique_ptr<u32[]>;

    // Zero-filled storage for `bytes`; stays where it is until the chunks go.
    void* Allocate(u64 bytes);

    // A copy of `items` in the arena; null for an empty list.
    template <typename T>
    T* Copy(std::span<const T> items) {
        static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= 8);
        if (items.empty()) {
            return nullptr;
        }
        void* at = Allocate(items.size_bytes());
        std::memcpy(at, items.data(), items.size_bytes());
        return static_cast<T*>(at);
    }

    // The chunks, for the submission to own; the arena starts over.
    std::vector<Chunk> TakeChunks();

    std::size_t ChunkCount() const { return chunks.size(); }
    // Words of the chunk `index`.
    u64 ChunkWords(std::size_t index) const { return chunk_words[index]; }

private:
    std::vector<Chunk> chunks;
    std::vector<u64> chunk_words;
    u64 cursor = 0; // next free word of the last chunk
};

} // namespace AmdGpu
