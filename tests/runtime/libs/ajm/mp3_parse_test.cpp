// The MPEG audio frame header and encoder-tag parser, one row per stream.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mp3.h"
#include "mp3_stream.h"

namespace {

using bytes = std::vector<u8>;

// A frame of size bytes behind the header, its side information all zero,
// so that a tag sits right behind it.
bytes frame(const bytes& header, std::size_t size) {
    // The header must hold at least four bytes and size must be at least four, because four are
    // copied without a check.
    bytes f(size, 0);
    std::memcpy(f.data(), header.data(), 4);
    return f;
}

// The offset is 36. The headers used with it have the lowest bit of their second byte set (0xFB),
// which means no CRC sits between header and side information.
constexpr std::size_t kSideStereo = 4 + 32; // MPEG-1, two channels, no CRC

void put_be32(bytes& b, std::size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<u8>(v >> (24 - 8 * i));
    }
}

// The check byte a 0xB4 block carries.
u8 b4_check(const u8* block) {
    // The sum runs over the nine bytes before the check byte, highest bit first, starting from
    // 0xFF.
    u8 x = 0xFF;
    for (int i = 0; i < 9; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool set = (block[i] >> bit) & 1;
            // The constant is mixed in when the data bit equals the top bit of x, the reverse of
            // the usual CRC step. For the first bit of 0xB4 both are 1, so 0xFF becomes 0xFE ^
            // 0x45 = 0xBB.
            x = set == bool(x >> 7) ? static_cast<u8>((x << 1) ^ 0x45) : static_cast<u8>(x << 1);
        }
    }
    return x;
}

// Builds a frame whose block starts five bytes behind the side information, at offset 41: marker,
// 16-bit delay, 32-bit sample count, two zero bytes and the check byte, with the numbers
// big-endian.
bytes b4_frame(u16 delay, u32 samples, bool good_check) {
    bytes f = frame({0xFF, 0xFB, 0x90, 0x64}, 417);
    u8* block = f.data() + kSideStereo + 5;
    block[0] = 0xB4;
    block[1] = static_cast<u8>(delay >> 8);
    block[2] = static_cast<u8>(delay);
    put_be32(f, kSideStereo + 5 + 3, samples);
    // The check byte comes last because it covers the nine bytes written above. Flipping its
    // lowest bit is enough to make it wrong.
    block[9] = static_cast<u8>(b4_check(block) ^ (good_check ? 0 : 1));
    return f;
}

// Puts a VBRI frame of 417 bytes in front of another frame, so the parser has to step over the
// first to find a block in the second.
bytes vbri_then(const bytes& next, u16 delay) {
    bytes f = frame({0xFF, 0xFB, 0x90, 0x64}, 417);
    u8* tag = f.data() + kSideStereo;
    std::memcpy(tag, "VBRI", 4);
    tag[6] = static_cast<u8>(delay >> 8);
    tag[7] = static_cast<u8>(delay);
    // The insertion may move the buffer, so tag must not be used from here on.
    f.insert(f.end(), next.begin(), next.end());
    return f;
}

// One input with the two parser switches and the outcome. The rows fill want in the order in which
// the loop below compares the fields, except that sample_rate follows bitrate there as here.
struct parse_case {
    const char* name;
    bytes data;
    bool tags;
    bool layer3_only;
    int result;
    mp3_frame_info want; // compared only when result is 0
};

TEST(Mp3Parse, HeadersAndTags) {
    // The LAME rows expect a delay of 576 + 1152 + 529 = 2257 and 1000 * 1152 - 576 - 1152 =
    // 1150272 samples. With one frame and 2000 samples to trim the count stops at 0 instead of
    // wrapping. For a VBRI tag with a 0xB4 block the delays add up, 100 + 512, and the samples
    // come from the block.
    const parse_case cases[] = {
        {"MPEG-1 Layer III 128 kbit/s 44.1 kHz joint stereo", frame({0xFF, 0xFB, 0x90, 0x64}, 417), true, true, 0,
         {417, 2, 1152, 128000, 44100, 0, 0, 0, mp3_tag_none}},
        {"padding and single channel", frame({0xFF, 0xFB, 0x92, 0xC4}, 418), false, true, 0,
         {418, 1, 1152, 128000, 44100, 0, 0, 0, mp3_tag_none}},
        {"MPEG-2 at 24 kHz", frame({0xFF, 0xF3, 0x84, 0x00}, 400), false, true, 0,
         {192, 2, 576, 64000, 24000, 0, 0, 0, mp3_tag_none}},
        {"MPEG-2.5 bitrate index 10", frame({0xFF, 0xE3, 0xA0, 0x00}, 400), false, true, -1, {}},
        {"Layer II refused when only Layer III is asked for", frame({0xFF, 0xFD, 0x90, 0x64}, 417), false, true, -1,
         {}},
        {"Layer II with the Layer III rates otherwise", frame({0xFF, 0xFD, 0x90, 0x64}, 417), false, false, 0,
         {417, 2, 1152, 128000, 44100, 0, 0, 0, mp3_tag_none}},
        {"no sync", frame({0xFF, 0x0B, 0x90, 0x64}, 417), false, false, -1, {}},
        {"reserved sample rate", frame({0xFF, 0xFB, 0x9C, 0x64}, 417), false, true, -1, {}},
        {"Xing 0x0F with LAME", ajmtest::lame_tag_frame(1000, 576, 1152), true, true, 0,
         {417, 2, 1152, 128000, 44100, 2257, 1000, 1150272, mp3_tag_lame}},
        {"Xing with LAME, not asked for", ajmtest::lame_tag_frame(1000, 576, 1152), false, true, 0,
         {417, 2, 1152, 128000, 44100, 0, 0, 0, mp3_tag_none}},
        {"LAME delay and padding beyond its frames", ajmtest::lame_tag_frame(1, 1000, 1000), true, true, 0,
         {417, 2, 1152, 128000, 44100, 1000 + 1152 + 529, 1, 0, mp3_tag_lame}},
        {"0xB4 block", b4_frame(0x0123, 4567890, true), true, true, 0,
         {417, 2, 1152, 128000, 44100, 0x0123, 0, 4567890, mp3_tag_b4}},
        {"0xB4 block with a bad check byte", b4_frame(0x0123, 4567890, false), true, true, 0,
         {417, 2, 1152, 128000, 44100, 0, 0, 0, mp3_tag_none}},
        {"VBRI followed by a 0xB4 block", vbri_then(b4_frame(0x0200, 123456, true), 100), true, true, 0,
         {417, 2, 1152, 128000, 44100, 100 + 0x200, 0, 123456, mp3_tag_vbri_b4}},
        {"VBRI alone", vbri_then(frame({0xFF, 0xFB, 0x90, 0x64}, 417), 100), true, true, 0,
         {417, 2, 1152, 128000, 44100, 100, 0, 0, mp3_tag_vbri}},
    };
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.name);
        mp3_frame_info got;
        // The fill makes a field that the parser forgets to write show up as a wrong value, even
        // where 0 is expected.
        std::memset(&got, 0xAB, sizeof got);
        ASSERT_EQ(runtime_mp3_parse(c.data.data(), static_cast<u32>(c.data.size()), c.tags, c.layer3_only, &got),
                  c.result);
        if (c.result != 0) {
            continue;
        }
        EXPECT_EQ(got.frame_size, c.want.frame_size);
        EXPECT_EQ(got.channels, c.want.channels);
        EXPECT_EQ(got.samples_per_frame, c.want.samples_per_frame);
        EXPECT_EQ(got.bitrate, c.want.bitrate);
        EXPECT_EQ(got.sample_rate, c.want.sample_rate);
        EXPECT_EQ(got.encoder_delay, c.want.encoder_delay);
        EXPECT_EQ(got.frames, c.want.frames);
        EXPECT_EQ(got.samples, c.want.samples);
        EXPECT_EQ(got.tag_kind, c.want.tag_kind);
    }
}

TEST(Mp3Parse, ShortOrMissingInputLeavesTheRecord) {
    // One byte less than the four-byte header.
    const u8 three[] = {0xFF, 0xFB, 0x90};
    mp3_frame_info got;
    std::memset(&got, 0xAB, sizeof got);
    mp3_frame_info before = got;
    EXPECT_EQ(runtime_mp3_parse(three, 3, 1, 1, &got), -1);
    EXPECT_EQ(std::memcmp(&got, &before, sizeof got), 0);
    EXPECT_EQ(runtime_mp3_parse(nullptr, 100, 1, 1, &got), -1);
    EXPECT_EQ(runtime_mp3_parse(three, 3, 1, 1, nullptr), -1);
    EXPECT_EQ(std::memcmp(&got, &before, sizeof got), 0);
}

TEST(Mp3Parse, TagsCutShortStopTheSearch) {
    // Every cut of a tagged frame parses its header; no cut reads past it.
    const bytes full = ajmtest::lame_tag_frame(1000, 576, 1152);
    for (std::size_t size = 4; size <= full.size(); ++size) {
        // The copy has its own storage, so a read past the cut does not land in the rest of the
        // full frame.
        const bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
        mp3_frame_info got{};
        ASSERT_EQ(runtime_mp3_parse(cut.data(), static_cast<u32>(size), 1, 1, &got), 0) << size;
        // The size is worked out from the header, so it stays 417 even when fewer bytes are given.
        EXPECT_EQ(got.frame_size, 417u);
        // The sum is 180: header and side information (36), the tag up to its frame count (12),
        // byte count (4), seek table (100), quality (4), and the LAME block up to its delay and
        // padding (24). A cut of 179 bytes must therefore report no tag at all, not a partly read
        // one.
        if (size < kSideStereo + 12 + 4 + 100 + 4 + 24) {
            EXPECT_EQ(got.tag_kind, mp3_tag_none) << size;
        }
    }
}

} // namespace
