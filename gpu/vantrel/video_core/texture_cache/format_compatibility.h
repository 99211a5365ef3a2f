// Which Vulkan formats may reinterpret each other's data: each format the
// texture cache meets belongs to a compatibility class, a set of flag bits.
#pragma once

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace VideoCore {

enum class CompatibilityClass : u32 {
    None = 0,
    Bits128 = 1u << 0,
    Bits16 = 1u << 1,
    Bits192 = 1u << 2,
    Bits24 = 1u << 3,
    Bits256 = 1u << 4,
    Bits32 = 1u << 5,
    Bits48 = 1u << 6,
    Bits64 = 1u << 7,
    Bits8 = 1u << 8,
    Bits96 = 1u << 9,
    Bc1Rgb = 1u << 10,
    Bc1Rgba = 1u << 11,
    Bc2 = 1u << 12,
    Bc3 = 1u << 13,
    Bc4 = 1u << 14,
    Bc5 = 1u << 15,
    Bc6h = 1u << 16,
    Bc7 = 1u << 17,
    D16 = 1u << 18,
    D16S8 = 1u << 19,
    D24 = 1u << 20,
    D24S8 = 1u << 21,
    D32 = 1u << 22,
    D32S8 = 1u << 23,
    S8 = 1u << 24,
};

constexpr CompatibilityClass operator|(CompatibilityClass a, CompatibilityClass b) {
    return static_cast<CompatibilityClass>(static_cast<u32>(a) | static_cast<u32>(b));
}

// The class of a format of the table; a format outside it is a programming
// error (std::out_of_range).
CompatibilityClass GetCompatibilityClass(vk::Format format);

// Whether every class bit of rhs is also a class bit of lhs: not symmetric.
// A format always accepts itself, also one outside the table.
bool IsVulkanFormatCompatible(vk::Format lhs, vk::Format rhs);

} // namespace VideoCore
