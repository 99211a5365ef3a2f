/*
 * Adds entries one at a time to an IntervalList and compares the complete result, so order,
 * merging and splitting are all checked. Plain intervals join wherever they touch or overlap.
 * Backings also carry a memory handle and an offset, and join only where both continue; a later
 * backing replaces the part it overlaps.
 */
#include <gtest/gtest.h>

#include <vector>

#include "video_core/buffer_cache/interval_list.h"

namespace {

using VideoCore::BufferBacking;
using VideoCore::Interval;
using VideoCore::IntervalList;

struct IntervalCase {
    const char* name;
    std::vector<Interval> adds;
    std::vector<Interval> result;
};

TEST(IntervalList, IntervalsMergeWhereTheyTouchOrOverlap) {
    // Ends are exclusive, so 10 to 20 and 20 to 30 touch and join. An add whose end is not above
    // its start changes nothing.
    const std::vector<IntervalCase> cases = {
        {"touching", {{10, 20}, {20, 30}}, {{10, 30}}},
        {"overlapping the head", {{10, 20}, {5, 12}}, {{5, 20}}},
        {"inside", {{10, 20}, {12, 15}}, {{10, 20}}},
        {"empty", {{10, 20}, {15, 15}, {30, 25}}, {{10, 20}}},
        {"apart, in order", {{30, 40}, {10, 20}}, {{10, 20}, {30, 40}}},
        {"bridging two", {{10, 20}, {30, 40}, {15, 35}}, {{10, 40}}},
        {"touching before", {{20, 30}, {10, 20}}, {{10, 30}}},
        {"covering several", {{10, 12}, {14, 16}, {18, 20}, {0, 100}}, {{0, 100}}},
    };
    for (const IntervalCase& c : cases) {
        SCOPED_TRACE(c.name);
        IntervalList<Interval> list;
        for (const Interval& add : c.adds) {
            list.Add(add);
        }
        EXPECT_EQ(list.Entries(), c.result);
    }
}

TEST(IntervalList, BackingsMergeOnlyWhenTheMemoryContinues) {
    // These handles are only compared, never given to Vulkan, so any two distinct values will do.
    const VkDeviceMemory m = reinterpret_cast<VkDeviceMemory>(0x1000);
    const VkDeviceMemory other = reinterpret_cast<VkDeviceMemory>(0x2000);
    struct Case {
        const char* name;
        std::vector<BufferBacking> adds;
        std::vector<BufferBacking> result;
    };
    // The last field is the memory offset at the start. Punching 20 to 25 out of 10 to 40 leaves a
    // tail at 100 + (25 - 10) = 115.
    const std::vector<Case> cases = {
        {"continuing", {{10, 20, m, 10}, {20, 30, m, 20}}, {{10, 30, m, 10}}},
        {"other memory", {{10, 20, m, 10}, {20, 30, other, 20}}, {{10, 20, m, 10}, {20, 30, other, 20}}},
        {"other offset", {{10, 20, m, 10}, {20, 30, m, 21}}, {{10, 20, m, 10}, {20, 30, m, 21}}},
        {"a hole punched: the tail's offset moves with it",
         {{10, 40, m, 100}, {20, 25, other, 0}},
         {{10, 20, m, 100}, {20, 25, other, 0}, {25, 40, m, 115}}},
        {"refilled with what was there", {{10, 40, m, 100}, {20, 25, m, 110}}, {{10, 40, m, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IntervalList<BufferBacking> list;
        for (const BufferBacking& add : c.adds) {
            list.Add(add);
        }
        EXPECT_EQ(list.Entries(), c.result);
    }
}

} // namespace
