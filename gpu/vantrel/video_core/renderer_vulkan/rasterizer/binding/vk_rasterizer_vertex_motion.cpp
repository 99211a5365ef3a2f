// The object-motion step of a direct draw: a cheap gate on the hash of the
// vertex stage's small constant buffers decides whether the draw changed
// since the previous frame; only a changed draw gets its identity (index and
// vertex range) and a motion slot.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <xxhash.h>

#include "core/memory.h"
#include "kw_settings_environment.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_vertex.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_vertex_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"

namespace Vulkan {

namespace {

using AmdGpu::Reg;

// Index addresses at or above this limit skip the mapping check and the scan in
// RunObjectMotionStep, so such a draw keeps a vertex range and index hash of 0.
constexpr u64 kGuestAddressLimit = u64{1} << 40;
// Index-range entries are trusted this many frames after their scan.
constexpr u64 kIndexRangeReuseFrames = 31;

// The first index kept overwrites both bounds, so the caller's zeros never pull the minimum down.
// With restart on, 16-bit indices 5, 0xFFFF, 9 give 5 and 9. When every index is a restart, `any`
// stays false and the bounds mean nothing.
template <typename Index>
void ScanIndices(const u8* bytes, u32 count, bool restart, s64& min, s64& max, bool& any) {
    constexpr Index kRestart = static_cast<Index>(~Index{0});
    for (u32 i = 0; i < count; ++i) {
        Index value;
        std::memcpy(&value, bytes + u64{i} * sizeof(Index), sizeof(Index));
        if (restart && value == kRestart) {
            continue;
        }
        min = any ? std::min<s64>(min, value) : value;
        max = any ? std::max<s64>(max, value) : value;
        any = true;
    }
}

} // namespace

// Each buffer's hash seeds the next one, so the order of the buffers counts. The result is 0 when
// no buffer qualifies.
u64 MotionConstantsHash(const Shader::Info& vs, Core::MemoryManager& memory, bool& big) {
    u64 h = 0;
    big = false;
    for (const Shader::BufferResource& resource : vs.buffers) {
        if (resource.buffer_type != Shader::BufferType::Guest) {
            continue;
        }
        const AmdGpu::Buffer vsharp = resource.GetSharp(vs);
        const u64 size = VertexBufferSize(vsharp);
        // This test comes before the one for `big`, so a buffer of 864 bytes or of more than 16384
        // is passed over without ending the walk.
        if (vsharp.type != 0 || vsharp.stride != 16 || size == 864 || size > 16384) {
            continue;
        }
        if (size >= 640) {
            big = true;
            break;
        }
        const u64 base = vsharp.base_address;
        // Sizes such as 96, 144 and 624 pass, 128 does not. The guest address is read directly as
        // a host pointer, so the whole range has to be mapped before it is hashed.
        if (size >= 96 && size % 48 == 0 && memory.ClampRangeSize(base, size) == size) {
            h = XXH3_64bits_withSeed(reinterpret_cast<const void*>(base), size, h);
        }
    }
    return h;
}

// The vertex offset and the restart flag belong to the key because both change the computed range,
// even over the same indices.
void ResolveMotionIndexRange(ObjectMotion& motion, const MotionIndexQuery& q, Motion::Draw& draw) {
    const Motion::IndexRangeCache::Key key{q.address, q.count, q.index_size, static_cast<u32>(q.vertex_offset),
                                           q.restart ? u8{1} : u8{0}};
    Motion::IndexRangeCache::Entry& entry = motion.index_ranges[key];
    entry.use_frame = motion.frame;
    // An entry scanned at frame 100 is reused through frame 131 and scanned again at 132. Index
    // data rewritten in between goes unnoticed until then.
    if (entry.valid && motion.frame - entry.scan_frame <= kIndexRangeReuseFrames) {
        ++motion.reused;
    } else {
        ++motion.scanned;
        const u8* bytes = reinterpret_cast<const u8*>(q.address);
        s64 min = 0;
        s64 max = 0;
        bool any = false;
        if (q.index_size == 4) {
            ScanIndices<u32>(bytes, q.count, q.restart, min, max, any);
        } else {
            ScanIndices<u16>(bytes, q.count, q.restart, min, max, any);
        }
        u32 first_vertex = 0;
        u32 vertex_count = 0;
        // The sums are 64-bit, so a negative offset cannot wrap. Bounds 10 and 25 with offset 100
        // give first vertex 110 and count 16. A range leaving 0 to 0x7FFFFFFF is stored as 0 and
        // 0.
        if (any && min + q.vertex_offset >= 0 && max + q.vertex_offset <= 0x7FFFFFFF) {
            first_vertex = static_cast<u32>(q.vertex_offset + min);
            vertex_count = static_cast<u32>(max - min + 1);
        }
        const u64 hash = XXH3_64bits(bytes, u64{q.count} * q.index_size);
        if (entry.valid &&
            (entry.hash != hash || entry.first_vertex != first_vertex || entry.vertex_count != vertex_count)) {
            ++motion.found_changed;
        }
        entry.first_vertex = first_vertex;
        entry.vertex_count = vertex_count;
        entry.hash = hash;
        entry.scan_frame = motion.frame;
        entry.valid = true;
    }
    draw.first_vertex = entry.first_vertex;
    draw.vertex_count = entry.vertex_count;
    draw.index_hash = entry.hash;
}

u32 RunObjectMotionStep(ObjectMotion& motion, const AmdGpu::Regs& regs, const Shader::Info& vs,
                        const MotionStepInputs& in, Core::MemoryManager& memory) {
    bool big = false;
    const u64 h = MotionConstantsHash(vs, memory, big);
    const u32 instances = std::max(in.instances, 1u);
    const IndexRange index = IndexRangeOf(regs, in.index_offset, in.count);
    const u64 index_address = in.indexed ? index.address : 0;
    if (!big && !in.motion_all) {
        Motion::History& history = motion.history;
        Motion::History::GateKey key{vs.pgm_hash, in.motion_key, index_address, in.count, instances,
                                     in.first_instance, 0};
        // Identical draws of a frame are numbered 0, 1, 2 and so on. The counter is looked up with
        // occurrence 0, and the number then goes into the key, so the nth such draw is compared
        // with the nth one before.
        key.occurrence = history.gate_occurrences.Insert(key).first->value++;
        const u64* previous = history.gate_previous.find(key);
        const auto [slot, inserted] = history.gate_current.Insert(key);
        // Stored ahead of the comparison, so that a draw the gate stops has its hash recorded too.
        if (inserted) {
            slot->value = h;
        }
        // A draw with no earlier hash has nothing to differ from and counts as still.
        if (!previous || *previous == h) {
            ++history.still;
            return 0;
        }
    }
    Motion::Draw draw{vs.pgm_hash, in.motion_key, index_address, 0, in.count, instances, in.first_instance, 0, 0, 0};
    if (!in.indexed) {
        draw.first_vertex = static_cast<u32>(in.vertex_offset);
        // Without an index buffer the vertices are consecutive, so the range needs no scan.
        draw.vertex_count = in.count;
    } else if (index.address != 0 && index.address < kGuestAddressLimit &&
               memory.ClampRangeSize(index.address, index.size) == index.size) {
        // The scan reads q.address directly, hence the mapping check above. A draw that fails it
        // still reaches PrepareDraw, with zeros for its range and hash.
        const MotionIndexQuery query{index.address, in.count, index.index_size, in.vertex_offset,
                                     regs.reg_array[RegNumber(Reg::VGT_MULTI_PRIM_IB_RESET_EN)] != 0};
        ResolveMotionIndexRange(motion, query, draw);
    }
    return motion.PrepareDraw(draw);
}

bool ObjectMotionAllDraws() {
    static const bool all = KwSettings::EnvOn(KwSettings::Env::ObjectMotionAll);
    return all;
}

} // namespace Vulkan
