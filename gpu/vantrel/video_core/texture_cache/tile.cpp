// The addressing equations of the tiling shaders, evaluated on the CPU.
#include "video_core/texture_cache/tile.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "video_core/amdgpu/tiling.h"

namespace VideoCore {
namespace {

u32 Bit(u32 value, u32 index) {
    return (value >> index) & 1u;
}

// Packs the low three bits of x, y and z into the element's index inside its micro tile. Entry i
// of p becomes bit i of the index, and entries an ordering leaves out stay 0. Higher coordinate
// bits are ignored, so callers pass full image coordinates. In modes 1 and 2, x = 5 and y = 3 give
// the bits 1, 1, 0, 1, 1, 0 and so index 1 + 2 + 8 + 16 = 27.
u32 PixelIndex(const TilingConstants& c, u32 bpe, u32 x, u32 y, u32 z) {
    const u32 x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
    const u32 y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
    const u32 z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
    std::array<u32, 9> p{};
    switch (c.micro_tile_mode) {
    case 0:
        switch (bpe) {
        case 8:
            p = {x0, x1, x2, y1, y0, y2};
            break;
        case 16:
            p = {x0, x1, x2, y0, y1, y2};
            break;
        case 32:
            p = {x0, x1, y0, x2, y1, y2};
            break;
        case 64:
            p = {x0, y0, x1, x2, y1, y2};
            break;
        case 128:
            p = {y0, x0, x1, x2, y1, y2};
            break;
        default:
            break; // 96 bits have no display ordering: index 0
        }
        break;
    case 1:
    case 2:
        p = {x0, y0, x1, y1, x2, y2};
        break;
    default:
        if (bpe == 8 || bpe == 16) {
            p = {x0, y0, x1, y1, z0, z1, x2, y2};
        } else if (bpe == 32) {
            p = {x0, y0, x1, z0, y1, z1, x2, y2};
        } else if (bpe == 64 || bpe == 128) {
            p = {x0, y0, z0, x1, y1, z1, x2, y2};
        } else {
            p = {0, 0, 0, 0, 0, 0, x2, y2};
        }
        // Tiles eight slices thick hold 512 elements, so they need a ninth index bit from z;
        // without it slices 4 to 7 would land on slices 0 to 3.
        if (c.micro_tile_thickness == 8) {
            p[8] = z2;
        }
        break;
    }
    u32 index = 0;
    for (u32 i = 0; i < 9; ++i) {
        index |= p[i] << i;
    }
    return index;
}

// Turns a pixel index into a byte offset, working in bits until the final division. Mode 2 keeps a
// pixel's samples together, so the stride grows with the sample count: pixel 3 at 32 bits and 4
// samples is at 3 * 32 * 4 / 8 = 48. The other modes step by one element and put the same pixel at
// 12.
u32 ElementOffset(const TilingConstants& c, u32 bpe, u32 pixel_index) {
    // Sample 0 only, so the sample offset is 0 in both forms.
    const u32 pixel_offset = c.micro_tile_mode == 2 ? pixel_index * bpe * c.num_samples : pixel_index * bpe;
    return pixel_offset / 8;
}

// For these modes MacroAddress picks the pipe and bank from the position inside the macro tile.
// TileBase does not do that reduction, which is why CanUseFastPath turns these modes away.
bool IsPrtMode(u32 array_mode) {
    return array_mode == 5 || array_mode == 6 || array_mode == 9 || array_mode == 10 || array_mode == 11 ||
           array_mode == 15;
}

bool Is3DTiled(u32 array_mode) {
    return array_mode == 12 || array_mode == 13 || array_mode == 14;
}

// Each pipe bit is an XOR of tile coordinate bits; x3 is bit 3 of the pixel coordinate, the lowest
// bit of the tile column. With config 12, x = 16 sets only x4, which feeds bits 0 and 1 and gives
// pipe 3. Because the x and y bits meet only through XOR, the per-tile path can compute a column's
// and a row's contribution apart.
u32 PipeFromCoord(const TilingConstants& c, u32 pipes, u32 x, u32 y, u32 slice) {
    const u32 tx = x / 8;
    const u32 ty = y / 8;
    const u32 x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2);
    const u32 y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2);
    u32 pipe = 0;
    if (c.pipe_config == 0) {
        pipe = x3 ^ y3;
    } else if (c.pipe_config == 10) {
        pipe = (x4 ^ y3 ^ x5) | ((x3 ^ y4) << 1) | ((x5 ^ y5) << 2);
    } else if (c.pipe_config == 12) {
        pipe = (x3 ^ y3 ^ x4) | ((x4 ^ y4) << 1) | ((x5 ^ y5) << 2);
    }
    // Successive slices start on another pipe. With 8 pipes the step is 3, so slice 3 of a thin
    // layout rotates by 9 & 7 = 1. The floor of 1 keeps the step from becoming 0 with 2 pipes.
    if (Is3DTiled(c.array_mode)) {
        pipe ^= (std::max(1u, pipes / 2 - 1) * (slice / c.micro_tile_thickness)) & (pipes - 1);
    }
    return pipe;
}

// Picks the bank from coordinates scaled down so that one bank spans bank_width tiles on each pipe
// across and bank_height tiles down. As in PipeFromCoord, x and y bits are combined by XOR alone,
// and the per-tile path depends on that. The final mask wraps the swizzle and rotations and needs
// num_banks to be a power of two.
u32 BankFromCoord(const TilingConstants& c, u32 pipes, u32 bank_swizzle, u32 x, u32 y, u32 slice,
                  u32 tile_split_slice) {
    // With bank_width 1 and 8 pipes the scaled column first changes at x = 64. The names x3 to x6
    // and y3 to y6 therefore mean bits of the scaled coordinates here, not of the pixel position.
    const u32 tx = (x / 8) / (c.bank_width * pipes);
    const u32 ty = (y / 8) / c.bank_height;
    const u32 x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2), x6 = Bit(tx, 3);
    const u32 y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2), y6 = Bit(ty, 3);
    u32 bank = 0;
    switch (c.num_banks) {
    case 16:
        bank = (x3 ^ y6) | ((x4 ^ y5 ^ y6) << 1) | ((x5 ^ y4) << 2) | ((x6 ^ y3) << 3);
        break;
    case 8:
        bank = (x3 ^ y5) | ((x4 ^ y4 ^ y5) << 1) | ((x5 ^ y3) << 2);
        break;
    case 4:
        bank = (x3 ^ y4) | ((x4 ^ y3) << 1);
        break;
    case 2:
        bank = x3 ^ y3;
        break;
    default:
        break;
    }
    // Modes 4, 7 and 8 shift the bank for each step in depth, by 7 with 16 banks. The 3D modes
    // rotate the pipe instead, and the bank takes what that rotation carries over: with 8 pipes,
    // thin slice 3 makes 9, which is pipe rotation 1 and bank rotation 9 / 8 = 1.
    u32 slice_rotation = 0;
    if (c.array_mode == 4 || c.array_mode == 7 || c.array_mode == 8) {
        slice_rotation = (c.num_banks / 2 - 1) * (slice / c.micro_tile_thickness);
    } else if (Is3DTiled(c.array_mode)) {
        slice_rotation = std::max(1u, pipes / 2 - 1) * (slice / c.micro_tile_thickness) / pipes;
    }
    // With 16 banks each further split piece moves the bank by 9. MakePlan computes the same term
    // per chunk, so the list of modes and the formula have to stay equal in both places.
    u32 tile_split_rotation = 0;
    if (c.array_mode == 4 || c.array_mode == 6 || c.array_mode == 11 || c.array_mode == 12) {
        tile_split_rotation = (c.num_banks / 2 + 1) * tile_split_slice;
    }
    // The swizzle and the slice rotation are added to each other first and only then XORed in. The
    // split rotation is a separate XOR, which lets TileBase leave it out and MakePlan put it back.
    return ((bank ^ (bank_swizzle + slice_rotation)) ^ tile_split_rotation) & (c.num_banks - 1);
}

// Computes an offset as if a single pipe and bank existed, then inserts the pipe and bank numbers
// above its low 8 bits. The bank dimensions, bank count, macro tile aspect and split size in the
// constants must be nonzero, because they are divisors or make up divisors here.
u32 MacroAddress(const TilingConstants& c, u32 bpe, u32 bank_swizzle, u32 x, u32 y, u32 slice, u32 pitch,
                 u32 height) {
    const u32 pipes = c.pipe_config == 0 ? 2 : 8;
    const u32 pipe_bits = c.pipe_config == 0 ? 1 : 3;
    u32 element_offset = ElementOffset(c, bpe, PixelIndex(c, bpe, x, y, slice));
    u32 micro_tile_bytes = 64 * c.micro_tile_thickness * bpe * c.num_samples / 8;
    u32 slices_per_tile = 1;
    u32 tile_split_slice = 0;
    // A thin tile larger than the split size is cut into pieces, and each piece is stored in a
    // slice of its own. A tile of 2048 bytes with a split of 1024 has two pieces; element offset
    // 1100 falls in piece 1 at offset 76.
    if (micro_tile_bytes > c.tile_split_bytes && c.micro_tile_thickness == 1) {
        slices_per_tile = micro_tile_bytes / c.tile_split_bytes;
        tile_split_slice = element_offset / c.tile_split_bytes;
        element_offset %= c.tile_split_bytes;
        micro_tile_bytes = c.tile_split_bytes;
    }
    // With 8 pipes, 16 banks, bank width and height 1 and aspect 2, a macro tile is 128 elements
    // wide and 64 high. That is 16 * 8 = 128 micro tiles, one for each pair of pipe and bank.
    const u32 macro_tile_pitch = 8 * c.bank_width * pipes * c.macro_tile_aspect;
    const u32 macro_tile_height = 8 * c.bank_height * c.num_banks / c.macro_tile_aspect;
    // The division by pipes and banks leaves the share of a single pipe and bank, since the total
    // counts bytes before those bits are inserted. In the 128 by 64 case above, the share is one
    // micro tile.
    const u32 macro_tile_bytes =
        micro_tile_bytes * (macro_tile_pitch / 8) * (macro_tile_height / 8) / (pipes * c.num_banks);
    const u32 macro_tiles_per_row = pitch / macro_tile_pitch;
    const u32 macro_tile_offset =
        ((y / macro_tile_height) * macro_tiles_per_row + x / macro_tile_pitch) * macro_tile_bytes;
    const u32 slice_bytes = macro_tiles_per_row * (height / macro_tile_height) * macro_tile_bytes;
    // Every split piece takes up a full slice, so with two pieces per tile, piece 1 of thin slice
    // 3 starts after 2 * 3 + 1 = 7 slice sizes.
    const u32 slice_offset = slice_bytes * (tile_split_slice + slices_per_tile * (slice / c.micro_tile_thickness));
    // Neighbouring tiles in x go to different pipes, so the column is divided by the pipe count
    // before its place among the bank's tiles is taken.
    const u32 tile_offset =
        (((y / 8) % c.bank_height) * c.bank_width + ((x / 8) / pipes) % c.bank_width) * micro_tile_bytes;
    const u32 total = slice_offset + macro_tile_offset + element_offset + tile_offset;
    // This has to come after the total is formed: the total needs the full coordinates to find the
    // macro tile, while the pipe and bank here depend only on the position within it.
    if (IsPrtMode(c.array_mode)) {
        x %= macro_tile_pitch;
        y %= macro_tile_height;
    }
    const u32 pipe = PipeFromCoord(c, pipes, x, y, slice);
    const u32 bank = BankFromCoord(c, pipes, bank_swizzle, x, y, slice, tile_split_slice);
    // With 8 pipes and 16 banks the fields start at bits 8, 11 and 15. Total 0x1234, pipe 5 and
    // bank 3 give 0x34 | 0x500 | 0x1800 | 0x90000 = 0x91D34.
    return (total & 255u) | (pipe << 8) | (bank << (8 + pipe_bits)) |
           ((total >> 8) << (8 + pipe_bits + c.num_bank_bits));
}

// Micro tiles lie in plain row order, with no pipe or bank bits. For 4-byte thin tiles at pitch 64
// and one sample, x = 9 and y = 8 is tile 1 * 8 + 1 = 9, at 9 * 256 = 2304, and the element offset
// of pixel (1, 0) makes it 2308.
u32 MicroAddress(const TilingConstants& c, u32 bpe, u32 x, u32 y, u32 slice, u32 pitch, u32 height) {
    const u32 element_offset = ElementOffset(c, bpe, PixelIndex(c, bpe, x, y, slice));
    const u32 micro_tile_bytes = 64 * c.micro_tile_thickness * bpe * c.num_samples / 8;
    const u32 slice_bytes = (pitch * height * c.micro_tile_thickness * bpe * c.num_samples + 7) / 8;
    return (slice / c.micro_tile_thickness) * slice_bytes + ((y / 8) * (pitch / 8) + x / 8) * micro_tile_bytes +
           element_offset;
}

// Runs `move(linear byte offset, tiled byte offset)` for every element.
template <typename F>
void ForEachElement(const ImageInfo& info, F&& move) {
    // The linear offset runs on from level to level, because the linear side is packed without
    // gaps, while the tiled side starts each level at its own offset. The element size must be at
    // least one byte, as it is a divisor; CopyLevels returns early otherwise.
    const TilingConstants c = MakeTilingConstants(info, false);
    const TilingInfo params = MakeTilingInfo(info, info.levels);
    const bool macro = UsesMacroTiling(info);
    const u32 bytes = info.num_bits / 8;
    u64 linear = 0;
    for (u32 level = 0; level < params.num_mips; ++level) {
        const TilingInfo::MipInfo& mip = params.mips[level];
        // An empty level would make the remainders and divisions below divide by zero. Skipping it
        // leaves the linear offset where it was.
        if (mip.pitch == 0 || mip.height == 0) {
            continue;
        }
        // The element count comes from the level's byte size, so the number of slices follows from
        // it and is not read from the image's depth or layers.
        const u32 count = mip.size / bytes;
        const u32 plane = mip.pitch * mip.height;
        for (u32 t = 0; t < count; ++t, linear += bytes) {
            const u32 x = t % mip.pitch;
            const u32 y = (t / mip.pitch) % mip.height;
            const u32 slice = t / plane;
            const u32 address = macro ? MacroAddress(c, info.num_bits, params.bank_swizzle, x, y, slice, mip.pitch,
                                                     mip.height)
                                      : MicroAddress(c, info.num_bits, x, y, slice, mip.pitch, mip.height);
            // Whole elements, as the shaders index them.
            move(linear, (u64{mip.offset} + address) / bytes * bytes);
        }
    }
}

// The common layouts (thin, power-of-two elements, whole micro tiles) put
// an 8x8 tile's elements at one base plus a per-pixel offset, before the
// pipe and bank bits are inserted; a tile split moves each split piece by a
// whole slice and rotates its bank. The base is the sum of a tile-column
// part and a tile-row part and the pipe and bank bits the XOR of the two,
// so the equations run once per column and once per row of tiles, and a
// tile then costs an add and an XOR per chunk and its copies.
struct FastLevel {
    // CopyLevels fills this struct by position, so the order of the fields matters. Pitch and
    // height are in elements, which means blocks for block-compressed images.
    TilingConstants c;
    u32 bank_swizzle;
    u32 bytes;
    u32 pitch;
    u32 height;
    u32 pipes;
    u32 pipe_bits;
    bool macro;
    u32 piece_bytes;     // bytes of a micro tile, or of one tile-split piece
    u32 slices_per_tile; // split pieces of a micro tile
    std::array<u32, 64> pixel_offset; // by (y & 7) * 8 + (x & 7)
};

// Lists the conditions under which TileBase and LevelPlan reproduce the per-element equations.
// Elements of 96 bits fail the power-of-two test. Pitch and height must be whole tiles because the
// kernels copy all 64 elements of a tile.
bool CanUseFastPath(const TilingConstants& c, bool macro, u32 bpe, u32 pitch, u32 height) {
    if (!std::has_single_bit(bpe) || bpe < 8 || bpe > 128 || c.micro_tile_thickness != 1 || pitch % 8 != 0 ||
        height % 8 != 0 || !std::has_single_bit(c.num_samples)) {
        return false;
    }
    // Micro-tiled levels use none of the bank values, which MakeTilingConstants leaves at 0 for
    // them, and 0 would fail the tests below.
    if (!macro) {
        return true;
    }
    // Split pieces of at least 64 bytes, so the copies' chunks are 64, 128
    // or 256 bytes.
    return std::has_single_bit(c.tile_split_bytes) && c.tile_split_bytes >= 64 &&
           std::has_single_bit(c.bank_width) && std::has_single_bit(c.bank_height) &&
           std::has_single_bit(c.num_banks) && std::has_single_bit(c.macro_tile_aspect) &&
           !IsPrtMode(c.array_mode) && !Is3DTiled(c.array_mode);
}

// Repeats the macro tile size from MacroAddress, with a split piece or whole tile as the unit. The
// two must be changed together. The result is again the share of one pipe and bank, and the
// dimensions come back through the references.
u32 MacroTileBytes(const FastLevel& f, u32& macro_tile_pitch, u32& macro_tile_height) {
    const TilingConstants& c = f.c;
    macro_tile_pitch = 8 * c.bank_width * f.pipes * c.macro_tile_aspect;
    macro_tile_height = 8 * c.bank_height * c.num_banks / c.macro_tile_aspect;
    return f.piece_bytes * (macro_tile_pitch / 8) * (macro_tile_height / 8) / (f.pipes * c.num_banks);
}

// Size of one slice before the pipe and bank bits are inserted. As in MacroAddress, a macro tile
// that does not fit whole into the pitch or height is not counted.
u32 MacroSliceBytes(const FastLevel& f) {
    u32 macro_tile_pitch = 0;
    u32 macro_tile_height = 0;
    const u32 macro_tile_bytes = MacroTileBytes(f, macro_tile_pitch, macro_tile_height);
    return f.pitch / macro_tile_pitch * (f.height / macro_tile_height) * macro_tile_bytes;
}

// The tile's total offset without the element offset, and the pipe and bank
// bits of the tile, for the first split piece.
void TileBase(const FastLevel& f, u32 tx, u32 ty, u32 slice, u32& total, u32& pipe_bank) {
    const u32 x = tx * 8;
    const u32 y = ty * 8;
    // The tile thickness is left out of these products because CanUseFastPath admits only a
    // thickness of 1.
    if (!f.macro) {
        const u32 micro_tile_bytes = 64 * f.bytes * f.c.num_samples;
        const u32 slice_bytes = f.pitch * f.height * f.bytes * f.c.num_samples;
        total = slice * slice_bytes + (ty * (f.pitch / 8) + tx) * micro_tile_bytes;
        pipe_bank = 0;
        return;
    }
    const TilingConstants& c = f.c;
    u32 macro_tile_pitch = 0;
    u32 macro_tile_height = 0;
    const u32 macro_tile_bytes = MacroTileBytes(f, macro_tile_pitch, macro_tile_height);
    const u32 macro_tiles_per_row = f.pitch / macro_tile_pitch;
    // Each term depends on the slice, on ty or on tx alone, and the terms are summed. MakePlan can
    // therefore tabulate the tx part once and add it to any row.
    total = MacroSliceBytes(f) * (f.slices_per_tile * slice) +
            ((y / macro_tile_height) * macro_tiles_per_row + x / macro_tile_pitch) * macro_tile_bytes +
            ((ty % c.bank_height) * c.bank_width + (tx / f.pipes) % c.bank_width) * f.piece_bytes;
    const u32 pipe = PipeFromCoord(c, f.pipes, x, y, slice);
    // The split slice is passed as 0 because each chunk adds its own piece's slice size and bank
    // rotation later.
    const u32 bank = BankFromCoord(c, f.pipes, f.bank_swizzle, x, y, slice, 0);
    pipe_bank = (pipe << 8) | (bank << (8 + f.pipe_bits));
}

// Enough for 16-byte elements with 8 interleaved samples: the last element starts at 63 * 128 =
// 8064, and 8064 / 256 + 1 = 32 chunks. With 64-byte chunks the same tile would need 127, and
// MakePlan refuses it.
constexpr u32 kMaxChunks = 32;

// Where a level's tiles and their elements lie. A micro tile is whole in
// tiled memory for the micro-tiled layouts; for the macro-tiled ones it is
// whole within each 256 bytes (the bits below the pipe) of each split
// piece, so it is copied in chunks whose addresses are composed once per
// tile.
struct LevelPlan {
    u32 shift = 0; // where the total's bits above the low byte go
    // The default stands for micro-tiled levels, where a chunk of 65536 bytes holds any tile that
    // gets here; macro-tiled levels replace it with 6, 7 or 8.
    u32 chunk_bits = 16;
    u32 chunks = 1;
    u32 run = 1; // elements of a tile row that lie back to back
    std::array<u32, kMaxChunks> chunk_total{};     // added to the tile's total
    std::array<u32, kMaxChunks> chunk_pipe_bank{}; // XORed onto the tile's bits
    std::array<u32, kMaxChunks> chunk_last{};      // last element's offset in the chunk
    // When every chunk starts on a 256-byte step of the total, its address
    // is the tile's composed one with these XORed and added.
    bool stepped = false;
    std::array<u64, kMaxChunks> chunk_add{};
    u64 level_end = 0; // no element of the level ends past it
    // Relative to column 0, because a row's own total already includes that column.
    std::vector<u32> column_total;
    std::vector<u32> column_pipe_bank; // XORed onto the row's
    std::array<u8, 64> run_chunk{};    // by run: row * (8 / run) + run in the row
    std::array<u16, 64> run_offset{};  // inside the chunk

    // Places the bits exactly as MacroAddress does at its end. The high part is widened before the
    // shift so that large levels keep their upper bits.
    u64 Compose(bool macro, u32 total, u32 pipe_bank) const {
        return macro ? (total & 255u) | pipe_bank | (u64{total >> 8} << shift) : total;
    }
};

// False when the tile's elements do not fit the chunk scheme.
bool MakePlan(const FastLevel& f, u32 slices, LevelPlan& plan) {
    const TilingConstants& c = f.c;
    plan.shift = 8 + f.pipe_bits + c.num_bank_bits;
    const u32 max_offset = *std::max_element(f.pixel_offset.begin(), f.pixel_offset.end());
    // Bytes stay adjacent only below the pipe bits and within one split piece, hence the smaller
    // of the two. The micro-tiled case reads the default chunk_bits here, before the next line
    // stores it again.
    const u32 chunk_bytes = f.macro ? std::min(256u, f.piece_bytes) : 1u << plan.chunk_bits;
    plan.chunk_bits = static_cast<u32>(std::countr_zero(chunk_bytes));
    plan.chunks = max_offset / chunk_bytes + 1;
    if (plan.chunks > kMaxChunks) {
        return false;
    }
    const bool rotates = c.array_mode == 4 || c.array_mode == 6 || c.array_mode == 11 || c.array_mode == 12;
    const u32 slice_bytes = f.macro ? MacroSliceBytes(f) : 0;
    if (f.macro) {
        // Only a level of whole macro tiles keeps its totals under its size.
        u32 macro_tile_pitch = 0;
        u32 macro_tile_height = 0;
        MacroTileBytes(f, macro_tile_pitch, macro_tile_height);
        const u64 level_total = u64{slice_bytes} * f.slices_per_tile * slices;
        const bool whole = f.pitch % macro_tile_pitch == 0 && f.height % macro_tile_height == 0 && level_total != 0;
        // The pipe and bank bits lie below the shift, so rounding the last 256-byte block up and
        // shifting it bounds every address. A level_total of 0x2000 has 0x20 blocks, and with a
        // shift of 15 the level ends by 0x100000. A level with partial macro tiles gets the
        // largest value, which makes FastLevelCopy check each tile.
        plan.level_end = whole ? (((level_total - 1) >> 8) + 1) << plan.shift : ~u64{0};
    } else {
        plan.level_end = u64{f.pitch} * f.height * f.bytes * c.num_samples * slices;
    }
    for (u32 j = 0; j < plan.chunks; ++j) {
        const u32 start = j * chunk_bytes;
        // With pieces of 512 bytes and chunks of 256, chunk 3 starts at 768. That is piece 1 with
        // 256 bytes left, so its total is one slice size plus 256, and with 16 banks its rotation
        // is 9.
        const u32 piece = start / f.piece_bytes;
        plan.chunk_total[j] = slice_bytes * piece + start % f.piece_bytes;
        const u32 rotation = rotates ? ((c.num_banks / 2 + 1) * piece) & (c.num_banks - 1) : 0;
        plan.chunk_pipe_bank[j] = rotation << (8 + f.pipe_bits);
    }
    // A multiple of 256 cannot carry out of the low byte, so it touches only the part above the
    // shift. It can then be shifted ahead of time and added to a composed address.
    plan.stepped = true;
    for (u32 j = 0; j < plan.chunks; ++j) {
        plan.stepped = plan.stepped && (!f.macro || plan.chunk_total[j] % 256 == 0);
        plan.chunk_add[j] = f.macro ? u64{plan.chunk_total[j] >> 8} << plan.shift : plan.chunk_total[j];
    }
    // Records where the last element of each chunk starts, so that a tile's end can be found from
    // its chunks without visiting 64 elements.
    for (const u32 offset : f.pixel_offset) {
        u32& last = plan.chunk_last[offset >> plan.chunk_bits];
        last = std::max(last, offset & (chunk_bytes - 1));
    }
    // The longest aligned group that every row keeps back to back; aligned
    // to its own size and no longer than a chunk, it never crosses one.
    for (u32 run = 8; run > 1; run /= 2) {
        bool contiguous = run * f.bytes <= chunk_bytes;
        for (u32 i = 0; i < 64 && contiguous; ++i) {
            const u32 lead = i & ~(run - 1);
            contiguous = f.pixel_offset[i] == f.pixel_offset[lead] + (i - lead) * f.bytes &&
                         f.pixel_offset[lead] % (run * f.bytes) == 0;
        }
        if (contiguous) {
            plan.run = run;
            break;
        }
    }
    const u32 runs_per_row = 8 / plan.run;
    // With runs of 2 a row has four, so entry 5 is row 1, run 1, whose first element is
    // pixel_offset[10].
    for (u32 i = 0; i < 8 * runs_per_row; ++i) {
        const u32 offset = f.pixel_offset[(i / runs_per_row) * 8 + (i % runs_per_row) * plan.run];
        plan.run_chunk[i] = static_cast<u8>(offset >> plan.chunk_bits);
        plan.run_offset[i] = static_cast<u16>(offset & (chunk_bytes - 1));
    }
    const u32 tiles_x = f.pitch / 8;
    plan.column_total.resize(tiles_x);
    plan.column_pipe_bank.resize(tiles_x);
    u32 origin_total = 0;
    u32 origin_pipe_bank = 0;
    // The origin holds what every tile shares, such as the bank swizzle. Taking it out of each
    // column entry keeps it from being counted twice once a row's own base is combined with the
    // column.
    TileBase(f, 0, 0, 0, origin_total, origin_pipe_bank);
    for (u32 tx = 0; tx < tiles_x; ++tx) {
        TileBase(f, tx, 0, 0, plan.column_total[tx], plan.column_pipe_bank[tx]);
        plan.column_total[tx] -= origin_total;
        plan.column_pipe_bank[tx] ^= origin_pipe_bank;
    }
    return true;
}

// The two pixel orders of single-sampled thin tiles that the kernels below
// know at compile time.
enum class Order { Thin, Display };

// Has to list the same bit orders as PixelIndex, here in a form usable as a template constant.
// HasOrder compares the two at run time, so an order that differs is not used for the copy.
constexpr u32 OrderIndex(Order order, u32 bytes, u32 x, u32 y) {
    const u32 x0 = x & 1, x1 = (x >> 1) & 1, x2 = (x >> 2) & 1;
    const u32 y0 = y & 1, y1 = (y >> 1) & 1, y2 = (y >> 2) & 1;
    if (order == Order::Thin) {
        return x0 | y0 << 1 | x1 << 2 | y1 << 3 | x2 << 4 | y2 << 5;
    }
    switch (bytes) {
    case 1:
        return x0 | x1 << 1 | x2 << 2 | y1 << 3 | y0 << 4 | y2 << 5;
    case 2:
        return x0 | x1 << 1 | x2 << 2 | y0 << 3 | y1 << 4 | y2 << 5;
    case 4:
        return x0 | x1 << 1 | y0 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
    case 8:
        return x0 | y0 << 1 | x1 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
    default:
        return y0 | x0 << 1 | x1 << 2 | x2 << 3 | y1 << 4 | y2 << 5;
    }
}

// The run length is set by how many x bits stand at the bottom of the index before the first y
// bit: three give 8 elements, two give 4, one gives 2. The 16-byte display order starts with y0,
// so no two elements of a row are adjacent.
constexpr u32 OrderRun(Order order, u32 bytes) {
    if (order == Order::Thin) {
        return 2;
    }
    return bytes <= 2 ? 8 : bytes == 4 ? 4 : bytes == 8 ? 2 : 1;
}

// Checks all 64 offsets, so the kernels may take their offsets from the order alone. Interleaved
// samples fail: with 4-byte elements and 4 samples, pixel 1 sits at 16 and not at 4.
bool HasOrder(const FastLevel& f, Order order) {
    for (u32 i = 0; i < 64; ++i) {
        if (f.pixel_offset[i] != OrderIndex(order, f.bytes, i % 8, i / 8) * f.bytes) {
            return false;
        }
    }
    return true;
}

// One helper for both directions, so each kernel is written once. The size is a template argument,
// which gives memcpy a constant length.
template <bool Detile, u32 Size>
[[gnu::always_inline]] inline void Move(u8* linear, u8* tiled) {
    if constexpr (Detile) {
        std::memcpy(linear, tiled, Size);
    } else {
        std::memcpy(tiled, linear, Size);
    }
}

// One tile's runs through the plan's tables.
template <u32 Bytes, u32 Run, bool Detile>
struct RunCopy {
    // Zero tells FastLevelCopy to take the chunk count from the plan. The kernel holds the plan by
    // reference, so the plan has to outlive the copy; it is a local of FastCopy, which does.
    static constexpr u32 kChunks = 0; // the plan's
    const LevelPlan& plan;
    void operator()(u8* const* chunks, u8* tile, u64 row_stride) const {
        constexpr u32 kRunBytes = Bytes * Run;
        constexpr u32 kRuns = 8 / Run;
        for (u32 py = 0; py < 8; ++py) {
            u8* const row = tile + py * row_stride;
            for (u32 j = 0; j < kRuns; ++j) {
                const u32 i = py * kRuns + j;
                Move<Detile, kRunBytes>(row + j * kRunBytes, chunks[plan.run_chunk[i]] + plan.run_offset[i]);
            }
        }
    }
};

// One tile's runs in a known order: every offset is a constant.
template <Order O, u32 Bytes, u32 ChunkBytes, bool Detile>
struct OrderCopy {
    static constexpr u32 kRun = OrderRun(O, Bytes);
    // Small tiles do not fill a chunk: 64 one-byte elements in a 256-byte chunk divide to 0, and
    // the maximum makes that one chunk.
    static constexpr u32 kChunks = std::max(1u, 64 * Bytes / ChunkBytes);
    [[gnu::always_inline]] void operator()(u8* const* chunks, u8* tile, u64 row_stride) const {
        All(chunks, tile, row_stride, std::make_integer_sequence<u32, 64 / kRun>{});
    }
    template <u32... I>
    [[gnu::always_inline]] static void All(u8* const* chunks, u8* tile, u64 row_stride,
                                           std::integer_sequence<u32, I...>) {
        (Copy<I / (8 / kRun), I % (8 / kRun)>(chunks, tile, row_stride), ...);
    }
    template <u32 Y, u32 R>
    [[gnu::always_inline]] static void Copy(u8* const* chunks, u8* tile, u64 row_stride) {
        // For thin 8-byte elements in 256-byte chunks, row 4 and run 0 have index 32 and byte
        // offset 256, which is the start of chunk 1.
        constexpr u32 kOffset = OrderIndex(O, Bytes, R * kRun, Y) * Bytes;
        Move<Detile, kRun * Bytes>(tile + Y * row_stride + R * kRun * Bytes,
                                   chunks[kOffset / ChunkBytes] + kOffset % ChunkBytes);
    }
};

// 32-bit elements in the thin order: each 16 bytes of the tile hold a 2x2
// quad, so two rows come from four quads by 64-bit interleaves.
template <u32 ChunkBytes, bool Detile>
struct Thin32Copy {
    static constexpr u32 kChunks = 256 / ChunkBytes;
    [[gnu::always_inline]] void operator()(u8* const* chunks, u8* tile, u64 row_stride) const {
        Rows<0>(chunks, tile, row_stride);
        Rows<1>(chunks, tile, row_stride);
        Rows<2>(chunks, tile, row_stride);
        Rows<3>(chunks, tile, row_stride);
    }
    // Rows 2 * Pair and 2 * Pair + 1; the quads' x1 and x2 vary.
    template <u32 Pair>
    [[gnu::always_inline]] static void Rows(u8* const* chunks, u8* tile, u64 row_stride) {
        // The low bit of Pair is y1 and the high bit y2, which are bits 1 and 3 of the quad
        // number. Pair 3 starts at (2 + 8) * 16 = 160. Setting x1 adds 16 and x2 adds 64, so the
        // last quad is at 240 and ends with the 256-byte tile.
        constexpr u32 kQuads = ((Pair & 1) << 1 | (Pair >> 1) << 3) * 16;
        u8* const q00 = Quad<kQuads>(chunks);
        u8* const q10 = Quad<kQuads + 16>(chunks);
        u8* const q01 = Quad<kQuads + 64>(chunks);
        u8* const q11 = Quad<kQuads + 80>(chunks);
        u8* const row0 = tile + 2 * Pair * row_stride;
        u8* const row1 = row0 + row_stride;
#if defined(__SSE2__)
        const auto at = [](u8* p) { return reinterpret_cast<__m128i*>(p); };
        if constexpr (Detile) {
            // The low 8 bytes of a quad belong to the upper row and the high 8 to the lower one.
            // Joining the low halves of two neighbouring quads gives 16 bytes of row0, and the
            // high halves give row1. The unaligned loads and stores put no demand on either
            // buffer's alignment.
            const __m128i a0 = _mm_loadu_si128(at(q00));
            const __m128i b0 = _mm_loadu_si128(at(q10));
            const __m128i a1 = _mm_loadu_si128(at(q01));
            const __m128i b1 = _mm_loadu_si128(at(q11));
            _mm_storeu_si128(at(row0), _mm_unpacklo_epi64(a0, b0));
            _mm_storeu_si128(at(row0 + 16), _mm_unpacklo_epi64(a1, b1));
            _mm_storeu_si128(at(row1), _mm_unpackhi_epi64(a0, b0));
            _mm_storeu_si128(at(row1 + 16), _mm_unpackhi_epi64(a1, b1));
        } else {
            const __m128i r0a = _mm_loadu_si128(at(row0));
            const __m128i r0b = _mm_loadu_si128(at(row0 + 16));
            const __m128i r1a = _mm_loadu_si128(at(row1));
            const __m128i r1b = _mm_loadu_si128(at(row1 + 16));
            _mm_storeu_si128(at(q00), _mm_unpacklo_epi64(r0a, r1a));
            _mm_storeu_si128(at(q10), _mm_unpackhi_epi64(r0a, r1a));
            _mm_storeu_si128(at(q01), _mm_unpacklo_epi64(r0b, r1b));
            _mm_storeu_si128(at(q11), _mm_unpackhi_epi64(r0b, r1b));
        }
#else
        // Listed from left to right as the quads lie in the image, so quad q covers bytes q * 8 to
        // q * 8 + 7 of both rows.
        u8* const quads[4] = {q00, q10, q01, q11};
        for (u32 q = 0; q < 4; ++q) {
            Move<Detile, 8>(row0 + q * 8, quads[q]);
            Move<Detile, 8>(row1 + q * 8, quads[q] + 8);
        }
#endif
    }
    template <u32 Offset>
    [[gnu::always_inline]] static u8* Quad(u8* const* chunks) {
        return chunks[Offset / ChunkBytes] + Offset % ChunkBytes;
    }
};

// Fixes the direction so that only the chunk size stays open, which is the shape of template the
// by_chunk lambda below accepts. OrderKernel does the same for the other kernel.
template <bool Detile>
struct ThinKernel {
    template <u32 ChunkBytes>
    using Type = Thin32Copy<ChunkBytes, Detile>;
};

template <Order O, u32 Bytes, bool Detile>
struct OrderKernel {
    template <u32 ChunkBytes>
    using Type = OrderCopy<O, Bytes, ChunkBytes, Detile>;
};

// How far ahead along a row of tiles the tiled side is fetched: its chunks
// lie scattered over the pipes and banks, where the hardware's own
// prefetching does not follow. The addresses are composed once, when
// fetched, and kept until the tile is copied.
constexpr u32 kPrefetchTiles = 8;

// Walks a level by slice, tile row and tile. For each tile it combines row, column and chunk
// values into chunk addresses, then hands the pointers to the kernel. The linear side is not
// checked here: the caller must have made sure that all slices fit in it.
template <u32 Bytes, bool Detile, typename Kernel>
void FastLevelCopy(const FastLevel& f, const LevelPlan& plan, const Kernel& kernel, u32 slices, u8* linear,
                   u8* tiled, u64 tiled_size) {
    const u32 tiles_x = f.pitch / 8;
    const u64 row_stride = u64{f.pitch} * Bytes;
    const bool macro = f.macro;
    // Known at compile time for the kernels of known orders.
    const u32 chunks = Kernel::kChunks != 0 ? Kernel::kChunks : plan.chunks;
    const u32 chunk_lines = Kernel::kChunks != 0 ? std::max(1u, 64 * Bytes / Kernel::kChunks / 64)
                                                 : std::max(1u, std::min(1u << plan.chunk_bits, 64 * Bytes) / 64);
    const bool stepped = plan.stepped;
    const bool level_inside = plan.level_end <= tiled_size;
    struct Ahead {
        std::array<u8*, kMaxChunks> pointers;
        bool inside;
    };
    // A ring indexed by the column modulo kPrefetchTiles. An entry is valid from its fetch until
    // the column 8 further on takes the slot.
    std::array<Ahead, kPrefetchTiles> ahead;
    for (u32 slice = 0; slice < slices; ++slice) {
        for (u32 ty = 0; ty < f.height / 8; ++ty) {
            u8* const tile_row = linear + (u64{slice} * f.height * f.pitch + u64{ty} * 8 * f.pitch) * Bytes;
            u32 row_total = 0;
            u32 row_pipe_bank = 0;
            TileBase(f, 0, ty, slice, row_total, row_pipe_bank);
            const auto address = [&](u32 tx, u32 j) {
                return plan.Compose(macro, row_total + plan.column_total[tx] + plan.chunk_total[j],
                                    row_pipe_bank ^ plan.column_pipe_bank[tx] ^ plan.chunk_pipe_bank[j]);
            };
            // A chunk's elements lie at its address plus their offset in it,
            // so the chunks' last elements bound the tile.
            const auto fetch = [&](u32 tx) {
                Ahead& a = ahead[tx % kPrefetchTiles];
                std::array<u64, kMaxChunks> at;
                // The XOR must come before the addition: the rotation changes only pipe and bank
                // bits, and the addend lies above them, so neither step disturbs the other. Chunk
                // 0 has no total and no rotation of its own, so its address serves as the tile's
                // base.
                if (stepped) {
                    const u64 base = address(tx, 0);
                    for (u32 j = 0; j < chunks; ++j) {
                        at[j] = (base ^ plan.chunk_pipe_bank[j]) + plan.chunk_add[j];
                    }
                } else {
                    for (u32 j = 0; j < chunks; ++j) {
                        at[j] = address(tx, j);
                    }
                }
                a.inside = level_inside;
                if (!level_inside) {
                    u64 end = 0;
                    for (u32 j = 0; j < chunks; ++j) {
                        end = std::max(end, at[j] + plan.chunk_last[j] + Bytes);
                    }
                    a.inside = end <= tiled_size;
                }
                // Pointers are formed only for tiles that end within the tiled buffer. For the
                // others the entry keeps stale pointers, and the copy loop goes by the flag and
                // does not touch them.
                if (a.inside) {
                    for (u32 j = 0; j < chunks; ++j) {
                        a.pointers[j] = tiled + at[j];
                        for (u32 line = 0; line < chunk_lines; ++line) {
                            __builtin_prefetch(a.pointers[j] + line * 64);
                        }
                    }
                }
            };
            for (u32 tx = 0; tx < std::min(tiles_x, kPrefetchTiles); ++tx) {
                fetch(tx);
            }
            for (u32 tx = 0; tx < tiles_x; ++tx) {
                u8* const tile = tile_row + u64{tx} * 8 * Bytes;
                const Ahead& a = ahead[tx % kPrefetchTiles];
                if (a.inside) [[likely]] {
                    kernel(a.pointers.data(), tile, row_stride);
                } else {
                    // A tile that reaches past the buffer is copied one element at a time.
                    // Elements that do not fit are skipped, and their destination keeps its old
                    // bytes.
                    for (u32 i = 0; i < 64; ++i) {
                        const u32 offset = f.pixel_offset[i];
                        const u64 at =
                            address(tx, offset >> plan.chunk_bits) + (offset & ((1u << plan.chunk_bits) - 1));
                        if (at + Bytes <= tiled_size) {
                            Move<Detile, Bytes>(tile + (i / 8) * row_stride + (i % 8) * Bytes, tiled + at);
                        }
                    }
                }
                // This has to follow the copy of tile tx, because the new column uses the same
                // ring slot and overwrites its pointers.
                if (tx + kPrefetchTiles < tiles_x) {
                    fetch(tx + kPrefetchTiles);
                }
            }
        }
    }
}

// Selects the kernel for one element size: first by pixel order, then by chunk size, with the
// table-driven RunCopy for layouts that match neither order.
template <u32 Bytes, bool Detile>
void FastLevelCopy(const FastLevel& f, const LevelPlan& plan, u32 slices, u8* linear, u8* tiled,
                   u64 tiled_size) {
    const auto copy = [&](const auto& kernel) {
        FastLevelCopy<Bytes, Detile>(f, plan, kernel, slices, linear, tiled, tiled_size);
    };
    // Chunks of 64, 128 or 256 bytes; micro-tiled, one chunk: the tile.
    const auto by_chunk = [&]<template <u32> typename K>() {
        if (!f.macro) {
            copy(K<64 * Bytes>{});
        } else if (plan.chunk_bits == 6) {
            copy(K<64>{});
        } else if (plan.chunk_bits == 7) {
            copy(K<128>{});
        } else {
            copy(K<256>{});
        }
    };
    // Tested ahead of the general thin kernel, which would also match, so that 4-byte elements get
    // the quad interleaves.
    if constexpr (Bytes == 4) {
        if (HasOrder(f, Order::Thin)) {
            by_chunk.template operator()<ThinKernel<Detile>::template Type>();
            return;
        }
    }
    if (HasOrder(f, Order::Thin)) {
        by_chunk.template operator()<OrderKernel<Order::Thin, Bytes, Detile>::template Type>();
        return;
    }
    if (HasOrder(f, Order::Display)) {
        by_chunk.template operator()<OrderKernel<Order::Display, Bytes, Detile>::template Type>();
        return;
    }
    switch (plan.run) {
    case 8:
        copy(RunCopy<Bytes, 8, Detile>{plan});
        break;
    case 4:
        copy(RunCopy<Bytes, 4, Detile>{plan});
        break;
    case 2:
        copy(RunCopy<Bytes, 2, Detile>{plan});
        break;
    default:
        copy(RunCopy<Bytes, 1, Detile>{plan});
        break;
    }
}

// Builds the plan and turns the element size into a template argument. A false result comes before
// any byte is copied, so the caller can start the level again per element.
template <bool Detile>
bool FastCopy(const FastLevel& f, u32 slices, u8* linear, u8* tiled, u64 tiled_size) {
    LevelPlan plan;
    if (!MakePlan(f, slices, plan)) {
        return false;
    }
    switch (f.bytes) {
    case 1:
        FastLevelCopy<1, Detile>(f, plan, slices, linear, tiled, tiled_size);
        return true;
    case 2:
        FastLevelCopy<2, Detile>(f, plan, slices, linear, tiled, tiled_size);
        return true;
    case 4:
        FastLevelCopy<4, Detile>(f, plan, slices, linear, tiled, tiled_size);
        return true;
    case 8:
        FastLevelCopy<8, Detile>(f, plan, slices, linear, tiled, tiled_size);
        return true;
    case 16:
        FastLevelCopy<16, Detile>(f, plan, slices, linear, tiled, tiled_size);
        return true;
    default:
        return false;
    }
}

// Copies every level, through the per-tile path where it applies (unless
// `per_element`) and the per-element equations elsewhere.
template <bool Detile>
void CopyLevels(const ImageInfo& info, u8* linear, u64 linear_size, u8* tiled, u64 tiled_size, bool per_element) {
    const TilingConstants c = MakeTilingConstants(info, false);
    const TilingInfo params = MakeTilingInfo(info, info.levels);
    const bool macro = UsesMacroTiling(info);
    const u32 bytes = info.num_bits / 8;
    if (bytes == 0) {
        return;
    }
    u64 linear_offset = 0;
    for (u32 level = 0; level < params.num_mips; ++level) {
        const TilingInfo::MipInfo& mip = params.mips[level];
        // Rounded down to whole elements, which is the amount ForEachElement covers for a level
        // that is not empty.
        const u64 level_bytes = mip.size / bytes * u64{bytes};
        const u64 plane = u64{mip.pitch} * mip.height;
        // The test for an empty plane must come first because the remainder divides by it. The
        // size has to be a whole number of slices, and the linear range and tiled offset must lie
        // within their buffers, since the kernels write the linear side unchecked and the tiled
        // size is reduced by the offset.
        if (!per_element && plane != 0 && mip.size % (plane * bytes) == 0 &&
            linear_offset + level_bytes <= linear_size && mip.offset <= tiled_size &&
            CanUseFastPath(c, macro, info.num_bits, mip.pitch, mip.height)) {
            const u32 micro_tile_bytes = 64 * bytes * c.num_samples;
            // The same condition as in MacroAddress, whose thickness test is already met here.
            const bool split = macro && micro_tile_bytes > c.tile_split_bytes;
            FastLevel f{c,
                        params.bank_swizzle,
                        bytes,
                        mip.pitch,
                        mip.height,
                        c.pipe_config == 0 ? 2u : 8u,
                        c.pipe_config == 0 ? 1u : 3u,
                        macro,
                        split ? c.tile_split_bytes : micro_tile_bytes,
                        split ? micro_tile_bytes / c.tile_split_bytes : 1u,
                        {}};
            // One tile's offsets serve for the entire level, as an element's place inside its
            // micro tile depends only on the low coordinate bits.
            for (u32 i = 0; i < 64; ++i) {
                f.pixel_offset[i] = ElementOffset(c, info.num_bits, PixelIndex(c, info.num_bits, i % 8, i / 8, 0));
            }
            const u32 slices = static_cast<u32>(mip.size / (plane * bytes));
            if (FastCopy<Detile>(f, slices, linear + linear_offset, tiled + mip.offset, tiled_size - mip.offset)) {
                linear_offset += level_bytes;
                continue;
            }
        }
        // Per element for the layouts the per-tile path leaves out.
        ImageInfo one = info;
        // Reducing the image to this one level makes ForEachElement count linear offsets from 0,
        // so linear_offset is added in the callback. The tiled offsets it reports already include
        // the level's own.
        one.levels = 1;
        one.mips_layout[0] = info.mips_layout[level];
        ForEachElement(one, [&](u64 l, u64 t) {
            const u64 lo = linear_offset + l;
            if (t + bytes <= tiled_size && lo + bytes <= linear_size) {
                if constexpr (Detile) {
                    std::memcpy(linear + lo, tiled + t, bytes);
                } else {
                    std::memcpy(tiled + t, linear + lo, bytes);
                }
            }
        });
        // Both paths advance by the same amount, so a level's place on the linear side does not
        // depend on which path copied the levels before it.
        linear_offset += level_bytes;
    }
}

} // namespace

bool UsesMacroTiling(const ImageInfo& info) {
    return AmdGpu::IsMacroTiled(info.array_mode);
}

TilingConstants MakeTilingConstants(const ImageInfo& info, bool is_tiler) {
    TilingConstants c{};
    c.num_samples = info.num_samples;
    c.micro_tile_mode = static_cast<u32>(AmdGpu::GetMicroTileMode(info.tile_mode));
    c.micro_tile_thickness = AmdGpu::GetMicroTileThickness(info.array_mode);
    c.is_tiler = is_tiler ? 1 : 0;
    // Micro-tiled images keep array mode 0 and no bank values. TiledAddress relies on this when it
    // picks the equation from the array mode.
    if (!UsesMacroTiling(info)) {
        return c;
    }
    const auto macro = AmdGpu::CalculateMacrotileMode(info.tile_mode, info.num_bits, info.num_samples);
    c.array_mode = static_cast<u32>(info.array_mode);
    c.pipe_config = static_cast<u32>(AmdGpu::GetPipeConfig(info.tile_mode));
    c.bank_width = AmdGpu::GetBankWidth(macro);
    c.bank_height = AmdGpu::GetBankHeight(macro);
    c.num_banks = AmdGpu::GetNumBanks(macro);
    // Base-2 logarithm of the bank count, 4 for 16 banks. Without the test, a count of 0 would
    // reach the subtraction as a bit width of 0.
    c.num_bank_bits = c.num_banks == 0 ? ~0u : static_cast<u32>(std::bit_width(c.num_banks) - 1);
    c.tile_split_bytes = AmdGpu::CalculateTileSplit(info.tile_mode, info.array_mode,
                                                    AmdGpu::GetMicroTileMode(info.tile_mode), info.num_bits);
    c.macro_tile_aspect = AmdGpu::GetMacrotileAspect(macro);
    return c;
}

TilingInfo MakeTilingInfo(const ImageInfo& info, u32 num_mips) {
    TilingInfo params{};
    params.bank_swizzle = info.bank_swizzle;
    params.num_slices = info.props.is_volume ? info.depth : info.layers;
    // Limits the count to the levels that mips_layout can describe, whatever the caller asks for.
    params.num_mips = std::min(num_mips, ImageInfo::kMaxLevels);
    for (u32 i = 0; i < params.num_mips; ++i) {
        const ImageInfo::MipInfo& m = info.mips_layout[i];
        params.mips[i] = {m.size, m.pitch, m.height, m.offset};
        // Block-compressed images are addressed by 4x4 blocks, so the texel dimensions are rounded
        // up: a pitch of 10 becomes 3. Sizes and offsets are in bytes and stay as they are.
        if (info.props.is_block) {
            params.mips[i].pitch = std::max((m.pitch + 3) / 4, 1u);
            params.mips[i].height = std::max((m.height + 3) / 4, 1u);
        }
    }
    return params;
}

// Gives the byte address of sample 0 of a single element, counted from the start of its level.
// Coordinates, pitch and height are in elements, and the constants should come from
// MakeTilingConstants, which leaves the array mode at 0 for micro-tiled images.
u32 TiledAddress(const TilingConstants& c, u32 bits_per_element, u32 bank_swizzle, u32 x, u32 y, u32 slice,
                 u32 pitch, u32 height) {
    return c.array_mode >= 4 ? MacroAddress(c, bits_per_element, bank_swizzle, x, y, slice, pitch, height)
                             : MicroAddress(c, bits_per_element, x, y, slice, pitch, height);
}

// The cast only satisfies the signature shared by both directions; with Detile true, the tiled
// side is read and not written.
void CpuDetile(const ImageInfo& info, std::span<const u8> tiled, std::span<u8> linear) {
    CopyLevels<true>(info, linear.data(), linear.size(), const_cast<u8*>(tiled.data()), tiled.size(), false);
}

// Here it is the linear side that loses its const and is only read. Tiled bytes to which no
// element maps, such as those of further samples, keep their contents.
void CpuTile(const ImageInfo& info, std::span<const u8> linear, std::span<u8> tiled) {
    CopyLevels<false>(info, const_cast<u8*>(linear.data()), linear.size(), tiled.data(), tiled.size(), false);
}

// Sends every level through ForEachElement, so its output can serve as the reference when the
// per-tile path is changed.
void CpuDetileByElement(const ImageInfo& info, std::span<const u8> tiled, std::span<u8> linear) {
    CopyLevels<true>(info, linear.data(), linear.size(), const_cast<u8*>(tiled.data()), tiled.size(), true);
}

void CpuTileByElement(const ImageInfo& info, std::span<const u8> linear, std::span<u8> tiled) {
    CopyLevels<false>(info, const_cast<u8*>(linear.data()), linear.size(), tiled.data(), tiled.size(), true);
}

} // namespace VideoCore
