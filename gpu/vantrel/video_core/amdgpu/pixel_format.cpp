/*
 * Turns the format lists of the header into a compile-time size table and into name switches, and
 * decides how a guest number format is read on the host. That decision is split in two:
 * RemapNumberFormat picks the number format of the host view, MapNumberConversion the fix-up the
 * shader applies to what that view returns. The two switches must stay in step, since a view
 * changed in one without its conversion in the other gives wrong values. Nothing here holds
 * mutable state.
 */
#include "video_core/amdgpu/pixel_format.h"

#include <array>

#include "common/assert.h"

namespace AmdGpu {
namespace {

struct FormatSizes {
    bool named;
    u32 components;
    u32 bits_per_block;
    u32 bits_per_element;
};

// All ones rather than 0, because FormatInvalid is a named format whose sizes are 0.
constexpr u32 kNoSize = 0xFFFFFFFFu;

// Every row starts as unnamed and the list then overwrites its own values, so the gaps at 15 and
// 23 to 31 keep the fill. A listed value above kMaxDataFormat would index past the array and fail
// to compile.
constexpr std::array<FormatSizes, kMaxDataFormat + 1> kSizes = [] {
    std::array<FormatSizes, kMaxDataFormat + 1> table{};
    table.fill({false, 0, kNoSize, kNoSize});
#define KW_X(value, name, components, block, element) table[value] = {true, components, block, element};
    KW_AMDGPU_DATA_FORMATS(KW_X)
#undef KW_X
    return table;
}();

// The rules between the columns: a block of a compressed format holds 16
// texels, every other block one element.
constexpr bool SizesConsistent() {
    for (u32 v = 0; v <= kMaxDataFormat; ++v) {
        const auto& s = kSizes[v];
        if (!s.named) {
            continue;
        }
        // Relies on the block formats having the highest values, from FormatBc1 on. FormatBc1
        // passes with 64 = 4 * 16, Format8_8 with 16 = 16 * 1.
        const bool block = v >= static_cast<u32>(DataFormat::FormatBc1);
        if (s.bits_per_block != s.bits_per_element * (block ? 16 : 1)) {
            return false;
        }
    }
    return true;
}
static_assert(SizesConsistent());

const FormatSizes& SizesOf(DataFormat format) {
    const u32 v = static_cast<u32>(format);
    ASSERT_MSG(v <= kMaxDataFormat, "Invalid data format = {}", v);
    return kSizes[v];
}

bool IsFormat32Family(DataFormat data) {
    return data == DataFormat::Format32 || data == DataFormat::Format32_32 || data == DataFormat::Format32_32_32 ||
           data == DataFormat::Format32_32_32_32;
}

} // namespace

float ApplySingle(const float values[4], CompSwizzle selector) {
    switch (selector) {
    case CompSwizzle::Zero:
        return 0.0f;
    case CompSwizzle::One:
        return 1.0f;
    case CompSwizzle::Red:
    case CompSwizzle::Green:
    case CompSwizzle::Blue:
    case CompSwizzle::Alpha:
        // Red is 4, so Red to Alpha (4 to 7) become indices 0 to 3.
        return values[static_cast<u32>(selector) - static_cast<u32>(CompSwizzle::Red)];
    }
    UNREACHABLE();
}

std::string_view NameOf(DataFormat format) {
    switch (format) {
#define KW_X(value, name, ...) \
    case DataFormat::name:     \
        return #name;
        KW_AMDGPU_DATA_FORMATS(KW_X)
#undef KW_X
    }
    UNREACHABLE();
}

std::string_view NameOf(NumberFormat format) {
    switch (format) {
#define KW_X(value, name)    \
    case NumberFormat::name: \
        return #name;
        KW_AMDGPU_NUMBER_FORMATS(KW_X)
#undef KW_X
    }
    UNREACHABLE();
}

u32 NumComponents(DataFormat format) {
    return SizesOf(format).components;
}

u32 NumBitsPerBlock(DataFormat format) {
    return SizesOf(format).bits_per_block;
}

u32 NumBitsPerElement(DataFormat format) {
    return SizesOf(format).bits_per_element;
}

NumberFormat RemapNumberFormat(NumberFormat number, DataFormat data) {
    switch (number) {
    case NumberFormat::Unorm:
        // Vulkan has no 32-bit normalized format, so the raw integer is viewed and
        // MapNumberConversion answers Uint32AsUnorm for the same data formats.
        return IsFormat32Family(data) ? NumberFormat::Uint : NumberFormat::Unorm;
    case NumberFormat::Uscaled:
        return NumberFormat::Uint;
    case NumberFormat::Sscaled:
    case NumberFormat::SnormNz:
        return NumberFormat::Sint;
    case NumberFormat::Float:
        return data == DataFormat::Format8 ? NumberFormat::Uint : NumberFormat::Float;
    case NumberFormat::Srgb:
        // Block formats without an sRGB host form are decoded in the shader.
        return data == DataFormat::FormatBc4 || data == DataFormat::FormatBc5 || data == DataFormat::FormatBc6
                   ? NumberFormat::Unorm
                   : NumberFormat::Srgb;
    case NumberFormat::Ubnorm:
        return NumberFormat::Unorm;
    default:
        return number;
    }
}

NumberConversion MapNumberConversion(NumberFormat number, DataFormat data) {
    switch (number) {
    case NumberFormat::Unorm:
        return IsFormat32Family(data) ? NumberConversion::Uint32AsUnorm : NumberConversion::NoConversion;
    case NumberFormat::Uscaled:
        return NumberConversion::UintAsUscaled;
    case NumberFormat::Sscaled:
        return NumberConversion::SintAsSscaled;
    // The fix-up depends on the component width, since the Sint view returns an unscaled integer.
    // Only the 8-bit and 16-bit layouts listed are accepted; another data format is fatal.
    case NumberFormat::SnormNz:
        switch (data) {
        case DataFormat::Format8:
        case DataFormat::Format8_8:
        case DataFormat::Format8_8_8_8:
            return NumberConversion::Sint8AsSnormNz;
        case DataFormat::Format16:
        case DataFormat::Format16_16:
        case DataFormat::Format16_16_16_16:
            return NumberConversion::Sint16AsSnormNz;
        default:
            UNREACHABLE_MSG("data_fmt = {}", static_cast<u32>(data));
        }
    case NumberFormat::Srgb:
        return data == DataFormat::FormatBc6 ? NumberConversion::UnormAsSrgb : NumberConversion::NoConversion;
    case NumberFormat::Ubnorm:
        return NumberConversion::UnormAsUbnorm;
    default:
        return NumberConversion::NoConversion;
    }
}

} // namespace AmdGpu
