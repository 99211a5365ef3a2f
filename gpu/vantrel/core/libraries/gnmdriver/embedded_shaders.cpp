// The library's built-in shaders: their GCN programs, each followed by its
// shader information header ("OrbShdr") and register values, and the
// register blocks the writers bind them with.
#include <array>

#include "core/libraries/gnmdriver/gnm_log.h"
#include "core/libraries/gnmdriver/shader_writers.h"
#include "core/libraries/gnmdriver/shader_writers_internal.h"

namespace Libraries::GnmDriver {

namespace {

constexpr s32 kErrorFailure = static_cast<s32>(0x8EEE00FFu);

// Writes the position ((id AND 1) x 2 - 1, (id AND NOT 1) - 1, 0, 1) from the
// vertex index and parameter 0 = (1, 1, 1, 1).
alignas(256) constexpr std::array<u32, 32> kVertexShader0 = {
    0xBEEB03FF, 0x00000007, 0x36020081, 0x34020281, 0x360000C2, 0x4A0202C1, 0x4A0000C1, 0x7E020B01,
    0x7E000B00, 0x7E040280, 0x7E0602F2, 0xF80008CF, 0x03020001, 0xF800020F, 0x03030303, 0xBF810000,
    0x5362724F, 0x07726468, 0x00004047, 0x00000000, 0x47F8C29F, 0x9B2DA5CF, 0xFF7C5B7D, 0x00000017,
    0x0FE000F1, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000000, 0x00000007,
};
// Exports four zero channels as packed half floats to colour target 0.
alignas(256) constexpr std::array<u32, 29> kPixelShader0 = {
    0xBEEB03FF, 0x00000003, 0x7E000280, 0x5E000100, 0xBF800000, 0xF8001C0F, 0x00000000, 0xBF810000,
    0x5362724F, 0x07726468, 0x00002043, 0x00000000, 0xB0A45B2B, 0x1D39766D, 0x72044B7B, 0x0000000F,
    0x0FE000F0, 0x00000000, 0x000C0000, 0x00000004, 0x00000000, 0x00000004, 0x00000002, 0x00000002,
    0x00000000, 0x00000000, 0x00000010, 0x0000000F, 0x0000000C,
};
// Exports two zero channels to colour target 0.
alignas(256) constexpr std::array<u32, 27> kPixelShader1 = {
    0xBEEB03FF, 0x00000003, 0x7E040280, 0xF8001803, 0x02020202, 0xBF810000, 0x5362724F, 0x07726468,
    0x00001841, 0x04080002, 0x98B9CB94, 0x00000000, 0x6F130734, 0x0000000F, 0x0FE000F2, 0x00000000,
    0x00002000, 0x00000000, 0x00000000, 0x00000002, 0x00000002, 0x00000002, 0x00000000, 0x00000000,
    0x00000010, 0x00000003, 0x0000000C,
};

struct Blocks {
    std::array<u32, 8> vertex0;
    std::array<u32, 13> pixel0;
    std::array<u32, 13> pixel1;
};

// w0 and w1 (the program's address >> 8 and >> 40) are filled on first use;
// a static's initialisation is safe against concurrent first calls.
const Blocks& BuiltInBlocks() {
    static const Blocks blocks = [] {
        const auto address = [](const auto& code) { return reinterpret_cast<u64>(code.data()); };
        const auto lo = [&](const auto& code) { return static_cast<u32>(address(code) >> 8); };
        const auto hi = [&](const auto& code) { return static_cast<u32>(address(code) >> 40); };
        return Blocks{
            {lo(kVertexShader0), hi(kVertexShader0), 0x000C0000, 4, 0, 4, 0, 7},
            {lo(kPixelShader0), hi(kPixelShader0), 0x000C0000, 4, 0, 4, 2, 2, 0, 0, 0x10, 0xF, 0xC},
            {lo(kPixelShader1), hi(kPixelShader1), 0x2000, 0, 0, 2, 2, 2, 0, 0, 0x10, 3, 0xC},
        };
    }();
    return blocks;
}

// The slots the built-in shaders' packets span.
constexpr u32 kVertexSlot = 29;
constexpr u32 kPixelSlot = 40;

} // namespace

s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32) {
    GNM_LOG_CALLED();
    if (shader_id != 0) {
        LOG_ERROR(kLogClass, "Unknown shader id {}", shader_id);
        return kErrorFailure;
    }
    if (!cmdbuf || size < kVertexSlot) {
        return kRefused;
    }
    const auto& block = BuiltInBlocks().vertex0;
    EmitVs(cmdbuf, block.data(), block[1], block[2], false);
    return 0;
}

s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id, u32) {
    GNM_LOG_CALLED();
    if (shader_id > 1) {
        LOG_ERROR(kLogClass, "Unknown shader id {}", shader_id);
        return kErrorFailure;
    }
    if (!cmdbuf || size < kPixelSlot) {
        return kRefused;
    }
    const auto& block = shader_id == 0 ? BuiltInBlocks().pixel0 : BuiltInBlocks().pixel1;
    EmitPs(cmdbuf, block.data(), block[1], false);
    return 0;
}

} // namespace Libraries::GnmDriver
