// The draw pipe's ring on its own: packets of random sizes replayed in order
// and byte for byte across many wraps and sleeps of the consumer, the slot
// at the ring's end, the slot limit, the consumer's name, drain counts and
// the bounded drain at teardown, and stage A sleeping while it waits for
// stage B.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/thread.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace {

// Stage B sleeps after its first 256 pause rounds, so wake-ups are exercised.
const bool kSpinZero = (setenv("KW_PIPE_SPIN_US", "0", 1), true);

using Vulkan::DrawPipe;

u8 ByteOf(u64 packet, u32 i) { return static_cast<u8>(packet * 131 + i * 7 + (i >> 8)); }

struct Checker {
    std::atomic<u64> seen{0};
    std::atomic<u64> bad{0};
    std::atomic<u32> delay_ms{0};
    std::string name;
    static void Handle(void* user, const u8* body, u32 size) {
        auto& c = *static_cast<Checker*>(user);
        if (c.seen == 0) {
            c.name = Common::GetCurrentThreadName();
        }
        if (const u32 ms = c.delay_ms.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
        const u64 packet = c.seen.load();
        u64 recorded = 0;
        if (size >= 8) {
            std::memcpy(&recorded, body, 8);
        }
        bool ok = size < 8 || recorded == packet;
        for (u32 i = 8; i < size && ok; ++i) {
            ok = body[i] == ByteOf(packet, i);
        }
        c.bad += ok ? 0 : 1;
        c.seen = packet + 1;
    }
};

void PostNumbered(DrawPipe& pipe, u64 packet, u32 size) {
    u8* body = pipe.Begin(size);
    if (size >= 8) {
        std::memcpy(body, &packet, 8);
    }
    for (u32 i = 8; i < size; ++i) {
        body[i] = ByteOf(packet, i);
    }
    pipe.Commit(size);
}

TEST(DrawPipeRing, RandomPacketsInOrderAcrossWraps) {
    ASSERT_TRUE(kSpinZero);
    Checker c;
    std::mt19937 random(7);
    u64 posted = 0;
    {
        DrawPipe pipe(&Checker::Handle, &c);
        for (; pipe.WritePos() < 12 * DrawPipe::kRingSize; ++posted) {
            const u32 kind = random() % 16;
            const u32 size = kind == 0 ? 4 + random() % (1 << 20) : kind < 4 ? random() % 64 : random() % 20000;
            PostNumbered(pipe, posted, size);
            if (posted % 997 == 0) {
                // Let stage B run dry and fall asleep.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        pipe.Drain(0, __LINE__, "test");
        EXPECT_TRUE(pipe.Idle());
        EXPECT_EQ(c.seen.load(), posted);
        EXPECT_EQ(pipe.packets, posted);
    }
    EXPECT_EQ(c.bad.load(), 0u);
    EXPECT_EQ(c.name, "kilnward:DrawRe");
}

TEST(DrawPipeRing, SlotEndingAtTheRingEndTakesNoWrapMarker) {
    Checker c;
    DrawPipe pipe(&Checker::Handle, &c);
    constexpr u32 kFourMiB = DrawPipe::kMaxSlot - 8; // a 4 MiB slot is accepted
    for (u64 i = 0; i < 4; ++i) {
        PostNumbered(pipe, i, kFourMiB);
        EXPECT_EQ(pipe.PendingSize(), DrawPipe::kMaxSlot);
    }
    EXPECT_EQ(pipe.WritePos(), DrawPipe::kRingSize);
    PostNumbered(pipe, 4, 40);
    EXPECT_EQ(pipe.WritePos(), DrawPipe::kRingSize + 64);
    // One that does not fit goes to the next lap behind a wrap marker.
    for (u64 i = 5; i < 8; ++i) {
        PostNumbered(pipe, i, kFourMiB);
    }
    EXPECT_EQ(pipe.WritePos(), DrawPipe::kRingSize + 64 + 3 * u64{DrawPipe::kMaxSlot});
    PostNumbered(pipe, 8, kFourMiB);
    EXPECT_EQ(pipe.WritePos(), 2 * DrawPipe::kRingSize + DrawPipe::kMaxSlot);
    pipe.Drain(0, __LINE__, "test");
    EXPECT_EQ(c.seen.load(), 9u);
    EXPECT_EQ(c.bad.load(), 0u);
}

TEST(DrawPipeRingDeathTest, SlotPastFourMiBStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Checker c;
            DrawPipe pipe(&Checker::Handle, &c);
            pipe.Begin(DrawPipe::kMaxSlot - 8 + 64);
        },
        ::testing::ExitedWithCode(23), "vk_draw_pipe.cpp:[0-9]+ Begin: Assertion Failed!");
}

TEST(DrawPipeTeardown, ReplaysEveryQueuedPacketBeforeItReturns) {
    Checker c;
    c.delay_ms = 2;
    {
        DrawPipe pipe(&Checker::Handle, &c);
        for (u64 i = 0; i < 50; ++i) {
            PostNumbered(pipe, i, 24);
        }
    }
    EXPECT_EQ(c.seen.load(), 50u);
    EXPECT_EQ(c.bad.load(), 0u);
}

TEST(DrawPipeTeardownDeathTest, AHandlerThatNeverReturnsEndsTheProcessAtTheLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The line goes to standard output; the matcher reads errors.
            dup2(STDERR_FILENO, STDOUT_FILENO);
            const auto block = [](void*, const u8*, u32) {
                for (;;) {
                    std::this_thread::sleep_for(std::chrono::hours(1));
                }
            };
            DrawPipe pipe(block, nullptr, std::chrono::milliseconds(200));
            for (u32 i = 0; i < 3; ++i) {
                pipe.Post("abcd", 4);
            }
        },
        ::testing::ExitedWithCode(23),
        "Draw pipe: replay did not finish within 0.2 s at teardown \\(3 packets left\\); stopping");
}

TEST(DrawPipeRing, DrainsCountPerReason) {
    Checker c;
    DrawPipe pipe(&Checker::Handle, &c);
    EXPECT_FALSE(pipe.Drain(5, __LINE__, "test")); // idle: nothing counted
    c.delay_ms = 20;
    PostNumbered(pipe, 0, 16);
    EXPECT_TRUE(pipe.Drain(300, __LINE__, "test"));
    EXPECT_EQ(pipe.drains_waited, 1u);
    EXPECT_EQ(pipe.drain_count[261], 1u);
    EXPECT_GT(pipe.drain_cycles[261], 0u);
    EXPECT_EQ(c.seen.load(), 1u);
}

// CPU time of the calling thread, in ms.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Stage A waiting 300 ms for a slow replay, in a drain and on a full ring,
// sleeps after its short spin: it may burn only a small part of the wait.
// The bodies are left as they are in the ring (the handler reads none), so
// only the wait is timed.
TEST(DrawPipeWaits, StageASleepsWhileStageBWorks) {
    struct Slow {
        std::atomic<u32> delay_ms{300};
        std::atomic<u64> seen{0};
        static void Handle(void* user, const u8*, u32) {
            auto& s = *static_cast<Slow*>(user);
            std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms.load()));
            ++s.seen;
        }
    };
    struct Case {
        const char* name;
        u32 packets;
        u32 size;
    };
    // Five 4 MiB slots do not fit in the 16 MiB ring: the fifth waits for
    // the first to be replayed.
    const Case cases[] = {{"drain", 1, 16}, {"full ring", 5, DrawPipe::kMaxSlot - 8}};
    for (const Case& k : cases) {
        Slow slow;
        DrawPipe pipe(&Slow::Handle, &slow);
        for (u32 i = 0; i + 1 < k.packets; ++i) {
            pipe.Begin(k.size);
            pipe.Commit(k.size);
        }
        const auto wall = std::chrono::steady_clock::now();
        const double cpu = ThreadCpuMs();
        pipe.Begin(k.size);
        pipe.Commit(k.size);
        if (k.packets == 1) {
            pipe.Drain(0, __LINE__, "test");
        }
        const double used = ThreadCpuMs() - cpu;
        const double waited =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count();
        EXPECT_GE(waited, 250.0) << k.name;
        EXPECT_LT(used, 30.0) << k.name << ": " << used << " ms on the processor in " << waited << " ms";
        slow.delay_ms = 0;
        pipe.Drain(0, __LINE__, "test");
        EXPECT_EQ(slow.seen.load(), k.packets) << k.name;
    }
}

// Drains right behind posts, with and without a short replay, many times:
// a lost wake-up would leave stage A asleep for good (the case times out).
TEST(DrawPipeWaits, EveryDrainWakes) {
    Checker c;
    DrawPipe pipe(&Checker::Handle, &c);
    std::mt19937 random(11);
    for (u64 i = 0; i < 20000; ++i) {
        PostNumbered(pipe, i, 8 + random() % 512);
        if (random() % 64 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        }
        if (random() % 3 == 0) {
            pipe.Drain(0, __LINE__, "test");
            ASSERT_EQ(c.seen.load(), i + 1);
        }
    }
    pipe.Drain(0, __LINE__, "test");
    EXPECT_EQ(c.seen.load(), 20000u);
    EXPECT_EQ(c.bad.load(), 0u);
}

TEST(DrawPipeNames, ReasonsAndSpin) {
    EXPECT_EQ(Vulkan::DrainReasonName(300), "rasterizer");
    EXPECT_EQ(Vulkan::DrainReasonName(261), "rasterizer");
    EXPECT_EQ(Vulkan::DrainReasonName(260), "draw");
    EXPECT_EQ(Vulkan::DrainReasonName(259), "submission end");
    EXPECT_EQ(Vulkan::DrainReasonName(256), "ConstRam");
    EXPECT_EQ(Vulkan::PipeSpinMicros(nullptr, 8), 50u);
    EXPECT_EQ(Vulkan::PipeSpinMicros(nullptr, 12), 200u);
    EXPECT_EQ(Vulkan::PipeSpinMicros("-5", 8), 0u);
    EXPECT_EQ(Vulkan::PipeSpinMicros("75", 64), 75u);
}

} // namespace

namespace {

// The packet body: head, block indices padded to 8, 128 bytes per block,
// stage records, 320 compute bytes, 24 indirect bytes, the register file.
TEST(DrawPacket, BodySize) {
    struct Case {
        u32 blocks, stages;
        bool compute, indirect, verify;
        u32 size;
    };
    for (const Case& c : {Case{0, 0, false, false, false, 88}, Case{1, 0, false, false, false, 88 + 8 + 128},
                          Case{4, 96, false, false, false, 88 + 8 + 512 + 96},
                          Case{5, 0, true, true, false, 88 + 16 + 640 + 320 + 24},
                          Case{0, 0, false, true, true, 88 + 24 + 0x34000}}) {
        EXPECT_EQ(Vulkan::DrawPacketSize(c.blocks, c.stages, c.compute, c.indirect, c.verify), c.size) << c.blocks;
    }
}

TEST(DrawPacket, VerifyInterval) {
    EXPECT_EQ(Vulkan::PipeVerifyInterval(nullptr), 0u);
    EXPECT_EQ(Vulkan::PipeVerifyInterval(""), 0u);
    EXPECT_EQ(Vulkan::PipeVerifyInterval("0"), 0u);
    EXPECT_EQ(Vulkan::PipeVerifyInterval("3"), 3u);
    EXPECT_EQ(Vulkan::PipeVerifyInterval("x"), 0u);
}

} // namespace
