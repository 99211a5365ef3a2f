// The graphics driver in a fresh process, for what the library reads once
// from the environment (the log level, KW_COPY_GPU_BUFFERS, KW_WORK_RETIRED).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../../../video_core/amdgpu/liverpool_support.h"
#include "../../../video_core/amdgpu/pm4_builder.h"
#include "core/libraries/gnmdriver/compute_queues.h"
#include "core/libraries/gnmdriver/diagnostics.h"
#include "core/libraries/gnmdriver/draw_writers.h"
#include "core/libraries/gnmdriver/entry_points.h"
#include "core/libraries/gnmdriver/shader_writers.h"
#include "gnm_support.h"

using namespace Libraries::GnmDriver;

namespace {

bool WaitIdle() {
    for (int i = 0; i < 10'000; ++i) {
        if (liverpool->IsGpuIdle()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// `dwords` of NOPs of the largest size a header can give.
std::vector<u32> Nops(std::size_t dwords) {
    constexpr std::size_t kNop = 0x4000;
    std::vector<u32> out(dwords, 0);
    for (std::size_t at = 0; at < dwords; at += kNop) {
        out[at] = AmdGpu::MakeType3Header(AmdGpu::PM4ItOpcode::Nop, static_cast<u32>(kNop - 1));
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    // The buffers, rings and read pointers below lie in this process's own
    // memory.
    CountHostMemoryAsGuest();
    GnmTest::Registered registered;
    if (command == "copy-buffers") {
        // The reservation holds a 2 MiB DCB and CCB without growing.
        const std::vector<u32> dcb = Nops(524'288), ccb = Nops(524'288);
        liverpool->SubmitGfx(dcb, ccb);
        if (!WaitIdle()) {
            return 2;
        }
        std::printf("copied\n");
    } else if (command == "submit-done-when-drained") {
        // Whenever nothing is in flight, a submit-done finds the GPU idle.
        Pm4Builder b;
        u32 mem = 0;
        b.WriteData(&mem, {1});
        void* dcbs[] = {b.dw.data()};
        const u32 sizes[] = {static_cast<u32>(b.dw.size() * 4)};
        int blocked = 0;
        for (int i = 0; i < 200; ++i) {
            if (sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr) != 0 || !WaitIdle()) {
                return 2;
            }
            sceGnmSubmitDone();
            blocked += CurrentDriver().SubmitsBlocked();
        }
        std::printf("blocked %d\n", blocked);
    } else if (command == "log-lines") {
        // One entry of each kind of answer, then the ones that log at info.
        for (const char* name : {"sceGnmSqttInit", "sceRazorIsLoaded", "sceGnmValidateGetDiagnostics",
                                 "sceGnmGpuPaDebugEnter", "sceGnmFlushGarlic", "sceGnmGetEqTimeStamp",
                                 "Func_063D065A2D6359C3", "sceGnmGetGpuCoreClockFrequency"}) {
            for (const EntryPoint& e : EntryPoints()) {
                if (std::string(e.name) == name) {
                    reinterpret_cast<void (*)()>(e.address)();
                    break;
                }
            }
        }
        sceGnmLogicalCuMaskToPhysicalCuMask(0, -1);
        alignas(256) static u32 ring[1024];
        u32 read_ptr = 5;
        sceGnmMapComputeQueue(6, 7, reinterpret_cast<u64>(ring), 1024, &read_ptr);
    } else if (command == "writers") {
        // Each twice: the first call also asks for the log level.
        u32 slot[6];
        u32 draw[7];
        u32 pixel[40];
        const u32 block[12] = {0x12345, 0, 0x000C0000, 4, 0, 4, 2, 2, 0, 0, 0x10, 0xF};
        for (int i = 0; i < 2; ++i) {
            std::printf("%d %d\n", sceGnmInsertPushMarker(slot, 6, "abc"), sceGnmInsertSetMarker(slot, 6, "abc"));
            const s32 drawn = sceGnmDrawIndexAuto(draw, 7, 3, 0);
            std::printf("%d %x %x\n", drawn, draw[0], draw[2]);
            const s32 set = sceGnmSetPsShader(pixel, 40, block);
            std::printf("%d %x %x\n", set, pixel[2], pixel[28]);
        }
    } else if (command != "register") {
        return 1;
    }
    std::fflush(stdout);
    // Past the command processor's thread: no static is destroyed under it.
    _exit(0);
}
