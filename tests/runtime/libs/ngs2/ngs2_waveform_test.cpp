// RIFF/WAVE images into waveform information, and damaged images that end
// right before an unmapped page.
#include <random>

#include "fenced_image.h"
#include "ngs2_fixture.h"

namespace {

using namespace ngs2test;


// The fence puts the image's end right before an unmapped page, so a read past it faults instead
// of passing unnoticed. The results used here are offsets and counts, so they stay usable after
// the fenced copy is gone.
s32 parse(const std::vector<u8>& image, ngs2_waveform_info* info) {
    const kwtest::fenced_image g(image);
    return ngs2::parse_data(g.data(), image.size(), info);
}

std::vector<u8> first(const std::vector<u8>& image, std::size_t n) {
    return {image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n)};
}

// For a nonzero result only the code is compared, so the remaining fields of such a case are left
// at zero.
struct wave_case {
    const char* what;
    std::vector<u8> image;
    s32 result;
    u32 type, samples, loop_end, blocks;
};

TEST(Ngs2Waveform, ImagesGiveTheirFormatLengthAndBlocks) {
    // Sample counts are per channel: 4000 bytes of 16-bit stereo are 1000 samples. loop_end is
    // inclusive, and without a loop it is the last sample, 999. A loop over everything leaves no
    // intro or outro and so gives one block, not three. A data chunk claiming 1000 bytes with 100
    // present counts as 50 mono samples.
    const wave_case cases[] = {
        {"16-bit stereo", Wave().fmt(1, 2, 48000, 16).data(4000).bytes, 0, kNgs2S16, 1000, 999, 1},
        {"loop 100-199", Wave().fmt(1, 2, 48000, 16).loop(100, 199).data(4000).bytes, 0, kNgs2S16, 1000, 199, 3},
        {"loop over all", Wave().fmt(1, 1, 48000, 16).loop(0, 999).data(2000).bytes, 0, kNgs2S16, 1000, 999, 1},
        {"8-bit", Wave().fmt(1, 1, 22050, 8).data(100).bytes, 0, kNgs2U8, 100, 99, 1},
        {"float", Wave().fmt(3, 2, 48000, 32).data(800).bytes, 0, kNgs2Float, 100, 99, 1},
        {"12-bit", Wave().fmt(1, 1, 48000, 12).data(100).bytes, static_cast<s32>(0x804A0402), 0, 0, 0, 0},
        {"no data", Wave().fmt(1, 1, 48000, 16).bytes, static_cast<s32>(0x804A0408), 0, 0, 0, 0},
        {"19 bytes", first(Wave().fmt(1, 1, 48000, 16).data(4).bytes, 19), static_cast<s32>(0x804A0408), 0, 0, 0, 0},
        {"data claims more", Wave().fmt(1, 1, 48000, 16).chunk("data", std::vector<u8>(100), 1000).bytes, 0,
         kNgs2S16, 50, 49, 1},
    };
    for (const wave_case& c : cases) {
        SCOPED_TRACE(c.what);
        ngs2_waveform_info info{};
        ASSERT_EQ(parse(c.image, &info), c.result);
        if (c.result != 0) {
            continue;
        }
        EXPECT_EQ(info.format.type, c.type);
        EXPECT_EQ(info.total_samples, c.samples);
        EXPECT_EQ(info.loop_end, c.loop_end);
        EXPECT_EQ(info.block_count, c.blocks);
    }
}

TEST(Ngs2Waveform, LoopSplitsIntoIntroLoopAndOutro) {
    const std::vector<u8> image = Wave().fmt(1, 2, 48000, 16).loop(100, 199).data(4000).bytes;
    ngs2_waveform_info info{};
    ASSERT_EQ(parse(image, &info), 0);
    const u32 data = info.data_offset;
    struct expected {
        u32 offset, size, repeats, samples;
    } blocks[] = {{data, 400, 0, 100}, {data + 400, 400, kNgs2Endless, 100}, {data + 800, 3200, 0, 800}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(info.blocks[i].offset, blocks[i].offset) << i;
        EXPECT_EQ(info.blocks[i].size, blocks[i].size) << i;
        EXPECT_EQ(info.blocks[i].repeats, blocks[i].repeats) << i;
        EXPECT_EQ(info.blocks[i].samples, blocks[i].samples) << i;
    }
    EXPECT_EQ(info.blocks[3].size, 0u);
    // A delay from "fact" moves the first block into the data.
    std::vector<u8> fact(12);
    // This is the low byte of the chunk's second 32-bit word: a delay of 10 samples, which at 4
    // bytes each moves the block by 40 bytes. The delay goes into the offset, so skip stays zero.
    fact[4] = 10;
    const std::vector<u8> delayed = Wave().fmt(1, 2, 48000, 16).chunk("fact", fact).data(4000).bytes;
    ASSERT_EQ(parse(delayed, &info), 0);
    EXPECT_EQ(info.blocks[0].offset, info.data_offset + 40);
    EXPECT_EQ(info.blocks[0].skip, 0u);
}

TEST(Ngs2Waveform, DamagedImagesFailCleanlyWithoutReadingPastTheirEnd) {
    const std::vector<u8> good = Wave().fmt(1, 2, 48000, 16).loop(10, 20).data(400).bytes;
    // Every shorter length is tried, down to an empty image. A cut inside the data may still
    // parse, because the data size is trimmed to what is there; any other cut has to give the one
    // error code.
    for (std::size_t n = 0; n < good.size(); ++n) {
        std::vector<u8> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        ngs2_waveform_info info{};
        const s32 r = parse(cut, &info);
        EXPECT_TRUE(r == 0 || r == static_cast<s32>(0x804A0408)) << n << " bytes: " << std::hex << r;
    }
    struct sized {
        std::size_t at; // byte of the size field to damage
        u32 value;
        s32 result;
    } sizes[] = {
        {16, 0xFFFFFFFF, static_cast<s32>(0x804A0408)}, // fmt runs off the end: never read, no data after it
        {16, 8, static_cast<s32>(0x804A0408)},          // fmt too short to count
        {40, 0xFFFFFFF0, static_cast<s32>(0x804A0408)}, // smpl runs off: the data chunk is out of the walk
        {good.size() - 400 - 4, 0xFFFFFFFF, 0},         // data claims 4 GiB: cut to what is there
    };
    for (const sized& s : sizes) {
        std::vector<u8> bad = good;
        std::memcpy(bad.data() + s.at, &s.value, 4);
        ngs2_waveform_info info{};
        EXPECT_EQ(parse(bad, &info), s.result) << s.at;
    }
    // The fixed seed makes every run damage the same bytes, so a failure can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::vector<u8> bad = good;
        for (int k = 0; k < 4; ++k) {
            bad[random() % bad.size()] = static_cast<u8>(random());
        }
        // The image is also cut to a random length, at least one byte, so damaged sizes meet an
        // early end.
        bad.resize(random() % bad.size() + 1);
        ngs2_waveform_info info{};
        parse(bad, &info);
        if (parse(bad, &info) == 0) {
            // The sum is taken in 64 bits, since in 32 bits a huge size could wrap round and pass
            // the check.
            EXPECT_LE(info.data_offset + static_cast<u64>(info.data_size), bad.size());
        }
    }
}

} // namespace
