// The record probe's rasterizer: the rig over guest pages the fake runtime
// knows as mapped and a buffer cache of one host-visible buffer, with the
// helpers that build stage descriptions and buffer resources. Probes that
// bind or record draws through the rasterizer share it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fake_runtime.h"
#include "guest_buffers.h"
#include "rasterizer_rig.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_textures.h"
#include "video_core/renderer_vulkan/transfer/vk_stream_buffer.h"

namespace recprobe {

using kwtest::GuestBuffer;
using kwtest::GuestPages;

constexpr u64 kBufferSize = 64 * 1024;

// Every guest range lies in one host-visible buffer at its offset from the
// guest base plus `bias`; host-made bindings go to a stream buffer.
class Buffers final : public Vulkan::RasterizerBufferCache {
public:
    Buffers(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler)
        : buffer(instance, 0, kBufferSize, VideoCore::MemoryType::Stream, "probe buffer"),
          gds(instance, 0, 64 * 1024, VideoCore::MemoryType::Stream, "probe gds"),
          stream(instance, scheduler, VideoCore::MemoryType::Stream, 1024 * 1024) {}
    const VideoCore::Buffer& GdsBuffer() override { return gds; }
    Slice ObtainBuffer(u64 address, u32 size, bool, bool) override {
        obtained.emplace_back(address, size);
        return {&buffer, (address >= guest_base ? address - guest_base : 0) + bias};
    }
    VideoCore::StreamBuffer* StreamBuffer() override { return &stream; }
    VideoCore::Buffer buffer;
    VideoCore::Buffer gds;
    VideoCore::StreamBuffer stream;
    u64 guest_base = 0;
    u64 bias = 0;
    std::vector<std::pair<u64, u32>> obtained;
};

inline Shader::BufferResource TypedBuffer(Shader::BufferType type) {
    Shader::BufferResource b{};
    b.buffer_type = type;
    return b;
}

inline Shader::Info StageInfo(Shader::HwStage stage, u64 hash, std::span<const u32> user_data, u32 ud_mask) {
    Shader::Info info;
    info.stage = stage;
    info.pgm_hash = hash;
    info.user_data = user_data;
    info.ud_mask = ud_mask;
    return info;
}

// Prepared stage records carrying the stages' T#s and image keys, all in
// one prepared draw (six stages at most).
struct PreparedImages {
    void Stage(const Shader::Info& info, std::vector<AmdGpu::Image> images) {
        tsharps.push_back(std::move(images));
        std::vector<u64>& stage_keys = keys.emplace_back();
        for (u32 i = 0; i < tsharps.back().size(); ++i) {
            stage_keys.push_back(Vulkan::ImageKey(tsharps.back()[i], info.images[i]));
        }
        Vulkan::PreparedStage& stage = draw->stages[draw->stage_count++];
        stage = {};
        stage.info = &info;
        stage.images = tsharps.back().data();
        stage.image_hashes = stage_keys.data();
        stage.image_count = static_cast<u32>(tsharps.back().size());
    }
    std::unique_ptr<Vulkan::PreparedDraw> draw = std::make_unique<Vulkan::PreparedDraw>();
    std::deque<std::vector<AmdGpu::Image>> tsharps;
    std::deque<std::vector<u64>> keys;
};

struct Probe {
    explicit Probe(const Vulkan::Instance& instance)
        : buffers(nullptr), rig(instance, rig::kSize, rig::kSize, vk::Format::eR8G8B8A8Unorm, [this, &instance](Vulkan::Scheduler& s) {
              auto b = std::make_unique<Buffers>(instance, s);
              buffers = b.get();
              return b;
          }) {
        guest = GuestPages(16);
        buffers->guest_base = reinterpret_cast<u64>(guest);
        rig.Reg(0xC242) = 4; // triangle list
        rig.Reg(0xC24C) = 3;
        rig.Reg(0xC24D) = 1;
        rig.Color();
    }
    ~Probe() {
        rig.runtime.FlushBarriers();
        rig.scheduler.Finish();
    }
    u64 Guest(u64 offset) const { return reinterpret_cast<u64>(guest) + offset; }
    const Vulkan::GraphicsPipeline* Pipeline() { return rig.Pipeline(); }
    void Draw(bool indexed = false) { rig.r->DrawRecord(Pipeline(), nullptr, indexed, 0); }
    std::string Last() const { return rig.trace.lines.empty() ? "none" : rig.trace.lines.back(); }
    void Line(const char* name, const std::string& text) { std::printf("%s %s\n", name, text.c_str()); }

    // Set by the rig's buffer-cache maker: declared before the rig.
    Buffers* buffers = nullptr;
    rig::Rig rig;
    u8* guest = nullptr;
};

} // namespace recprobe
