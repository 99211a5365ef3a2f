// The shader description records: the raw head's layout and its validation on
// load, descriptors read through GetSharp (snapshots, fixups, null cases) and
// the fragment runtime information's comparison.
#include <bit>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "compile_failure.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace {

using namespace Shader;

// Checks how resource records turn into hardware descriptors and how the shader description is
// stored, loaded, copied and compared. The descriptor tests build an Info with a small flattened
// buffer, point a resource at dwords in it or give it inline words, call GetSharp and compare the
// outcome word by word. A source that cannot be resolved, or words of the wrong kind, must produce
// a fixed null descriptor. The snapshot table is static state shared by the tests, so whoever
// fills it has to empty it again.
template <typename T>
std::array<u32, sizeof(T) / 4> Words(const T& sharp) {
    // bit_cast needs equal sizes, so a type whose size is not a multiple of four bytes fails to
    // compile here.
    return std::bit_cast<std::array<u32, sizeof(T) / 4>>(sharp);
}

// A valid buffer descriptor: base 0x12_3456_7890, stride 16, 64 records.
constexpr std::array<u32, 4> kBuffer{0x34567890, 0x00100012, 64, 0x00027FAC};

Info MakeInfo(std::vector<u32> flattened) {
    Info info{HwStage::Fragment, SwStage::Fragment, 0xABCD, 0x1000, {}};
    info.flattened_ud_buf = std::move(flattened);
    return info;
}

// Each entry of dw is an index into the flattened buffer for one descriptor dword. Mask 0xF takes
// all four from there; a clear bit takes that dword from inline_sharp instead.
BufferResource BufferAt(std::array<u16, 4> dw) {
    BufferResource buffer{};
    buffer.sharp_dw = dw;
    buffer.sharp_mask = 0xF;
    return buffer;
}

TEST(InfoPersistent, DefaultsOfANewInfo) {
    const Info info{HwStage::Compute, SwStage::Compute, 7, 0x2000, {}};
    EXPECT_EQ(info.tess_consts_dw, 0xFFFFFFFFu);
    EXPECT_EQ(info.tess_consts_ptr_base, 104u);
    EXPECT_EQ(info.srt_info.flattened_bufsize_dw, 16u);
    EXPECT_EQ(info.pgm_hash, 7u);
    EXPECT_EQ(info.pgm_base, 0x2000u);
    EXPECT_TRUE(info.buffers.empty() && info.images.empty() && info.samplers.empty() && info.fmasks.empty());
    EXPECT_EQ(info.mrt_mask, 0);
    EXPECT_FALSE(info.has_fetch_shader || info.has_bitwise_xor || info.uses_dma);
}

// Pins the byte offsets of the list counts as well as the round trip, so moving a field in
// InfoPersistent breaks this test even if saving and loading still agree with each other.
TEST(InfoPersistent, RawRoundTripAndCountsAtTheirOffsets) {
    Info info = MakeInfo({});
    info.buffers.push_back(BufferAt({3, 4, 5, 6}));
    info.images.push_back(ImageResource{});
    info.images.push_back(ImageResource{});
    info.fmasks.push_back(9);
    info.stage = HwStage::Vertex;
    info.l_stage = SwStage::Vertex;
    info.mrt_mask = 0x05;

    std::array<std::byte, sizeof(InfoPersistent)> raw;
    // The cast limits the copy to the InfoPersistent base; members that Info adds, such as the
    // flattened vector, own heap memory and cannot be saved as raw bytes.
    std::memcpy(raw.data(), static_cast<const InfoPersistent*>(&info), raw.size());
    // Copies the count out with memcpy, as a byte array gives no alignment for a direct u64 read.
    const auto count_at = [&](std::size_t offset) {
        u64 value;
        std::memcpy(&value, raw.data() + offset, 8);
        return value;
    };
    // One buffer, two images, no sampler and one fmask were added above, in the order of these
    // four offsets.
    EXPECT_EQ(count_at(1600), 1u);
    EXPECT_EQ(count_at(5704), 2u);
    EXPECT_EQ(count_at(6288), 0u);
    EXPECT_EQ(count_at(6312), 1u);
    EXPECT_EQ(static_cast<u8>(raw[6360]), 0x05);

    const auto loaded = InfoPersistent::FromBytes(raw);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->buffers.size(), 1u);
    EXPECT_EQ(loaded->buffers[0].sharp_dw, (std::array<u16, 4>{3, 4, 5, 6}));
    EXPECT_EQ(loaded->images.size(), 2u);
    EXPECT_EQ(loaded->fmasks[0], 9);
    EXPECT_EQ(loaded->stage, HwStage::Vertex);
}

// Each case spoils one field of an otherwise valid record. The all-ones count also covers a value
// so large that arithmetic on it could wrap.
TEST(InfoPersistent, LoadRejectsCountsAndStagesOutOfRange) {
    const InfoPersistent good{};
    struct Case {
        std::size_t offset;
        u64 value;
        std::size_t width;
    };
    for (const Case& c : {Case{1600, 41, 8}, Case{5704, 65, 8}, Case{6288, 17, 8}, Case{6312, 9, 8},
                          Case{1600, ~u64{0}, 8}, Case{6352, 7, 4}, Case{6356, 6, 4}}) {
        // Starts from a fresh copy every time, so an earlier bad value cannot cause the rejection.
        std::array<std::byte, sizeof(InfoPersistent)> raw;
        std::memcpy(raw.data(), &good, raw.size());
        // For the four-byte fields this copies the first half of a u64, which holds the value on a
        // little-endian host.
        std::memcpy(raw.data() + c.offset, &c.value, c.width);
        EXPECT_FALSE(InfoPersistent::FromBytes(raw).has_value()) << c.offset;
    }
    // The unmodified record must load, which ties the failures above to the changed fields. A span
    // of 100 bytes is too short and must be refused.
    std::array<std::byte, sizeof(InfoPersistent)> raw;
    std::memcpy(raw.data(), &good, raw.size());
    EXPECT_TRUE(InfoPersistent::FromBytes(raw).has_value());
    EXPECT_FALSE(InfoPersistent::FromBytes(std::span(raw).first(100)).has_value());
}

TEST(InfoPersistent, FullListFailsTheCompile) {
    InfoPersistent head{};
    for (std::size_t i = 0; i < NumSamplers; ++i) {
        head.samplers.push_back(SamplerResource{});
    }
    // The list is full at this point; one more element must raise the compile failure and leave
    // the size as it was.
    EXPECT_TRUE(FailInCompile([&] { head.samplers.push_back(SamplerResource{}); }).thrown);
    EXPECT_EQ(head.samplers.size(), NumSamplers);
}

TEST(Info, CopyKeepsListsAndOwnsItsBuffers) {
    Info info = MakeInfo({1, 2, 3});
    info.buffers.push_back(BufferAt({0, 1, 2, 0}));
    info.copy_shader_attrs[64] = {Shader::IR::Attribute::Param0, 2};
    const Info copy{info};
    // Changed after the copy was made: if both shared storage, the copy would show 99 instead of
    // 1.
    info.flattened_ud_buf[0] = 99;
    EXPECT_EQ(copy.flattened_ud_buf, (std::vector<u32>{1, 2, 3}));
    EXPECT_EQ(copy.buffers.size(), 1u);
    EXPECT_EQ(copy.copy_shader_attrs.at(64).component, 2u);
    EXPECT_EQ(copy.pgm_hash, info.pgm_hash);
}

TEST(GetSharp, BufferFromTheFlattenedBuffer) {
    // The filler 0xDEAD would show up in the result if a dword were read from the wrong index; the
    // descriptor occupies indices 3 to 6.
    std::vector<u32> flat(8, 0xDEAD);
    std::copy(kBuffer.begin(), kBuffer.end(), flat.begin() + 3);
    const Info info = MakeInfo(flat);
    EXPECT_EQ(Words(BufferAt({3, 4, 5, 6}).GetSharp(info)), kBuffer);
    EXPECT_EQ(BufferAt({3, 4, 5, 6}).GetSharp(info).stride, 16u);

    // Mask bits pick between flattened and inline dwords.
    BufferResource mixed = BufferAt({3, 4, 5, 6});
    // Bit 3 is clear, so dword 3 comes from inline_sharp, whose value differs from the flattened
    // one in its last digit.
    mixed.sharp_mask = 0x7;
    mixed.inline_sharp[3] = 0x00027FA8;
    EXPECT_EQ(Words(mixed.GetSharp(info))[3], 0x00027FA8u);
}

TEST(GetSharp, BufferNullCases) {
    std::vector<u32> flat(8, 0);
    std::copy(kBuffer.begin(), kBuffer.end(), flat.begin() + 3);
    const Info info = MakeInfo(flat);
    // The null descriptor has 1 in its first word, which tells it apart from a descriptor that is
    // merely all zeros.
    const auto null = Words(AmdGpu::Buffer::Null());
    EXPECT_EQ(null, (std::array<u32, 4>{1, 0, 0, 0}));
    // Unknown source, out of the buffer, not a buffer descriptor.
    EXPECT_EQ(Words(BufferAt({3, 4, UnknownSharpDword, 6}).GetSharp(info)), null);
    // The buffer has eight dwords, so index 8 is the first one outside. One bad dword voids the
    // whole descriptor.
    EXPECT_EQ(Words(BufferAt({3, 4, 5, 8}).GetSharp(info)), null);
    EXPECT_EQ(Words(BufferAt({3, 4, 5, 0xFFFE}).GetSharp(info)), null);
    std::vector<u32> image_like = flat;
    // Index 6 holds descriptor word 3; setting bit 30 there changes its type, and the words no
    // longer count as a buffer.
    image_like[6] |= 1u << 30;
    EXPECT_EQ(Words(BufferAt({3, 4, 5, 6}).GetSharp(MakeInfo(image_like))), null);
}

TEST(GetSharp, BufferFixups) {
    BufferResource buffer{};
    // The address is 0xFF_FFFFFFF0, and adding the program base 0x20 gives 0x100_00000010. The sum
    // is cut to 40 bits, leaving 0x10, and the carry must not alter the stride of 16 stored in the
    // same word.
    buffer.inline_sharp = {0xFFFFFFF0, 0x000000FF | (16u << 16), 8, 0};
    buffer.sharp_fixup = BufferSharpFixup::InlineConstantBuffer;
    Info info = MakeInfo({});
    info.pgm_base = 0x20;
    const AmdGpu::Buffer wrapped = buffer.GetSharp(info);
    EXPECT_EQ(wrapped.base_address, 0x10u);
    EXPECT_EQ(wrapped.stride, 16u);

    buffer.sharp_fixup = BufferSharpFixup::StridePatch;
    // Stride 16 and a patch value of 3 at the same bit position give 19, with the address bits
    // below unchanged.
    buffer.fixup_value = 0x3u << 16;
    EXPECT_EQ(Words(buffer.GetSharp(info))[1], 0x000000FFu | (19u << 16));
}

TEST(GetSharp, SnapshotStandsInForTheInfo) {
    const Info info = MakeInfo({0, 0, 0, 0});
    const Info other = MakeInfo({});
    std::vector<u32> replay(4);
    std::copy(kBuffer.begin(), kBuffer.end(), replay.begin());
    // Slot 0 belongs to another Info and has no data, so the lookup must go on to slot 1, which
    // matches by pointer and supplies the replay words.
    Info::ud_snapshots[0] = {&other, nullptr, 0, nullptr, 0, 0};
    Info::ud_snapshots[1] = {&info, nullptr, 0, replay.data(), replay.size(), 0};
    Info::num_ud_snapshots = 2;
    EXPECT_EQ(Words(BufferAt({0, 1, 2, 3}).GetSharp(info)), kBuffer);
    // Records past the count do not count.
    Info::num_ud_snapshots = 1;
    // With slot 1 beyond the count, the Info's own zeros are read. They pass as a buffer
    // descriptor, so the result is all zeros and not the null value.
    EXPECT_EQ(Words(BufferAt({0, 1, 2, 3}).GetSharp(info)), (std::array<u32, 4>{0, 0, 0, 0}));
    // The table is static and still points at locals of this test; a count left above zero would
    // let later lookups follow dangling pointers.
    Info::num_ud_snapshots = 0;
}

// An 8-dword image descriptor of `type` with the given depth field and data
// format.
std::array<u32, 8> ImageWords(u32 type, u32 depth, u32 data_format) {
    std::array<u32, 8> dw{};
    dw[0] = 0x1000;
    dw[1] = data_format << 20;
    dw[2] = 63 | (63u << 14);
    // The low 12 bits are four channel selectors of three bits each; the type sits in the top four
    // bits.
    dw[3] = 0xFAC | (type << 28);
    // Depth shares this word with the pitch, which starts at bit 13.
    dw[4] = depth | (63u << 13);
    return dw;
}

// Leaves the mask at its default, so the words are taken from inline_sharp and the Info may have
// an empty buffer.
ImageResource InlineImage(const std::array<u32, 8>& dw) {
    ImageResource image{};
    image.inline_sharp = dw;
    return image;
}

TEST(GetSharp, ImageCubeAccessedAs2DArray) {
    const Info info = MakeInfo({});
    // The depth field holds a count less one, and each cube becomes six layers: depth 1 means 2
    // cubes, 2 * 6 - 1 = 11, and depth 0 gives 5.
    for (const auto& [depth, expected] : {std::pair{1u, 11u}, std::pair{0u, 5u}}) {
        ImageResource image = InlineImage(ImageWords(11, depth, 10));
        image.sharp_patch = ImageSharpPatch::CubeAs2DArray;
        const AmdGpu::Image sharp = image.GetSharp(info);
        EXPECT_EQ(sharp.GetType(), AmdGpu::ImageType::Color2DArray);
        EXPECT_EQ(sharp.depth, expected);
        // Pitch and selectors share words with the patched depth and type, so they are checked for
        // damage.
        EXPECT_EQ(sharp.pitch, 63u);
        EXPECT_EQ(sharp.dst_sel_x | sharp.dst_sel_y << 3 | sharp.dst_sel_z << 6 | sharp.dst_sel_w << 9, 0xFACu);
    }
    // Unpatched, a valid image comes back as it is.
    EXPECT_EQ(Words(InlineImage(ImageWords(9, 0, 10)).GetSharp(info)), ImageWords(9, 0, 10));
}

TEST(GetSharp, ImageNullCases) {
    std::array<u32, 8> null{};
    null[1] = 10u << 20;
    null[3] = 0x90D00FAC;
    std::array<u32, 8> depth_null{};
    // Depth images get their own null with data format 4, as a color format would not suit them.
    depth_null[1] = (4u << 20) | (7u << 26);
    depth_null[3] = 0x90D00FAC;
    const Info info = MakeInfo({1, 2});

    // Not an image type.
    EXPECT_EQ(Words(InlineImage(ImageWords(0, 0, 10)).GetSharp(info)), null);
    // Unknown or out-of-range source dwords.
    ImageResource unknown = InlineImage(ImageWords(9, 0, 10));
    // An unknown marker voids the image even though its mask bit is clear and the dword itself is
    // available inline.
    unknown.sharp_dw[7] = UnknownSharpDword;
    EXPECT_EQ(Words(unknown.GetSharp(info)), null);
    ImageResource outside = InlineImage(ImageWords(9, 0, 10));
    outside.sharp_mask = 0x1;
    // Just dword 0 is taken from the flattened buffer, which has two entries, so index 2 is the
    // first outside.
    outside.sharp_dw[0] = 2;
    EXPECT_EQ(Words(outside.GetSharp(info)), null);
    // A depth image must have a depth format.
    ImageResource depth = InlineImage(ImageWords(9, 0, 10));
    depth.is_depth = true;
    EXPECT_EQ(Words(depth.GetSharp(info)), depth_null);
    depth.inline_sharp = ImageWords(9, 0, 4);
    EXPECT_EQ(Words(depth.GetSharp(info)), ImageWords(9, 0, 4));
    // The format is now acceptable, but the unknown dword still forces a null, and is_depth
    // selects the depth version.
    depth.sharp_dw[7] = UnknownSharpDword;
    EXPECT_EQ(Words(depth.GetSharp(info)), depth_null);
}

TEST(GetSharp, ShortImageTakesItsPitchFromTheWidth) {
    ImageResource image = InlineImage(ImageWords(9, 3, 10));
    image.is_r128 = true;
    // Dwords 4-7 are not read; their source entries do not matter.
    image.sharp_dw[5] = UnknownSharpDword;
    const auto words = Words(image.GetSharp(MakeInfo({})));
    // The depth of 3 given above must disappear, and the pitch is the 63 from the width field.
    EXPECT_EQ(words[4], 63u << 13);
    EXPECT_EQ(words[5] | words[6] | words[7], 0u);
}

TEST(RuntimeInfo, FragmentComparisonIgnoresWhatCannotMatter) {
    HwFragmentRuntimeInfo a{};
    a.num_inputs = 4;
    a.inputs[0] = {1, 0, 1, 0};
    a.color_buffers[2].data_format = 10;
    a.color_buffers[2].swizzle_g = 1;

    HwFragmentRuntimeInfo b = a;
    EXPECT_TRUE(a == b);
    // Entry 5 lies beyond the four inputs in use, so it must not affect equality.
    b.inputs[5].param_index = 7;
    b.color_buffers[2]._unused_byte = 3;
    b.color_buffers[2]._unused = 5;
    EXPECT_TRUE(a == b);

    // Applies one change to a new copy of a, so that each field is shown to matter by itself.
    const auto differs = [&](auto change) {
        HwFragmentRuntimeInfo c = a;
        change(c);
        return !(a == c);
    };
    // Entry 3 is the last input in use and is compared, in contrast to entry 5 above.
    EXPECT_TRUE(differs([](auto& c) { c.inputs[3].default_value = 1; }));
    EXPECT_TRUE(differs([](auto& c) { c.num_inputs = 5; }));
    EXPECT_TRUE(differs([](auto& c) { c.color_buffers[7].needs_unorm_fixup = 1; }));
    EXPECT_TRUE(differs([](auto& c) { c.color_buffers[0].swizzle_a = 2; }));
    EXPECT_TRUE(differs([](auto& c) { c.input_addr[1] = 1; }));
    EXPECT_TRUE(differs([](auto& c) { c.z_export_format = 1; }));
    EXPECT_TRUE(differs([](auto& c) { c.clip_distance_emulation = 1; }));
    EXPECT_TRUE(differs([](auto& c) { c.dual_source_blend = 1; }));
    EXPECT_TRUE(differs([](auto& c) { c.object_motion = 1; }));
    // The high halves of the input registers are not defined by the hardware.
    HwFragmentRuntimeInfo d = a;
    d.ps_input_ena |= 0x10000;
    EXPECT_TRUE(a == d);
}

// The result is the highest set bit plus one, not the number of set bits: 0x05 has bits 0 and 2,
// so three targets are needed, with a gap at index 1.
TEST(RuntimeInfo, ColorTargetsFromTheMask) {
    EXPECT_EQ(NumColorTargets(0x05), 3u);
    EXPECT_EQ(NumColorTargets(0x00), 0u);
    EXPECT_EQ(NumColorTargets(0x80), 8u);
}

// Two default profiles compare equal, and a single changed flag is enough to make them differ.
TEST(Profile, ComparedAsBytes) {
    Profile a{};
    Profile b{};
    EXPECT_TRUE(a == b);
    b.support_float64 = true;
    EXPECT_FALSE(a == b);
}

} // namespace
