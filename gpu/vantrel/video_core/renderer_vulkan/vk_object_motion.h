// The object motion producer as the rasterizer calls it: the draw-identity
// records, the per-frame gate history, the index-range cache and the
// counters of the rasterizer's object-motion step. Each draw that reaches
// PrepareDraw gets the next slot of the frame, counted from 1 (0 is "no
// motion slot").
#pragma once

#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tsl/hopscotch_map.h>
#include <xxhash.h>

#include "common/types.h"

namespace Vulkan {

class Instance;
class Scheduler;
struct RenderState;

namespace Motion {

// Byte-wise hash and equality of a plain, padding-free record.
template <typename T>
struct BytesHash {
    static_assert(std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>);
    std::size_t operator()(const T& value) const noexcept { return XXH3_64bits(&value, sizeof(T)); }
};

template <typename K, typename V>
using FlatMap = tsl::hopscotch_map<K, V, BytesHash<K>>;

struct History {
    // A draw as the gate tells draws apart within a frame.
    struct GateKey {
        u64 vs_hash;
        u64 motion_key;
        u64 index_address; // 0 when not indexed
        u32 count;
        u32 instances; // at least 1
        u32 first_instance;
        u32 occurrence; // earlier draws this frame with the same other fields
        friend bool operator==(const GateKey& a, const GateKey& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }
    };
    static_assert(sizeof(GateKey) == 40);

    FlatMap<GateKey, u32> occurrences;
    FlatMap<GateKey, u64> previous;
    FlatMap<GateKey, u64> current;

    // The current frame's gate map becomes the previous one.
    void Advance() {
        std::swap(previous, current);
        current.clear();
        occurrences.clear();
    }
};

// What the object motion keeps of a changed draw.
struct Draw {
    u64 vs_hash;
    u64 motion_key;
    u64 index_address;
    u64 index_hash; // 0 when not computed
    u32 count;
    u32 instances; // at least 1
    u32 first_instance;
    u32 first_vertex;
    u32 vertex_count;
    u32 _pad;
};
static_assert(sizeof(Draw) == 56);

struct IndexRangeKey {
    u64 address;
    u32 count;
    u32 index_size; // 2 or 4 bytes
    s32 vertex_offset;
    u8 restart; // primitive restart enabled
    u8 _pad[3];
    friend bool operator==(const IndexRangeKey& a, const IndexRangeKey& b) {
        return std::memcmp(&a, &b, sizeof(a)) == 0;
    }
};
static_assert(sizeof(IndexRangeKey) == 24);

struct IndexRangeEntry {
    u32 first_vertex = 0;
    u32 vertex_count = 0;
    u64 hash = 0;
    u64 scan_frame = 0;
    u64 use_frame = 0;
    bool valid = false;
};

using IndexRangeCache = std::unordered_map<IndexRangeKey, IndexRangeEntry, BytesHash<IndexRangeKey>>;

} // namespace Motion

class ObjectMotion {
public:
    ObjectMotion(const Instance&, Scheduler&) {}

    void OnFrameStart() {
        ++frame;
        history.Advance();
        draws.clear();
    }
    // Without a motion image there is nothing to attach; calls are counted.
    void Attach(RenderState&, u32 /*width*/, u32 /*height*/) { ++attach_calls; }

    // The draw's motion slot for this frame.
    u32 PrepareDraw(const Motion::Draw& draw) {
        draws.push_back(draw);
        return static_cast<u32>(draws.size());
    }

    u64 frame = 0;
    u64 attach_calls = 0;
    u64 still = 0;
    u64 reused = 0;
    u64 scanned = 0;
    u64 found_changed = 0;
    Motion::History history;
    Motion::IndexRangeCache index_ranges;
    // The draws given a slot this frame, slot n at n - 1.
    std::vector<Motion::Draw> draws;
};

} // namespace Vulkan
