// Clear colours of colour targets: the packed clear words decoded by data
// and number format, then routed through the target's component swap.
#include <array>
#include <bit>
#include <optional>

#include "common/assert.h"
#include "common/number_utils.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"

namespace Vulkan::LiverpoolToVK {
namespace {

using AmdGpu::CompSwizzle;
using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using Selectors = std::array<CompSwizzle, 4>;
using Words = std::array<u32, 4>;

// A selector says which decoded value an output channel takes its bits from: X the first, Y the
// second, Z the third, W the fourth. O asks for zero instead, which fills the channels a format
// lacks.
constexpr CompSwizzle X = CompSwizzle::Red;
constexpr CompSwizzle Y = CompSwizzle::Green;
constexpr CompSwizzle Z = CompSwizzle::Blue;
constexpr CompSwizzle W = CompSwizzle::Alpha;
constexpr CompSwizzle O = CompSwizzle::Zero;

// Indexed by component swap * 4 + component count - 1.
constexpr std::array<Selectors, 16> kMrtSwizzles{{
    {X, O, O, O}, {X, Y, O, O}, {X, Y, Z, O}, {X, Y, Z, W},
    {Y, O, O, O}, {X, W, O, O}, {X, Y, W, O}, {Z, Y, X, W},
    {Z, O, O, O}, {Y, X, O, O}, {Z, Y, X, O}, {W, Z, Y, X},
    {W, O, O, O}, {W, X, O, O}, {W, Y, X, O}, {W, X, Y, Z},
}};

// Held as bits because the word arrays carry floats and integers alike. Its counterpart for
// integer formats is a plain 1.
constexpr u32 kOne = 0x3F800000u; // 1.0f
constexpr u32 kNumberTypeSrgb = 6; // the info register's code for sRGB

// Packs a decoded float into a word by its bit pattern, not its numeric value: Bits(1.0f) is
// 0x3F800000, not 1.
u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

// Bits first..last of a word.
constexpr u32 Field(u32 word, u32 first, u32 last) {
    // Both ends are included, so Field(w0, 10, 20) shifts right by 10 and keeps 11 bits with the
    // mask 0x7FF. The span must stay below 32 bits: 0..31 would shift 1u by 32, which is
    // undefined.
    return (word >> first) & ((1u << (last - first + 1)) - 1u);
}

// The macro list expands into one case label per format, so this check follows the format table by
// itself when formats are added. A value cast from a register that equals no enumerator meets no
// case and falls out to false.
bool IsNamed(DataFormat format) {
    switch (format) {
#define KW_X(value, name, ...) case DataFormat::name:
        KW_AMDGPU_DATA_FORMATS(KW_X)
#undef KW_X
        return true;
    }
    return false;
}

bool IsInteger(NumberFormat number) {
    return number == NumberFormat::Uint || number == NumberFormat::Sint;
}

// The selectors of the target, adjusted for the formats whose packing puts
// the components in another order.
Selectors SelectorsFor(DataFormat format, u32 components, u32 comp_swap) {
    // Needs components in 1..4 and comp_swap in 0..3, because the lookup is unchecked. Four
    // components with swap 1 give 1 * 4 + 4 - 1 = 7, the row {Z, Y, X, W}. Zero components with
    // swap 0 would wrap the unsigned index far past the table, so the caller returns before this
    // point for such formats.
    Selectors s = kMrtSwizzles[comp_swap * 4 + components - 1];
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format32:
        // One-channel formats decode their data into the first value and hold a constant one in
        // the fourth. W would read that constant instead of the data, so it is turned into X: swap
        // 3 picks {W, O, O, O}, which becomes {X, O, O, O}.
        for (CompSwizzle& c : s) {
            if (c == W) {
                c = X;
            }
        }
        break;
    case DataFormat::Format11_11_10:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
        // Decode lists the fields from the lowest bit up. With swap 0 the 5_6_5 row {X, Y, Z, O}
        // becomes {Z, Y, X, O}, so red comes from the field at bit 11 and blue from the lowest
        // five bits.
        std::swap(s[0], s[2]);
        break;
    case DataFormat::Format10_10_10_2:
        // The two-bit field lies lowest in this format and is decoded first. Reversing {X, Y, Z,
        // W} to {W, Z, Y, X} gives red the field at bits 22..31 and alpha the two-bit one.
        s = {s[3], s[2], s[1], s[0]};
        break;
    case DataFormat::Format4_4_4_4:
        // A rotation by one: {X, Y, Z, W} becomes {Y, Z, W, X}, so alpha is taken from the lowest
        // four bits and red from bits 4..7.
        s = {s[1], s[2], s[3], s[0]};
        break;
    default:
        break;
    }
    return s;
}

// The four decoded values, or nothing for a number type the format does not
// take. The caller handles formats outside the table.
std::optional<Words> Decode(DataFormat format, NumberFormat number, u32 w0, u32 w1) {
    using namespace NumberUtils;
    const bool integer = IsInteger(number);
    // Fourth value for the formats below that store no alpha and do not test the number type.
    // Integer targets need 1 there, others the bits of 1.0.
    const u32 one = integer ? 1u : kOne;
    // Both arrays split the words from the low end. With w0 = 0x11223344, b[0] is 0x44 and b[3] is
    // 0x11, h[0] is 0x3344 and h[1] is 0x1122, while h[2] and h[3] come from w1. Bytes are needed
    // from the first word only, since four 8-bit channels fill it.
    const u8 b[4] = {u8(w0), u8(w0 >> 8), u8(w0 >> 16), u8(w0 >> 24)};
    const u16 h[4] = {u16(w0), u16(w0 >> 16), u16(w1), u16(w1 >> 16)};
    const bool unorm = number == NumberFormat::Unorm;
    const bool snorm = number == NumberFormat::Snorm;
    const bool srgb = number == NumberFormat::Srgb;
    const bool is_float = number == NumberFormat::Float;

    // The formats that test the number type all take integers, so an empty result can only mean a
    // non-integer type, such as Float on Format8. The three-field float formats, 5_6_5, 1_5_5_5,
    // 5_5_5_1 and 4_4_4_4 pick the same field conversions for every number type and never return
    // empty.
    switch (format) {
    case DataFormat::Format8:
        if (unorm || srgb) {
            return Words{Bits(U8ToUnorm(b[0])), 0, 0, kOne};
        }
        if (snorm) {
            return Words{Bits(S8ToSnorm(s8(b[0]))), 0, 0, kOne};
        }
        if (integer) {
            return Words{w0, 0, 0, 1};
        }
        return std::nullopt;
    case DataFormat::Format16:
        if (unorm) {
            return Words{Bits(U16ToUnorm(h[0])), 0, 0, kOne};
        }
        if (snorm) {
            return Words{Bits(S16ToSnorm(s16(h[0]))), 0, 0, kOne};
        }
        if (integer) {
            return Words{w0, 0, 0, 1};
        }
        if (is_float) {
            return Words{Bits(Uf16ToF32(h[0])), 0, 0, kOne};
        }
        return std::nullopt;
    case DataFormat::Format8_8:
        if (unorm || srgb) {
            return Words{Bits(U8ToUnorm(b[0])), Bits(U8ToUnorm(b[1])), 0, kOne};
        }
        if (snorm) {
            return Words{Bits(S8ToSnorm(s8(b[0]))), Bits(S8ToSnorm(s8(b[1]))), 0, kOne};
        }
        if (integer) {
            return Words{b[0], b[1], 0, 1};
        }
        return std::nullopt;
    case DataFormat::Format32:
        if (integer) {
            return Words{w0, 0, 0, 1};
        }
        if (is_float) {
            // The word already is a 32-bit float, so it passes through without conversion:
            // 0x3F000000 stays 0.5.
            return Words{w0, 0, 0, kOne};
        }
        return std::nullopt;
    case DataFormat::Format16_16:
        if (unorm) {
            return Words{Bits(U16ToUnorm(h[0])), Bits(U16ToUnorm(h[1])), 0, kOne};
        }
        if (snorm) {
            return Words{Bits(S16ToSnorm(s16(h[0]))), Bits(S16ToSnorm(s16(h[1]))), 0, kOne};
        }
        if (integer) {
            return Words{h[0], h[1], 0, 1};
        }
        if (is_float) {
            return Words{Bits(Uf16ToF32(h[0])), Bits(Uf16ToF32(h[1])), 0, kOne};
        }
        return std::nullopt;
    case DataFormat::Format10_11_11:
        // The fields start at bits 0, 11 and 22, and the topmost is the one with only 10 bits,
        // hence the different conversion for the third value.
        return Words{Bits(Uf11ToF32(u16(Field(w0, 0, 10)))), Bits(Uf11ToF32(u16(Field(w0, 11, 21)))),
                     Bits(Uf10ToF32(u16(Field(w0, 22, 31)))), one};
    case DataFormat::Format11_11_10:
        // Here the 10-bit field is the lowest, so the starts move to bits 0, 10 and 21.
        // SelectorsFor exchanges the first and third selectors to match.
        return Words{Bits(Uf10ToF32(u16(Field(w0, 0, 9)))), Bits(Uf11ToF32(u16(Field(w0, 10, 20)))),
                     Bits(Uf11ToF32(u16(Field(w0, 21, 31)))), one};
    case DataFormat::Format10_10_10_2: {
        const u32 f[4] = {Field(w0, 0, 1), Field(w0, 2, 11), Field(w0, 12, 21), Field(w0, 22, 31)};
        if (unorm) {
            return Words{Bits(U2ToUnorm(u8(f[0]))), Bits(U10ToUnorm(u16(f[1]))), Bits(U10ToUnorm(u16(f[2]))),
                         Bits(U10ToUnorm(u16(f[3])))};
        }
        if (snorm) {
            return Words{Bits(S2ToSnorm(s8(f[0]))), Bits(S10ToSnorm(s16(f[1]))), Bits(S10ToSnorm(s16(f[2]))),
                         Bits(S10ToSnorm(s16(f[3])))};
        }
        if (integer) {
            return Words{f[0], f[1], f[2], f[3]};
        }
        return std::nullopt;
    }
    case DataFormat::Format2_10_10_10: {
        const u32 f[4] = {Field(w0, 0, 9), Field(w0, 10, 19), Field(w0, 20, 29), Field(w0, 30, 31)};
        if (unorm) {
            return Words{Bits(U10ToUnorm(u16(f[0]))), Bits(U10ToUnorm(u16(f[1]))), Bits(U10ToUnorm(u16(f[2]))),
                         Bits(U2ToUnorm(u8(f[3])))};
        }
        if (snorm) {
            return Words{Bits(S10ToSnorm(s16(f[0]))), Bits(S10ToSnorm(s16(f[1]))), Bits(S10ToSnorm(s16(f[2]))),
                         Bits(S2ToSnorm(s8(f[3])))};
        }
        if (integer) {
            return Words{f[0], f[1], f[2], f[3]};
        }
        return std::nullopt;
    }
    case DataFormat::Format8_8_8_8:
        if (unorm || srgb) {
            return Words{Bits(U8ToUnorm(b[0])), Bits(U8ToUnorm(b[1])), Bits(U8ToUnorm(b[2])),
                         Bits(U8ToUnorm(b[3]))};
        }
        if (snorm) {
            return Words{Bits(S8ToSnorm(s8(b[0]))), Bits(S8ToSnorm(s8(b[1]))), Bits(S8ToSnorm(s8(b[2]))),
                         Bits(S8ToSnorm(s8(b[3])))};
        }
        if (integer) {
            return Words{b[0], b[1], b[2], b[3]};
        }
        return std::nullopt;
    case DataFormat::Format32_32:
        if (integer) {
            return Words{w0, w1, 0, 1};
        }
        if (is_float) {
            return Words{w0, w1, 0, kOne};
        }
        return std::nullopt;
    case DataFormat::Format16_16_16_16:
        if (unorm) {
            return Words{Bits(U16ToUnorm(h[0])), Bits(U16ToUnorm(h[1])), Bits(U16ToUnorm(h[2])),
                         Bits(U16ToUnorm(h[3]))};
        }
        if (snorm) {
            return Words{Bits(S16ToSnorm(s16(h[0]))), Bits(S16ToSnorm(s16(h[1]))), Bits(S16ToSnorm(s16(h[2]))),
                         Bits(S16ToSnorm(s16(h[3])))};
        }
        if (integer) {
            return Words{h[0], h[1], h[2], h[3]};
        }
        if (is_float) {
            return Words{Bits(Uf16ToF32(h[0])), Bits(Uf16ToF32(h[1])), Bits(Uf16ToF32(h[2])),
                         Bits(Uf16ToF32(h[3]))};
        }
        return std::nullopt;
    case DataFormat::Format32_32_32_32:
        // Two clear words for four channels: red, green and blue share the
        // first.
        if (integer || is_float) {
            return Words{w0, w0, w0, w1};
        }
        return std::nullopt;
    case DataFormat::Format5_6_5:
        return Words{Bits(U5ToUnorm(u8(Field(w0, 0, 4)))), Bits(U6ToUnorm(u8(Field(w0, 5, 10)))),
                     Bits(U5ToUnorm(u8((w0 >> 11) & 0xFF))), one};
    case DataFormat::Format1_5_5_5:
        return Words{Bits(U5ToUnorm(u8(Field(w0, 0, 4)))), Bits(U5ToUnorm(u8(Field(w0, 5, 9)))),
                     Bits(U5ToUnorm(u8(Field(w0, 10, 14)))), (w0 >> 15) != 0 ? kOne : 0u};
    case DataFormat::Format5_5_5_1:
        return Words{(w0 & 1) != 0 ? kOne : 0u, Bits(U5ToUnorm(u8(Field(w0, 1, 5)))),
                     Bits(U5ToUnorm(u8(Field(w0, 6, 10)))), Bits(U5ToUnorm(u8(Field(w0, 11, 15))))};
    case DataFormat::Format4_4_4_4:
        return Words{Bits(U4ToUnorm(u8(Field(w0, 0, 3)))), Bits(U4ToUnorm(u8(Field(w0, 4, 7)))),
                     Bits(U4ToUnorm(u8(Field(w0, 8, 11)))), Bits(U4ToUnorm(u8((w0 >> 12) & 0xFF)))};
    default:
        break;
    }
    UNREACHABLE(); // formats outside the table never reach the decoder
}

// Must list the same formats as the switch in Decode. A format added only here would run into the
// decoder's UNREACHABLE, and one added only there would never get to it, because the caller falls
// back to black first.
bool InDecodeTable(DataFormat format) {
    switch (format) {
    case DataFormat::Format8:
    case DataFormat::Format16:
    case DataFormat::Format8_8:
    case DataFormat::Format32:
    case DataFormat::Format16_16:
    case DataFormat::Format10_11_11:
    case DataFormat::Format11_11_10:
    case DataFormat::Format10_10_10_2:
    case DataFormat::Format2_10_10_10:
    case DataFormat::Format8_8_8_8:
    case DataFormat::Format32_32:
    case DataFormat::Format16_16_16_16:
    case DataFormat::Format32_32_32_32:
    case DataFormat::Format5_6_5:
    case DataFormat::Format1_5_5_5:
    case DataFormat::Format5_5_5_1:
    case DataFormat::Format4_4_4_4:
        return true;
    default:
        return false;
    }
}

// Integer values ride in the float slots unchanged: selection only copies
// them. "One" is the float one for every format.
u32 Select(const Words& values, CompSwizzle selector) {
    const float floats[4] = {std::bit_cast<float>(values[0]), std::bit_cast<float>(values[1]),
                             std::bit_cast<float>(values[2]), std::bit_cast<float>(values[3])};
    return Bits(AmdGpu::ApplySingle(floats, selector));
}

vk::ClearValue FromWords(const Words& words) {
    vk::ClearValue value{};
    // The colour is a union of float, signed and unsigned arrays. Floats were stored as bit
    // patterns, so writing the unsigned member serves all three kinds of target.
    value.color.uint32 = words;
    return value;
}

} // namespace

vk::ClearValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer) {
    const DataFormat format = color_buffer.GetDataFormat();
    const u32 number_type = color_buffer.info.number_type;
    // Only the sRGB code is translated by hand. Other codes are cast as they are, which relies on
    // NumberFormat sharing the register's numbering.
    const NumberFormat number =
        number_type == kNumberTypeSrgb ? NumberFormat::Srgb : static_cast<NumberFormat>(number_type);
    const u32 w0 = color_buffer.clear_word[0];
    const u32 w1 = color_buffer.clear_word[1];

    // Formats without components have no selector row; a guest register may
    // still hold one, including values that have no name.
    const u32 components = IsNamed(format) ? AmdGpu::NumComponents(format) : 0;
    if (components == 0 || !InDecodeTable(format)) {
        if (IsNamed(format)) {
            LOG_ERROR("Render.Vulkan", "Unsupported color buffer format: {}", format);
        } else {
            LOG_ERROR("Render.Vulkan", "Unsupported color buffer format: {}", static_cast<u32>(format));
        }
        // Black with alpha one, returned without going through any selectors. Alpha follows the
        // number type, because an integer target would read the bits of 1.0f as 1065353216.
        return FromWords({0, 0, 0, IsInteger(number) ? 1u : kOne});
    }

    const Selectors selectors = SelectorsFor(format, components, color_buffer.info.comp_swap);
    std::optional<Words> decoded = Decode(format, number, w0, w1);
    if (!decoded) {
        LOG_ERROR("Render.Vulkan", "Unsupported number type {} for format {}", number, format);
        // The float one fits here: Decode comes back empty only for non-integer number types.
        // These words still pass through the selectors below, unlike those of the early return.
        decoded = Words{0, 0, 0, kOne};
    }
    // For Format8_8_8_8 with Uint, swap 1 and w0 = 0x80FF0040, the decoded values are 64, 0, 255,
    // 128. The selectors {Z, Y, X, W} turn them into red 255, green 0, blue 64, alpha 128.
    return FromWords({Select(*decoded, selectors[0]), Select(*decoded, selectors[1]), Select(*decoded, selectors[2]),
                      Select(*decoded, selectors[3])});
}

} // namespace Vulkan::LiverpoolToVK
