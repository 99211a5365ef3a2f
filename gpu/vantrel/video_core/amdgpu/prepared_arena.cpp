/*
 * Hands out storage from the last chunk only; when a request does not fit, the rest of that chunk
 * is abandoned.
 */
#include "video_core/amdgpu/prepared_arena.h"

namespace AmdGpu {

void* PreparedArena::Allocate(u64 bytes) {
    const u64 words = (bytes + 3) / 4;
    cursor = (cursor + 1) & ~u64{1}; // 8-byte alignment
    if (chunks.empty() || cursor + words > chunk_words.back()) {
        // Chunk sizes stay even so that the rounded-up cursor cannot pass the end: 16385 words get
        // a chunk of 16386.
        const u64 size = words > kChunkWords ? ((words + 1) & ~u64{1}) : kChunkWords;
        chunks.push_back(std::make_unique<u32[]>(size));
        chunk_words.push_back(size);
        cursor = 0;
    }
    u32* at = chunks.back().get() + cursor;
    cursor += words;
    return at;
}

std::vector<PreparedArena::Chunk> PreparedArena::TakeChunks() {
    std::vector<Chunk> taken = std::move(chunks);
    chunks.clear();
    chunk_words.clear();
    cursor = 0;
    return taken;
}

} // namespace AmdGpu
