#include <thread>

#include <gtest/gtest.h>

#include "video_core/texture_cache/image.h"

namespace {

using namespace VideoCore;

// One thread sets and clears GpuModified as the binding lookups do while
// another marks CpuDirty and the refresh clears it: no mark is lost.
TEST(ImageFlagWord, ConcurrentChangesAreNotLost) {
    ImageFlagWord flags{Registered};
    constexpr int kRounds = 200000;
    std::thread binder([&] {
        for (int i = 0; i < kRounds; ++i) {
            flags |= GpuModified;
            flags &= ~GpuModified;
        }
    });
    int lost = 0;
    for (int i = 0; i < kRounds; ++i) {
        flags |= CpuDirty;
        lost += !(flags & CpuDirty);
        flags &= ~CpuDirty;
    }
    binder.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(static_cast<u32>(flags), static_cast<u32>(Registered));
}

TEST(ImageFlagWord, CopiesTheValue) {
    ImageFlagWord a{kDirtyBits};
    ImageFlagWord b{a};
    a &= ~CpuDirty;
    EXPECT_EQ(static_cast<u32>(b), kDirtyBits);
    b = a;
    EXPECT_EQ(static_cast<u32>(b), static_cast<u32>(MaybeCpuDirty | GpuDirty));
}

} // namespace
