#version 450
// Converts one element per invocation between the guest's tiled layout and
// the linear layout (levels back to back, rows of the padded pitch). Built
// once per element size (BPE, in bits) and family (MACRO 0 micro-tiled,
// 1 macro-tiled); the tiling parameters arrive as specialisation constants.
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

layout(set = 0, binding = 0, std430) buffer InputBuf {
    ELEMENT tiled_data[];
};
layout(set = 0, binding = 1, std430) buffer OutputBuf {
    ELEMENT linear_data[];
};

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

#if MACRO == 0
uint ComputeSurfaceAddrFromCoordMicroTiled(uint x, uint y, uint slice, uint pitch, uint height) {
    uint element_offset = ElementOffset(ComputePixelIndexWithinMicroTile(x, y, slice));
    uint micro_tile_bytes = 64 * MICRO_TILE_THICKNESS * BPE * NUM_SAMPLES / 8;
    uint slice_bytes = (pitch * height * MICRO_TILE_THICKNESS * BPE * NUM_SAMPLES + 7) / 8;
    uint slice_offset = (slice / MICRO_TILE_THICKNESS) * slice_bytes;
    uint tile_offset = ((y / 8) * (pitch / 8) + x / 8) * micro_tile_bytes;
    return slice_offset + tile_offset + element_offset;
}
#else
const uint PIPES = PIPE_CONFIG == 0 ? 2 : 8;
const uint PIPE_BITS = PIPE_CONFIG == 0 ? 1 : 3;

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

uint ComputeBankFromCoord(uint x, uint y, uint slice, uint tile_split_slice) {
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
    uint tile_split_rotation = 0;
    if (ARRAY_MODE == 4 || ARRAY_MODE == 6 || ARRAY_MODE == 11 || ARRAY_MODE == 12) {
        tile_split_rotation = (NUM_BANKS / 2 + 1) * tile_split_slice;
    }
    return ((bank ^ (info.bank_swizzle + slice_rotation)) ^ tile_split_rotation) & (NUM_BANKS - 1);
}

uint ComputeSurfaceAddrFromCoordMacroTiled(uint x, uint y, uint slice, uint pitch, uint height) {
    uint element_offset = ElementOffset(ComputePixelIndexWithinMicroTile(x, y, slice));
    uint micro_tile_bytes = 64 * MICRO_TILE_THICKNESS * BPE * NUM_SAMPLES / 8;
    uint slices_per_tile = 1;
    uint tile_split_slice = 0;
    if (micro_tile_bytes > TILE_SPLIT_BYTES && MICRO_TILE_THICKNESS == 1) {
        slices_per_tile = micro_tile_bytes / TILE_SPLIT_BYTES;
        tile_split_slice = element_offset / TILE_SPLIT_BYTES;
        element_offset %= TILE_SPLIT_BYTES;
        micro_tile_bytes = TILE_SPLIT_BYTES;
    }
    uint macro_tile_pitch = 8 * BANK_WIDTH * PIPES * MACRO_TILE_ASPECT;
    uint macro_tile_height = 8 * BANK_HEIGHT * NUM_BANKS / MACRO_TILE_ASPECT;
    uint macro_tile_bytes =
        micro_tile_bytes * (macro_tile_pitch / 8) * (macro_tile_height / 8) / (PIPES * NUM_BANKS);
    uint macro_tiles_per_row = pitch / macro_tile_pitch;
    uint macro_tile_offset =
        ((y / macro_tile_height) * macro_tiles_per_row + x / macro_tile_pitch) * macro_tile_bytes;
    uint slice_bytes = macro_tiles_per_row * (height / macro_tile_height) * macro_tile_bytes;
    uint slice_offset = slice_bytes * (tile_split_slice + slices_per_tile * (slice / MICRO_TILE_THICKNESS));
    uint tile_offset = (((y / 8) % BANK_HEIGHT) * BANK_WIDTH + ((x / 8) / PIPES) % BANK_WIDTH) * micro_tile_bytes;
    uint total = slice_offset + macro_tile_offset + element_offset + tile_offset;
    if (IsPrt()) {
        x %= macro_tile_pitch;
        y %= macro_tile_height;
    }
    uint pipe = ComputePipeFromCoord(x, y, slice);
    uint bank = ComputeBankFromCoord(x, y, slice, tile_split_slice);
    return (total & 255u) | (pipe << 8) | (bank << (8 + PIPE_BITS)) |
           ((total >> 8) << (8 + PIPE_BITS + NUM_BANK_BITS));
}
#endif

void main() {
    // Rows of groups: one row holds no more groups than the device's X
    // count; the last row's extra invocations lie past every level and return.
    uint linear_index = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 64 + gl_LocalInvocationID.x;
    uint t = linear_index;
    uint level = 0;
    uint n = info.mips[0].size / BYTES_PER_ELEMENT;
    while (t >= n && level + 1 < info.num_mips) {
        t -= n;
        ++level;
        n = info.mips[level].size / BYTES_PER_ELEMENT;
    }
    MipInfo mip = info.mips[level];
    if (t >= n || mip.pitch == 0 || mip.height == 0) {
        return;
    }
    uint x = t % mip.pitch;
    uint y = (t / mip.pitch) % mip.height;
    uint slice = t / (mip.pitch * mip.height);
#if MACRO == 0
    uint address = ComputeSurfaceAddrFromCoordMicroTiled(x, y, slice, mip.pitch, mip.height);
#else
    uint address = ComputeSurfaceAddrFromCoordMacroTiled(x, y, slice, mip.pitch, mip.height);
#endif
    uint tiled_index = (mip.offset + address) / BYTES_PER_ELEMENT;
    // Descriptors the tables do not fully cover must not write past the
    // buffers.
    if (tiled_index >= tiled_data.length() || linear_index >= linear_data.length()) {
        return;
    }
    if (IS_TILER != 0) {
        tiled_data[tiled_index] = linear_data[linear_index];
    } else {
        linear_data[linear_index] = tiled_data[tiled_index];
    }
}
