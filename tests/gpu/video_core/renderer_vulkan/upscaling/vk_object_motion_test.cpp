// The motion history maps and the object motion's slots, budget and frame
// ring, over host parameter records (no device).
#include <vector>

#include <gtest/gtest.h>

#include "runtime_interface.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"

namespace {

using Vulkan::ObjectMotion;
using Vulkan::Motion::Draw;
using Vulkan::Motion::DrawParams;
using Vulkan::Motion::History;
using Key = History::Key;
using Map = Vulkan::Motion::FlatMap<Key, u32, History::Hash>;

// Both hashes change with n, so different n give different keys, while occurrence stays at its
// default unless a test sets it.
Key NthKey(u64 n) {
    return Key{.vs_hash = n, .motion_key = 0x1000 + n, .count = 3, .instances = 1};
}

TEST(MotionFlatMap, GrowsAtHalfLoadAndKeepsEntries) {
    Map map;
    for (u64 i = 0; i < 32; ++i) {
        const auto [slot, inserted] = map.Insert(NthKey(i));
        ASSERT_TRUE(inserted);
        slot->value = static_cast<u32>(i + 100);
    }
    // 32 entries in 64 slots is exactly half and still fits; the 33rd insert is the one that
    // doubles the table to 128.
    EXPECT_EQ(map.slots.size(), 64u);
    map.Insert(NthKey(32)).first->value = 132;
    EXPECT_EQ(map.slots.size(), 128u);
    EXPECT_EQ(map.size, 33u);
    // Growing moves entries to new start positions, so every key is looked up again: key 5 must
    // still give 105, and key 32 its 132.
    for (u64 i = 0; i <= 32; ++i) {
        const u32* value = map.find(NthKey(i));
        ASSERT_NE(value, nullptr) << i;
        EXPECT_EQ(*value, i + 100);
    }
    EXPECT_EQ(map.find(NthKey(33)), nullptr);

    // A present key answers false and keeps its value.
    const auto [slot, inserted] = map.Insert(NthKey(5));
    EXPECT_FALSE(inserted);
    EXPECT_EQ(slot->value, 105u);
    EXPECT_EQ(map.size, 33u);

    // Cleared: nothing is found; inserting takes a slot without growing.
    map.Clear();
    for (u64 i = 0; i <= 32; ++i) {
        EXPECT_EQ(map.find(NthKey(i)), nullptr) << i;
    }
    const auto [again, fresh] = map.Insert(NthKey(7));
    EXPECT_TRUE(fresh);
    // Key 7 held 107 before the clear. Reading 0 shows that Insert resets the value of a slot left
    // over from an earlier stamp.
    EXPECT_EQ(again->value, 0u);
    EXPECT_EQ(map.slots.size(), 128u);
    EXPECT_EQ(map.size, 1u);
}

// A slot counts as filled only while its stamp equals the map's, which lets Clear just step the
// stamp. At 0xFFFFFFFF the step would wrap to values that old slots may still carry, so here Clear
// zeroes the slots and restarts at 1, keeping 0 for empty.
TEST(MotionFlatMap, StampWrapZeroesSlots) {
    Map map;
    map.stamp = 0xFFFFFFFF;
    map.Insert(NthKey(1)).first->value = 9;
    ASSERT_NE(map.find(NthKey(1)), nullptr);
    map.Clear();
    EXPECT_EQ(map.stamp, 1u);
    for (const Map::Slot& slot : map.slots) {
        EXPECT_EQ(slot.stamp, 0u);
    }
    EXPECT_EQ(map.find(NthKey(1)), nullptr);
    map.Insert(NthKey(2)).first->value = 4;
    ASSERT_NE(map.find(NthKey(2)), nullptr);
    EXPECT_EQ(*map.find(NthKey(2)), 4u);
}

TEST(MotionFlatMap, OccurrenceAndCollidingStartsAreDistinct) {
    Map map;
    Key a = NthKey(1);
    Key b = a;
    // Occurrence is part of key equality, so the repeat of an otherwise identical key gets its own
    // entry.
    b.occurrence = 1;
    map.Insert(a).first->value = 1;
    map.Insert(b).first->value = 2;
    EXPECT_EQ(*map.find(a), 1u);
    EXPECT_EQ(*map.find(b), 2u);

    // Two further keys with one start index: the second probes on.
    Map collide;
    // The mask 63 matches the 64 slots that the table has for so few entries; with another
    // starting size the computed index would be wrong.
    const u64 start = History::Hash{}(NthKey(100)) & 63;
    u64 other = 101;
    while ((History::Hash{}(NthKey(other)) & 63) != start) {
        ++other;
    }
    // This pointer is kept across the next Insert, which works only because two entries do not
    // make the slot array grow.
    Map::Slot* first = collide.Insert(NthKey(100)).first;
    Map::Slot* second = collide.Insert(NthKey(other)).first;
    first->value = 10;
    second->value = 20;
    EXPECT_EQ(first - collide.slots.data(), static_cast<std::ptrdiff_t>(start));
    // Probing goes one slot on and wraps at the end, so a start of 63 continues at 0.
    EXPECT_EQ(second - collide.slots.data(), static_cast<std::ptrdiff_t>((start + 1) & 63));
    EXPECT_EQ(*collide.find(NthKey(100)), 10u);
    EXPECT_EQ(*collide.find(NthKey(other)), 20u);
}

TEST(MotionHistory, GenerationSwapsAndReset) {
    History h(16);
    h.current.Insert(NthKey(1)).first->value = 5;
    h.gate_current.Insert({.vs_hash = 1}).first->value = 77;
    h.occurrences.Insert(NthKey(1));
    h.used = 9;
    // Advance turns the current maps into the previous ones and leaves current, occurrences and
    // the used count empty. An entry is therefore readable for exactly one generation, and the
    // second Advance below drops it.
    h.Advance();
    ASSERT_NE(h.previous.find(NthKey(1)), nullptr);
    EXPECT_EQ(*h.previous.find(NthKey(1)), 5u);
    ASSERT_NE(h.gate_previous.find({.vs_hash = 1}), nullptr);
    EXPECT_EQ(h.current.size, 0u);
    EXPECT_EQ(h.current.find(NthKey(1)), nullptr);
    EXPECT_EQ(h.occurrences.find(NthKey(1)), nullptr);
    EXPECT_EQ(h.used, 0u);
    EXPECT_EQ(h.generation, 1u);
    h.Advance();
    EXPECT_EQ(h.previous.find(NthKey(1)), nullptr);
    EXPECT_EQ(h.gate_previous.find({.vs_hash = 1}), nullptr);

    // Reset empties every map and keeps the parity and the counters.
    h.current.Insert(NthKey(2));
    h.draws = 3;
    h.Advance();
    // The parity picks which half of the positions a frame writes, as the budget test shows with
    // bases 1 and 4194305, so Reset must not change it.
    const u64 parity = h.generation & 1;
    h.Reset();
    EXPECT_EQ(h.previous.find(NthKey(2)), nullptr);
    EXPECT_EQ(h.generation & 1, parity);
    EXPECT_EQ(h.draws, 3u);
}

class MotionSlots : public ::testing::Test {
protected:
    // The switch is a global that outlives the fixture; left set, it would make PrepareDraw answer
    // 0 in later tests of the same process.
    void TearDown() override { runtime_disabled_optimizations = 0; }

    // A draw takes vertices times instances from the budget, because every instance stores its own
    // positions.
    static Draw Plain(u64 vs, u32 vertices, u32 instances = 1) {
        return Draw{.vs_hash = vs, .motion_key = 0x4000, .count = vertices, .instances = instances,
                    .vertex_count = vertices};
    }

    // Declared before motion, since members are built in order and motion keeps working on this
    // array; it must not be resized afterwards.
    std::vector<DrawParams> records = std::vector<DrawParams>(ObjectMotion::kRecords);
    ObjectMotion motion{records.data()};
};

// Each of four ring frames owns 8192 slots: frame 1 starts at 8193, and frame 4 is back at slot 1.
// One vertex per draw keeps the vertex budget from running out first.
TEST_F(MotionSlots, SlotsFollowTheRingAndRunOutAt8193) {
    for (u32 frame = 0; frame < 5; ++frame) {
        const u32 ring = frame % 4;
        for (u32 n = 1; n <= 8193; ++n) {
            const u32 slot = motion.PrepareDraw(Plain(n, 1));
            if (n == 1 || n == 8192) {
                ASSERT_EQ(slot, ring * 8192 + n) << frame;
            } else if (n == 8193) {
                ASSERT_EQ(slot, 0u) << frame;
            }
        }
        motion.OnFrameStart();
    }
    // Slot 0 is the answer for a draw without motion, so its record has to stay zero even after
    // draws were turned away.
    EXPECT_EQ(records[0].flags, 0u);
    EXPECT_EQ(records[0].current_base, 0u);
}

TEST_F(MotionSlots, IdenticalDrawsMatchInOrder) {
    const Draw d = Plain(1, 10);
    std::vector<u32> bases;
    for (int i = 0; i < 3; ++i) {
        bases.push_back(records[motion.PrepareDraw(d)].current_base);
    }
    // Bases start at 1 because base 0 means nothing is stored; each draw of 10 vertices moves the
    // next one up by 10.
    EXPECT_EQ(bases, (std::vector<u32>{1, 11, 21}));
    motion.OnFrameStart();
    struct Expect {
        u32 previous;
        u32 flags;
    };
    // Flag 1 marks stored positions and flag 2 a usable history. The nth identical draw pairs with
    // the nth of the frame before, so the fourth finds no partner and gets only flag 1.
    for (const Expect e : {Expect{1, 3}, Expect{11, 3}, Expect{21, 3}, Expect{0, 1}}) {
        const DrawParams& p = records[motion.PrepareDraw(d)];
        EXPECT_EQ(p.previous_base, e.previous);
        EXPECT_EQ(p.flags, e.flags);
    }
    EXPECT_EQ(motion.history.with_history, 3u);
    // Three draws of the first frame, which had no history yet, plus the fourth of this one.
    EXPECT_EQ(motion.history.unmatched, 4u);
}

TEST_F(MotionSlots, BudgetHalvesAndCapacitySkips) {
    // Frame 0 (even): the whole budget in one draw, one vertex more is skipped.
    const Draw big = Plain(1, ObjectMotion::kCapacity / 4, 4);
    const u32 slot = motion.PrepareDraw(big);
    ASSERT_NE(slot, 0u);
    EXPECT_EQ(records[slot].current_base, 1u);
    EXPECT_EQ(records[slot].flags, 1u);
    // With neither room to store nor a history to read, the draw gets no slot at all.
    EXPECT_EQ(motion.PrepareDraw(Plain(2, 1)), 0u);
    EXPECT_EQ(motion.history.capacity_skips, 1u);
    motion.OnFrameStart();

    // Frame 1 (odd): the first store is 4,194,305; the big draw no longer
    // fits but reads its history.
    const u32 small = motion.PrepareDraw(Plain(3, 1));
    EXPECT_EQ(records[small].current_base, 4194305u);
    const u32 skipped = motion.PrepareDraw(big);
    ASSERT_NE(skipped, 0u);
    EXPECT_EQ(records[skipped].current_base, 0u);
    EXPECT_EQ(records[skipped].previous_base, 1u);
    // Only the history flag is set: the draw can still read last frame's positions at base 1,
    // though it leaves none for the next frame.
    EXPECT_EQ(records[skipped].flags, 2u);
    EXPECT_EQ(records[skipped].instance_count, 4u);
    motion.OnFrameStart();
    EXPECT_EQ(records[motion.PrepareDraw(Plain(4, 1))].current_base, 1u);
}

TEST_F(MotionSlots, InvalidRangesAndTheSwitch) {
    struct Case {
        const char* name;
        u32 first_vertex;
        u32 vertex_count;
        u32 instances;
        u32 first_instance;
        bool valid;
    };
    // The last vertex is first plus count minus one, so 0x7FFFFFFF with 2 vertices reaches
    // 0x80000000 and is refused. For instances, 0xFFFFFFFE plus 2 no longer fits in 32 bits.
    for (const Case& c : {Case{"last vertex 0x7FFFFFFF", 0x7FFFFFFF, 1, 1, 0, true},
                          Case{"past 0x7FFFFFFF", 0x7FFFFFFF, 2, 1, 0, false},
                          Case{"no vertices", 0, 0, 1, 0, false},
                          Case{"instances past 32 bits", 0, 3, 2, 0xFFFFFFFE, false}}) {
        Draw d = Plain(9, c.vertex_count, c.instances);
        d.first_vertex = c.first_vertex;
        d.first_instance = c.first_instance;
        const u64 invalid = motion.history.invalid;
        EXPECT_EQ(motion.PrepareDraw(d) != 0, c.valid) << c.name;
        EXPECT_EQ(motion.history.invalid, invalid + (c.valid ? 0 : 1)) << c.name;
    }
    // Bit 29 turns the object motion off while running. The draw is refused before it is counted,
    // and used stays at the single vertex of the one valid case above.
    runtime_disabled_optimizations = u64{1} << 29;
    const u64 draws = motion.history.draws;
    EXPECT_EQ(motion.PrepareDraw(Plain(1, 3)), 0u);
    EXPECT_EQ(motion.history.draws, draws);
    EXPECT_EQ(motion.history.used, 1u);
}

TEST_F(MotionSlots, IndexRangesAgeOutAtMultiplesOf600) {
    for (u32 f = 0; f < 599; ++f) {
        motion.OnFrameStart();
    }
    // Frame 599 and 600 uses; erased at 1200 only when more than 600 back.
    motion.index_ranges[{.address = 1}].use_frame = motion.frame;
    motion.OnFrameStart();
    motion.index_ranges[{.address = 2}].use_frame = motion.frame;
    while (motion.frame < 1199) {
        motion.OnFrameStart();
    }
    // At frame 1199 the first range is already 600 frames old, but nothing is erased between
    // multiples of 600.
    EXPECT_EQ(motion.index_ranges.size(), 2u);
    motion.OnFrameStart();
    EXPECT_EQ(motion.frame, 1200u);
    // At 1200 the first range is 601 frames back and goes; the second is exactly 600 back and
    // stays.
    EXPECT_EQ(motion.index_ranges.map.count({.address = 1}), 0u);
    EXPECT_EQ(motion.index_ranges.map.count({.address = 2}), 1u);
}

TEST(MotionOff, DeviceFreeFormHandsOutNothing) {
    ObjectMotion motion;
    EXPECT_FALSE(motion.Enabled());
    EXPECT_EQ(motion.PrepareDraw(Draw{.vs_hash = 1, .count = 3, .instances = 1, .vertex_count = 3}), 0u);
    motion.OnFrameStart();
    // Without records even the frame counter stands still, so callers can make the same calls
    // whether or not the motion is on.
    EXPECT_EQ(motion.frame, 0u);
    EXPECT_EQ(motion.history.draws, 0u);
}

} // namespace
