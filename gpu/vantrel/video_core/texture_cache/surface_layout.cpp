// The guest's byte layout of each mip level: linear aligned, micro-tiled in
// 8x8 tiles, or macro-tiled in bank- and pipe-interleaved tiles.
#include "video_core/texture_cache/surface_layout.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "common/logging/log.h"
#include "video_core/texture_cache/image_info.h"

namespace VideoCore {
namespace {

using Table = std::array<std::array<std::array<MacroTileExtent, kNumElementClasses>, kNumTableTileModes>,
                         kNumSampleClasses>;

// Both tables are indexed by sample class, tile mode and element class. Entries that
// BuildMacroTables skips stay {0, 0}, which UpdateSize takes as a refusal.
struct MacroTables {
    Table normal{};
    Table alt{};
};

// Derived once from the tiling parameters; the partially resident 3D thin
// mode takes the rows of the 2D one.
MacroTables BuildMacroTables() {
    MacroTables tables;
    for (u32 s = 0; s < kNumSampleClasses; ++s) {
        for (u32 m = 0; m < kNumTableTileModes; ++m) {
            const auto mode = static_cast<AmdGpu::TileMode>(m == 18 ? 17 : m);
            if (!AmdGpu::IsMacroTiled(AmdGpu::GetArrayMode(mode))) {
                continue;
            }
            const u32 pipes = AmdGpu::GetPipeCount(AmdGpu::GetPipeConfig(mode));
            for (u32 e = 0; e < kNumElementClasses; ++e) {
                // The indices are logarithms: element class 2 stands for 8 << 2 = 32 bits and
                // sample class 1 for 2 samples.
                const auto macro = AmdGpu::CalculateMacrotileMode(mode, 8u << e, 1u << s);
                if (static_cast<u32>(macro) >= 16) {
                    continue;
                }
                const u32 bank_width = AmdGpu::GetBankWidth(macro);
                const u32 aspect = AmdGpu::GetMacrotileAspect(macro);
                // The aspect moves extent from height to width. With bank width 1, 8 pipes and
                // aspect 2 the width is 8 * 1 * 8 * 2 = 128; with bank height 2 and 16 banks the
                // height is 8 * 2 * 16 / 2 = 128.
                tables.normal[s][m][e] = {8 * bank_width * pipes * aspect,
                                          8 * AmdGpu::GetBankHeight(macro) * AmdGpu::GetNumBanks(macro) / aspect};
                const u32 alt_aspect = AmdGpu::GetAltMacrotileAspect(macro);
                // The alternate layout fixes the pipe count at 16 and has its own aspect, bank
                // height and bank count, but shares the bank width.
                tables.alt[s][m][e] = {8 * bank_width * 16 * alt_aspect,
                                       8 * AmdGpu::GetAltBankHeight(macro) * AmdGpu::GetAltNumBanks(macro) /
                                           alt_aspect};
            }
        }
    }
    return tables;
}

const MacroTables& Tables() {
    // Built on the first call; the language makes this initialisation happen once even with
    // several threads.
    static const MacroTables tables = BuildMacroTables();
    return tables;
}

// Divides rather than masks, so the alignment need not be a power of two, but it must not be zero.
// 100 aligned to 64 gives 128.
u64 AlignUp(u64 value, u64 align) {
    return (value + align - 1) / align * align;
}

// One level's padded pitch and height (in elements, blocks for block
// formats) and the bytes of one slice of one layer.
struct LevelLayout {
    u64 pitch;
    u64 height;
    u64 slice_bytes;
};

// Pads the pitch by 8 until the thickness' worth of slices fills whole
// 256-byte units; bounded since each step adds a multiple of 64 elements.
bool MicroTiled(u64 p, u64 h, u32 thickness, u32 num_bits, u32 fragments, LevelLayout& out) {
    // A 4x4 surface with 8 bits, one fragment and thickness 1 starts as 8x8, which is 64 bytes.
    // The pitch then grows through 16 and 24 to 32, where the slice reaches 256 bytes. On failure
    // the output is left untouched.
    const u64 height = AlignUp(h, 8);
    u64 pitch = AlignUp(p, 8);
    for (u32 step = 0; step < 64; ++step, pitch += 8) {
        const u64 slice = (u64{fragments} * num_bits * height * pitch + 7) / 8;
        if (thickness * slice % 256 == 0) {
            out = {pitch, height, slice};
            return true;
        }
    }
    return false;
}

void LogRefusal(const ImageInfo& info, const char* why) {
    LOG_ERROR("Render.Vulkan",
              "Image {:#x} ({}x{}x{}, {} levels, {} layers, {} bits, {} fragments, tile mode {}) refused: {}",
              info.guest_address, info.pitch, info.height, info.depth, info.levels, info.layers, info.num_bits,
              info.num_fragments, static_cast<u32>(info.tile_mode), why);
}

} // namespace

MacroTileExtent GetMacroTileExtent(bool alt_tile, u32 sample_class, AmdGpu::TileMode mode, u32 element_class) {
    const u32 m = static_cast<u32>(mode);
    if (sample_class >= kNumSampleClasses || m >= kNumTableTileModes || element_class >= kNumElementClasses) {
        return {0, 0};
    }
    const Table& table = alt_tile ? Tables().alt : Tables().normal;
    return table[sample_class][m][element_class];
}

// Describes the copy of one level, all layers at once, between a buffer and the image. The level
// index is not checked. The padded pitch and height describe the buffer, while the extent stays
// within the real level: width 100 at level 2 is 25, even with a pitch of 32. A zero pitch or
// height means tightly packed to Vulkan, so the level's own size is used then.
vk::BufferImageCopy ImageInfo::LevelCopy(u32 level, vk::ImageAspectFlags aspect) const {
    const MipInfo& mip = mips_layout[level];
    const u32 w = std::max(width >> level, 1u);
    const u32 h = std::max(height >> level, 1u);
    const u32 d = props.is_volume ? std::max(depth >> level, 1u) : 1u;
    return vk::BufferImageCopy{
        mip.offset,
        mip.pitch,
        mip.height,
        vk::ImageSubresourceLayers{aspect, level, 0, layers},
        vk::Offset3D{0, 0, 0},
        vk::Extent3D{mip.pitch ? std::min(mip.pitch, w) : w, mip.height ? std::min(mip.height, h) : h, d},
    };
}

// Fills mips_layout level by level and sets guest_size only once the last level has passed. With
// no levels the size is simply 0, and nothing is logged or refused.
void ImageInfo::UpdateSize() {
    guest_size = 0;
    if (levels == 0) {
        return;
    }
    const auto refuse = [this](const char* why) {
        LogRefusal(*this, why);
        Refuse();
    };
    if (levels > kMaxLevels) {
        return refuse("too many levels");
    }
    // Must come before the layout work: the linear branch divides by the bytes per element, which
    // would be 0 for zero bits.
    if (num_bits == 0 || num_fragments == 0 || layers == 0) {
        return refuse("no element size");
    }
    // Word 3 of a multisampled T# counts up to 2^15 fragments; no device
    // takes more than 16 samples.
    if (num_fragments > 16) {
        return refuse("more than 16 fragments");
    }
    const u32 array = static_cast<u32>(array_mode);
    // Modes 0 and 1 take the linear branch below, 2 and 3 are micro-tiled, and 4 to 15 are
    // macro-tiled.
    const bool macro = array >= 4;
    const u32 thickness = array <= 15 ? AmdGpu::GetMicroTileThickness(array_mode) : 1;
    if (array > 15) {
        return refuse("unknown array mode");
    }

    MacroTileExtent tile{};
    if (macro) {
        // Turns the counts into table indices: 4 fragments give class 2, and 32 bits give 6 - 1 -
        // 3 = 2. The check that follows is needed since 6 fragments would otherwise pass as class
        // 1, and fewer than 8 bits give a negative class.
        const u32 sample_class = static_cast<u32>(std::countr_zero(num_fragments));
        const int element_class = std::bit_width(num_bits) - 1 - 3;
        if (!std::has_single_bit(num_fragments) || num_fragments > 8 || element_class < 0 ||
            element_class >= static_cast<int>(kNumElementClasses)) {
            return refuse("outside the macro-tile table");
        }
        tile = GetMacroTileExtent(alt_tile, sample_class, tile_mode, static_cast<u32>(element_class));
        if (tile.width == 0 || tile.height == 0) {
            return refuse("no macro tile for the mode");
        }
    }

    u64 total = 0;
    for (u32 i = 0; i < levels; ++i) {
        u32 p = pitch >> i;
        u32 h = height >> i;
        // From here to the end of the layout step, sizes are in 4x4 blocks, rounded up: 10 texels
        // become 3 blocks. This precedes the power-of-two padding, which therefore pads blocks,
        // not texels. A side shifted down to 0 stays 0 here and becomes 1 below.
        if (props.is_block) {
            p = (p + 3) / 4;
            h = (h + 3) / 4;
        }
        u32 d = depth >> i;
        if (props.is_pow2) {
            p = NextPow2(p);
            h = NextPow2(h);
            d = NextPow2(d);
        } else {
            p = std::max(p, 1u);
            h = std::max(h, 1u);
            d = std::max(d, 1u);
        }

        LevelLayout level{};
        u64 slices = d;
        if (array == 1 || array == 0) {
            const u64 b = (num_bits + 7) / 8;
            const u64 v = u64{h} * num_fragments;
            u64 pitch_out = p;
            if (array == 1) {
                // For 4-byte elements the pitch step is 16 and the slice unit 64 elements. Pitch
                // 100 with 3 rows first becomes 112, but 336 is no multiple of 64, so it grows to
                // 128, where 384 is.
                const u64 a = std::max<u64>(64 / b, 8);
                const u64 s = std::max<u64>(256 / b, 64);
                pitch_out = AlignUp(p, a);
                // At most s steps: v * a * s is a multiple of s.
                while (v * pitch_out % s != 0) {
                    pitch_out += a;
                }
            }
            // Linear general has no padding: rows of exactly the pitch.
            level = {pitch_out, h, (num_bits * v * pitch_out + 7) / 8};
        } else {
            // Thick tiles hold several slices, so the depth is rounded up to whole tiles.
            slices = AlignUp(d, thickness);
            // Level 0 of a macro-tiled surface is macro-tiled however small. A later level smaller
            // than one macro tile on either side falls back to micro tiles: with 128x64 tiles, a
            // 256x256 surface has two macro levels, and its 64x64 level is micro-tiled.
            if (macro && (i == 0 || (p >= tile.width && h >= tile.height))) {
                const u64 lp = AlignUp(p, tile.width);
                const u64 lh = AlignUp(h, tile.height);
                level = {lp, lh, (u64{num_bits} * num_fragments * lp * lh + 7) / 8};
            } else if (!MicroTiled(p, h, thickness, num_bits, num_fragments, level)) {
                return refuse("no micro-tile pitch");
            }
        }
        // Back to texels, the unit Vulkan expects for buffer row length and image height. The
        // slice bytes were already worked out from blocks and do not change. A pitch of 8 blocks
        // becomes 32.
        if (props.is_block) {
            level.pitch = std::max<u64>(level.pitch * 4, 32);
            level.height = std::max<u64>(level.height * 4, 32);
        }
        const u64 size = level.slice_bytes * layers * slices;
        // Checked in 64 bits before anything is stored, so the casts below and the final
        // guest_size lose nothing.
        if (size > std::numeric_limits<u32>::max() || total + size > std::numeric_limits<u32>::max() ||
            level.pitch > std::numeric_limits<u32>::max() || level.height > std::numeric_limits<u32>::max()) {
            return refuse("larger than 4 GiB");
        }
        // The offset is the sum of the levels before it. All layers and slices of one level lie
        // together, ahead of the next level.
        mips_layout[i] = {static_cast<u32>(size), static_cast<u32>(level.pitch), static_cast<u32>(level.height),
                          static_cast<u32>(total)};
        total += size;
    }
    guest_size = static_cast<u32>(total);
}

} // namespace VideoCore
