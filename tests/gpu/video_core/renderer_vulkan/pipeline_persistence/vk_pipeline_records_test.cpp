// Pipeline records: layouts, sizes and the checks of the reader.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "saved_spirv.h"
#include "video_core/amdgpu/register_types.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_binary_record.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_serialization.h"

namespace {

using namespace Vulkan;
using Serialization::Archive;
using Serialization::Reader;

GraphicsPipelineKey MakeKey(u64 first_stage) {
    GraphicsPipelineKey key{};
    key.Clear();
    key.stage_hashes[0] = first_stage;
    key.num_color_attachments = 1;
    return key;
}

// Parses a record the way the loaders do (trailer, version, kind, key,
// support), without the values check.
bool ReadGraphics(std::vector<u8> bytes, GraphicsPipelineKey& key, GraphicsPipelineSupport& support) {
    if (!UnsealRecord(bytes)) {
        return false;
    }
    Archive archive{std::move(bytes)};
    Reader reader{archive};
    u32 version = 0;
    u32 kind = 0;
    return reader.Read(version) && version == PipelineRecord::Version && reader.Read(kind) &&
           kind == PipelineRecord::KindGraphics && PipelineRecord::DeserializeKey(key, reader) &&
           PipelineRecord::DeserializeSupport(support, reader);
}

// The bytes changed and the trailer computed again, as a writer of such a
// record would have sealed it.
std::vector<u8> Resealed(std::vector<u8> record, const std::function<void(std::vector<u8>&)>& change) {
    record.resize(record.size() - RecordTrailerSize);
    change(record);
    SealRecord(record);
    return record;
}

TEST(PipelineRecords, ComputeRecordIsSixteenBytesAndItsTrailer) {
    const std::vector<u8> record = PipelineRecord::BuildCompute(ComputePipelineKey{0x1122334455667788ull});
    const std::vector<u8> body{6, 0, 0, 0, 1, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    ASSERT_EQ(record.size(), 24u);
    EXPECT_EQ(std::vector<u8>(record.begin(), record.begin() + 16), body);
    u64 trailer = 0;
    std::memcpy(&trailer, record.data() + 16, 8);
    EXPECT_EQ(trailer, PipelineBinaryCache::Hash(body));
    EXPECT_EQ(PipelineRecord::ComputeName(ComputePipelineKey{0xab}), "c_0x00000000000000ab");
    EXPECT_EQ(PipelineRecord::GraphicsName(0x1234), "g_0x0000000000001234");
}

TEST(PipelineRecords, GraphicsSizes) {
    GraphicsPipelineSupport support;
    EXPECT_EQ(PipelineRecord::BuildGraphics(MakeKey(1), support).size(), 1608u);
    support.tess_control_spirv.assign(100, 0x07230203);
    support.tess_eval_spirv.assign(50, 1);
    EXPECT_EQ(PipelineRecord::BuildGraphics(MakeKey(1), support).size(), 2208u);
    GraphicsPipelineSupport discard;
    discard.discard_fragment_spirv.assign(30, 2);
    EXPECT_EQ(PipelineRecord::BuildGraphics(MakeKey(1), discard).size(), 1736u);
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
    const Case cases[] = {
        {"attribute count 33", 872, {33}},
        {"binding count 33", 1264, {33}},
        {"divisor count 255", 1528, {0xFF}},
        {"multisample type 25", 1536, {25}},
        {"word count past the end", 1584, {1}},
    };
    for (const Case& c : cases) {
        const std::vector<u8> record = Resealed(good, [&c](std::vector<u8>& bytes) {
            std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.offset));
        });
        GraphicsPipelineKey key{};
        GraphicsPipelineSupport support;
        EXPECT_FALSE(ReadGraphics(record, key, support)) << c.name;
    }
    // Pointers in the file are never taken.
    std::vector<u8> record = Resealed(good, [&pointer_bytes](std::vector<u8>& bytes) {
        std::copy(pointer_bytes.begin(), pointer_bytes.end(), bytes.begin() + 1536 + 8);
        std::copy(pointer_bytes.begin(), pointer_bytes.end(), bytes.begin() + 1536 + 32);
    });
    GraphicsPipelineKey key{};
    GraphicsPipelineSupport support;
    ASSERT_TRUE(ReadGraphics(record, key, support));
    EXPECT_EQ(support.multisample_state.pNext, nullptr);
    EXPECT_EQ(support.multisample_state.pSampleMask, nullptr);
    // A cut record.
    record.resize(1000);
    EXPECT_FALSE(ReadGraphics(record, key, support));
}

// What the loaders' reader accepts on a device whose framebuffers take 1
// and 4 samples, and the line it prints for what it refuses.
TEST(PipelineRecords, ReaderChecksTheTrailerAndTheValues) {
    constexpr u16 kRectList = u16(AmdGpu::PrimitiveType::RectList);
    constexpr std::size_t kRaster = 8 + offsetof(GraphicsPipelineKey, raster_flags);
    constexpr std::size_t kSamples = 1536 + 20; // rasterizationSamples in the multisample image
    GraphicsPipelineKey key = MakeKey(1);
    key.max_samples = 1;
    key.depth_samples = 1;
    const std::vector<u8> good = PipelineRecord::BuildGraphics(key, {});
    const auto set_u32 = [](std::size_t offset, u32 value) {
        return [offset, value](std::vector<u8>& bytes) { std::memcpy(bytes.data() + offset, &value, 4); };
    };
    GraphicsPipelineKey rect = key;
    rect.raster_flags = kRectList;
    GraphicsPipelineSupport generated;
    generated.tess_control_spirv = kSavedModule;
    generated.tess_eval_spirv = kSavedModule;
    GraphicsPipelineKey four = key;
    four.max_samples = 8; // the device's 4 at most
    GraphicsPipelineSupport four_samples;
    four_samples.multisample_state.rasterizationSamples = vk::SampleCountFlagBits::e4;
    GraphicsPipelineKey vertex_only = key;
    vertex_only.stage_hashes = {0, 0, 0, 7, 0, 0};
    GraphicsPipelineSupport bad_discard;
    bad_discard.discard_fragment_spirv = {1, 2, 3, 4, 5};
    // One vertex binding and an attribute on it; the support block follows
    // the version, kind and key (8 + 352 bytes): attributes (16 bytes each),
    // then bindings at 880 (12 bytes each), divisors, the multisample state.
    GraphicsPipelineSupport vertices;
    vertices.vertex_bindings.push_back({0, 16, vk::VertexInputRate::eVertex});
    vertices.vertex_attributes.push_back({0, 0, vk::Format::eR32G32B32A32Sfloat, 0});
    const std::vector<u8> with_vertices = PipelineRecord::BuildGraphics(key, vertices);
    constexpr std::size_t kSupport = 8 + sizeof(GraphicsPipelineKey);
    constexpr std::size_t kBindings = kSupport + 520;
    constexpr std::size_t kMultisample = 1536;

    struct Row {
        const char* name;
        std::vector<u8> bytes;
        const char* line; // null: accepted
    };
    std::vector<u8> flipped = good;
    flipped[kRaster] = kRectList;
    std::vector<u8> old = good;
    old[0] = 5;
    const Row rows[] = {
        {"good", good, nullptr},
        {"compute", PipelineRecord::BuildCompute(ComputePipelineKey{9}), nullptr},
        {"rect list with its words", PipelineRecord::BuildGraphics(rect, generated), nullptr},
        {"4 samples where 8 are asked", PipelineRecord::BuildGraphics(four, four_samples), nullptr},
        {"rect list, trailer kept", flipped, "damaged; skipped as stale"},
        {"cut", std::vector<u8>(good.begin(), good.begin() + 700), "damaged; skipped as stale"},
        {"empty", {}, "damaged; skipped as stale"},
        {"rect list, resealed", Resealed(good, [&](std::vector<u8>& b) { b[kRaster] = kRectList; }), "holds values"},
        {"4 samples under a 1-sample key", Resealed(good, set_u32(kSamples, 4)), "holds values"},
        {"3 samples", Resealed(good, set_u32(kSamples, 3)), "holds values"},
        {"max samples 3", Resealed(good, [](std::vector<u8>& b) { b[8 + 320] = 3; }), "holds values"},
        {"depth samples 0", Resealed(good, [](std::vector<u8>& b) { b[8 + 321] = 0; }), "holds values"},
        {"polygon mode 3", Resealed(good, [&](std::vector<u8>& b) { b[kRaster] = 3 << kRasterPolygonModeShift; }),
         "holds values"},
        {"discard words without a header", PipelineRecord::BuildGraphics(vertex_only, bad_discard), "holds values"},
        // Every value handed to the driver as it is, in its range.
        {"a vertex binding and attribute", with_vertices, nullptr},
        {"sample shading 112", Resealed(good, set_u32(kMultisample + 24, 112)), "holds values"},
        {"alpha to coverage 2", Resealed(good, set_u32(kMultisample + 40, 2)), "holds values"},
        {"alpha to one 7", Resealed(good, set_u32(kMultisample + 44, 7)), "holds values"},
        {"min sample shading NaN", Resealed(good, set_u32(kMultisample + 28, 0x7FC00000)), "holds values"},
        {"min sample shading 2", Resealed(good, set_u32(kMultisample + 28, 0x40000000)), "holds values"},
        {"multisample flags", Resealed(good, set_u32(kMultisample + 16, 1)), "holds values"},
        {"input rate 5", Resealed(with_vertices, set_u32(kBindings + 8, 5)), "holds values"},
        {"attribute on an unlisted binding", Resealed(with_vertices, set_u32(kSupport + 4, 3)), "holds values"},
        {"attribute format 0", Resealed(with_vertices, set_u32(kSupport + 8, 0)), "holds values"},
        {"attribute location 40", Resealed(with_vertices, set_u32(kSupport, 40)), "holds values"},
        {"vertex format 9999", Resealed(good, set_u32(8 + offsetof(GraphicsPipelineKey, vertex_formats), 9999)),
         "holds values"},
        {"nine colour attachments",
         Resealed(good, set_u32(8 + offsetof(GraphicsPipelineKey, num_color_attachments), 9)), "holds values"},
    };
    for (const Row& row : rows) {
        testing::internal::CaptureStderr();
        PipelineRecord::Parsed parsed;
        const bool ok = PipelineRecord::Read("g_row", std::vector<u8>(row.bytes), vk::SampleCountFlagBits::e1 |
                                                                                    vk::SampleCountFlagBits::e4,
                                             parsed);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, row.line == nullptr) << row.name;
        if (row.line) {
            EXPECT_NE(log.find(std::string("Pipeline record g_row ") + row.line), std::string::npos)
                << row.name << ": " << log;
        } else {
            EXPECT_EQ(log, "") << row.name;
        }
    }
    // An older version is refused without a line of its own.
    testing::internal::CaptureStderr();
    PipelineRecord::Parsed parsed;
    EXPECT_FALSE(PipelineRecord::Read("g_old", std::move(old), vk::SampleCountFlagBits::e1, parsed));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
