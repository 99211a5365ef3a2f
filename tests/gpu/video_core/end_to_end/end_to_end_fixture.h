// The whole GPU road in one process: the device, scheduler, transfer
// runtime, the command processor and the rasterizer over the real buffer,
// texture and pipeline caches. Guest memory is one window below 2^40 mapped
// through the rasterizer's memory bridge (the runtime's map hook); shaders
// and PM4 command buffers are written into it, submitted to the command
// processor, and the end-of-pipe label is waited for.
//
// The GCN shaders are assembled when the tests are built (llvm-mc, arch
// amdgcn, cpu bonaire) into raw code files under E2E_SHADER_DIR; Place()
// puts one into guest memory with the binary-info record the pipeline
// cache finds through the header move's literal.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/singleton.h"
#include "core/memory.h"
#include "fake_runtime.h"
#include "guest_binary_info.h"
#include "liverpool_support.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_opcodes.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"

namespace e2e {

// The assembled code of shaders/<name>.s, found from this program's folder.
inline std::vector<u32> LoadShader(const std::string& name) {
    const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    std::ifstream file(folder / E2E_SHADER_DIR / (name + ".bin"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<u32> words((bytes.size() + 3) / 4, 0);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

// PM4 type-3 packets; register packets take the register number and their
// window's base.
struct Pm4 {
    std::vector<u32> dw;

    Pm4& Packet(AmdGpu::PM4ItOpcode op, const std::vector<u32>& body) {
        dw.push_back(AmdGpu::MakeType3Header(op, static_cast<u32>(body.size())));
        dw.insert(dw.end(), body.begin(), body.end());
        return *this;
    }
    Pm4& SetRegs(AmdGpu::PM4ItOpcode op, u32 window_base, u32 reg, std::span<const u32> values) {
        std::vector<u32> body{reg - window_base};
        body.insert(body.end(), values.begin(), values.end());
        return Packet(op, body);
    }
    // Every non-zero dword of the register file in [first, end) as runs of
    // SET_SH_REG, SET_CONTEXT_REG or SET_UCONFIG_REG.
    Pm4& SetNonZero(const AmdGpu::Regs& regs, AmdGpu::PM4ItOpcode op, u32 window_base, u32 first, u32 end) {
        for (u32 reg = first; reg < end;) {
            if (regs.reg_array[reg] == 0) {
                ++reg;
                continue;
            }
            u32 last = reg;
            while (last + 1 < end && regs.reg_array[last + 1] != 0) {
                ++last;
            }
            SetRegs(op, window_base, reg, std::span(regs.reg_array).subspan(reg, last - reg + 1));
            reg = last + 1;
        }
        return *this;
    }
    // The graphics state of a register file: SH registers below the compute
    // window, the context and the user-config registers.
    Pm4& SetGraphicsState(const AmdGpu::Regs& regs) {
        SetNonZero(regs, AmdGpu::PM4ItOpcode::SetShReg, AmdGpu::kShRegBase, AmdGpu::kShRegBase,
                   AmdGpu::kComputeRegBase);
        SetNonZero(regs, AmdGpu::PM4ItOpcode::SetContextReg, AmdGpu::kContextRegBase, AmdGpu::kContextRegBase,
                   AmdGpu::kUconfigRegBase);
        return SetNonZero(regs, AmdGpu::PM4ItOpcode::SetUconfigReg, AmdGpu::kUconfigRegBase,
                          AmdGpu::kUconfigRegBase, AmdGpu::kNumRegs);
    }
    // The compute registers COMPUTE_START_X .. COMPUTE_USER_DATA_15.
    Pm4& SetCompute(const AmdGpu::ComputeProgram& cs) {
        constexpr u32 kFirst = offsetof(AmdGpu::ComputeProgram, start) / 4;
        constexpr u32 kEnd = offsetof(AmdGpu::ComputeProgram, user_data) / 4 + 16;
        static_assert(kEnd - 1 + AmdGpu::kComputeShOffsetFirst <= AmdGpu::kComputeShOffsetLast);
        std::vector<u32> words(kEnd);
        std::memcpy(words.data(), &cs, kEnd * 4);
        return SetRegs(AmdGpu::PM4ItOpcode::SetShReg, AmdGpu::kShRegBase, AmdGpu::kComputeRegBase + kFirst,
                       std::span<const u32>(words).subspan(kFirst));
    }
    Pm4& DrawIndexAuto(u32 count) { return Packet(AmdGpu::PM4ItOpcode::DrawIndexAuto, {count, 2}); }
    // The base of the indirect argument records that follow.
    Pm4& SetBase(u64 address) {
        return Packet(AmdGpu::PM4ItOpcode::SetBase, {1, static_cast<u32>(address), static_cast<u32>(address >> 32)});
    }
    // DRAW_INDIRECT of the record at `offset` past the base; no user SGPR
    // takes the base vertex or instance.
    Pm4& DrawIndirect(u32 offset) { return Packet(AmdGpu::PM4ItOpcode::DrawIndirect, {offset, 0, 0, 2}); }
    Pm4& DispatchIndirect(u32 offset) { return Packet(AmdGpu::PM4ItOpcode::DispatchIndirect, {offset, 1}); }
    Pm4& DispatchDirect(u32 x, u32 y, u32 z) { return Packet(AmdGpu::PM4ItOpcode::DispatchDirect, {x, y, z, 1}); }
    // EVENT_WRITE_EOP at the bottom of the pipe: the 64-bit value, no
    // interrupt.
    Pm4& EndOfPipe(u64 address, u64 value) {
        return Packet(AmdGpu::PM4ItOpcode::EventWriteEop,
                      {0x28, static_cast<u32>(address), (static_cast<u32>(address >> 32) & 0xFFFF) | 2u << 29,
                       static_cast<u32>(value), static_cast<u32>(value >> 32)});
    }
};

class World {
public:
    static constexpr std::size_t kGuestBytes = 16u << 20;

    // Fills parts that need the world's scheduler and transfer runtime.
    using PartsMaker = std::function<void(Vulkan::RasterizerParts&, Vulkan::Scheduler&, Vulkan::Runtime&)>;

    // Parts left empty are the real caches.
    explicit World(const Vulkan::Instance& instance_, Vulkan::RasterizerParts parts = {},
                   const PartsMaker& make_parts = {})
        : instance(instance_), scheduler(instance, true), runtime(instance, scheduler) {
        if (make_parts) {
            make_parts(parts, scheduler, runtime);
        }
        // GPU writes into guest memory go through the backing view, as in
        // the shared library: pages watched for CPU writes take them.
        guest = static_cast<u8*>(FakeRuntime::MapLowPagesWithBacking(kGuestBytes));
        if (guest == nullptr) {
            std::fprintf(stderr, "no guest window below 2^40\n");
            std::abort();
        }
        Common::Singleton<Core::MemoryManager>::Instance()->SetBackingWrite(runtime_memory_write_backing);
        rasterizer = std::make_unique<Vulkan::Rasterizer>(instance, scheduler, runtime, &liverpool, std::move(parts));
        const u64 base = Address(guest);
        FakeRuntime::regions.push_back({base, base + kGuestBytes, true});
        std::sort(FakeRuntime::regions.begin(), FakeRuntime::regions.end(),
                  [](const FakeRuntime::Region& x, const FakeRuntime::Region& y) { return x.start < y.start; });
        // The runtime's map hook: the memory bridge registers and maps the range.
        FakeRuntime::map_hook(base, kGuestBytes);
    }
    ~World() {
        WaitIdle();
        scheduler.Finish();
        rasterizer.reset();
        Common::Singleton<Core::MemoryManager>::Instance()->SetBackingWrite(nullptr);
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    static u64 Address(const void* p) { return reinterpret_cast<u64>(p); }

    // Zeroed guest bytes, `align`-aligned.
    u8* Alloc(std::size_t bytes, std::size_t align = 256) {
        used = (used + align - 1) & ~(align - 1);
        if (used + bytes > kGuestBytes) {
            std::fprintf(stderr, "guest window full\n");
            std::abort();
        }
        u8* p = guest + used;
        used += bytes;
        std::memset(p, 0, bytes);
        return p;
    }

    // The code in guest memory with its binary-info record behind it; the
    // program address (256-byte aligned).
    u64 Place(const std::vector<u32>& code, u64 hash) {
        u32* words = reinterpret_cast<u32*>(Alloc(code.size() * 4 + 48));
        kwtest::PlaceGuestCode(words, code, static_cast<u32>(code.size() * 4), hash);
        return Address(words);
    }

    // Copies the command buffer into guest memory and queues it.
    void Submit(const Pm4& pm4) {
        u32* dcb = reinterpret_cast<u32*>(Alloc(pm4.dw.size() * 4, 16));
        std::memcpy(dcb, pm4.dw.data(), pm4.dw.size() * 4);
        liverpool.SubmitGfx(std::span<const u32>(dcb, pm4.dw.size()), {});
    }

    // Up to 60 s for the label to read `value`: lavapipe compiles every
    // pipeline of the stream first, slowly on a loaded machine.
    static bool WaitLabel(const u64* label, u64 value) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::atomic_ref<const u64>(*label).load(std::memory_order_acquire) != value) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }

    bool WaitIdle() { return ::WaitIdle(liverpool); }

    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    AmdGpu::Liverpool liverpool;
    std::unique_ptr<Vulkan::Rasterizer> rasterizer;

private:
    u8* guest = nullptr;
    std::size_t used = 0;
};

} // namespace e2e
