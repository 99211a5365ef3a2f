// A compute ring mapped and rung through the graphics driver, as the game
// does: each doorbell submits the ring stretch since the last one as one
// slice, or two when it wraps around the ring's end.
#pragma once

#include <cstdlib>
#include <vector>

#include "core/libraries/gnmdriver/command_processor.h"
#include "core/libraries/gnmdriver/gnm_driver.h"
#include "pm4_builder.h"
#include "video_core/amdgpu/liverpool.h"

struct AscRing {
    // `size_dw` is a power of two.
    AscRing(AmdGpu::Liverpool& lp_, LowArena& arena, u32 size_dw, u32 pipe)
        : lp(lp_), processor(lp_), driver(processor, {}) {
        ring = arena.At<u32>(0x1000);
        read_ptr = arena.At<u32>(0x800);
        const s32 mapped = driver.MapComputeQueue(pipe, 0, reinterpret_cast<u64>(ring), size_dw, read_ptr);
        if (mapped <= 0) {
            std::abort();
        }
        vqid = static_cast<u32>(mapped);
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
    void DingDong(u32 next) { driver.DingDong(vqid, next); }

    AmdGpu::Liverpool& lp;
    Libraries::GnmDriver::LiverpoolProcessor processor;
    Libraries::GnmDriver::Driver driver;
    u32* ring;
    u32* read_ptr;
    u32 vqid = 0;
    u32 size = 0;
    u32 write_dw = 0;
};
