// The console GPU's data and number formats: names, sizes, and how a guest
// format is expressed through a host view.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "common/types.h"

namespace AmdGpu {

// X(value, name, components, bits per block, bits per element). Block formats
// are 4x4 texels; their bits per element are per texel.
#define KW_AMDGPU_DATA_FORMATS(X)          \
    X(0, FormatInvalid, 0, 0, 0)           \
    X(1, Format8, 1, 8, 8)                 \
    X(2, Format16, 1, 16, 16)              \
    X(3, Format8_8, 2, 16, 16)             \
    X(4, Format32, 1, 32, 32)              \
    X(5, Format16_16, 2, 32, 32)           \
    X(6, Format10_11_11, 3, 32, 32)        \
    X(7, Format11_11_10, 3, 32, 32)        \
    X(8, Format10_10_10_2, 4, 32, 32)      \
    X(9, Format2_10_10_10, 4, 32, 32)      \
    X(10, Format8_8_8_8, 4, 32, 32)        \
    X(11, Format32_32, 2, 64, 64)          \
    X(12, Format16_16_16_16, 4, 64, 64)    \
    X(13, Format32_32_32, 3, 96, 96)       \
    X(14, Format32_32_32_32, 4, 128, 128)  \
    X(16, Format5_6_5, 3, 16, 16)          \
    X(17, Format1_5_5_5, 4, 16, 16)        \
    X(18, Format5_5_5_1, 4, 16, 16)        \
    X(19, Format4_4_4_4, 4, 16, 16)        \
    X(20, Format8_24, 2, 32, 32)           \
    X(21, Format24_8, 2, 32, 32)           \
    X(22, FormatX24_8_32, 2, 64, 64)       \
    X(32, FormatGB_GR, 3, 16, 16)          \
    X(33, FormatBG_RG, 3, 16, 16)          \
    X(34, Format5_9_9_9, 4, 32, 32)        \
    X(35, FormatBc1, 4, 64, 4)             \
    X(36, FormatBc2, 4, 128, 8)            \
    X(37, FormatBc3, 4, 128, 8)            \
    X(38, FormatBc4, 1, 64, 4)             \
    X(39, FormatBc5, 2, 128, 8)            \
    X(40, FormatBc6, 3, 128, 8)            \
    X(41, FormatBc7, 4, 128, 8)

// The largest value the size tables cover.
inline constexpr u32 kMaxDataFormat = 41;

enum class DataFormat : u32 {
#define KW_X(value, name, ...) name = value,
    KW_AMDGPU_DATA_FORMATS(KW_X)
#undef KW_X
};

#define KW_AMDGPU_NUMBER_FORMATS(X) \
    X(0, Unorm)                     \
    X(1, Snorm)                     \
    X(2, Uscaled)                   \
    X(3, Sscaled)                   \
    X(4, Uint)                      \
    X(5, Sint)                      \
    X(6, SnormNz)                   \
    X(7, Float)                     \
    X(9, Srgb)                      \
    X(10, Ubnorm)                   \
    X(11, UbnormNz)                 \
    X(12, Ubint)                    \
    X(13, Unscaled)

enum class NumberFormat : u32 {
#define KW_X(value, name) name = value,
    KW_AMDGPU_NUMBER_FORMATS(KW_X)
#undef KW_X
};

// The fix-up a shader applies to a value read through the host view of a
// guest format (writes apply the inverse of 1 to 6).
enum class NumberConversion : u32 {
    NoConversion = 0,
    UintAsUscaled = 1,
    SintAsSscaled = 2,
    UnormAsUbnorm = 3,
    Sint8AsSnormNz = 4,
    Sint16AsSnormNz = 5,
    Uint32AsUnorm = 6,
    UnormAsSrgb = 7,
};

// Component selector of descriptors and swizzle tables.
enum class CompSwizzle : u8 {
    Zero = 0,
    One = 1,
    Red = 4,
    Green = 5,
    Blue = 6,
    Alpha = 7,
};

// One component selection over four values: Zero and One give the constants,
// Red to Alpha the first to the fourth value; any other selector is fatal
// ("Unreachable code!").
float ApplySingle(const float values[4], CompSwizzle selector);

// Names of the tables; a value without a name is fatal ("Unreachable code!").
std::string_view NameOf(DataFormat format);
std::string_view NameOf(NumberFormat format);

// Table lookups over 0..41; a larger value is fatal ("Invalid data format").
// Unnamed values below 42 have 0 components and all-ones bit counts.
u32 NumComponents(DataFormat format);
u32 NumBitsPerBlock(DataFormat format);
u32 NumBitsPerElement(DataFormat format);

// The number format of the host view of a guest format.
NumberFormat RemapNumberFormat(NumberFormat number, DataFormat data);
// The conversion a shader applies on top of that view.
NumberConversion MapNumberConversion(NumberFormat number, DataFormat data);

} // namespace AmdGpu

template <>
struct fmt::formatter<AmdGpu::DataFormat> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(AmdGpu::DataFormat value, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};

template <>
struct fmt::formatter<AmdGpu::NumberFormat> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(AmdGpu::NumberFormat value, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(AmdGpu::NameOf(value), ctx);
    }
};
