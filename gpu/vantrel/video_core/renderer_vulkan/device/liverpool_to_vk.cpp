/*
 * Translates guest surface and depth format pairs into Vulkan formats. The surface rows are
 * written once, with the features asked of each format, and are spread at compile time into a flat
 * array, so that a surface lookup is a range check and one load. TrySurfaceFormat reads that array
 * and SurfaceFormat adds a fatal check on top, while the short depth table is simply scanned. The
 * rows are also handed out as spans, so an edited row changes both the lookups and what those
 * callers see. All tables are constants, so calls need no order and no lock.
 */
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"

#include <array>

#include "common/assert.h"

namespace Vulkan::LiverpoolToVK {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using F = vk::FormatFeatureFlagBits2;
using Flags = vk::FormatFeatureFlags2;

// What the renderer asks of each kind of surface format.
constexpr Flags kFull = F::eSampledImage | F::eStorageImage | F::eVertexBuffer | F::eColorAttachment |
                        F::eTransferSrc | F::eTransferDst | F::eStorageReadWithoutFormat |
                        F::eStorageWriteWithoutFormat;
// No storage use and no colour target; the three-component 32-bit rows are an example.
constexpr Flags kVertexSampled = F::eSampledImage | F::eVertexBuffer | F::eTransferSrc | F::eTransferDst;
// Can be rendered to, but asks for neither storage nor vertex use.
constexpr Flags kSrgbTarget = F::eSampledImage | F::eColorAttachment | F::eTransferSrc | F::eTransferDst;
// The minimum, used among others for the block-compressed rows, which are only sampled and copied.
constexpr Flags kSampled = F::eSampledImage | F::eTransferSrc | F::eTransferDst;
// Everything in kFull except vertex fetch: 0x18000C0C3 less 0x40 is 0x18000C083.
constexpr Flags kPacked = kFull & ~Flags(F::eVertexBuffer);
// These checks pin the masks bit by bit. The two storage-without-format features are bits 31 and
// 32, so the value does not fit in 32 bits.
static_assert(static_cast<u64>(kFull) == 0x18000C0C3ull);
static_assert(static_cast<u64>(kVertexSampled) == 0xC041ull);
static_assert(static_cast<u64>(kSrgbTarget) == 0xC081ull);
static_assert(static_cast<u64>(kSampled) == 0xC001ull);
static_assert(static_cast<u64>(kPacked) == 0x18000C083ull);

// Stores the enums as plain numbers, so that surface and depth rows can share one struct.
constexpr SurfaceFormatEntry Row(DataFormat data, NumberFormat number, vk::Format format, Flags flags) {
    return {static_cast<u32>(data), static_cast<u32>(number), format, flags};
}

// Supplies the enum prefixes: Format8, Unorm, R8Unorm becomes DataFormat::Format8,
// NumberFormat::Unorm, vk::Format::eR8Unorm.
#define KW_ROW(data, number, format, flags) \
    Row(DataFormat::data, NumberFormat::number, vk::Format::e##format, flags)

// Give each pair of data and number format one row only, because in kSurfaceLookup a later
// duplicate would replace the earlier one. Different pairs may share a Vulkan format, as Snorm and
// SnormNz of Format16_16_16_16 do with different flags. Vulkan's BC6H formats are float only, so
// there Unorm and Snorm select the unsigned and the signed variant.
constexpr std::array kSurfaceFormats{
    KW_ROW(FormatInvalid, Unorm, Undefined, kFull),
    KW_ROW(FormatInvalid, Snorm, Undefined, kFull),
    KW_ROW(FormatInvalid, Uscaled, Undefined, kVertexSampled),
    KW_ROW(FormatInvalid, Sscaled, Undefined, kVertexSampled),
    KW_ROW(FormatInvalid, Uint, Undefined, kFull),
    KW_ROW(FormatInvalid, Sint, Undefined, kFull),
    KW_ROW(FormatInvalid, SnormNz, Undefined, kVertexSampled),
    KW_ROW(FormatInvalid, Float, Undefined, kFull),
    KW_ROW(FormatInvalid, Srgb, Undefined, kSrgbTarget),
    KW_ROW(FormatInvalid, Ubnorm, Undefined, kSampled),
    KW_ROW(FormatInvalid, UbnormNz, Undefined, kSampled),
    KW_ROW(FormatInvalid, Ubint, Undefined, kSampled),
    KW_ROW(FormatInvalid, Unscaled, Undefined, kSampled),
    KW_ROW(Format8, Unorm, R8Unorm, kFull),
    KW_ROW(Format8, Snorm, R8Snorm, kFull),
    KW_ROW(Format8, Uint, R8Uint, kFull),
    KW_ROW(Format8, Sint, R8Sint, kFull),
    KW_ROW(Format8, Srgb, R8Srgb, kSrgbTarget),
    KW_ROW(Format16, Unorm, R16Unorm, kFull),
    KW_ROW(Format16, Snorm, R16Snorm, kFull),
    KW_ROW(Format16, Uint, R16Uint, kFull),
    KW_ROW(Format16, Sint, R16Sint, kFull),
    KW_ROW(Format16, Float, R16Sfloat, kFull),
    KW_ROW(Format8_8, Unorm, R8G8Unorm, kFull),
    KW_ROW(Format8_8, Snorm, R8G8Snorm, kFull),
    KW_ROW(Format8_8, Uint, R8G8Uint, kFull),
    KW_ROW(Format8_8, Sint, R8G8Sint, kFull),
    KW_ROW(Format8_8, Srgb, R8G8Srgb, kSrgbTarget),
    KW_ROW(Format32, Uint, R32Uint, kFull),
    KW_ROW(Format32, Sint, R32Sint, kFull),
    KW_ROW(Format32, Float, R32Sfloat, kFull),
    KW_ROW(Format16_16, Unorm, R16G16Unorm, kFull),
    KW_ROW(Format16_16, Snorm, R16G16Snorm, kFull),
    KW_ROW(Format16_16, Uint, R16G16Uint, kFull),
    KW_ROW(Format16_16, Sint, R16G16Sint, kFull),
    KW_ROW(Format16_16, Float, R16G16Sfloat, kFull),
    KW_ROW(Format10_11_11, Float, B10G11R11UfloatPack32, kFull),
    KW_ROW(Format2_10_10_10, Unorm, A2B10G10R10UnormPack32, kFull),
    KW_ROW(Format2_10_10_10, Snorm, A2B10G10R10SnormPack32, kFull),
    KW_ROW(Format2_10_10_10, Uint, A2B10G10R10UintPack32, kFull),
    KW_ROW(Format2_10_10_10, Sint, A2B10G10R10SintPack32, kFull),
    KW_ROW(Format8_8_8_8, Unorm, R8G8B8A8Unorm, kFull),
    KW_ROW(Format8_8_8_8, Snorm, R8G8B8A8Snorm, kFull),
    KW_ROW(Format8_8_8_8, Uint, R8G8B8A8Uint, kFull),
    KW_ROW(Format8_8_8_8, Sint, R8G8B8A8Sint, kFull),
    KW_ROW(Format8_8_8_8, Srgb, R8G8B8A8Srgb, kSrgbTarget),
    KW_ROW(Format32_32, Uint, R32G32Uint, kFull),
    KW_ROW(Format32_32, Sint, R32G32Sint, kFull),
    KW_ROW(Format32_32, Float, R32G32Sfloat, kFull),
    KW_ROW(Format16_16_16_16, Unorm, R16G16B16A16Unorm, kFull),
    KW_ROW(Format16_16_16_16, Snorm, R16G16B16A16Snorm, kFull),
    KW_ROW(Format16_16_16_16, Uint, R16G16B16A16Uint, kFull),
    KW_ROW(Format16_16_16_16, Sint, R16G16B16A16Sint, kFull),
    KW_ROW(Format16_16_16_16, SnormNz, R16G16B16A16Snorm, kVertexSampled),
    KW_ROW(Format16_16_16_16, Float, R16G16B16A16Sfloat, kFull),
    KW_ROW(Format32_32_32, Uint, R32G32B32Uint, kVertexSampled),
    KW_ROW(Format32_32_32, Sint, R32G32B32Sint, kVertexSampled),
    KW_ROW(Format32_32_32, Float, R32G32B32Sfloat, kVertexSampled),
    KW_ROW(Format32_32_32_32, Uint, R32G32B32A32Uint, kFull),
    KW_ROW(Format32_32_32_32, Sint, R32G32B32A32Sint, kFull),
    KW_ROW(Format32_32_32_32, Float, R32G32B32A32Sfloat, kFull),
    KW_ROW(Format5_6_5, Unorm, R5G6B5UnormPack16, kPacked),
    KW_ROW(Format1_5_5_5, Unorm, A1R5G5B5UnormPack16, kPacked),
    KW_ROW(Format5_5_5_1, Unorm, R5G5B5A1UnormPack16, kPacked),
    KW_ROW(Format4_4_4_4, Unorm, B4G4R4A4UnormPack16, kPacked),
    KW_ROW(Format5_9_9_9, Float, E5B9G9R9UfloatPack32, kSampled),
    KW_ROW(FormatBc1, Unorm, Bc1RgbaUnormBlock, kSampled),
    KW_ROW(FormatBc1, Srgb, Bc1RgbaSrgbBlock, kSampled),
    KW_ROW(FormatBc2, Unorm, Bc2UnormBlock, kSampled),
    KW_ROW(FormatBc2, Srgb, Bc2SrgbBlock, kSampled),
    KW_ROW(FormatBc3, Unorm, Bc3UnormBlock, kSampled),
    KW_ROW(FormatBc3, Srgb, Bc3SrgbBlock, kSampled),
    KW_ROW(FormatBc4, Unorm, Bc4UnormBlock, kSampled),
    KW_ROW(FormatBc4, Snorm, Bc4SnormBlock, kSampled),
    KW_ROW(FormatBc5, Unorm, Bc5UnormBlock, kSampled),
    KW_ROW(FormatBc5, Snorm, Bc5SnormBlock, kSampled),
    KW_ROW(FormatBc6, Unorm, Bc6HUfloatBlock, kSampled),
    KW_ROW(FormatBc6, Snorm, Bc6HSfloatBlock, kSampled),
    KW_ROW(FormatBc7, Unorm, Bc7UnormBlock, kSampled),
    KW_ROW(FormatBc7, Srgb, Bc7SrgbBlock, kSampled),
};
#undef KW_ROW
// The array takes its size from the rows, so adding or removing one must be matched here.
static_assert(kSurfaceFormats.size() == 80);

constexpr Flags kDepthTarget = F::eDepthStencilAttachment;
static_assert(static_cast<u64>(kDepthTarget) == 0x200ull);

// The pair 0, 0 is a real row: it yields Undefined without being fatal. Stencil without a Z format
// (0, 1) gets the same combined format as 3, 1. Z format 2 has no row, so DepthFormat is fatal for
// it.
constexpr std::array kDepthFormats{
    SurfaceFormatEntry{0, 0, vk::Format::eUndefined, kDepthTarget},
    SurfaceFormatEntry{0, 1, vk::Format::eD32SfloatS8Uint, kDepthTarget},
    SurfaceFormatEntry{1, 0, vk::Format::eD16Unorm, kDepthTarget},
    SurfaceFormatEntry{1, 1, vk::Format::eD16UnormS8Uint, kDepthTarget},
    SurfaceFormatEntry{3, 0, vk::Format::eD32Sfloat, kDepthTarget},
    SurfaceFormatEntry{3, 1, vk::Format::eD32SfloatS8Uint, kDepthTarget},
};

// Indexed by data format * 16 | number format; guest descriptors carry six
// and four bits, so anything wider has no entry.
constexpr u32 kDataFormats = 64;
// Has to stay a power of two, because the number format is ORed into the index and not added. Data
// 10 with number 4 gives 10 * 16 | 4 = 164.
constexpr u32 kNumberFormats = 16;

// Built by the compiler, so a row whose data format lies outside the table stops the build instead
// of writing past the array.
constexpr std::array<vk::Format, kDataFormats * kNumberFormats> kSurfaceLookup = [] {
    std::array<vk::Format, kDataFormats * kNumberFormats> table{};
    // A pair without a row therefore reads the same as a FormatInvalid row; SurfaceFormat has to
    // look at the data format to tell them apart.
    table.fill(vk::Format::eUndefined);
    for (const SurfaceFormatEntry& row : kSurfaceFormats) {
        table[row.format * kNumberFormats | row.second] = row.vk_format;
    }
    return table;
}();
// 64 * 16 entries of 4 bytes each.
static_assert(sizeof(kSurfaceLookup) == 4096);

} // namespace

// The span points at a constant with static lifetime, so callers may keep it.
std::span<const SurfaceFormatEntry> SurfaceFormats() {
    return kSurfaceFormats;
}

std::span<const SurfaceFormatEntry> DepthFormats() {
    return kDepthFormats;
}

vk::Format TrySurfaceFormat(DataFormat data_format, NumberFormat num_format) {
    const u32 data = static_cast<u32>(data_format);
    const u32 number = static_cast<u32>(num_format);
    // Both parts are checked separately, as a number format that is too wide would land in another
    // row: data 2 with number 17 gives 2 * 16 | 17 = 49, the entry of data 3 with number 1.
    if (data >= kDataFormats || number >= kNumberFormats) {
        return vk::Format::eUndefined;
    }
    return kSurfaceLookup[data * kNumberFormats | number];
}

vk::Format SurfaceFormat(DataFormat data_format, NumberFormat num_format) {
    const vk::Format format = TrySurfaceFormat(data_format, num_format);
    // The data format alone excuses an Undefined result, so FormatInvalid passes with whatever
    // number format comes with it.
    ASSERT_MSG(format != vk::Format::eUndefined || data_format == DataFormat::FormatInvalid,
               "Unknown data_format={} and num_format={}", static_cast<u32>(data_format),
               static_cast<u32>(num_format));
    return format;
}

// Both values must match one row: 1 with 1 gives D16UnormS8Uint, while 1 with 0 gives D16Unorm.
vk::Format DepthFormat(AmdGpu::DepthBuffer::ZFormat z_format, AmdGpu::DepthBuffer::StencilFormat stencil_format) {
    for (const SurfaceFormatEntry& row : kDepthFormats) {
        if (row.format == static_cast<u32>(z_format) && row.second == static_cast<u32>(stencil_format)) {
            return row.vk_format;
        }
    }
    // Reached when no row matched. There is no value to return from here, so the macro must not
    // come back.
    KW_ASSERT_FAIL("Assertion Failed!\nUnknown z_format={} and stencil_format={}", static_cast<u32>(z_format),
                   static_cast<u32>(stencil_format));
}

} // namespace Vulkan::LiverpoolToVK
