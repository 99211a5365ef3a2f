// Per-object motion: every selected draw gets a parameter record and a range
// of position records in two GPU buffers; the rewritten vertex shaders store
// this frame's clip-space positions there and read last frame's, and the
// fragment shaders write the difference into the object-motion image. Draws
// are matched across frames by their identity in a two-generation history.
#pragma once

#include <array>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

struct VmaAllocation_T;

namespace VideoCore {
class UniqueImage;
}

namespace Vulkan {

class Instance;
class Scheduler;
struct RenderState;

namespace Motion {

// Open addressing with linear probing over a power-of-two slot array. A slot
// is live only while its stamp equals the map's, so emptying costs one
// increment; there is no erase, so a stale slot ends every probe.
template <typename K, typename V, typename H>
struct FlatMap {
    struct Slot {
        K key{};
        V value{};
        u32 stamp = 0; // 0: never used
    };

    FlatMap() : slots(64) {}

    [[nodiscard]] const V* find(const K& key) const;
    // The slot of key and whether it was added (a new entry's value is 0).
    std::pair<Slot*, bool> Insert(const K& key);
    void Grow();

    void Clear() {
        size = 0;
        if (++stamp == 0) {
            for (Slot& slot : slots) {
                slot.stamp = 0;
            }
            stamp = 1;
        }
    }
    // Exchanges the contents with other; used for generation swaps.
    void Swap(FlatMap& other) noexcept {
        slots.swap(other.slots);
        std::swap(size, other.size);
        std::swap(stamp, other.stamp);
    }

    std::vector<Slot> slots;
    u64 size = 0;
    u32 stamp = 1;
};

// The identity of one draw as the rasterizer fills it.
struct Draw {
    u64 vs_hash;
    u64 motion_key; // the draw's vertex-buffer identity
    u64 index_address; // 0 when not indexed
    u64 index_hash; // 0 when not indexed or not resolved
    u32 count;
    u32 instances; // at least 1
    u32 first_instance;
    u32 first_vertex;
    u32 vertex_count;
    u32 _pad;
};
static_assert(sizeof(Draw) == 56);

// One parameter record of the vertex shaders, at index = the draw's slot.
struct DrawParams {
    u32 current_base;
    u32 previous_base;
    u32 vertex_count;
    u32 flags; // bit 0: store this frame; bit 1: previous positions exist
    u32 first_vertex;
    u32 first_instance;
    u32 instance_count;
    u32 reserved;
};
static_assert(sizeof(DrawParams) == 32);

struct History {
    struct Key {
        u64 vs_hash;
        u64 motion_key;
        u64 index_address;
        u64 index_hash;
        u32 count;
        u32 instances;
        u32 first_instance;
        u32 first_vertex;
        u32 vertex_count;
        u32 occurrence; // earlier draws this frame with the same other fields
        friend bool operator==(const Key&, const Key&) = default;
    };
    // A draw as the still-draw gate tells draws apart within a frame.
    struct GateKey {
        u64 vs_hash;
        u64 motion_key;
        u64 index_address; // 0 when not indexed
        u32 count;
        u32 instances; // at least 1
        u32 first_instance;
        u32 occurrence;
        friend bool operator==(const GateKey&, const GateKey&) = default;
    };
    struct Hash {
        u64 operator()(const Key& key) const noexcept;
    };
    struct GateHash {
        u64 operator()(const GateKey& key) const noexcept;
    };

    explicit History(u32 capacity_) : capacity(capacity_) {}

    static Key KeyOf(const Draw& draw, u32 occurrence) {
        return {draw.vs_hash,    draw.motion_key,     draw.index_address, draw.index_hash, draw.count,
                draw.instances,  draw.first_instance, draw.first_vertex,  draw.vertex_count, occurrence};
    }

    // The next frame: this frame's entries become the previous generation.
    void Advance() {
        previous.Swap(current);
        current.Clear();
        gate_previous.Swap(gate_current);
        gate_current.Clear();
        occurrences.Clear();
        gate_occurrences.Clear();
        ++generation;
        used = 0;
    }
    // Empties every map; the generation parity and the counters stay.
    void Reset() {
        Advance();
        Advance();
    }
    void ZeroCounters() { draws = stored = with_history = unmatched = capacity_skips = invalid = still = 0; }

    u64 draws = 0;
    u64 stored = 0;
    u64 with_history = 0;
    u64 unmatched = 0;
    u64 capacity_skips = 0;
    u64 invalid = 0;
    u64 still = 0;
    u32 capacity;
    u32 used = 0;
    u64 generation = 0;
    FlatMap<Key, u32, Hash> previous;
    FlatMap<Key, u32, Hash> current;
    FlatMap<Key, u32, Hash> occurrences;
    FlatMap<GateKey, u64, GateHash> gate_previous;
    FlatMap<GateKey, u64, GateHash> gate_current;
    FlatMap<GateKey, u32, GateHash> gate_occurrences;
};

// The vertex range and content hash of an index range, rescanned now and then.
struct IndexRangeCache {
    struct Key {
        u64 address;
        u32 count;
        u32 index_size; // 2 or 4 bytes
        u32 vertex_offset;
        u8 restart; // primitive restart enabled
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    struct Entry {
        u32 first_vertex = 0;
        u32 vertex_count = 0;
        u64 hash = 0;
        u64 scan_frame = 0;
        u64 use_frame = 0;
        bool valid = false;
    };

    Entry& operator[](const Key& key) { return map[key]; }
    [[nodiscard]] std::size_t size() const { return map.size(); }
    // Drops the entries last used more than `age` frames before `frame`.
    void EraseUnused(u64 frame, u64 age);

    std::unordered_map<Key, Entry, KeyHash> map;
};

} // namespace Motion

class ObjectMotion {
public:
    static constexpr u32 kCapacity = 4194304;          // vertices one frame may store
    static constexpr u32 kDrawsPerFrame = 8192;        // parameter records of one ring position
    static constexpr u32 kRing = 4;                    // frames in flight
    static constexpr u32 kRecords = kRing * kDrawsPerFrame + 1;
    static constexpr u64 kParamsBytes = u64{kRecords} * sizeof(Motion::DrawParams);
    static constexpr u32 kPositions = 2 * kCapacity + 1;
    static constexpr u64 kPositionsBytes = u64{kPositions} * 16;

    // Decides once whether object motion is on; frame_hooks tells whether the
    // rasterizer calls OnFrameStart at all (without it the slots run out).
    ObjectMotion(const Instance& instance, Scheduler& scheduler, bool frame_hooks);
    // Without a device: off, the history, the index ranges and the counters
    // only. Given host records (kRecords of them), PrepareDraw hands out slots
    // into them as into the parameter buffer.
    explicit ObjectMotion(Motion::DrawParams* host_records = nullptr);
    ~ObjectMotion();
    ObjectMotion(const ObjectMotion&) = delete;
    ObjectMotion& operator=(const ObjectMotion&) = delete;

    // The draw's slot for the push constant motion_param; 0 for none.
    [[nodiscard]] u32 PrepareDraw(const Motion::Draw& draw);
    // The object-motion image as colour attachment 7 of a motion pass.
    void Attach(RenderState& state, u32 width, u32 height);
    void OnFrameStart();
    void EnsureImage(u32 width, u32 height);
    // Readies the image for compute reads on cmd; valid: it holds this
    // frame's data at exactly width x height.
    [[nodiscard]] vk::ImageView PrepareRead(vk::CommandBuffer cmd, u32 width, u32 height, bool& valid);

    [[nodiscard]] bool Enabled() const { return enabled; }
    [[nodiscard]] vk::ImageView View() const { return *view; }
    [[nodiscard]] vk::Image Image() const;
    [[nodiscard]] const Motion::DrawParams& Record(u32 slot) const { return records[slot]; }

    Motion::History history{kCapacity};
    u64 reused = 0;
    u64 scanned = 0;
    u64 found_changed = 0;
    Motion::IndexRangeCache index_ranges;
    u64 frame = 0;
    u32 width = 0;
    u32 height = 0;
    bool image_written = false;

private:
    bool CreateBuffers();
    void PrintStatistics() const;

    const Instance* instance = nullptr;
    Scheduler* scheduler = nullptr;
    bool enabled = false;
    std::array<u64, kRing> ring_ticks{};
    vk::Buffer params_buffer;
    VmaAllocation_T* params_allocation = nullptr;
    Motion::DrawParams* records = nullptr;
    vk::Buffer positions_buffer;
    VmaAllocation_T* positions_allocation = nullptr;
    u32 frame_draws = 0;
    std::unique_ptr<VideoCore::UniqueImage> image;
    vk::UniqueImageView view;
    vk::ImageLayout layout = vk::ImageLayout::eUndefined;
};

} // namespace Vulkan
