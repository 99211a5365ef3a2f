// Render-target preparation over a counting texture cache: which registers
// make a target, and the two memo levels with their generation rules.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "runtime_interface.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_seams.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_targets.h"

namespace {

using Vulkan::RenderTargets;
using AmdGpu::Reg;
using namespace Vulkan::TargetRegs;

// Stands in for the texture cache so that a test can tell a memo answer from a real lookup. Each
// lookup adds one to finds and hands out the next id, starting at 100, so an id that comes back a
// second time cannot come from a second lookup.
class CountingCache final : public Vulkan::RasterizerTextureCache {
public:
    u64 ImageGeneration() const override { return generation; }
    Common::SlotId FindImage(VideoCore::TextureCache::ImageDesc& desc, bool) override {
        ++finds;
        last_slices = desc.info.layers;
        // Moves the generation inside the lookup, as a cache does that changes while it answers.
        // The caller then holds an id found under one generation while the cache already reports
        // another.
        if (bump_during_find) {
            ++generation;
        }
        return Common::SlotId{next_id++};
    }
    void SetLastUse(Common::SlotId id, u64 tick) override { last_use[id.index] = tick; }
    u32 BindingMarks(Common::SlotId id) const override {
        // An id that was never marked reads as 0, so a test can ask for marks without setting them
        // first.
        const auto it = marks.find(id.index);
        return it == marks.end() ? 0 : it->second;
    }
    void SetBindingMarks(Common::SlotId id, u32 value) override { marks[id.index] = value; }

    u64 generation = 5;
    bool bump_during_find = false;
    u32 finds = 0;
    u32 next_id = 100;
    u32 last_slices = 0;
    std::map<u32, u64> last_use;
    std::map<u32, u32> marks;
};

// Starts from a state in which the eight colour targets are valid and no depth target is set. A
// test then changes single registers, so a slot that empties can be blamed on that one change.
struct Fixture {
    Fixture() {
        regs = std::make_unique<AmdGpu::Regs>();
        regs->reg_array[RegNumber(Reg::CB_COLOR_CONTROL)] = 1u << 4; // MODE normal
        regs->reg_array[RegNumber(Reg::CB_TARGET_MASK)] = 0xFFFFFFFF;
        for (u32 n = 0; n < 8; ++n) {
            SetColor(n);
            extents.color[n].width = 1920;
            extents.color[n].height = 1080;
        }
        extents.depth.width = 1920;
        extents.depth.height = 1080;
    }
    void SetColor(u32 n) {
        // Bases are 0x100 apart, 0x1000 for target 0 and 0x1700 for target 7, so no two targets
        // share an address. The info word gets a FORMAT other than 0, without which the target
        // would be dropped.
        regs->reg_array[RegNumber(Reg::CB_COLOR_BASE) + kColorGroupDwords * n] = 0x1000 + n * 0x100;
        regs->reg_array[RegNumber(Reg::CB_COLOR_BASE) + kColorGroupDwords * n + kColorInfoOffset] = 10u << 2;
    }
    // The view is the raw DB_DEPTH_VIEW word: the caller puts the first slice at bit 0 and the
    // last slice at bit 13.
    void SetDepth(u32 view) {
        regs->reg_array[RegNumber(Reg::DB_Z_INFO)] = 1;         // Z16
        regs->reg_array[KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base)] = 0x800; // present
        regs->reg_array[RegNumber(Reg::DB_DEPTH_VIEW)] = view;
        regs->reg_array[RegNumber(Reg::DB_DEPTH_CONTROL)] = (1u << 1) | (1u << 4); // test on, LESS
    }
    // 77 is the tick of the draw; MemoLevelsAndGeneration looks for it in last_use to see that a
    // memo hit still refreshes the image.
    void Prepare(u32 mask) { targets.Prepare(*regs, extents, Vulkan::PipelineTargets{mask}, cache, 77); }

    std::unique_ptr<AmdGpu::Regs> regs;
    AmdGpu::RenderTargetExtents extents{};
    CountingCache cache;
    RenderTargets targets;
};

TEST(RenderTargets, KeyHashIsFnvWithShift) {
    Vulkan::TargetKey key{};
    key.words[0] = 1;
    u64 h = 0xcbf29ce484222325ull;
    h ^= 1;
    h *= 0x100000001b3ull;
    h ^= h >> 29;
    // The other eight words of the key are zero, and a xor with zero changes nothing, so each of
    // these rounds is only the multiplication and the shift.
    for (int i = 0; i < 8; ++i) {
        h *= 0x100000001b3ull;
        h ^= h >> 29;
    }
    EXPECT_EQ(Vulkan::HashTargetKey(key, Vulkan::kColorKeySize), h);
}

TEST(RenderTargets, SlotsFollowRegistersAndMask) {
    Fixture f;
    f.Prepare(0xFF);
    for (u32 n = 0; n < 8; ++n) {
        EXPECT_TRUE(f.targets.slots[n].id) << n;
    }
    const Common::SlotId earlier3 = f.targets.slots[3].id;
    // Mask 0b101 uses slots 0 and 2. Slot 1, between them, has to be emptied, while slot 3, above
    // the highest bit, keeps its id from the draw before. An id in a slot is therefore no proof
    // that the current draw uses it.
    f.Prepare(0b101);
    EXPECT_TRUE(f.targets.slots[0].id);
    EXPECT_FALSE(f.targets.slots[1].id);
    EXPECT_TRUE(f.targets.slots[2].id);
    EXPECT_EQ(f.targets.slots[3].id, earlier3); // kept from the earlier draw
    EXPECT_FALSE(f.targets.slots[8].id);        // no depth in use

    struct Case {
        const char* what;
        u32 reg;
        u32 value;
    };
    // Each row breaks one condition on a fresh fixture. For the target mask, 0xFFFFFFF0 clears
    // just the four bits of target 0 and leaves the other seven targets enabled.
    const Case drops[] = {
        {"MODE 0", RegNumber(Reg::CB_COLOR_CONTROL), 0},
        {"target mask nibble 0", RegNumber(Reg::CB_TARGET_MASK), 0xFFFFFFF0},
        {"FORMAT 0", RegNumber(Reg::CB_COLOR_BASE) + kColorInfoOffset, 0},
        {"BASE 0", RegNumber(Reg::CB_COLOR_BASE), 0},
    };
    for (const Case& c : drops) {
        Fixture g;
        g.regs->reg_array[c.reg] = c.value;
        g.Prepare(0b1);
        EXPECT_FALSE(g.targets.slots[0].id) << c.what;
    }
    Fixture marks;
    marks.Prepare(0b1);
    EXPECT_EQ(marks.cache.BindingMarks(marks.targets.slots[0].id), RenderTargets::kMarkTarget);
    EXPECT_EQ(marks.targets.num_bound_images, 1u);
}

TEST(RenderTargets, DepthSlotOnlyWhenUsed) {
    Fixture f;
    f.SetDepth((0u << 0) | (3u << 13)); // slices 0..3
    f.Prepare(0);
    EXPECT_TRUE(f.targets.slots[8].id);
    // The last slice is inclusive: slices 0 to 3 make 4 layers.
    EXPECT_EQ(f.cache.last_slices, 4u);
    EXPECT_EQ(f.targets.slots[8].desc.type, VideoCore::TextureCache::BindingType::DepthTarget);
    // With the depth test off, the depth slot has to be cleared, not left over from the previous
    // draw, although the Z registers still describe a valid target.
    f.regs->reg_array[RegNumber(Reg::DB_DEPTH_CONTROL)] = 0;
    f.Prepare(0);
    EXPECT_FALSE(f.targets.slots[8].id);
}

TEST(RenderTargets, MemoLevelsAndGeneration) {
    Fixture f;
    f.Prepare(0b1);
    EXPECT_EQ(f.cache.finds, 1u);
    const Common::SlotId first = f.targets.slots[0].id;
    // Identical draw: first level.
    f.Prepare(0b1);
    EXPECT_EQ(f.cache.finds, 1u);
    EXPECT_EQ(f.targets.slots[0].id, first);
    EXPECT_EQ(f.cache.last_use[first.index], 77u);
    // Two targets in turn in slot 0: the second level answers.
    f.regs->reg_array[RegNumber(Reg::CB_COLOR_BASE)] = 0x9000;
    f.Prepare(0b1);
    const Common::SlotId second = f.targets.slots[0].id;
    EXPECT_EQ(f.cache.finds, 2u);
    f.regs->reg_array[RegNumber(Reg::CB_COLOR_BASE)] = 0x1000;
    // Going back to 0x1000 cannot hit the first level, which last saw 0x9000, yet finds stays at
    // 2: the second level holds both targets of the slot.
    f.Prepare(0b1);
    EXPECT_EQ(f.cache.finds, 2u);
    EXPECT_EQ(f.targets.slots[0].id, first);
    f.regs->reg_array[RegNumber(Reg::CB_COLOR_BASE)] = 0x9000;
    f.Prepare(0b1);
    EXPECT_EQ(f.cache.finds, 2u);
    EXPECT_EQ(f.targets.slots[0].id, second);
    // A new generation misses both levels.
    ++f.cache.generation;
    f.Prepare(0b1);
    EXPECT_EQ(f.cache.finds, 3u);
    // A lookup during which the generation moves stores nothing.
    f.cache.bump_during_find = true;
    ++f.cache.generation;
    f.Prepare(0b1);
    EXPECT_EQ(f.targets.records[0].generation, Vulkan::kInvalidGeneration);
    f.cache.bump_during_find = false;
    f.Prepare(0b1);
    EXPECT_EQ(f.cache.finds, 5u);
}

TEST(RenderTargets, DisabledMemoStillStores) {
    Fixture f;
    // The flag is global to the process, so it has to be cleared again below or later tests would
    // run without the memo.
    runtime_disabled_optimizations |= RenderTargets::kDisableTargetMemoBit;
    f.Prepare(0b1);
    f.Prepare(0b1);
    EXPECT_EQ(f.cache.finds, 2u);
    EXPECT_EQ(f.targets.records[0].generation, f.cache.generation);
    runtime_disabled_optimizations &= ~RenderTargets::kDisableTargetMemoBit;
    // Both draws above looked up, which gives the 2 finds, but they also stored their result. Once
    // the bit is cleared, this draw hits at once and the count stays at 2.
    f.Prepare(0b1);
    EXPECT_EQ(f.cache.finds, 2u);
}

TEST(RenderTargets, BoundImagesHoldTargetsReplacementsAndTextures) {
    RenderTargets targets;
    for (u32 i = 0; i < RenderTargets::kMaxBoundImages; ++i) {
        EXPECT_TRUE(targets.Bind(Common::SlotId{i}));
    }
    // A full list refuses the image and keeps its count at 82, so a caller has to look at the
    // result of Bind.
    EXPECT_FALSE(targets.Bind(Common::SlotId{999}));
    EXPECT_EQ(targets.num_bound_images, 82u);
}

TEST(RenderTargets, DepthLayoutsDuringThePass) {
    using L = vk::ImageLayout;
    struct Case {
        bool has_stencil;
        bool stencil_enabled;
        bool writable;
        L layout;
    };
    // An enabled stencil test counts for nothing without a stencil aspect, as the second row
    // shows. The last row is the mixed case: depth is read-only while stencil stays an attachment
    // that can be written.
    const Case cases[] = {
        {false, false, true, L::eDepthAttachmentOptimal},
        {false, true, true, L::eDepthAttachmentOptimal},
        {false, false, false, L::eDepthReadOnlyOptimal},
        {true, false, true, L::eDepthStencilAttachmentOptimal},
        {true, false, false, L::eDepthStencilReadOnlyOptimal},
        {true, true, true, L::eDepthStencilAttachmentOptimal},
        {true, true, false, L::eDepthReadOnlyStencilAttachmentOptimal},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Vulkan::DepthLayout(c.has_stencil, c.stencil_enabled, c.writable), c.layout)
            << c.has_stencil << c.stencil_enabled << c.writable;
    }
}

} // namespace
