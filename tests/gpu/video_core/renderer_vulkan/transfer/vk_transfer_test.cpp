// The transfer runtime's buffers, stream buffer, staging pool, descriptor
// heap and dynamic rendering on the device, each scenario in a fresh process
// with the validation layer on; every run fails on any message it reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"
#include "vk_probe_run.h"

namespace {

using Scenario = ProbeScenario;

// Lets the tests pass a brace list: the command, the environment settings and the output lines
// expected, in that order.
std::string Expect(const Scenario& s) { return ExpectProbe(s); }

TEST(MemoryTypes, NamesAndAllocatorRequests) {
    using VideoCore::MemoryType;
    EXPECT_EQ(VideoCore::BufferTypeName(MemoryType::DeviceLocal), "DeviceLocal");
    EXPECT_EQ(VideoCore::BufferTypeName(MemoryType::Sparse), "Sparse");
    EXPECT_EQ(VideoCore::BufferTypeName(static_cast<MemoryType>(5)), "Invalid");
    EXPECT_EQ(VideoCore::MemoryUsageVma(MemoryType::DeviceLocal), 8);
    EXPECT_EQ(VideoCore::MemoryUsageVmaFlags(MemoryType::HostUncached), 0x404u);
    EXPECT_EQ(VideoCore::MemoryUsageVmaFlags(MemoryType::HostCached), 0x804u);
    EXPECT_EQ(VideoCore::MemoryUsagePreferredVmaFlags(MemoryType::HostCached), 0x4u);
    struct Case {
        const char* value;
        u32 setting;
    };
    // Only the exact lower-case words are recognised. An unset or empty variable, other capitals
    // or an added letter all give 2, the same as no setting.
    for (const Case& c : {Case{"device", 0}, Case{"host", 1}, Case{nullptr, 2}, Case{"", 2}, Case{"Device", 2},
                          Case{"HOST", 2}, Case{"hosts", 2}, Case{"devices", 2}}) {
        // A null pointer must not be streamed as text, so the unset case is given a name of its
        // own in the message.
        EXPECT_EQ(VideoCore::StreamMemorySetting(c.value), c.setting) << (c.value ? c.value : "(unset)");
    }
}

TEST(StagingSizes, KeepSettingAndDedicatedRounding) {
    using Pool = Vulkan::StagingBufferPool;
    EXPECT_EQ(Pool::KeepChunksFor(nullptr), 32u);
    // 100 divided by 16 is 6 with a remainder that is dropped, so 6 chunks are kept. Text without
    // a number counts as 0 and not as the default of 32.
    EXPECT_EQ(Pool::KeepChunksFor("100"), 6u);
    EXPECT_EQ(Pool::KeepChunksFor("0"), 0u);
    EXPECT_EQ(Pool::KeepChunksFor("lots"), 0u);
    // Small sizes rise to at least 64 KiB, and 300 KiB becomes 320 KiB, five times 64. Just above
    // 16 MiB the result is 20 MiB, while 10 MiB is already a size of its own and stays.
    EXPECT_EQ(Pool::LargeSize(1), 64u * 1024);
    EXPECT_EQ(Pool::LargeSize(4096), 64u * 1024);
    EXPECT_EQ(Pool::LargeSize(300 * 1024), 320u * 1024);
    EXPECT_EQ(Pool::LargeSize(17u << 20), 20u << 20);
    EXPECT_EQ(Pool::LargeSize((16u << 20) + 1), 20u << 20);
    EXPECT_EQ(Pool::LargeSize(10u << 20), 10u << 20);
}

TEST(VulkanBuffers, MappingCoherenceAndAddresses) {
    Expect({"buffers", {}, {"stream_setting 2", "upload_mapped 4096", "upload_address 1", "local_mapped 0"}});
    // Needs a second run, since the probe's process reads the variable only once.
    Expect({"buffers", {"KW_STREAM_MEMORY=host"}, {"stream_setting 1"}});
}

TEST(VulkanStreamBuffer, RoundingWatchesAndWrap) {
    // The lines mix flags and offsets: too_big 0 and nowait_busy 0 mean a refused reservation,
    // while exact_a 0, over_offset 0 and nowait_later 0 are valid offsets at the start of the
    // ring.
    Expect({"stream",
            {},
            {"nc_first_offset 0", "nc_first_size 128", "nc_first_mapped 1", "nc_second_offset 192", "nc_watches 1",
             "nc_watch_bound 256", "coherent 1", "co_first_size 100", "co_second_offset 100", "too_big 0",
             "exact_a 0", "exact_b 4000", "exact_wrapped 0", "over_offset 0", "over_wrapped 1", "nowait_busy 0",
             "nowait_later 0"}});
}

TEST(VulkanStagingPool, RoutingReuseAndTrimming) {
    // These facts are the same for every keep setting, which affects only the trimming of idle
    // ring chunks.
    const std::vector<std::string> common{"upload_chunks 8", "whole_from_ring 1", "over_size 20971520",
                                          "over_dedicated 1", "held_size 65536", "held_distinct 1", "reuse_60 1",
                                          "reuse_32 1", "reuse_20m 1", "ten_new 1", "ten_size 10485760",
                                          "trimmed_large 0"};
    struct Case {
        const char* keep;
        const char* keep_line;
        const char* chunks_line;
    };
    // The ring starts with 8 chunks and trimming leaves the smaller of 8 and the setting: 32
    // leaves all 8, 100 MB leaves 6 and 0 leaves none.
    for (const Case& c : {Case{nullptr, "keep_chunks 32", "trimmed_chunks 8"},
                          Case{"KW_STAGING_KEEP_MB=100", "keep_chunks 6", "trimmed_chunks 6"},
                          Case{"KW_STAGING_KEEP_MB=0", "keep_chunks 0", "trimmed_chunks 0"}}) {
        std::vector<std::string> lines = common;
        lines.push_back(c.keep_line);
        lines.push_back(c.chunks_line);
        lines.push_back("trimmed_cursor 0");
        std::vector<std::string> env;
        if (c.keep) {
            env.push_back(c.keep);
        }
        Expect({"staging", env, lines});
    }
}

TEST(VulkanStagingPool, DoubleFreeStops) {
    // Run directly and not through Expect, because this process has to end with an error. The
    // status and the message on stderr together show that it stopped at the second free and not
    // for some other reason.
    const kwtest::Result r = RunProbe({"staging-double-free"});
    EXPECT_EQ(r.status, 23) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "first_free_done 1")) << r.out;
    EXPECT_NE(r.err.find("FreeDeferred on an allocation that is not held"), std::string::npos) << r.err;
}

TEST(VulkanDescriptorHeap, BatchesCacheAndRecycle) {
    Expect({"heap",
            {},
            {"first_allocations 1", "first_cached 31", "cached_allocations 1", "batch_distinct 1",
             "thirty_third_allocations 2", "b_cached 31", "exhausted_pools 2", "exhausted_pending 1",
             "exhausted_b_cached 0", "recycled_pools 2", "recycled_pending 1"}});
}

TEST(VulkanDescriptorHeap, TeardownDoesNotWaitForTheTickBeingRecorded) {
    Expect({"heap-teardown", {}, {"pending_pools 1", "current_tick 1", "heap_gone 1"}});
}

TEST(VulkanRendering, BeginsOnlyOnChangeAndFeaturesDecideTheBits) {
    // The line bit25_after is left out because its value depends on the device. bit25_as_feature
    // compares it with the feature and must be 1 everywhere.
    Expect({"rendering",
            {},
            {"same_begins 1", "same_ends 0", "changed_begins 2", "changed_ends 1", "closed_ends 2", "rendering 0",
             "bit23_after 0", "bit25_as_feature 1", "bit5_after 0"}});
}

} // namespace
