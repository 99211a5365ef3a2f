// The recorded command bodies of draws and dispatches: plain payloads of
// values and handles whose one body runs against the command buffer when
// the recorder executes it, or against a text trace of the calls it makes.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// The Vulkan calls of recorded commands, one line each, in recording
// order: what tests and diagnostics read of the recording.
struct CommandTrace {
    std::vector<std::string> lines;
    void Barrier() { lines.emplace_back("barrier"); }
    // The pipeline handle is dropped, so a trace shows only the bind point. A draw with a second
    // pipeline reads as two equal bind and draw pairs, and a test cannot tell from it which
    // pipeline came first.
    void BindPipeline(vk::PipelineBindPoint point, vk::Pipeline) {
        lines.emplace_back(point == vk::PipelineBindPoint::eCompute ? "bind compute" : "bind graphics");
    }
    void Draw(u32 count, u32 instances, s32 vertex_offset, u32 first_instance) {
        lines.push_back(fmt::format("draw {} {} {} {}", count, instances, vertex_offset, first_instance));
    }
    void DrawIndexed(u32 count, u32 instances, s32 vertex_offset, u32 first_instance) {
        lines.push_back(fmt::format("draw_indexed {} {} {} {}", count, instances, vertex_offset, first_instance));
    }
    void DrawIndirect(bool indexed, bool counted, u64 offset, u64 count_offset, u32 max_count, u32 stride) {
        // For example, an indexed, counted draw with offsets 64 and 0, max_count 10 and stride 20
        // gives "draw_indexed_indirect_count 64 0 10 20". The count offset is printed even when
        // the draw is not counted, so the number of fields stays the same.
        lines.push_back(fmt::format("draw{}_indirect{} {} {} {} {}", indexed ? "_indexed" : "", counted ? "_count" : "",
                                    offset, count_offset, max_count, stride));
    }
    void Dispatch(u32 x, u32 y, u32 z) { lines.push_back(fmt::format("dispatch {} {} {}", x, y, z)); }
    void DispatchIndirect(u64 offset) { lines.push_back(fmt::format("dispatch_indirect {}", offset)); }
};

// Runs a body on the command buffer.
struct CommandCalls {
    vk::CommandBuffer cmdbuf;
    void Barrier();
    void BindPipeline(vk::PipelineBindPoint point, vk::Pipeline pipeline) { cmdbuf.bindPipeline(point, pipeline); }
    void Draw(u32 count, u32 instances, s32 vertex_offset, u32 first_instance) {
        // Vulkan takes the first vertex of a non-indexed draw as unsigned, so a negative offset
        // would wrap to a huge one here. Only the indexed call below keeps the sign.
        cmdbuf.draw(count, instances, static_cast<u32>(vertex_offset), first_instance);
    }
    void DrawIndexed(u32 count, u32 instances, s32 vertex_offset, u32 first_instance) {
        // The first index is fixed at 0, so any start within the index data has to be part of the
        // index buffer's binding.
        cmdbuf.drawIndexed(count, instances, 0, vertex_offset, first_instance);
    }
    // The Run bodies hand over offsets but not buffers, so whoever runs an indirect command has to
    // set these handles from the command's own fields first. Left null, DispatchIndirect would
    // pass a null buffer to Vulkan.
    vk::Buffer args{};
    vk::Buffer counts{};
    void DrawIndirect(bool indexed, bool counted, u64 offset, u64 count_offset, u32 max_count, u32 stride);
    void Dispatch(u32 x, u32 y, u32 z) { cmdbuf.dispatch(x, y, z); }
    void DispatchIndirect(u64 offset) { cmdbuf.dispatchIndirect(args, offset); }
};

struct DrawCommand {
    bool indexed = false;
    u32 count = 0;
    u32 instances = 1;
    s32 vertex_offset = 0;
    u32 first_instance = 0;
    vk::Pipeline pipeline{};
    // Optional: when it is set, the same draw is recorded again with this pipeline, directly after
    // the first and with the same parameters.
    vk::Pipeline second{};

    template <typename Calls>
    void Run(Calls& c) const {
        const auto one = [&](vk::Pipeline p) {
            c.BindPipeline(vk::PipelineBindPoint::eGraphics, p);
            if (indexed) {
                c.DrawIndexed(count, instances, vertex_offset, first_instance);
            } else {
                c.Draw(count, instances, vertex_offset, first_instance);
            }
        };
        one(pipeline);
        // A null handle tests false, so a command with one pipeline records one bind and one draw.
        if (second) {
            one(second);
        }
    }
};

struct DrawIndirectCommand {
    vk::Pipeline pipeline{};
    vk::Pipeline second{};
    bool indexed = false;
    // Doubles as the switch for counted draws: a null handle makes Run ask for the plain indirect
    // form.
    vk::Buffer count_buffer{};
    vk::Buffer args_buffer{};
    u64 args_offset = 0;
    u64 count_offset = 0;
    u32 max_count = 0;
    u32 stride = 0;

    template <typename Calls>
    void Run(Calls& c) const {
        const auto one = [&](vk::Pipeline p) {
            c.BindPipeline(vk::PipelineBindPoint::eGraphics, p);
            c.DrawIndirect(indexed, count_buffer != vk::Buffer{}, args_offset, count_offset, max_count, stride);
        };
        one(pipeline);
        if (second) {
            one(second);
        }
    }
};

// The full barriers around a dispatch: the scheduler's switch, read once.
struct DispatchCommand {
    vk::Pipeline pipeline{};
    u32 x = 0;
    u32 y = 0;
    u32 z = 0;
    bool full_barriers = false;

    template <typename Calls>
    void Run(Calls& c) const {
        // With the switch on, the trace reads barrier, bind compute, dispatch, barrier. The
        // leading barrier orders the dispatch after earlier work, the trailing one orders later
        // work after the dispatch, so both belong together.
        if (full_barriers) {
            c.Barrier();
        }
        c.BindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        c.Dispatch(x, y, z);
        if (full_barriers) {
            c.Barrier();
        }
    }
};

struct DispatchIndirectCommand {
    vk::Pipeline pipeline{};
    // Not read by Run, which passes only the offset. It has to reach CommandCalls::args before the
    // body runs on a command buffer.
    vk::Buffer buffer{};
    u64 offset = 0;
    bool full_barriers = false;

    template <typename Calls>
    void Run(Calls& c) const {
        if (full_barriers) {
            c.Barrier();
        }
        c.BindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        c.DispatchIndirect(offset);
        if (full_barriers) {
            c.Barrier();
        }
    }
};

} // namespace Vulkan
