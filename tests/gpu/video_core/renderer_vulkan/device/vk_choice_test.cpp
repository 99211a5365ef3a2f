/*
 * Checks the rules that pick a device and its queue families, format a driver version and decide
 * on guest multisampling, all on hand-built input instead of a real device. Short table rows are
 * expanded into the Vulkan structures the rules read, and each result is compared with the value
 * in its row. Queue searches that must fail run in a child process, because such a failure ends
 * the process. The tests share only constants and builders, so their order doesn't matter.
 */
#include <gtest/gtest.h>

#include <vector>

#include "process.h"
#include "video_core/renderer_vulkan/device/vk_device_choice.h"
#include "video_core/renderer_vulkan/device/vk_device_features.h"

namespace {

using Vulkan::DeviceRankRecord;
using Type = vk::PhysicalDeviceType;

constexpr u32 k12 = VK_MAKE_API_VERSION(0, 1, 2, 0);
constexpr u32 k13 = VK_MAKE_API_VERSION(0, 1, 3, 0);
constexpr u64 GiB = 1ull << 30;

// One short table row for a physical device. Heap sizes are in bytes, and a size of 0 means that
// the heap is left out, not that an empty one is reported.
struct Device {
    u32 api;
    Type type;
    u64 local_heap; // 0: none
    u64 host_heap = 0;
};

std::vector<DeviceRankRecord> Records(const std::vector<Device>& devices) {
    std::vector<DeviceRankRecord> records;
    for (const Device& d : devices) {
        DeviceRankRecord r;
        r.properties.properties.apiVersion = d.api;
        r.properties.properties.deviceType = d.type;
        // The host heap goes in first, so in a row with both kinds heap 0 is not device-local. A
        // ranking that simply read heap 0 would then fail the "host heaps do not count" case.
        if (d.host_heap) {
            r.memory.memoryHeaps[r.memory.memoryHeapCount++] = vk::MemoryHeap{d.host_heap, {}};
        }
        if (d.local_heap) {
            r.memory.memoryHeaps[r.memory.memoryHeapCount++] =
                vk::MemoryHeap{d.local_heap, vk::MemoryHeapFlagBits::eDeviceLocal};
        }
        // Taken before the push, so it equals the row's position, which is what the expected
        // choice refers to.
        r.index = records.size();
        records.push_back(r);
    }
    return records;
}

// The rows fix the order of the keys: API 1.3 first, then device type, then the device-local heap.
// A 1.2 discrete GPU with 24 GiB loses to a 1.3 integrated one with 1 GiB, and a CPU device with
// 16 GiB loses to that same integrated one. On a full tie the earlier device stays, and a single
// device is taken whatever its version.
TEST(DeviceChoice, RankingTable) {
    const struct {
        const char* name;
        std::vector<Device> devices;
        u64 chosen;
    } cases[] = {
        {"one CPU device", {{k13, Type::eCpu, 2 * GiB}}, 0},
        {"one old device is still the only one", {{k12, Type::eDiscreteGpu, 8 * GiB}}, 0},
        {"discrete over integrated", {{k13, Type::eIntegratedGpu, 2 * GiB}, {k13, Type::eDiscreteGpu, 1 * GiB}}, 1},
        {"integrated over CPU", {{k13, Type::eCpu, 16 * GiB}, {k13, Type::eIntegratedGpu, 1 * GiB}}, 1},
        {"other over CPU", {{k13, Type::eCpu, 8 * GiB}, {k13, Type::eOther, 0}}, 1},
        {"larger heap", {{k13, Type::eDiscreteGpu, 8 * GiB}, {k13, Type::eDiscreteGpu, 16 * GiB}}, 1},
        {"equal heaps keep order", {{k13, Type::eDiscreteGpu, 8 * GiB}, {k13, Type::eDiscreteGpu, 8 * GiB}}, 0},
        {"1.3 over a discrete 1.2", {{k12, Type::eDiscreteGpu, 24 * GiB}, {k13, Type::eIntegratedGpu, 1 * GiB}}, 1},
        {"host heaps do not count",
         {{k13, Type::eDiscreteGpu, 4 * GiB}, {k13, Type::eDiscreteGpu, 2 * GiB, 64 * GiB}}, 0},
        {"no local heap loses on size",
         {{k13, Type::eIntegratedGpu, 0, 32 * GiB}, {k13, Type::eIntegratedGpu, 1 * GiB}}, 1},
        {"vendor and order beyond the keys do not matter",
         {{k13, Type::eVirtualGpu, 4 * GiB}, {k13, Type::eIntegratedGpu, 4 * GiB}, {k13, Type::eCpu, 64 * GiB}}, 0},
        {"discrete last of three",
         {{k13, Type::eCpu, 64 * GiB}, {k13, Type::eIntegratedGpu, 8 * GiB}, {k13, Type::eDiscreteGpu, 1 * GiB}}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Vulkan::ChooseAutomatically(Records(c.devices)), c.chosen) << c.name;
    }
}

// One queue is the default so that the flags alone decide; a count of 0 describes a family that
// offers no queue to create.
vk::QueueFamilyProperties Family(vk::QueueFlags flags, u32 count = 1) {
    vk::QueueFamilyProperties family{};
    family.queueFlags = flags;
    family.queueCount = count;
    return family;
}

TEST(DeviceChoice, QueueFamilies) {
    using F = vk::QueueFlagBits;
    // The expected numbers are positions in the list. When several families have graphics the last
    // one wins, so the second case gives 2 and not 0. The sparse family may differ from the
    // graphics one, and one with zero queues is passed over: the last case takes 2, not 1.
    const struct {
        const char* name;
        std::vector<vk::QueueFamilyProperties> families;
        u32 graphics, sparse;
    } cases[] = {
        {"one family for all", {Family(F::eGraphics | F::eCompute | F::eTransfer | F::eSparseBinding)}, 0, 0},
        {"the last graphics family",
         {Family(F::eGraphics | F::eSparseBinding), Family(F::eCompute), Family(F::eGraphics | F::eSparseBinding)},
         2, 2},
        {"sparse from a transfer family",
         {Family(F::eGraphics | F::eCompute), Family(F::eTransfer | F::eSparseBinding)}, 0, 1},
        {"a sparse family without queues is skipped",
         {Family(F::eGraphics), Family(F::eSparseBinding, 0), Family(F::eSparseBinding)}, 0, 2},
    };
    for (const auto& c : cases) {
        const Vulkan::QueueFamilies q = Vulkan::FindQueueFamilies(c.families);
        EXPECT_EQ(q.graphics, c.graphics) << c.name;
        EXPECT_EQ(q.sparse, c.sparse) << c.name;
    }
}

TEST(DeviceChoice, MissingQueueFamiliesStopTheProcess) {
    using F = vk::QueueFlagBits;
    // Each row gets one step further: no families at all, then sparse binding without graphics,
    // then graphics without sparse binding. The second row has a sparse family, so its message can
    // only come from the graphics check.
    const struct {
        std::vector<vk::QueueFamilyProperties> families;
        const char* line;
    } cases[] = {
        {{}, "Physical device reported no queues."},
        {{Family(F::eCompute | F::eSparseBinding)}, "Unable to find graphics and/or present queues."},
        {{Family(F::eGraphics | F::eCompute), Family(F::eTransfer)},
         "Unable to find a queue family with sparse binding."},
    };
    for (const auto& c : cases) {
        // FindQueueFamilies doesn't return on these inputs. If it did, the child would return 0
        // and the comparison with 23 would fail.
        const kwtest::Result r = kwtest::run_in_child([&] {
            Vulkan::FindQueueFamilies(c.families);
            return 0;
        });
        EXPECT_EQ(r.status, 23) << c.line;
        EXPECT_NE(r.err.find(std::string("<Critical> vk_device_choice.cpp:")), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string("FindQueueFamilies: ") + c.line + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("STOP: GPU library assertion failed"), std::string::npos) << r.err;
    }
}

TEST(DeviceParameters, DriverVersionText) {
    // 0x1234ABCD: bits 22.. = 72, 14..21 = 0xD2 = 210 (NVIDIA), 12..21 = 0x34A = 842.
    const u32 v = 0x1234ABCD;
    // One number, three layouts. NVIDIA splits it into 10, 8, 8 and 6 bits, where bits 6..13 give
    // 175 and the low six give 13. Intel on Windows takes the upper 18 bits (18642) and the lower
    // 14 (11213). The others use the usual Vulkan 10, 10 and 12 bits, the last being 0xBCD = 3021.
    EXPECT_EQ(Vulkan::DriverVersionName(vk::DriverId::eNvidiaProprietary, v), "72.210.175.13");
    EXPECT_EQ(Vulkan::DriverVersionName(vk::DriverId::eIntelProprietaryWindows, v), "18642.11213");
    EXPECT_EQ(Vulkan::DriverVersionName(vk::DriverId::eMesaLlvmpipe, v), "72.842.3021");
    EXPECT_EQ(Vulkan::DriverVersionName(vk::DriverId::eMesaRadv, VK_MAKE_VERSION(25, 0, 7)), "25.0.7");
}

TEST(DeviceParameters, GuestMultisampling) {
    const auto amd = vk::DriverId::eAmdProprietary;
    const auto radv = vk::DriverId::eMesaRadv;
    // A non-empty variable overrides the driver, and only its first character counts: "10" turns
    // multisampling off like "1", while "yes" and "0" keep it on. Null and the empty string both
    // fall back to the driver rule, which gives off for AMD's and Intel's proprietary drivers and
    // for id 28, and on for RADV and llvmpipe.
    const struct {
        vk::DriverId driver;
        const char* env;
        bool no_msaa;
    } cases[] = {
        {amd, nullptr, true},
        {amd, "", true},          // empty: the driver rule
        {amd, "0", false},
        {radv, "1", true},
        {radv, "yes", false},     // only '1' first turns it off
        {radv, nullptr, false},
        {vk::DriverId::eIntelProprietaryWindows, nullptr, true},
        {static_cast<vk::DriverId>(28), nullptr, true},
        {vk::DriverId::eMesaLlvmpipe, nullptr, false},
        {vk::DriverId::eNvidiaProprietary, "10", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Vulkan::NoMsaaFor(c.driver, c.env), c.no_msaa)
            << vk::to_string(c.driver) << " " << (c.env ? c.env : "(unset)");
    }
}

} // namespace
