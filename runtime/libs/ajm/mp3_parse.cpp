// The MPEG audio frame header and the encoder tags of a stream's first frame.
#include <algorithm>
#include <cstring>

#include "mp3.h"

namespace {

// By version bits: 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1.
constexpr u32 kSampleRates[4][4] = {
    {11025, 12000, 8000, 0}, {0, 0, 0, 0}, {22050, 24000, 16000, 0}, {44100, 48000, 32000, 0}};

// kbit/s by version and bitrate index; one row for every layer.
constexpr u32 kBitrates[4][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 0, 0, 0, 0, 0, 0, 0},
    {},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
};

constexpr int kMpeg1 = 3;

u32 be32(const u8* p) { return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3]; }
u32 be16(const u8* p) { return u32{p[0]} << 8 | p[1]; }

// Reads count bits at bit position bit of the side information, most
// significant first; bits at or beyond end_byte read as 0.
u32 side_bits(const u8* side, u64 end_byte, u64 bit, int count) {
    u32 value = 0;
    for (int i = 0; i < count; ++i, ++bit) {
        const u64 byte = bit / 8;
        const u32 b = byte < end_byte ? (side[byte] >> (7 - bit % 8)) & 1u : 0u;
        value = value << 1 | b;
    }
    return value;
}

// The check byte of a 0xB4 block over its first 9 bytes.
u8 b4_check(const u8* block) {
    u8 x = 0xFF;
    for (int i = 0; i < 9; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const u8 b = (block[i] >> bit) & 1u;
            x = b == (x >> 7) ? static_cast<u8>((x << 1) ^ 0x45) : static_cast<u8>(x << 1);
        }
    }
    return x;
}

int parse(const u8* data, u32 size, bool parse_tags, bool layer3_only, bool follow_vbri, mp3_frame_info* out);

// Looks for the tags inside the frame at data; any failure ends the search.
void parse_tags_of(const u8* data, u32 size, bool follow_vbri, mp3_frame_info* out) {
    const u64 in_frame = std::min<u64>(size, out->frame_size);
    const u8* limit = data + in_frame;
    if (in_frame <= 4) {
        return;
    }
    const int version = (data[1] >> 3) & 3;
    const bool mpeg1 = version == kMpeg1;
    const bool mono = out->channels == 1;
    const bool protected_crc = (data[1] & 1) == 0;
    const int channels = mono ? 1 : 2;
    // Granule entries start behind the CRC and the fixed side-info fields.
    u64 bit = (protected_crc ? 16 : 0) + (mpeg1 ? (mono ? 18 : 20) : (mono ? 9 : 10));
    const int entry_bits = mpeg1 ? 59 : 63;
    const int granules = mpeg1 ? 2 : 1;
    const u8* side = data + 4;
    const u64 side_end = in_frame - 4;
    u64 main_bits = 0;
    const u64 entries_start = bit;
    for (int g = 0; g < granules; ++g) {
        for (int c = 0; c < channels; ++c) {
            main_bits += side_bits(side, side_end, bit, 12);
            bit += entry_bits;
        }
    }
    const u64 offset = (entries_start + u64(granules) * channels * entry_bits + main_bits + 7) / 8;
    const u8* tag = offset > side_end ? limit : side + offset;
    const auto available = [&](u64 bytes) { return tag <= limit && u64(limit - tag) >= bytes; };

    if (available(8) && (std::memcmp(tag, "Xing", 4) == 0 || std::memcmp(tag, "Info", 4) == 0)) {
        const u8 flags = tag[7];
        u64 at = 8;
        bool counted = false;
        if (flags & 1) {
            if (!available(12)) {
                return;
            }
            out->frames = be32(tag + 8);
            counted = true;
            at = 12;
        }
        at += (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
        if (!available(at + 24) || std::memcmp(tag + at, "LAME", 4) != 0) {
            return;
        }
        const u8* lame = tag + at;
        const u32 delay = u32{lame[21]} << 4 | lame[22] >> 4;
        const u32 padding = u32{lame[22] & 0x0Fu} << 8 | lame[23];
        if (counted && out->frames != 0) {
            // A tag claiming more delay and padding than its frames hold
            // describes no samples at all, not a wrapped-around count.
            const u64 all = u64{out->frames} * out->samples_per_frame;
            out->samples = all > u64{delay} + padding ? static_cast<u32>(all - delay - padding) : 0;
        }
        out->encoder_delay = delay + out->samples_per_frame + 529;
        out->tag_kind = mp3_tag_lame;
        return;
    }
    if (available(26) && std::memcmp(tag, "VBRI", 4) == 0) {
        out->tag_kind = mp3_tag_vbri;
        out->encoder_delay = be16(tag + 6);
        if (follow_vbri && size >= out->frame_size) {
            mp3_frame_info next{};
            // Only a 0xB4 block in the next frame counts, so that parse
            // does not look one frame further again.
            if (parse(data + out->frame_size, static_cast<u32>(size - out->frame_size), true, false, false, &next) ==
                    0 &&
                next.tag_kind == mp3_tag_b4) {
                out->tag_kind = mp3_tag_vbri_b4;
                out->encoder_delay += next.encoder_delay;
                out->samples = next.samples;
            }
        }
        return;
    }
    if (tag < limit && limit - tag > 9) {
        for (const u8* p = tag; limit - p >= 10; ++p) {
            if (*p != 0xB4) {
                continue;
            }
            if (b4_check(p) == p[9]) {
                out->tag_kind = mp3_tag_b4;
                out->encoder_delay = be16(p + 1);
                out->samples = be32(p + 3);
            }
            return;
        }
    }
}

int parse(const u8* data, u32 size, bool parse_tags, bool layer3_only, bool follow_vbri, mp3_frame_info* out) {
    if (size <= 3 || out == nullptr || data == nullptr) {
        return -1;
    }
    const u32 h = be32(data);
    if ((h >> 21) != 0x7FF || (layer3_only && (h & 0x60000) != 0x20000)) {
        return -1;
    }
    *out = {};
    const int version = (data[1] >> 3) & 3;
    const int rate_index = (data[2] >> 2) & 3;
    const int bitrate_index = data[2] >> 4;
    const u32 padding = (data[2] >> 1) & 1;
    const int channel_mode = data[3] >> 6;
    out->bitrate = kBitrates[version][bitrate_index] * 1000;
    out->sample_rate = kSampleRates[version][rate_index];
    if (out->bitrate == 0 || out->sample_rate == 0) {
        return -1;
    }
    const bool mpeg1 = version == kMpeg1;
    out->channels = channel_mode == 3 ? 1 : 2;
    out->samples_per_frame = mpeg1 ? 1152 : 576;
    out->frame_size = u64{out->bitrate} * (mpeg1 ? 144 : 72) / out->sample_rate + padding;
    if (parse_tags) {
        parse_tags_of(data, size, follow_vbri, out);
    }
    return 0;
}

} // namespace

extern "C" int runtime_mp3_parse(const u8* data, u32 size, int parse_tags, int layer3_only, mp3_frame_info* out) {
    return parse(data, size, parse_tags != 0, layer3_only != 0, true, out);
}
