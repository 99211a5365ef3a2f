// The buffer cache: arena geometry from device limits without a device, and
// on the device, each scenario in a fresh process with the validation layer
// on; every run fails on any message it reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "video_core/buffer_cache/buffer_cache.h"
#include "vk_probe_run.h"
#include "sanitizer.h"

namespace {

// This runs during static initialization, before main, and the last argument makes it replace a
// value already set in the environment. The geometry cases below search stderr for a line about
// the arenas.
[[maybe_unused]] const int kInfoLog = setenv("KW_GPU_LOG", "info", 1);

using VideoCore::ArenaGeometry;

constexpr u64 kGiB = u64{1} << 30;

TEST(ArenaGeometry, SizesFromDeviceLimits) {
    struct Case {
        u64 max_buffer;
        u64 alignment;
        u64 shift;
        u32 block;
        u64 table_bytes;
        const char* log; // the arena line, or null when none is printed
    };
    // The expected shift is the largest, up to 32, for which two arenas still fit in one buffer: a
    // limit of 8 GiB gives 4 GiB arenas, and one byte less gives 2 GiB. The block is the
    // alignment, raised to at least 16384. The log line is expected only when the arena is smaller
    // than 4 GiB.
    const Case cases[] = {
        {8 * kGiB, 65536, 32, 65536, u64{128} << 20, nullptr},
        {8 * kGiB - 1, 65536, 31, 65536, u64{128} << 20, "Buffer arenas of 2048 MiB (driver buffer limit 8191 MiB)"},
        {4 * kGiB, 4096, 31, 16384, u64{512} << 20, "Buffer arenas of 2048 MiB (driver buffer limit 4096 MiB)"},
        {4 * kGiB - 1, 4096, 30, 16384, u64{512} << 20, "Buffer arenas of 1024 MiB (driver buffer limit 4095 MiB)"},
        {~u64{0}, 1, 32, 16384, u64{512} << 20, nullptr},
        {16 * kGiB, 32768, 32, 32768, u64{256} << 20, nullptr},
    };
    for (const Case& c : cases) {
        // Capturing around this one call ties the log to its case, so a line printed for an
        // earlier case cannot satisfy or break the check.
        testing::internal::CaptureStderr();
        const ArenaGeometry g = ArenaGeometry::For(c.max_buffer, c.alignment);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g.arena_shift, c.shift) << c.max_buffer;
        EXPECT_EQ(g.arena_size, u64{1} << c.shift);
        // Arenas together span 40 address bits whatever their size: shift 32 gives 256 of them,
        // shift 30 gives 1024.
        EXPECT_EQ(g.num_arenas, u64{1} << (40 - c.shift));
        EXPECT_EQ(g.sparse_block_size, c.block);
        EXPECT_EQ(u64{1} << g.sparse_block_shift, c.block);
        EXPECT_EQ(g.blocks_per_arena, g.arena_size / c.block);
        EXPECT_EQ(g.arena_block_shift, c.shift - g.sparse_block_shift);
        // The table takes 8 bytes per block over the whole 40-bit range, so only the block size
        // matters: 2^40 / 65536 is 2^24 blocks, or 128 MiB.
        EXPECT_EQ(g.TotalBlocks() * 8, c.table_bytes);
        if (c.log != nullptr) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("Buffer arenas"), std::string::npos) << log;
        }
    }
}

TEST(ArenaGeometryDeathTest, BlockThatIsNotAPowerOfTwoStops) {
    // 24576 is above the 16384 minimum, so it is not raised to a valid size and reaches the power
    // of two check. The call ends the process, which is why it runs in a death test's child.
    EXPECT_EXIT(ArenaGeometry::For(8 * kGiB, 24576), testing::ExitedWithCode(23),
                "Assertion Failed!\nSparse block size 24576 is not a power of 2");
}

TEST(BufferCacheHelpers, MemoryTypesMemoSlotsAndMetadataNames) {
    vk::PhysicalDeviceMemoryProperties props{};
    props.memoryTypeCount = 3;
    props.memoryTypes[0].propertyFlags = vk::MemoryPropertyFlagBits::eHostVisible;
    props.memoryTypes[1].propertyFlags = vk::MemoryPropertyFlagBits::eDeviceLocal;
    props.memoryTypes[2].propertyFlags =
        vk::MemoryPropertyFlagBits::eDeviceLocal | vk::MemoryPropertyFlagBits::eHostVisible;
    const auto local = vk::MemoryPropertyFlagBits::eDeviceLocal;
    // The lowest allowed index with the wanted flag wins: type 0 is allowed by the mask but is not
    // device local.
    EXPECT_EQ(VideoCore::FindMemoryType(props, local, 0b111), 1u);
    // With type 1 masked out, type 2 matches although it has a further flag; the wanted flags need
    // only be included.
    EXPECT_EQ(VideoCore::FindMemoryType(props, local, 0b101), 2u);
    EXPECT_EQ(VideoCore::FindMemoryType(props, local, 0b001), std::nullopt);
    // Types past the count do not exist, whatever the bits say.
    EXPECT_EQ(VideoCore::FindMemoryType(props, local, 0b1000), std::nullopt);

    using VideoCore::BufferCache;
    EXPECT_EQ(BufferCache::MemoSlot(0, 0), 0u);
    // The values fit the address shifted right by 6 and mixed with a hash of the size: 0x1000 >> 6
    // is 0x40, and for size 1 the address 0x40 turns 0xB1 into 0xB0.
    EXPECT_EQ(BufferCache::MemoSlot(0x1000, 0), 0x40u);
    EXPECT_EQ(BufferCache::MemoSlot(0, 1), 0xB1u);
    EXPECT_EQ(BufferCache::MemoSlot(0x40, 1), 0xB0u);
    // Same address, other sizes: other slots, or one shared slot.
    EXPECT_NE(BufferCache::MemoSlot(0x8000, 256), BufferCache::MemoSlot(0x8000, 260));
    // Two different sizes can share a slot, so finding a slot filled does not show that it holds
    // the same request.
    EXPECT_EQ(BufferCache::MemoSlot(0x8000, 256), BufferCache::MemoSlot(0x8000, 512));

    EXPECT_EQ(VideoCore::MetaTypeName(0), "CMask");
    EXPECT_EQ(VideoCore::MetaTypeName(2), "HTile");
    EXPECT_EQ(VideoCore::MetaTypeName(3), "");
}

using Scenario = ProbeScenario;

std::string Expect(const Scenario& s) { return ExpectProbe(s); }

TEST(BufferCacheDevice, PageTableStartsZero) {
    Expect({"geometry", {}, {"table_size_ok 1", "table_zero 1"}});
}

TEST(BufferCacheDevice, ResidencyBindsMissingBlocksWithOneWait) {
    // The second request makes two binds, 10 2 and 15 5, around blocks that are already resident.
    // Both go in one entry and share one allocation, so the wait count rises from 1 to 2, not 3.
    // Repeating the request leaves nothing pending and the count unchanged. The limited run needs
    // three allocations but still a single entry.
    Expect({"residency",
            {},
            {"first_binds 1", "first_waits 1", "second_entries 1", "second_binds 2", "bind0 10 2", "bind1 15 5",
             "allocations 1", "second_waits 2", "again_pending 0", "again_waits 2", "table_entries 1",
             "limited_allocations 3", "limited_binds 3", "limited_entries 1", "bind_waits 2",
             "bind_wait_stage_all 1"}});
}

TEST(BufferCacheDevice, FailedBindStopsBeforeTheSubmissionWaitsForIt) {
    // The probe is run directly because it has to exit with status 23. Seeing "binding 1" without
    // "bound 1" places the stop between the two prints.
    const kwtest::Result r = RunProbe({"bind-failure"});
    EXPECT_EQ(r.status, 23) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "binding 1")) << r.out;
    EXPECT_FALSE(HasLine(r.out, "bound 1")) << r.out;
    EXPECT_NE(r.err.find("Assertion Failed!\nSparse binding failed: ErrorOutOfDeviceMemory"), std::string::npos)
        << r.err;
}

TEST(BufferCacheDevice, ArenasSpanTwoSlotsAndMigrate) {
    // The pair covers slots 5 and 6, and the wide buffer slots 6 and 7, so they overlap in slot 6.
    // Slot 5 must keep its arena while the overlap migrates.
    Expect({"arenas",
            {},
            {"pair_start 5", "pair_size 2", "pair_reused 1", "wide_start 6", "wide_size 2", "wide_rebinds 1",
             "arenas 2", "slot5_kept 1", "slot7_moved 1"}});
}

TEST(BufferCacheDevice, MigrationsStayTwoArenasAndShareTheirBlocks) {
    Expect({"migration-chain", {}, {"chain_within_limit 1", "chain_covers 1", "chain_same 1", "chain_arenas 3"}});
}

TEST(BufferCacheDevice, UploadsGuestBytesAndOnlyChangedPages) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // Uploads are counted in bytes: the first obtain sends all 262144, a repeat sends 0, and a
    // write then costs one 4096-byte page. A small read may be served from the stream buffer, but
    // not once the GPU has written the range, since the newest bytes are then in the arena.
    const std::string out = Expect({"upload",
                                    {},
                                    {"big_is_stream 0", "big_uploaded 262144", "big_same 1", "again_uploaded 0",
                                     "write_uploaded 4096", "write_same 1", "small_is_stream 1", "small_same 1",
                                     "over_is_stream 0", "written_is_stream 0", "written_ranges 1",
                                     "written_range_ok 1", "written_gpu_modified 1", "written_same 1",
                                     "dirty_small_is_stream 0", "fault_resident 1", "fault_same 1", "fresh_gpu 0",
                                     "fresh_cpu 1", "empty_cpu 0", "dma_uploaded 8192", "dma_same 1"}});
    // Without the recorder thread: an obtain leaves none of its copies in
    // its thread's batch, and the submission waits for them.
    Expect({"upload",
            {"KW_VK_RECORD_THREAD=0"},
            {"big_same 1", "write_same 1", "small_same 1", "dma_same 1", "written_batched 0"}});
    // Readbacks mode 2 read-watches written pages at once: every copy still
    // to run lands before that.
    Expect({"upload",
            {"KW_VK_RECORD_THREAD=0", "KW_READBACKS=2"},
            {"big_same 1", "written_batched 0", "written_same 1", "written_gpu_modified 1"}});
}

TEST(BufferCacheDevice, BytesForImagesInPieces) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    Expect({"for-image", {}, {"image_same 1", "image_small_same 1"}});
}

TEST(BufferCacheDevice, TexelBuffersFromMetadataAndImages) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // The find counts show the memo at work: 1 with it, 2 after the generation changes and 4 with
    // it off. A remembered result must therefore not outlive its generation.
    Expect({"texel",
            {},
            {"htile_cleared 1", "htile_after_kept 1", "htile_finds 0", "memo_finds 1", "memo_after_generation 2",
             "memo_off_finds 4", "image_tiles 1", "image_copies 2", "image_touches 1"}});
}

TEST(BufferCacheDevice, CpuWriteIntoGpuWrittenPage) {
    SKIP_FIXED_GUEST_WINDOW_UNDER_ASAN();
    // The GPU's bytes reach guest memory before the CPU's write counts, so the rest of the page is
    // not lost. The page then passes from GPU-modified to CPU-modified, and the next upload sends
    // the combined contents.
    Expect({"cpu-write",
            {},
            {"guest_has_gpu_bytes 1", "written_left 0", "gpu_modified 0", "cpu_modified 1", "reuploaded_same 1",
             "window_before 0", "window_opened 1"}});
    // Mode 0 only marks: the written range and GPU-modified page stay.
    Expect({"cpu-write",
            {"KW_READBACKS=0"},
            {"guest_unchanged 1", "written_left 1", "gpu_modified 1", "cpu_modified 1"}});
    // No window below 8 KiB.
    Expect({"cpu-write", {"KW_FAULT_WINDOW=4"}, {"window_before 0", "window_opened 0"}});
}

// Lines of `text` that contain `part`.
std::size_t CountLines(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (const std::string& line : kwtest::lines_of(text)) {
        // The comparison adds 0 or 1, so a line holding the part twice still counts once.
        n += line.find(part) != std::string::npos;
    }
    return n;
}

TEST(BufferCacheDevice, FaultBufferBitsBecomeResidentRanges) {
    const kwtest::Result r = RunProbe({"faults"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    // Two neighbouring fault bits must give one range of two blocks, not two ranges.
    for (const char* line : {"none_ranges 0", "pair_ranges 1", "pair_at 1", "pair_blocks 2", "pair_resident 1",
                             "flood_blocks 1023", "flood_cleared 1"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    }
    // One message is expected per faulted block, 2 from the pair and 1023 from the flood. The
    // exact count also fails if a block is reported twice.
    EXPECT_EQ(CountLines(r.err, "Accessed non-GPU cached memory at 0x"), 2u + 1023u) << r.err;
}

TEST(FaultWindow, SettingInKibibytes) {
    struct Case {
        const char* value;
        u64 window;
    };
    // Kibibytes are rounded up to a power of two and kept between 4 KiB and 1 MiB: 5 becomes 8
    // KiB, 100 becomes 128 KiB and 2000 stops at 1 MiB. Unset means 256 KiB, while text and
    // negative numbers give the minimum.
    for (const Case& c : {Case{nullptr, 262144}, Case{"5", 8192}, Case{"3", 4096}, Case{"4", 4096},
                          Case{"2000", 1 << 20}, Case{"256", 262144}, Case{"100", 131072}, Case{"text", 4096},
                          Case{"", 4096}, Case{"-8", 4096}}) {
        EXPECT_EQ(VideoCore::FaultWindowFor(c.value), c.window) << (c.value ? c.value : "(unset)");
    }
}

} // namespace
