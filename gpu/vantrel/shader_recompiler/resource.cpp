#include <algorithm>
#include <bit>
#include <utility>

#include "shader_recompiler/info.h"
#include "shader_recompiler/resource.h"

namespace Shader {

namespace {

constexpr u32 Bits(u32 word, u32 first, u32 count) {
    return (word >> first) & ((1u << count) - 1);
}

constexpr u32 SetBits(u32 word, u32 first, u32 count, u32 value) {
    const u32 mask = ((1u << count) - 1) << first;
    return (word & ~mask) | ((value << first) & mask);
}

// Descriptor dword j from the flattened buffer when mask bit j is set, else
// the compile-time value. False when an index is unknown or lies outside the
// buffer: a raw-loaded or stale record must not read past it.
template <std::size_t N>
bool ComposeSharp(std::span<const u32> flattened, const std::array<u32, N>& inline_sharp,
                  const std::array<u16, N>& sharp_dw, u8 sharp_mask, std::size_t count, std::array<u32, 8>& out) {
    out.fill(0);
    for (std::size_t j = 0; j < count; ++j) {
        if (sharp_dw[j] == UnknownSharpDword) {
            return false;
        }
    }
    for (std::size_t j = 0; j < count; ++j) {
        if ((sharp_mask >> j) & 1) {
            if (sharp_dw[j] >= flattened.size()) {
                return false;
            }
            out[j] = flattened[sharp_dw[j]];
        } else {
            out[j] = inline_sharp[j];
        }
    }
    return true;
}

// One descriptor dword as ComposeSharp picks it.
inline bool PickSharpWord(std::span<const u32> flattened, u32 inline_word, u16 index, bool from_buffer, u32& out) {
    if (index == UnknownSharpDword || (from_buffer && index >= flattened.size())) {
        return false;
    }
    out = from_buffer ? flattened[index] : inline_word;
    return true;
}

// ComposeSharp for a count known when compiling: each dword is a value of
// its own, kept in a register. Written to the stack one dword at a time and
// read back as wider words, they would stall every call.
template <std::size_t Count, std::size_t N>
bool ComposeSharpWords(std::span<const u32> flattened, const std::array<u32, N>& inline_sharp,
                       const std::array<u16, N>& sharp_dw, u8 sharp_mask, std::array<u32, Count>& out) {
    bool ok = true;
    [&]<std::size_t... J>(std::index_sequence<J...>) {
        ((ok = ok && PickSharpWord(flattened, inline_sharp[J], sharp_dw[J], ((sharp_mask >> J) & 1) != 0, out[J])),
         ...);
    }(std::make_index_sequence<Count>{});
    return ok;
}

AmdGpu::Image NullImage(bool is_depth) {
    std::array<u32, 8> dw{};
    // Data format bits 20-25 and number format bits 26-29 of dword 1.
    dw[1] = is_depth ? (4u << 20) | (7u << 26) : (10u << 20);
    // Identity component selects, tiling index 13, type 9 (2D).
    dw[3] = 0x90D00FAC;
    return std::bit_cast<AmdGpu::Image>(dw);
}

} // namespace

AmdGpu::Buffer BufferResource::GetSharp(const Info& info) const {
    const Info::SharpSource source = info.GetSharpSource();
    std::array<u32, 4> dw{};
    if (!ComposeSharpWords(source.flattened, inline_sharp, sharp_dw, sharp_mask, dw)) {
        return AmdGpu::Buffer::Null();
    }
    switch (sharp_fixup) {
    case BufferSharpFixup::StridePatch:
        dw[1] |= fixup_value;
        break;
    case BufferSharpFixup::InlineConstantBuffer: {
        // The 40-bit base address wraps; the bits above it stay.
        constexpr u64 mask = (u64{1} << 40) - 1;
        const u64 low = dw[0] | (u64{dw[1]} << 32);
        const u64 base = ((low & mask) + source.code_base) & mask;
        const u64 patched = (low & ~mask) | base;
        dw[0] = static_cast<u32>(patched);
        dw[1] = static_cast<u32>(patched >> 32);
        break;
    }
    case BufferSharpFixup::None:
        break;
    }
    if (Bits(dw[3], 30, 2) != 0) {
        return AmdGpu::Buffer::Null();
    }
    const std::array<u32, 4> words{dw[0], dw[1], dw[2], dw[3]};
    return std::bit_cast<AmdGpu::Buffer>(words);
}

bool BufferResource::IsSameBinding(const BufferResource& other) const noexcept {
    return inline_sharp == other.inline_sharp && sharp_dw == other.sharp_dw && sharp_mask == other.sharp_mask &&
           buffer_type == other.buffer_type && sharp_fixup == other.sharp_fixup && fixup_value == other.fixup_value;
}

void BufferResource::Merge(const BufferResource& other) noexcept {
    used_types |= other.used_types;
    is_written |= other.is_written;
    is_formatted |= other.is_formatted;
}

AmdGpu::Image ImageResource::GetSharp(const Info& info) const {
    const Info::SharpSource source = info.GetSharpSource();
    const std::size_t count = is_r128 ? 4 : 8;
    std::array<u32, 8> dw;
    if (!ComposeSharp(source.flattened, inline_sharp, sharp_dw, sharp_mask, count, dw)) {
        return NullImage(is_depth);
    }
    u32 depth = Bits(dw[4], 0, 13);
    u32 pitch = Bits(dw[4], 13, 14);
    if (is_r128) {
        // A short descriptor has no pitch: the width stands in for it.
        depth = 0;
        pitch = Bits(dw[2], 0, 14);
    }
    if (sharp_patch == ImageSharpPatch::CubeAs2DArray) {
        dw[3] = SetBits(dw[3], 28, 4, static_cast<u32>(AmdGpu::ImageType::Color2DArray));
        // Six layers per cube; depth is the last array layer.
        depth = (6 * depth + 5) & 0x1FFF;
    } else if (Bits(dw[3], 31, 1) == 0) {
        return NullImage(is_depth);
    }
    if (is_depth) {
        const u32 data_format = Bits(dw[1], 20, 6);
        if (data_format != 2 && data_format != 4) {
            return NullImage(true);
        }
    }
    dw[4] = SetBits(SetBits(dw[4], 0, 13, depth), 13, 14, pitch);
    return std::bit_cast<AmdGpu::Image>(dw);
}

bool ImageResource::IsSameBinding(const ImageResource& other) const noexcept {
    return inline_sharp == other.inline_sharp && sharp_dw == other.sharp_dw && sharp_mask == other.sharp_mask &&
           is_array == other.is_array && mip_storage == other.mip_storage && mip_level == other.mip_level &&
           sharp_patch == other.sharp_patch;
}

void ImageResource::Merge(const ImageResource& other) noexcept {
    is_atomic |= other.is_atomic;
    is_written |= other.is_written;
    is_texel_access |= other.is_texel_access;
}

bool SamplerResource::IsSameBinding(const SamplerResource& other) const noexcept {
    return inline_sharp == other.inline_sharp && sharp_dw == other.sharp_dw && sharp_mask == other.sharp_mask &&
           sharp_patch == other.sharp_patch && aux_sharp_dw == other.aux_sharp_dw && is_depth == other.is_depth;
}

} // namespace Shader
