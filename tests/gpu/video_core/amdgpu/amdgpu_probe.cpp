// Runs one fatal lookup of the register, format and tiling tables in a fresh
// process, so that a test can check the stop line and the exit status.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
    } else {
        return 2;
    }
    return 0;
}
