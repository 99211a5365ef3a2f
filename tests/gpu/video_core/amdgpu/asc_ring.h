// A compute ring as the graphics driver maps it, and its doorbell: the ring
// stretch since the last doorbell goes to SubmitAsc as one slice, or two
// when it wraps around the ring's end.
#pragma once

#include <vector>

#include "pm4_builder.h"
#include "video_core/amdgpu/liverpool.h"

struct AscRing {
    AscRing(AmdGpu::Liverpool& lp_, LowArena& arena, u32 size_dw, u32 pipe) : lp(lp_) {
        ring = arena.At<u32>(0x1000);
        read_ptr = arena.At<u32>(0x800);
        const Common::SlotId id = lp.asc_queues.insert();
        auto& info = lp.asc_queues[id];
        info.map_addr = reinterpret_cast<u64>(ring);
        info.read_addr = read_ptr;
        info.ring_size_dw = size_dw;
        info.pipe_id = pipe;
        *read_ptr = 0;
        vqid = id.index + 1;
        size = size_dw;
    }
    // Copies dwords into the ring from the write offset on (wrapping).
    void Write(const std::vector<u32>& dwords) {
        for (const u32 d : dwords) {
            ring[write_dw] = d;
            write_dw = (write_dw + 1) % size;
        }
    }
    // Hands the stretch up to `next` (ring offset) to the command processor.
    void DingDong(u32 next) {
        if (next < last) {
            lp.SubmitAsc(vqid, {ring + last, size - last});
            lp.SubmitAsc(vqid, {ring, next});
        } else {
            lp.SubmitAsc(vqid, {ring + last, next - last});
        }
        last = next;
    }

    AmdGpu::Liverpool& lp;
    u32* ring;
    u32* read_ptr;
    u32 vqid = 0;
    u32 size = 0;
    u32 last = 0;
    u32 write_dw = 0;
};
