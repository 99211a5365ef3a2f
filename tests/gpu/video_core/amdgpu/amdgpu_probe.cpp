// Runs one fatal lookup of the register, format and tiling tables in a fresh
// process, so that a test can check the stop line and the exit status.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <chrono>
#include <thread>

#include "asc_ring.h"
#include "pm4_builder.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/pm4_opcodes.h"
#include "video_core/amdgpu/register_packets.h"
#include "video_core/amdgpu/tiling.h"

using namespace AmdGpu;

namespace {

u32 Arg(char** argv, int i) {
    return static_cast<u32>(std::strtoul(argv[i], nullptr, 0));
}

// A SET_CONTEXT_REG at context offset `offset` with `count` + 1 body dwords,
// followed by `tail` and nothing else.
std::vector<u32> TargetSetup(u32 offset, u32 count, const std::vector<u32>& tail) {
    std::vector<u32> cb{MakeType3Header(PM4ItOpcode::SetContextReg, count + 1), offset};
    cb.resize(cb.size() + count, 0);
    cb.insert(cb.end(), tail.begin(), tail.end());
    return cb;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "components" && argc == 3) {
        std::printf("%u\n", NumComponents(static_cast<DataFormat>(Arg(argv, 2))));
    } else if (command == "name-data" && argc == 3) {
        std::printf("%s\n", std::string(NameOf(static_cast<DataFormat>(Arg(argv, 2)))).c_str());
    } else if (command == "conversion" && argc == 4) {
        MapNumberConversion(static_cast<NumberFormat>(Arg(argv, 2)), static_cast<DataFormat>(Arg(argv, 3)));
    } else if (command == "array-mode" && argc == 3) {
        GetArrayMode(static_cast<TileMode>(Arg(argv, 2)));
    } else if (command == "thickness" && argc == 3) {
        GetMicroTileThickness(static_cast<ArrayMode>(Arg(argv, 2)));
    } else if (command == "banks" && argc == 3) {
        GetNumBanks(static_cast<MacroTileMode>(Arg(argv, 2)));
    } else if (command == "pipes" && argc == 3) {
        GetPipeCount(static_cast<PipeConfig>(Arg(argv, 2)));
    } else if (command == "macrotile" && argc == 5) {
        CalculateMacrotileMode(static_cast<TileMode>(Arg(argv, 2)), Arg(argv, 3), Arg(argv, 4));
    } else if (command == "hint" && argc == 4) {
        // hint OFFSET COUNT: a target setup with no NOP after it.
        RenderTargetExtents extents;
        UpdateExtentHints(TargetSetup(Arg(argv, 2), Arg(argv, 3), {}), extents);
    } else if (command == "hint-cut") {
        // The NOP header is the buffer's last dword: its body lies past the end.
        RenderTargetExtents extents;
        UpdateExtentHints(TargetSetup(0x318, 11, {0xC0001000}), extents);
    } else if (command == "unknown-opcode" || command == "overrun") {
        // A graphics submission run by the command processor: an opcode
        // without a handler, or a WRITE_DATA cut by the buffer's end.
        Liverpool lp;
        u32 written = 0;
        Pm4Builder b;
        b.WriteData(&written, {1});
        if (command == "unknown-opcode") {
            b.Packet(static_cast<PM4ItOpcode>(0x7A), {0, 0});
        } else {
            b.WriteData(&written, {2, 3});
            b.dw.resize(b.dw.size() - 3); // 6 dwords claimed, 3 left
        }
        lp.SubmitGfx(b.dw, {});
        while (!lp.IsGpuIdle()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::printf("written=%u\n", written);
    } else if (command.rfind("eop-", 0) == 0 || command.rfind("eos-", 0) == 0) {
        // A fence with invalid selects, run without a renderer.
        Liverpool lp;
        alignas(8) u64 label = 0;
        Pm4Builder b;
        if (command == "eop-data2-int1") {
            b.Eop(&label, 2, 1, 1);
        } else if (command == "eop-int3") {
            b.Eop(&label, 1, 3, 1);
        } else if (command == "eop-data5") {
            b.Eop(&label, 5, 0, 1);
        } else {
            b.Eos(&label, 5, 1);
        }
        lp.SubmitGfx(b.dw, {});
        while (!lp.IsGpuIdle()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else if (command == "asc-57") {
        Liverpool lp;
        const u32 nop = MakeType3Header(PM4ItOpcode::Nop, 1);
        lp.SubmitAsc(57, {&nop, 1});
    } else if (command == "asc-carry") {
        // A packet of 1500 dwords cut by the slice's end.
        Liverpool lp;
        LowArena arena;
        AscRing ring{lp, arena, 4096, 0};
        std::vector<u32> packet{MakeType3Header(PM4ItOpcode::Nop, 1499)};
        packet.resize(1500);
        ring.Write(packet);
        ring.DingDong(700);
        while (!lp.IsGpuIdle()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::printf("carried\n");
    } else {
        return 2;
    }
    return 0;
}
