#version 450
// Converts between the guest's tiled layout and the linear layout (levels
// back to back, rows of the padded pitch). Built once per element size
// (BPE, in bits) and family (MACRO 0 micro-tiled, 1 macro-tiled); the tiling
// parameters arrive as specialisation constants.
//
// Each invocation moves one run of RUN elements that lie back to back in a
// row of the linear side: a micro tile's row (16 elements of 8 bits, one
// element of 96 and 128 bits). The
// dispatch's grid gives the run's row and slice, its micro tile is found
// once, its elements' tiled addresses differ only in their place inside the
// micro tile, and the linear side moves in 16-byte vectors. A level whose
// pitch is not a whole number of runs, or whose runs do not start on a
// vector, is moved element by element.
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int16 : require
#extension GL_EXT_shader_8bit_storage : require
#extension GL_EXT_shader_16bit_storage : require

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

layout(constant_id = 0) const uint NUM_SAMPLES = 1;
layout(constant_id = 1) const uint MICRO_TILE_MODE = 1;
layout(constant_id = 2) const uint MICRO_TILE_THICKNESS = 1;
layout(constant_id = 3) const uint IS_TILER = 0;
layout(constant_id = 4) const uint ARRAY_MODE = 0;
layout(constant_id = 5) const uint PIPE_CONFIG = 0;
layout(constant_id = 6) const uint BANK_WIDTH = 1;
layout(constant_id = 7) const uint BANK_HEIGHT = 1;
layout(constant_id = 8) const uint NUM_BANKS = 1;
layout(constant_id = 9) const uint NUM_BANK_BITS = 1;
layout(constant_id = 10) const uint TILE_SPLIT_BYTES = 1;
layout(constant_id = 11) const uint MACRO_TILE_ASPECT = 1;

#if BPE == 8
#define ELEMENT uint8_t
#elif BPE == 16
#define ELEMENT uint16_t
#elif BPE == 32
#define ELEMENT uint
#elif BPE == 64
#define ELEMENT uvec2
#elif BPE == 96
struct Texel96 {
    uint x;
    uint y;
    uint z;
};
#define ELEMENT Texel96
#else
#define ELEMENT uvec4
#endif

const uint BYTES_PER_ELEMENT = BPE / 8;
// A micro tile's row (two for 8-bit elements, to fill a vector).
const uint RUN = BPE == 8 ? 16 : BPE <= 64 ? 8 : 1;

layout(set = 0, binding = 0, std430) buffer InputBuf {
    ELEMENT tiled_data[];
};
layout(set = 0, binding = 1, std430) buffer OutputBuf {
    ELEMENT linear_data[];
};
// The linear side as 16-byte vectors, for the runs.
layout(set = 0, binding = 1, std430) buffer OutputVectors {
    uvec4 linear_vectors[];
};

#if BPE <= 64
// Every micro-tile order puts x0 in the element offset's lowest bit, so the
// elements of an even x and the next one lie side by side on the tiled side
// (and never across a tile split or a pipe's 256 bytes): a run moves there as
// pairs.
#if BPE == 8
#define PAIR uint16_t
#elif BPE == 16
#define PAIR uint
#elif BPE == 32
#define PAIR uvec2
#else
#define PAIR uvec4
#endif
const uint PAIRS = RUN / 2;
const uint PAIRS_PER_VECTOR = 64 / BPE;
const uint VECTORS = PAIRS / PAIRS_PER_VECTOR;
layout(set = 0, binding = 0, std430) buffer InputPairs {
    PAIR tiled_pairs[];
};
#endif

#if BPE <= 32
// The display order keeps more x bits lowest: 4 (32-bit) or 8 (16- and
// 8-bit) elements of a row lie side by side, 16 bytes (8 for 8-bit
// elements), which move as one vector.
const uint DISPLAY_RUN = BPE == 32 ? 4 : 8;
const uint DISPLAY_GROUPS = RUN / DISPLAY_RUN;
#if BPE == 8
#define DISPLAY_GROUP uvec2
#else
#define DISPLAY_GROUP uvec4
#endif
layout(set = 0, binding = 0, std430) buffer InputDisplayGroups {
    DISPLAY_GROUP tiled_groups[];
};
#endif

struct MipInfo {
    uint size;
    uint pitch;
    uint height;
    uint offset;
};

layout(set = 0, binding = 2, scalar) uniform TilingInfo {
    uint bank_swizzle;
    uint num_slices;
    uint num_mips;
    MipInfo mips[16];
} info;

uint Bit(uint value, uint index) {
    return (value >> index) & 1u;
}

uint ComputePixelIndexWithinMicroTile(uint x, uint y, uint z) {
    uint x0 = Bit(x, 0), x1 = Bit(x, 1), x2 = Bit(x, 2);
    uint y0 = Bit(y, 0), y1 = Bit(y, 1), y2 = Bit(y, 2);
    uint z0 = Bit(z, 0), z1 = Bit(z, 1), z2 = Bit(z, 2);
    uint p[9] = uint[9](0, 0, 0, 0, 0, 0, 0, 0, 0);
    if (MICRO_TILE_MODE == 0) {
        if (BPE == 8) {
            p = uint[9](x0, x1, x2, y1, y0, y2, 0, 0, 0);
        } else if (BPE == 16) {
            p = uint[9](x0, x1, x2, y0, y1, y2, 0, 0, 0);
        } else if (BPE == 32) {
            p = uint[9](x0, x1, y0, x2, y1, y2, 0, 0, 0);
        } else if (BPE == 64) {
            p = uint[9](x0, y0, x1, x2, y1, y2, 0, 0, 0);
        } else if (BPE == 128) {
            p = uint[9](y0, x0, x1, x2, y1, y2, 0, 0, 0);
        }
    } else if (MICRO_TILE_MODE == 1 || MICRO_TILE_MODE == 2) {
        p = uint[9](x0, y0, x1, y1, x2, y2, 0, 0, 0);
    } else {
        if (BPE == 8 || BPE == 16) {
            p = uint[9](x0, y0, x1, y1, z0, z1, x2, y2, 0);
        } else if (BPE == 32) {
            p = uint[9](x0, y0, x1, z0, y1, z1, x2, y2, 0);
        } else if (BPE == 64 || BPE == 128) {
            p = uint[9](x0, y0, z0, x1, y1, z1, x2, y2, 0);
        } else {
            p = uint[9](0, 0, 0, 0, 0, 0, x2, y2, 0);
        }
        if (MICRO_TILE_THICKNESS == 8) {
            p[8] = z2;
        }
    }
    uint index = 0;
    for (uint i = 0; i < 9; ++i) {
        index |= p[i] << i;
    }
    return index;
}

// Bytes from the start of the micro tile; every invocation addresses
// sample 0.
uint ElementOffset(uint pixel_index) {
    const uint sample_index = 0;
    uint sample_offset;
    uint pixel_offset;
    if (MICRO_TILE_MODE == 2) {
        sample_offset = sample_index * BPE;
        pixel_offset = pixel_index * BPE * NUM_SAMPLES;
    } else {
        sample_offset = sample_index * (64 * MICRO_TILE_THICKNESS * BPE);
        pixel_offset = pixel_index * BPE;
    }
    return (sample_offset + pixel_offset) / 8;
}

// An element's address is its micro tile's part, found once per run, and its
// element offset inside the tile.
struct TileBase {
    uint total;
#if MACRO == 1
    uint slice_bytes;
    uint pipe;
    uint bank;
#endif
};

#if MACRO == 0
TileBase MicroTileBase(uint x, uint y, uint slice, uint pitch, uint height) {
    uint micro_tile_bytes = 64 * MICRO_TILE_THICKNESS * BPE * NUM_SAMPLES / 8;
    uint slice_bytes = (pitch * height * MICRO_TILE_THICKNESS * BPE * NUM_SAMPLES + 7) / 8;
    uint slice_offset = (slice / MICRO_TILE_THICKNESS) * slice_bytes;
    uint tile_offset = ((y / 8) * (pitch / 8) + x / 8) * micro_tile_bytes;
    TileBase base;
    base.total = slice_offset + tile_offset;
    return base;
}

uint ElementAddress(TileBase base, uint element_offset) {
    return base.total + element_offset;
}
#else
const uint PIPES = PIPE_CONFIG == 0 ? 2 : 8;
const uint PIPE_BITS = PIPE_CONFIG == 0 ? 1 : 3;
const uint MICRO_TILE_BYTES = 64 * MICRO_TILE_THICKNESS * BPE * NUM_SAMPLES / 8;
// Micro tiles larger than the tile split are cut into pieces that lie a
// slice apart.
const bool SPLIT = MICRO_TILE_BYTES > TILE_SPLIT_BYTES && MICRO_TILE_THICKNESS == 1;
const uint PIECE_BYTES = SPLIT ? TILE_SPLIT_BYTES : MICRO_TILE_BYTES;
const uint SLICES_PER_TILE = SPLIT ? MICRO_TILE_BYTES / TILE_SPLIT_BYTES : 1;
const uint MACRO_TILE_PITCH = 8 * BANK_WIDTH * PIPES * MACRO_TILE_ASPECT;
const uint MACRO_TILE_HEIGHT = 8 * BANK_HEIGHT * NUM_BANKS / MACRO_TILE_ASPECT;
const uint MACRO_TILE_BYTES =
    PIECE_BYTES * (MACRO_TILE_PITCH / 8) * (MACRO_TILE_HEIGHT / 8) / (PIPES * NUM_BANKS);

bool IsPrt() {
    return ARRAY_MODE == 5 || ARRAY_MODE == 6 || ARRAY_MODE == 9 || ARRAY_MODE == 10 || ARRAY_MODE == 11 ||
           ARRAY_MODE == 15;
}

bool Is3DTiled() {
    return ARRAY_MODE == 12 || ARRAY_MODE == 13 || ARRAY_MODE == 14;
}

uint ComputePipeFromCoord(uint x, uint y, uint slice) {
    uint tx = x / 8;
    uint ty = y / 8;
    uint x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2);
    uint y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2);
    uint pipe = 0;
    if (PIPE_CONFIG == 0) {
        pipe = x3 ^ y3;
    } else if (PIPE_CONFIG == 10) {
        pipe = (x4 ^ y3 ^ x5) | ((x3 ^ y4) << 1) | ((x5 ^ y5) << 2);
    } else if (PIPE_CONFIG == 12) {
        pipe = (x3 ^ y3 ^ x4) | ((x4 ^ y4) << 1) | ((x5 ^ y5) << 2);
    }
    if (Is3DTiled()) {
        pipe ^= (max(1u, PIPES / 2 - 1) * (slice / MICRO_TILE_THICKNESS)) & (PIPES - 1);
    }
    return pipe;
}

// The bank before the tile-split rotation, which the element's piece adds.
uint ComputeBankFromCoord(uint x, uint y, uint slice) {
    uint tx = (x / 8) / (BANK_WIDTH * PIPES);
    uint ty = (y / 8) / BANK_HEIGHT;
    uint x3 = Bit(tx, 0), x4 = Bit(tx, 1), x5 = Bit(tx, 2), x6 = Bit(tx, 3);
    uint y3 = Bit(ty, 0), y4 = Bit(ty, 1), y5 = Bit(ty, 2), y6 = Bit(ty, 3);
    uint bank = 0;
    if (NUM_BANKS == 16) {
        bank = (x3 ^ y6) | ((x4 ^ y5 ^ y6) << 1) | ((x5 ^ y4) << 2) | ((x6 ^ y3) << 3);
    } else if (NUM_BANKS == 8) {
        bank = (x3 ^ y5) | ((x4 ^ y4 ^ y5) << 1) | ((x5 ^ y3) << 2);
    } else if (NUM_BANKS == 4) {
        bank = (x3 ^ y4) | ((x4 ^ y3) << 1);
    } else if (NUM_BANKS == 2) {
        bank = x3 ^ y3;
    }
    uint slice_rotation = 0;
    if (ARRAY_MODE == 4 || ARRAY_MODE == 7 || ARRAY_MODE == 8) {
        slice_rotation = (NUM_BANKS / 2 - 1) * (slice / MICRO_TILE_THICKNESS);
    } else if (Is3DTiled()) {
        slice_rotation = max(1u, PIPES / 2 - 1) * (slice / MICRO_TILE_THICKNESS) / PIPES;
    }
    return bank ^ (info.bank_swizzle + slice_rotation);
}

TileBase MacroTileBase(uint x, uint y, uint slice, uint pitch, uint height) {
    uint macro_tiles_per_row = pitch / MACRO_TILE_PITCH;
    uint macro_tile_offset =
        ((y / MACRO_TILE_HEIGHT) * macro_tiles_per_row + x / MACRO_TILE_PITCH) * MACRO_TILE_BYTES;
    TileBase base;
    base.slice_bytes = macro_tiles_per_row * (height / MACRO_TILE_HEIGHT) * MACRO_TILE_BYTES;
    uint slice_offset = base.slice_bytes * SLICES_PER_TILE * (slice / MICRO_TILE_THICKNESS);
    uint tile_offset = (((y / 8) % BANK_HEIGHT) * BANK_WIDTH + ((x / 8) / PIPES) % BANK_WIDTH) * PIECE_BYTES;
    base.total = slice_offset + macro_tile_offset + tile_offset;
    if (IsPrt()) {
        x %= MACRO_TILE_PITCH;
        y %= MACRO_TILE_HEIGHT;
    }
    base.pipe = ComputePipeFromCoord(x, y, slice);
    base.bank = ComputeBankFromCoord(x, y, slice);
    return base;
}

uint ElementAddress(TileBase base, uint element_offset) {
    uint tile_split_slice = 0;
    if (SPLIT) {
        tile_split_slice = element_offset / TILE_SPLIT_BYTES;
        element_offset %= TILE_SPLIT_BYTES;
    }
    uint tile_split_rotation = 0;
    if (ARRAY_MODE == 4 || ARRAY_MODE == 6 || ARRAY_MODE == 11 || ARRAY_MODE == 12) {
        tile_split_rotation = (NUM_BANKS / 2 + 1) * tile_split_slice;
    }
    uint total = base.total + base.slice_bytes * tile_split_slice + element_offset;
    uint bank = (base.bank ^ tile_split_rotation) & (NUM_BANKS - 1);
    return (total & 255u) | (base.pipe << 8) | (bank << (8 + PIPE_BITS)) |
           ((total >> 8) << (8 + PIPE_BITS + NUM_BANK_BITS));
}
#endif

TileBase MakeTileBase(uint x, uint y, uint slice, uint pitch, uint height) {
#if MACRO == 0
    return MicroTileBase(x, y, slice, pitch, height);
#else
    return MacroTileBase(x, y, slice, pitch, height);
#endif
}

// The element index of (x, y, slice) of a level on the tiled side; false
// when it lies past the buffer (descriptors the tables do not fully cover
// must not reach past it).
bool TiledIndex(TileBase base, MipInfo mip, uint x, uint y, uint slice, out uint index) {
    uint address = ElementAddress(base, ElementOffset(ComputePixelIndexWithinMicroTile(x, y, slice)));
    index = (mip.offset + address) / BYTES_PER_ELEMENT;
    return index < tiled_data.length();
}

// Moves element (x, y, slice) of a level, whose linear index is `linear_index`.
void MoveElement(MipInfo mip, uint x, uint y, uint slice, uint linear_index) {
    uint tiled_index;
    if (!TiledIndex(MakeTileBase(x, y, slice, mip.pitch, mip.height), mip, x, y, slice, tiled_index) ||
        linear_index >= linear_data.length()) {
        return;
    }
    if (IS_TILER != 0) {
        tiled_data[tiled_index] = linear_data[linear_index];
    } else {
        linear_data[linear_index] = tiled_data[tiled_index];
    }
}

#if BPE <= 64
// Vector j of a run's pairs, and pair k of its vector.
uvec4 Pack(PAIR p[PAIRS], uint j) {
#if BPE == 64
    return p[j];
#elif BPE == 32
    return uvec4(p[2 * j], p[2 * j + 1]);
#elif BPE == 16
    return uvec4(p[4 * j], p[4 * j + 1], p[4 * j + 2], p[4 * j + 3]);
#else
    uvec4 v = uvec4(0);
    for (uint k = 0; k < PAIRS_PER_VECTOR; ++k) {
        v[k / 2] |= uint(p[j * PAIRS_PER_VECTOR + k]) << ((k % 2) * 16);
    }
    return v;
#endif
}

PAIR Unpack(uvec4 v, uint k) {
#if BPE == 64
    return v;
#elif BPE == 32
    return k % 2 == 0 ? v.xy : v.zw;
#elif BPE == 16
    return v[k % 4];
#else
    return uint16_t((v[(k % 8) / 2] >> ((k % 2) * 16)) & 0xFFFFu);
#endif
}
#endif

void main() {
    // One dispatch per level: the block describes the levels up to it, and
    // the groups lie along the level's rows (x, 64 runs each), its rows (y)
    // and its slices (z).
    uint level = info.num_mips - 1;
    MipInfo mip = info.mips[level];
    uint first = 0;
    for (uint l = 0; l < level; ++l) {
        first += info.mips[l].size / BYTES_PER_ELEMENT;
    }
    uint n = mip.size / BYTES_PER_ELEMENT;
    uint x0 = (gl_WorkGroupID.x * 64 + gl_LocalInvocationID.x) * RUN;
    uint y = gl_WorkGroupID.y;
    uint slice = gl_WorkGroupID.z;
    uint t0 = (slice * mip.height + y) * mip.pitch + x0;
    if (x0 >= mip.pitch || y >= mip.height || t0 >= n) {
        return;
    }
#if BPE <= 64
    if (mip.pitch % RUN == 0 && first % RUN == 0) {
        // The run lies in one micro tile (two for 8-bit elements, whose runs
        // are 16 wide).
        uint vector_index = (first + t0) / RUN * VECTORS;
        if (vector_index + VECTORS > linear_vectors.length()) {
            return;
        }
        TileBase base = MakeTileBase(x0, y, slice, mip.pitch, mip.height);
#if BPE == 8
        TileBase second = MakeTileBase(x0 + 8, y, slice, mip.pitch, mip.height);
#endif
#if BPE <= 32
        if (MICRO_TILE_MODE == 0) {
            uint groups[DISPLAY_GROUPS];
            bool whole = true;
            for (uint g = 0; g < DISPLAY_GROUPS; ++g) {
#if BPE == 8
                TileBase at = g == 0 ? base : second;
#else
                TileBase at = base;
#endif
                uint index;
                whole = TiledIndex(at, mip, x0 + g * DISPLAY_RUN, y, slice, index) && index % DISPLAY_RUN == 0 &&
                        index / DISPLAY_RUN < tiled_groups.length() && whole;
                groups[g] = index / DISPLAY_RUN;
            }
            if (whole) {
#if BPE == 8
                if (IS_TILER != 0) {
                    uvec4 v = linear_vectors[vector_index];
                    tiled_groups[groups[0]] = v.xy;
                    tiled_groups[groups[1]] = v.zw;
                } else {
                    linear_vectors[vector_index] = uvec4(tiled_groups[groups[0]], tiled_groups[groups[1]]);
                }
#else
                for (uint g = 0; g < DISPLAY_GROUPS; ++g) {
                    if (IS_TILER != 0) {
                        tiled_groups[groups[g]] = linear_vectors[vector_index + g];
                    } else {
                        linear_vectors[vector_index + g] = tiled_groups[groups[g]];
                    }
                }
#endif
                return;
            }
        }
#endif
        uint pairs[PAIRS];
        bool inside = true;
        for (uint k = 0; k < PAIRS; ++k) {
#if BPE == 8
            TileBase at = k < PAIRS / 2 ? base : second;
#else
            TileBase at = base;
#endif
            uint index;
            inside = TiledIndex(at, mip, x0 + 2 * k, y, slice, index) && (index & 1u) == 0 &&
                     index / 2 < tiled_pairs.length() && inside;
            pairs[k] = index / 2;
        }
        if (!inside) {
            // Some element lies past the tiled side: each stands alone.
            for (uint i = 0; i < RUN; ++i) {
                MoveElement(mip, x0 + i, y, slice, first + t0 + i);
            }
            return;
        }
        if (IS_TILER != 0) {
            for (uint j = 0; j < VECTORS; ++j) {
                uvec4 v = linear_vectors[vector_index + j];
                for (uint k = j * PAIRS_PER_VECTOR; k < (j + 1) * PAIRS_PER_VECTOR; ++k) {
                    tiled_pairs[pairs[k]] = Unpack(v, k);
                }
            }
        } else {
            PAIR p[PAIRS];
            for (uint k = 0; k < PAIRS; ++k) {
                p[k] = tiled_pairs[pairs[k]];
            }
            for (uint j = 0; j < VECTORS; ++j) {
                linear_vectors[vector_index + j] = Pack(p, j);
            }
        }
        return;
    }
#endif
    for (uint i = 0; i < RUN && x0 + i < mip.pitch && t0 + i < n; ++i) {
        MoveElement(mip, x0 + i, y, slice, first + t0 + i);
    }
}
