// Vertex-range merging, the index-buffer address, the choice of prepared
// inputs and the object-motion step over guest memory of a fixed window.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>
#include <xxhash.h>

#include "core/memory.h"
#include "fake_runtime.h"
#include "sanitizer.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_vertex.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_vertex_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"

namespace {

using Vulkan::VertexRange;

// Checks the byte arithmetic behind vertex and index fetches with tables of cases, then runs the
// object-motion step against registers, constants and indices placed in real memory. The pure
// functions are called directly; the motion tests go through the MotionStep fixture, whose helpers
// fill the registers and shader buffers that Step passes on. Records, history and index-range
// cache belong to one motion object per test, so later expectations build on earlier draws and
// frames.
AmdGpu::Buffer Sharp(u64 base, u32 stride, u32 records) {
    AmdGpu::Buffer b{};
    b.base_address = base;
    b.stride = stride;
    b.num_records = records;
    return b;
}

TEST(VertexRanges, MergeOverlappingTouchingAndEmpty) {
    constexpr u64 A = 0x10000;
    struct Case {
        const char* name;
        std::vector<AmdGpu::Buffer> sharps;
        std::vector<std::pair<u64, u64>> merged;
    };
    // Extents are half-open and sized stride times records: 16 * 4 gives [A, A+64), the one at
    // A+32 ends at A+96, and the two merge to [A, A+96). A zero base or record count yields no
    // range, stride 0 takes the record count as bytes, and the output is ordered by start address.
    const std::vector<Case> cases{
        {"overlap", {Sharp(A, 16, 4), Sharp(A + 32, 16, 4)}, {{A, A + 96}}},
        {"touching", {Sharp(A, 16, 4), Sharp(A + 64, 16, 4)}, {{A, A + 128}}},
        {"unsorted disjoint", {Sharp(A + 0x1000, 8, 2), Sharp(A, 8, 2)}, {{A, A + 16}, {A + 0x1000, A + 0x1010}}},
        {"stride 0 uses records", {Sharp(A, 0, 40)}, {{A, A + 40}}},
        {"empty left out", {Sharp(0, 16, 4), Sharp(A, 16, 0), Sharp(A, 4, 1)}, {{A, A + 4}}},
        {"contained", {Sharp(A, 16, 8), Sharp(A + 16, 16, 1)}, {{A, A + 128}}},
    };
    for (const Case& c : cases) {
        const auto merged = Vulkan::MergeVertexRanges(c.sharps);
        std::vector<std::pair<u64, u64>> got;
        for (const VertexRange& r : merged) {
            got.emplace_back(r.start, r.end);
        }
        EXPECT_EQ(got, c.merged) << c.name;
    }
    // Lookup follows the half-open rule: A+95 is the last byte of range 0, A+96 belongs to
    // nothing, and the miss answers 2, the number of ranges.
    const std::vector<VertexRange> ranges{{A, A + 96}, {A + 0x1000, A + 0x1010}};
    EXPECT_EQ(Vulkan::FindVertexRange(ranges, A + 95), 0u);
    EXPECT_EQ(Vulkan::FindVertexRange(ranges, A + 0x1000), 1u);
    EXPECT_EQ(Vulkan::FindVertexRange(ranges, A + 96), 2u);
}

TEST(VertexRanges, SizeIsSixtyFourBit) {
    // The product needs 46 bits; in 32-bit arithmetic it would wrap to 0xFFFFC001.
    EXPECT_EQ(Vulkan::VertexBufferSize(Sharp(0x1000, 0x3FFF, 0xFFFFFFFF)), u64{0x3FFF} * 0xFFFFFFFF);
}

TEST(VertexInputs, PreparedOnlyUnderAllConditions) {
    const Vulkan::PreparedInputsUse all{true, true, 3, 3, 0, 0};
    EXPECT_TRUE(Vulkan::UsePreparedVertexInputs(all));
    struct Case {
        const char* name;
        Vulkan::PreparedInputsUse use;
    };
    auto with = [&](auto change) {
        Vulkan::PreparedInputsUse u = all;
        change(u);
        return u;
    };
    // Both counts go to zero in the no-attributes case: they still agree, so the refusal has to
    // come from the zero itself rather than from the count comparison.
    const std::vector<Case> refused{
        {"no record", with([](auto& u) { u.prepared_present = false; })},
        {"static input", with([](auto& u) { u.dynamic_vertex_input = false; })},
        {"no fetch attributes", with([](auto& u) { u.pipeline_attributes = 0; u.prepared_attributes = 0; })},
        {"count differs", with([](auto& u) { u.prepared_attributes = 2; })},
        {"capture armed", with([](auto& u) { u.capture_state = 1; })},
        {"bit 12", with([](auto& u) { u.disabled_optimizations = u64{1} << 12; })},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(Vulkan::UsePreparedVertexInputs(c.use)) << c.name;
    }
}

TEST(IndexBuffer, AddressSizeAndType) {
    struct Case {
        u32 index_type;
        u32 base_hi;
        u32 base;
        u32 first;
        u32 count;
        u64 address;
        u64 size;
        u32 type;
    };
    // Index type 0 has 2-byte indices, so first 10 adds 20 bytes and count 6 covers 12; types 1, 2
    // and 3 use 4 bytes and report type 1. The base loses its lowest bit (0x1001 reads as 0x1000),
    // and of 0x1AB just the low 8 bits count. In the last row 0x40000000 * 4 is 2^32, which 32-bit
    // arithmetic would turn into 0.
    const std::vector<Case> cases{
        {0, 0, 0x1000, 10, 6, 0x1000 + 20, 12, 0},
        {1, 0, 0x1001, 10, 6, 0x1000 + 40, 24, 1},
        {2, 0, 0x1000, 1, 1, 0x1004, 4, 1},
        {3, 0, 0x1000, 1, 1, 0x1004, 4, 1},
        {0, 0x1AB, 0x2000, 0, 3, (u64{0xAB} << 32) + 0x2000, 6, 0},
        // 64-bit products: no wrap into a low address or a short range.
        {1, 0, 0x1000, 0x40000000, 0x40000001, 0x1000 + u64{0x40000000} * 4, u64{0x40000001} * 4, 1},
    };
    for (const Case& c : cases) {
        AmdGpu::Regs regs{};
        regs.reg_array[0xA29F] = c.index_type;
        regs.reg_array[0xA1F9] = c.base_hi;
        regs.reg_array[0xA1FA] = c.base;
        const Vulkan::IndexRange r = Vulkan::IndexRangeOf(regs, c.first, c.count);
        EXPECT_EQ(r.address, c.address) << c.index_type << " " << c.first;
        EXPECT_EQ(r.size, c.size) << c.index_type << " " << c.count;
        EXPECT_EQ(r.type, c.type);
    }
}

// A fixed window below 2^40 (V# bases are 40-bit); its last page is
// unmapped for the runtime and inaccessible.
class MotionStep : public ::testing::Test {
protected:
    static constexpr u64 kBase = u64{0x48} << 32;
    static constexpr u64 kSize = 1 << 20;
    static constexpr u64 kPage = 4096;
    static constexpr u64 kMappedEnd = kBase + kSize - kPage;

    void SetUp() override {
        SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
        // Guest addresses double as host pointers, so the window has to land exactly at kBase.
        // MAP_FIXED_NOREPLACE refuses an occupied range instead of replacing it, and the
        // comparison below catches that refusal or any other address.
        void* p = mmap(reinterpret_cast<void*>(kBase), kSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        ASSERT_EQ(p, reinterpret_cast<void*>(kBase));
        // A read past the mapped end faults here instead of returning zeros, so a missing range
        // check shows up as a crash.
        mprotect(reinterpret_cast<void*>(kMappedEnd), kPage, PROT_NONE);
        FakeRuntime::regions = {{kBase, kMappedEnd, true}};
        regs.reg_array.fill(0);
        vs.pgm_hash = 0x5151;
    }
    void TearDown() override {
        FakeRuntime::regions.clear();
        munmap(reinterpret_cast<void*>(kBase), kSize);
    }

    u8* At(u64 address) { return reinterpret_cast<u8*>(address); }
    // Appends a buffer whose descriptor bytes become the inline sharp, then merges type_bits into
    // the top two bits of the fourth dword (2 sets bit 31). Buffers accumulate, so a test that
    // wants one at a time empties vs.buffers first.
    void AddConstants(u64 address, u32 stride, u32 records, u32 type_bits = 0) {
        Shader::BufferResource res{};
        const AmdGpu::Buffer sharp = Sharp(address, stride, records);
        std::memcpy(res.inline_sharp.data(), &sharp, sizeof(sharp));
        res.inline_sharp[3] |= type_bits << 30;
        vs.buffers.push_back(res);
    }
    void IndexBuffer(u64 address, u32 type) {
        regs.reg_array[0xA1FA] = static_cast<u32>(address);
        regs.reg_array[0xA1F9] = static_cast<u32>(address >> 32);
        regs.reg_array[0xA29F] = type;
    }
    // Returns the slot of the record written for the draw, or 0 when the draw got none because it
    // was still or invalid; the slots in use therefore start at 1.
    u32 Step(const Vulkan::MotionStepInputs& in) {
        return Vulkan::RunObjectMotionStep(motion, regs, vs, in, memory);
    }
    void NextFrame() { motion.OnFrameStart(); }

    Core::MemoryManager memory;
    // PrepareDraw stored this identity (first occurrence) this frame.
    bool Stored(const Vulkan::Motion::Draw& draw) const {
        return motion.history.current.find(Vulkan::Motion::History::KeyOf(draw, 0)) != nullptr;
    }

    // Declared before motion, which is built on a pointer to this storage; the vector must not be
    // resized afterwards.
    std::vector<Vulkan::Motion::DrawParams> records =
        std::vector<Vulkan::Motion::DrawParams>(Vulkan::ObjectMotion::kRecords);
    Vulkan::ObjectMotion motion{records.data()};
    AmdGpu::Regs regs{};
    Shader::Info vs;
    Vulkan::MotionStepInputs plain{.motion_key = 0x77, .count = 3, .instances = 0};
};

TEST_F(MotionStep, ConstantsHashTakesOnlySmallStride16Buffers) {
    struct Case {
        const char* name;
        u32 stride;
        u32 records;
        u32 type_bits;
        bool hashed;
        bool big;
    };
    // The accepted sizes are multiples of 48 bytes at stride 16: 96 is 2 * 48 and 624 is 13 * 48.
    // That alone is not enough, since 864 is 18 * 48 and is refused; 640 is not hashed but raises
    // the big flag.
    const std::vector<Case> cases{
        {"96 bytes", 16, 6, 0, true, false},
        {"624 bytes", 16, 39, 0, true, false},
        {"80 bytes", 16, 5, 0, false, false},
        {"112 bytes, not a multiple of 48", 16, 7, 0, false, false},
        {"864 bytes", 16, 54, 0, false, false},
        {"stride 32", 32, 6, 0, false, false},
        {"type bits", 16, 6, 2, false, false},
        {"640 bytes", 16, 40, 0, false, true},
        {"past 16 KiB", 16, 1025, 0, false, false},
    };
    std::memset(At(kBase), 0x5A, 0x4000);
    for (const Case& c : cases) {
        vs.buffers = {};
        AddConstants(kBase, c.stride, c.records, c.type_bits);
        bool big = false;
        const u64 h = Vulkan::MotionConstantsHash(vs, memory, big);
        EXPECT_EQ(h != 0, c.hashed) << c.name;
        EXPECT_EQ(big, c.big) << c.name;
    }
    // A buffer running into unmapped memory is left out.
    vs.buffers = {};
    // Ninety-six bytes at stride 16 pass the size rule, but 48 of them lie in the inaccessible
    // page, so the mapping check has to refuse the buffer before it is read.
    AddConstants(kMappedEnd - 48, 16, 6);
    bool big = false;
    EXPECT_EQ(Vulkan::MotionConstantsHash(vs, memory, big), 0u);
}

TEST_F(MotionStep, GateMatchesOccurrencesAgainstThePreviousFrame) {
    AddConstants(kBase, 16, 6);
    // Frame 1: two draws with the same key, constants 1 and 2.
    At(kBase)[0] = 1;
    EXPECT_EQ(Step(plain), 0u);
    At(kBase)[0] = 2;
    EXPECT_EQ(Step(plain), 0u);
    // A draw with no counterpart in the previous frame counts as still, which is why both
    // first-frame draws get slot 0.
    EXPECT_EQ(motion.history.still, 2u);
    NextFrame();
    // Frame 2: the first occurrence is unchanged, the second one changed.
    At(kBase)[0] = 1;
    EXPECT_EQ(Step(plain), 0u);
    At(kBase)[0] = 3;
    // The first slot of ring position 1.
    EXPECT_EQ(Step(plain), 8193u);
    EXPECT_EQ(motion.history.still, 3u);
    EXPECT_EQ(motion.history.draws, 1u);
    EXPECT_TRUE(Stored({.vs_hash = 0x5151, .motion_key = 0x77, .count = 3, .instances = 1, .vertex_count = 3}));
    EXPECT_EQ(records[8193].vertex_count, 3u);
    EXPECT_EQ(records[8193].instance_count, 1u);
}

TEST_F(MotionStep, AllDrawsAndBigBuffersSkipTheGate) {
    AddConstants(kBase, 16, 6);
    Vulkan::MotionStepInputs all = plain;
    // Neither motion_all nor a big buffer consults the gate: identical draws receive consecutive
    // slots, nothing is counted as still and the gate's table stays empty.
    all.motion_all = true;
    EXPECT_EQ(Step(all), 1u);
    EXPECT_EQ(Step(all), 2u);
    EXPECT_EQ(motion.history.still, 0u);
    vs.buffers = {};
    AddConstants(kBase, 16, 40); // 640 bytes
    EXPECT_EQ(Step(plain), 3u);
    EXPECT_EQ(motion.history.still, 0u);
    EXPECT_EQ(motion.history.gate_current.size, 0u);
}

TEST_F(MotionStep, IndexRangesScanReuseAndChange) {
    AddConstants(kBase, 16, 40); // the gate is skipped: every draw reaches the cache
    const u64 indices = kBase + 0x8000;
    IndexBuffer(indices, 0);
    const std::array<u16, 4> data{7, 3, 0xFFFF, 5};
    std::memcpy(At(indices), data.data(), sizeof(data));
    regs.reg_array[0xA2A5] = 1; // restart on
    Vulkan::MotionStepInputs in = plain;
    in.indexed = true;
    in.count = 4;
    in.vertex_offset = 10;
    ASSERT_EQ(Step(in), 1u);
    // Restart drops 0xFFFF, leaving indices 3 to 7: the first vertex is 3 + 10 = 13 and the count
    // 7 - 3 + 1 = 5.
    EXPECT_EQ(records[1].first_vertex, 13u);
    EXPECT_EQ(records[1].vertex_count, 5u);
    EXPECT_TRUE(Stored({.vs_hash = 0x5151, .motion_key = 0x77, .index_address = indices,
                        .index_hash = XXH3_64bits(data.data(), sizeof(data)), .count = 4, .instances = 1,
                        .first_vertex = 13, .vertex_count = 5}));
    EXPECT_EQ(motion.scanned, 1u);

    // Restart off: 0xFFFF counts (another key).
    regs.reg_array[0xA2A5] = 0;
    ASSERT_EQ(Step(in), 2u);
    EXPECT_EQ(records[2].first_vertex, 13u);
    EXPECT_EQ(records[2].vertex_count, 0xFFFFu - 3 + 1);

    // Reused within 31 frames without reading, scanned at the 32nd.
    regs.reg_array[0xA2A5] = 1;
    const u64 frame0 = motion.frame;
    for (int f = 0; f < 31; ++f) {
        NextFrame();
    }
    (void)Step(in);
    EXPECT_EQ(motion.reused, 1u);
    EXPECT_EQ(motion.frame - frame0, 31u);
    NextFrame();
    // Writes the low byte of the first 16-bit index, turning 7 into 8, so the rescan finds a
    // different hash.
    At(indices)[0] = 8; // changed data
    (void)Step(in);
    EXPECT_EQ(motion.scanned, 3u);
    EXPECT_EQ(motion.found_changed, 1u);
}

TEST_F(MotionStep, EmptyVertexRangesAreInvalidDraws) {
    AddConstants(kBase, 16, 40);
    const u64 indices = kBase + 0x8000;
    const std::array<u16, 3> restart_only{0xFFFF, 0xFFFF, 0xFFFF};
    std::memcpy(At(indices), restart_only.data(), sizeof(restart_only));
    regs.reg_array[0xA2A5] = 1;
    Vulkan::MotionStepInputs in = plain;
    in.indexed = true;
    IndexBuffer(indices, 0);
    // With nothing but restart indices there is no vertex to track; the empty result is still
    // cached, with a count of 0.
    EXPECT_EQ(Step(in), 0u);
    EXPECT_EQ(motion.history.invalid, 1u);
    ASSERT_EQ(motion.index_ranges.size(), 1u);
    EXPECT_EQ(motion.index_ranges.map.begin()->second.vertex_count, 0u);
    // Negative first vertex.
    const std::array<u16, 3> low{0, 1, 2};
    std::memcpy(At(indices + 64), low.data(), sizeof(low));
    IndexBuffer(indices + 64, 0);
    // The lowest index 0 plus -1 gives first vertex -1, which is refused. These indices sit 64
    // bytes further on, so the empty range cached above is not reused.
    in.vertex_offset = -1;
    EXPECT_EQ(Step(in), 0u);
    EXPECT_EQ(motion.history.invalid, 2u);
    in.vertex_offset = 0;
    const u64 scanned = motion.scanned;
    struct Address {
        const char* name;
        u64 base;
        u32 first;
    };
    // The first index carries the last one past 2^40.
    u64 invalid = motion.history.invalid;
    // With 2-byte indices, base 2^40 - 2 and first index 1 start the read exactly at 2^40. Each
    // address must be refused before its indices are read, which the unchanged scan counter
    // confirms afterwards.
    for (const Address& a : {Address{"zero", 0, 0}, Address{"2^40", (u64{1} << 40) - 2, 1},
                             Address{"unmapped", kMappedEnd, 0}}) {
        regs.reg_array[0xA1FA] = static_cast<u32>(a.base);
        regs.reg_array[0xA1F9] = static_cast<u32>(a.base >> 32);
        in.index_offset = a.first;
        EXPECT_EQ(Step(in), 0u) << a.name;
        EXPECT_EQ(motion.history.invalid, ++invalid) << a.name;
    }
    EXPECT_EQ(motion.scanned, scanned);
    EXPECT_EQ(motion.history.stored, 0u);
}

} // namespace
