// Creates many objects of one type in chunks; objects stay in place until the
// pool releases them all.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Common {

template <typename T>
class ObjectPool {
public:
    // The first chunk is allocated here, with the chunk size's slots.
    explicit ObjectPool(std::size_t chunk_size = 8192) : new_chunk_size(chunk_size ? chunk_size : 1) {
        AllocateNewChunk();
    }
    ~ObjectPool() { DestroyAll(); }

    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    template <typename... Args>
    [[nodiscard]] T* Create(Args&&... args) {
        if (node->used_objects == node->num_objects) {
            AllocateNewChunk();
        }
        T* const place = node->Slot(node->used_objects);
        std::construct_at(place, std::forward<Args>(args)...);
        ++node->used_objects;
        return place;
    }

    // Destroys every object and prepares the pool for the next use. A pool
    // that outgrew its first chunk is rebuilt as one chunk big enough for the
    // whole previous use, so a steady workload stops allocating chunks.
    void ReleaseContents() {
        if (chunks.empty()) {
            return;
        }
        Chunk& first = chunks.front();
        if (first.used_objects == first.num_objects) {
            const std::size_t total = first.num_objects + (chunks.size() - 1) * new_chunk_size;
            DestroyAll();
            chunks.clear();
            chunks.emplace_back(total);
        } else {
            DestroyAll();
            chunks.erase(chunks.begin() + 1, chunks.end());
        }
        chunks.shrink_to_fit();
        node = &chunks.front();
    }

    // Slot counts of the chunks, in order.
    std::vector<std::size_t> ChunkSizes() const {
        std::vector<std::size_t> sizes;
        for (const Chunk& chunk : chunks) {
            sizes.push_back(chunk.num_objects);
        }
        return sizes;
    }
    std::size_t Used() const {
        std::size_t used = 0;
        for (const Chunk& chunk : chunks) {
            used += chunk.used_objects;
        }
        return used;
    }

private:
    struct Chunk {
        explicit Chunk(std::size_t count)
            : num_objects(count),
              storage(static_cast<std::byte*>(::operator new(count * sizeof(T), std::align_val_t{alignof(T)}))) {}
        Chunk(Chunk&& other) noexcept
            : used_objects(other.used_objects), num_objects(other.num_objects),
              storage(std::exchange(other.storage, nullptr)) {}
        Chunk& operator=(Chunk&& other) noexcept {
            std::swap(used_objects, other.used_objects);
            std::swap(num_objects, other.num_objects);
            std::swap(storage, other.storage);
            return *this;
        }
        ~Chunk() {
            if (storage) {
                ::operator delete(storage, std::align_val_t{alignof(T)});
            }
        }
        T* Slot(std::size_t i) const { return reinterpret_cast<T*>(storage + i * sizeof(T)); }

        std::size_t used_objects = 0;
        std::size_t num_objects;
        std::byte* storage;
    };

    // In chunk order, slot order.
    void DestroyAll() {
        for (Chunk& chunk : chunks) {
            for (std::size_t i = 0; i < chunk.used_objects; ++i) {
                std::destroy_at(chunk.Slot(i));
            }
            chunk.used_objects = 0;
        }
    }

    void AllocateNewChunk() {
        chunks.emplace_back(new_chunk_size);
        node = &chunks.back();
    }

    std::vector<Chunk> chunks;
    Chunk* node = nullptr;
    std::size_t new_chunk_size;
};

} // namespace Common
