// The memory budget over injected heap descriptions.
#include <gtest/gtest.h>

#include <vector>

#include "video_core/renderer_vulkan/device/vk_memory.h"

namespace {

using Vulkan::HeapFigure;

constexpr u64 kGiB = 1ull << 30;

TEST(MemoryBudget, RulesByDeviceTypeAndHeaps) {
    // A discrete device keeps back an eighth of its device-local memory, at most 1 GiB: 4 GiB
    // leaves 3.5 and 24 GiB leaves 23. The two rows around 8 GiB pin the edge. For 8 GiB + 8 an
    // eighth is 1 GiB + 1, which is capped, leaving 7 GiB + 8; for 8 GiB + 7 the division rounds
    // down to exactly 1 GiB. An integrated device counts both kinds of heap, so 2 + 14 GiB gives 8
    // GiB.
    const struct {
        const char* name;
        std::vector<HeapFigure> heaps;
        bool integrated;
        bool memory_budget;
        u64 expected;
        std::vector<u32> valid;
    } cases[] = {
        {"discrete 8 GiB", {{8 * kGiB, true}, {16 * kGiB, false}}, false, false, 7 * kGiB, {0}},
        {"discrete 4 GiB", {{4 * kGiB, true}}, false, false, 3 * kGiB + kGiB / 2, {0}},
        {"discrete 24 GiB", {{24 * kGiB, true}}, false, false, 23 * kGiB, {0}},
        {"just above 8 GiB", {{8 * kGiB + 8, true}}, false, false, 7 * kGiB + 8, {0}},
        {"at the limit", {{8 * kGiB + 7, true}}, false, false, 8 * kGiB + 7 - kGiB, {0}},
        // Reported budgets, not sizes; host heaps never count on a discrete GPU.
        {"discrete with budget", {{16 * kGiB, false, 12 * kGiB, kGiB}, {8 * kGiB, true, 6 * kGiB, kGiB}},
         false, true, 6 * kGiB - 6 * kGiB / 8, {1}},
        {"integrated 2 + 14", {{2 * kGiB, true}, {14 * kGiB, false}}, true, false, 8 * kGiB, {0, 1}},
        {"small integrated", {{kGiB, true}, {3 * kGiB, false}, {kGiB, true}}, true, false, 2 * kGiB, {0, 1, 2}},
        {"integrated with budget", {{2 * kGiB, true, 2 * kGiB, kGiB}, {16 * kGiB, false, 14 * kGiB, kGiB}}, true,
         true, 6 * kGiB, {0, 1}},
        {"no heaps", {}, false, false, 0, {}},
        {"no heaps, integrated", {}, true, false, 0, {}},
    };
    for (const auto& c : cases) {
        const Vulkan::MemoryFigures figures = Vulkan::ComputeMemoryFigures(c.heaps, c.integrated, c.memory_budget);
        EXPECT_EQ(figures.total_memory_budget, c.expected) << c.name;
        // The valid list holds indices into the heaps as given, so the device-local heap in second
        // place is reported as 1.
        EXPECT_EQ(figures.valid_heaps, c.valid) << c.name;
    }
}

} // namespace
