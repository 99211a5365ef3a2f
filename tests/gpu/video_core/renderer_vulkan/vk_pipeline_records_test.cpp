// Pipeline records: layouts, sizes and the checks of the reader.
#include <cstring>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_pipeline_records.h"

namespace {

using namespace Vulkan;
using Serialization::Archive;
using Serialization::Reader;

// Checks the binary form of saved pipeline records byte by byte, then through the reader. The
// tests build a key with MakeKey and a record with BuildGraphics, then pass the bytes, intact or
// patched, to ReadGraphics, which fills the key and support data or refuses the record. The
// offsets used fit one fixed layout: version and kind in the first 8 bytes, three vertex tables
// each followed by its count, the multisample state at 1536 and the word lists from 1584 on.
GraphicsPipelineKey MakeKey(u64 first_stage) {
    GraphicsPipelineKey key{};
    key.Clear();
    key.stage_hashes[0] = first_stage;
    key.num_color_attachments = 1;
    return key;
}

// Reads a record the way the loaders do: version, kind, key, support.
bool ReadGraphics(std::vector<u8> bytes, GraphicsPipelineKey& key, GraphicsPipelineSupport& support) {
    Archive archive{std::move(bytes)};
    Reader reader{archive};
    u32 version = 0;
    u32 kind = 0;
    // Each read moves the reader on, so the && chain fixes the field order and stops at the first
    // refusal; key and support may then be partly filled.
    return reader.Read(version) && version == PipelineRecord::Version && reader.Read(kind) &&
           kind == PipelineRecord::KindGraphics && PipelineRecord::DeserializeKey(key, reader) &&
           PipelineRecord::DeserializeSupport(support, reader);
}

TEST(PipelineRecords, ComputeRecordIsSixteenBytes) {
    const std::vector<u8> record = PipelineRecord::BuildCompute(ComputePipelineKey{0x1122334455667788ull});
    // Version 5 and kind 1 take 4 bytes each and the key 8, with the low byte first, so 0x88 leads
    // the key.
    const std::vector<u8> expected{5, 0, 0, 0, 1, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(record, expected);
    EXPECT_EQ(PipelineRecord::ComputeName(ComputePipelineKey{0xab}), "c_0x00000000000000ab");
    EXPECT_EQ(PipelineRecord::GraphicsName(0x1234), "g_0x0000000000001234");
}

TEST(PipelineRecords, GraphicsSizes) {
    GraphicsPipelineSupport support;
    EXPECT_EQ(PipelineRecord::BuildGraphics(MakeKey(1), support).size(), 1600u);
    support.tess_control_spirv.assign(100, 0x07230203);
    support.tess_eval_spirv.assign(50, 1);
    // 1600 bytes plus 100 and 50 words of 4 bytes make 2200; the counts of both tessellation lists
    // are already in the 1600.
    EXPECT_EQ(PipelineRecord::BuildGraphics(MakeKey(1), support).size(), 2200u);
    GraphicsPipelineSupport discard;
    discard.discard_fragment_spirv.assign(30, 2);
    // The 30 words bring a count of their own that a record without them lacks: 1600 + 8 + 30 * 4
    // = 1728.
    EXPECT_EQ(PipelineRecord::BuildGraphics(MakeKey(1), discard).size(), 1728u);
}

TEST(PipelineRecords, GraphicsRoundTrip) {
    GraphicsPipelineSupport support;
    for (u32 i = 0; i < 3; ++i) {
        support.vertex_attributes.push_back({i, i, vk::Format::eR32G32B32A32Sfloat, 4 * i});
        support.vertex_bindings.push_back({i, 16 + i, vk::VertexInputRate::eInstance});
    }
    support.binding_divisors.push_back({1, 2});
    support.multisample_state.rasterizationSamples = vk::SampleCountFlagBits::e4;
    support.multisample_state.alphaToCoverageEnable = true;
    static const vk::SampleMask mask = 0xF;
    support.multisample_state.pSampleMask = &mask;
    support.tess_eval_spirv = {1, 2, 3};
    support.discard_fragment_spirv = {9, 8};

    const std::vector<u8> record = PipelineRecord::BuildGraphics(MakeKey(0x42), support);
    // Written without its host pointer.
    u64 mask_pointer = 1;
    // The sample mask pointer lies 32 bytes into the multisample state; starting from 1 shows that
    // the zero came from the record.
    std::memcpy(&mask_pointer, record.data() + 1536 + 32, 8);
    EXPECT_EQ(mask_pointer, 0u);

    GraphicsPipelineKey key{};
    GraphicsPipelineSupport read;
    ASSERT_TRUE(ReadGraphics(record, key, read));
    EXPECT_EQ(key, MakeKey(0x42));
    ASSERT_EQ(read.vertex_attributes.size(), 3u);
    ASSERT_EQ(read.vertex_bindings.size(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(read.vertex_attributes[i], support.vertex_attributes[i]);
        EXPECT_EQ(read.vertex_bindings[i], support.vertex_bindings[i]);
    }
    EXPECT_EQ(read.binding_divisors.size(), 1u);
    EXPECT_EQ(read.multisample_state.rasterizationSamples, vk::SampleCountFlagBits::e4);
    EXPECT_EQ(read.multisample_state.pSampleMask, nullptr);
    EXPECT_TRUE(read.tess_control_spirv.empty());
    EXPECT_EQ(read.tess_eval_spirv, (std::vector<u32>{1, 2, 3}));
    EXPECT_EQ(read.discard_fragment_spirv, (std::vector<u32>{9, 8}));

    // Without discard words nothing follows the evaluation list.
    GraphicsPipelineSupport plain;
    ASSERT_TRUE(ReadGraphics(PipelineRecord::BuildGraphics(MakeKey(1), GraphicsPipelineSupport{}), key, plain));
    EXPECT_TRUE(plain.discard_fragment_spirv.empty());
}

TEST(PipelineRecords, UnusableRecords) {
    const std::vector<u8> good = PipelineRecord::BuildGraphics(MakeKey(1), GraphicsPipelineSupport{});
    struct Case {
        const char* name;
        std::size_t offset;
        std::vector<u8> bytes;
    };
    const u64 pointer = 0x1000;
    std::vector<u8> pointer_bytes(8);
    std::memcpy(pointer_bytes.data(), &pointer, 8);
    // Each patch changes the low byte of one field. The space between the counts fits 32 entries,
    // so 33 is one too many. A word count of 1 takes 4 of the last 8 bytes as a word, which leaves
    // too few for the evaluation list's count.
    const Case cases[] = {
        {"attribute count 33", 872, {33}},
        {"binding count 33", 1264, {33}},
        {"divisor count 255", 1528, {0xFF}},
        {"multisample type 25", 1536, {25}},
        {"word count past the end", 1584, {1}},
    };
    for (const Case& c : cases) {
        std::vector<u8> record = good;
        std::copy(c.bytes.begin(), c.bytes.end(), record.begin() + static_cast<std::ptrdiff_t>(c.offset));
        GraphicsPipelineKey key{};
        GraphicsPipelineSupport support;
        EXPECT_FALSE(ReadGraphics(record, key, support)) << c.name;
    }
    // Pointers in the file are never taken.
    std::vector<u8> record = good;
    // Offsets 8 and 32 of the multisample state are pNext and pSampleMask; the patched record
    // still loads, with both null.
    std::copy(pointer_bytes.begin(), pointer_bytes.end(), record.begin() + 1536 + 8);
    std::copy(pointer_bytes.begin(), pointer_bytes.end(), record.begin() + 1536 + 32);
    GraphicsPipelineKey key{};
    GraphicsPipelineSupport support;
    ASSERT_TRUE(ReadGraphics(record, key, support));
    EXPECT_EQ(support.multisample_state.pNext, nullptr);
    EXPECT_EQ(support.multisample_state.pSampleMask, nullptr);
    // A cut record.
    record.resize(1000);
    // 1000 bytes end inside the vertex bindings, which lie between 880 and 1264, so the read fails
    // halfway through the support data.
    EXPECT_FALSE(ReadGraphics(record, key, support));
}

} // namespace
