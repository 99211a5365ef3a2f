// The label-wait patch: the render thread's spin loop on a GPU label becomes
// a sleeping wait, on the synthetic image of patch_test_image.h.
#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "label_wait_patch.h"
#include "patch_test_image.h"

namespace {
std::atomic<int> gpu_waits{0};
}

// The GPU library's label wait, as this test's GPU: it sleeps until the label
// arrives. It also overwrites vector registers that the game's loop keeps
// live, as any compiled code may.
extern "C" void kwgpu_wait_label(volatile uint32_t* label, uint32_t value) {
    gpu_waits.fetch_add(1);
    asm volatile("vpcmpeqd %%ymm8, %%ymm8, %%ymm8\n\tvpxor %%ymm9, %%ymm9, %%ymm9" ::: "xmm8", "xmm9");
    while (static_cast<std::int32_t>(*label - value) < 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

namespace {

using namespace patch_image;
using kwtest::run_in_child;

TEST(LabelWait, WaitReturnsAtOnceWhenTheLabelIsPast) {
    struct Case {
        std::uint64_t label;
        std::uint32_t value;
    };
    const Case cases[] = {
        {5, 5},
        {6, 5},
        {0xABCD00000007, 7}, // the upper half is not compared, but returned
        {0x00000002, 0xFFFFFFFE}, // wrapped: 2 is past 0xFFFFFFFE
        {0x80000000, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        const int before = gpu_waits.load();
        volatile std::uint64_t label = c.label;
        EXPECT_EQ(runtime_wait_label(&label, c.value), c.label);
        EXPECT_EQ(gpu_waits.load(), before) << std::hex << c.label;
    }
}

TEST(LabelWait, WaitBlocksInTheGpuLibraryUntilTheLabelArrives) {
    volatile std::uint64_t label = 0x1'FFFFFFFD;
    const int before = gpu_waits.load();
    // The label arrives only once the waiter is inside the GPU library, so a
    // slow start of the waiting thread cannot find it already written.
    std::thread gpu([&] {
        while (gpu_waits.load() == before) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        label = 0x1'00000001;
    });
    EXPECT_EQ(runtime_wait_label(&label, 1), 0x1'00000001u); // 0xFFFFFFFD is before 1
    EXPECT_EQ(gpu_waits.load(), before + 1);
    gpu.join();
}

struct LoopRun {
    kwtest::Result result;
    std::string lines;   // what start-up printed
    std::uint64_t word = 0;
    bool vectors_kept = false;
    std::uint64_t red_zone = 0;
    std::uint32_t spins = 0;
    double cpu_ms = 0;
};

double thread_cpu_ms() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Start-up's label-wait step, then the game's loop on the render thread
// while another thread (the GPU) writes the label 50 ms later.
LoopRun run_loop(const char* label_wait_setting) {
    BootFile boot;
    LoopRun run;
    run.result = run_in_child([&] {
        if (label_wait_setting) {
            setenv("KW_LABEL_WAIT", label_wait_setting, 1);
        } else {
            unsetenv("KW_LABEL_WAIT");
        }
        std::uint8_t* image = load(boot);
        runtime_label_wait_install(image, loaded_boot().image_size, loaded_block().label_page, kPatchPageBytes);
        protect();
        alignas(8) static volatile std::uint64_t label = 0x7'FFFFFFF0;
        static std::uint8_t record[shapes::kLabelRecordBytes];
        const std::uint32_t value = 0x10; // reached by wrapping past 2^32
        std::memcpy(record + shapes::kLabelValueAt, &value, 4);
        alignas(32) std::uint8_t sentinels[64];
        for (int i = 0; i < 64; ++i) {
            sentinels[i] = static_cast<std::uint8_t>(0xA0 + i);
        }
        alignas(32) std::uint8_t out[shapes::kOutBytes] = {};
        std::thread gpu([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            label = 0x8'00000010;
        });
        using loop_fn = std::uint64_t(const volatile std::uint64_t*, const void*, const void*, void*);
        const double start = thread_cpu_ms();
        const std::uint64_t word = at<loop_fn>(image, kLabelLoop)(&label, record, sentinels, out);
        const double cpu = thread_cpu_ms() - start;
        gpu.join();
        std::uint64_t red_zone;
        std::uint32_t spins;
        std::memcpy(&red_zone, out + shapes::kOutRedZone, 8);
        std::memcpy(&spins, out + shapes::kOutSpins, 4);
        const bool kept = std::memcmp(out + shapes::kOutYmm9, sentinels, 32) == 0 &&
                          std::memcmp(out + shapes::kOutYmm8, sentinels + 32, 32) == 0;
        std::printf("=%lx %d %lx %u %f\n", static_cast<unsigned long>(word), kept ? 1 : 0,
                    static_cast<unsigned long>(red_zone), spins, cpu);
        return 0;
    });
    const std::string& out = run.result.out;
    const std::size_t mark = out.rfind('=');
    if (mark == std::string::npos) {
        return run;
    }
    run.lines = out.substr(0, mark);
    unsigned long word = 0, red_zone = 0;
    int kept = 0;
    std::sscanf(out.c_str() + mark + 1, "%lx %d %lx %u %lf", &word, &kept, &red_zone, &run.spins, &run.cpu_ms);
    run.word = word;
    run.red_zone = red_zone;
    run.vectors_kept = kept != 0;
    return run;
}

TEST(LabelWait, PatchedLoopSleepsAndKeepsTheGamesState) {
    const LoopRun spinning = run_loop("0");
    ASSERT_EQ(spinning.result.status, 0) << spinning.result.err;
    EXPECT_EQ(spinning.lines, "GPU waits: the render thread spins on the GPU's labels (KW_LABEL_WAIT=0)\n");
    EXPECT_EQ(spinning.word, 0x800000010u);
    EXPECT_GT(spinning.spins, 0u);

    const LoopRun patched = run_loop(nullptr);
    ASSERT_EQ(patched.result.status, 0) << patched.result.err;
    EXPECT_EQ(patched.lines, "GPU waits: the render thread sleeps until the GPU writes its label (1 loops)\n");
    EXPECT_EQ(patched.word, 0x800000010u);
    EXPECT_EQ(patched.spins, 0u);
    // The vector registers and the red zone below the stack pointer survive
    // the call into the GPU library.
    EXPECT_TRUE(patched.vectors_kept);
    EXPECT_EQ(patched.red_zone, shapes::kRedZoneSentinel);
    // Spinning burns the 50 ms wait; sleeping a small fraction of it. A loaded
    // machine preempts the spinning thread, so the bound is the wait itself.
    std::printf("render thread CPU time: spinning %.2f ms, sleeping %.2f ms\n", spinning.cpu_ms, patched.cpu_ms);
    EXPECT_LT(patched.cpu_ms * 2, 50.0);
}

// The shape of each of the four loops, ?? filled in.
std::vector<std::uint8_t> signature_bytes(const char* text) {
    std::vector<std::uint8_t> out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(p[0] == '?' ? std::uint8_t{0xC0} : static_cast<std::uint8_t>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16)));
        p += 2;
    }
    return out;
}

const char* const kLoopShapes[] = {
    "48 8b 10 43 8b 8c 3c d0 e7 00 00 eb 0b 66 90 ff 85 ?? ?? ?? ?? 48 8b 10 39 ca 78 f3",
    "48 8b 39 48 69 d2 f8 e7 00 00 41 8b b4 14 d0 e7 00 00 eb 09 ff 85 ?? ?? ?? ?? 48 8b 39 39 f7 78 f3",
    "48 8b 39 48 69 d2 f8 e7 00 00 8b b4 10 d0 e7 00 00 eb 0d 0f 1f 40 00 ff 85 ?? ?? ?? ?? 48 8b 39 39 f7 78 f3",
    "48 8b 10 43 8b 8c 25 d0 e7 00 00 4c 89 e7 4c 89 ee eb 0c 0f 1f 00 ff 85 ?? ?? ?? ?? 48 8b 10 39 ca 78 f3",
};
constexpr std::size_t kSiteOffset[] = {11, 18, 17, 17};

// Code with the given loop shapes 0x80 apart, and its label-wait page right behind.
struct Code {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(0x200 + kPatchPageBytes, 0xCC);
    std::uint8_t* page() { return bytes.data() + 0x200; }
    unsigned install(std::size_t page_size = kPatchPageBytes) {
        return runtime_label_wait_install(bytes.data(), 0x200, page(), page_size);
    }
};

TEST(LabelWait, AllFourLoopShapesAndTheirStubs) {
    Code code;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto shape = signature_bytes(kLoopShapes[i]);
        std::memcpy(code.bytes.data() + i * 0x80, shape.data(), shape.size());
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(code.install(), 4u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "GPU waits: the render thread sleeps until the GPU writes its label (4 loops)\n");
    // Loop 1: load rdx from [rax], value in ecx; resume after its js.
    const std::uint8_t* s = code.bytes.data() + kSiteOffset[0];
    const std::uint8_t site[] = {0x48, 0x8D, 0x64, 0x24, 0x80, 0xE8};
    EXPECT_EQ(std::memcmp(s, site, sizeof site), 0);
    std::int32_t call;
    std::memcpy(&call, s + 6, 4);
    EXPECT_EQ(s + 10 + call, code.page());
    EXPECT_EQ(s[10], 0xEB);
    EXPECT_EQ(s + 12 + s[11], code.bytes.data() + 28); // the byte after "78 f3"
    for (const std::uint8_t* p = s + 12; p < code.bytes.data() + 28; ++p) {
        EXPECT_EQ(*p, 0xCC);
    }
    const std::uint8_t head[] = {0x50, 0x51, 0x52, 0x56, 0x57, 0x41, 0x50, 0x41, 0x51, 0x41, 0x52, 0x41, 0x53, 0x53,
                                 0x48, 0x89, 0xE3, 0x48, 0x83, 0xE4, 0xF0, 0x48, 0x8B, 0x7B, 72, 0x8B, 0x73, 64};
    EXPECT_EQ(std::memcmp(code.page(), head, sizeof head), 0);
    const std::uint8_t tail[] = {0x48, 0x8B, 0x10, 0xC2, 0x80, 0x00}; // mov rdx, [rax]; ret 128
    EXPECT_EQ(std::memcmp(code.page() + kLabelWaitStubBytes - sizeof tail, tail, sizeof tail), 0);
    // Loop 2: base rcx, load rdi, value esi, in the second slot.
    const std::uint8_t head2[] = {0x48, 0x8B, 0x7B, 64, 0x8B, 0x73, 48};
    EXPECT_EQ(std::memcmp(code.page() + kLabelWaitSlotBytes + 21, head2, sizeof head2), 0);
    EXPECT_EQ(code.page()[kLabelWaitSlotBytes + kLabelWaitStubBytes - 4], 0x39); // mov rdi, [rcx]
}

TEST(LabelWait, LeftAloneWhenOffNotFoundAmbiguousOrNoRoom) {
    const auto shape = signature_bytes(kLoopShapes[0]);
    struct Case {
        const char* name;
        int copies;
        const char* setting;
        std::size_t page_size;
        const char* line;
    };
    const char* not_found =
        "GPU waits: the render thread's loops were not found in this game build: it spins on the GPU's labels\n";
    const Case cases[] = {
        {"off", 1, "0", kPatchPageBytes, "GPU waits: the render thread spins on the GPU's labels (KW_LABEL_WAIT=0)\n"},
        {"absent", 0, nullptr, kPatchPageBytes, not_found},
        {"twice", 2, nullptr, kPatchPageBytes, not_found},
        {"no slot", 1, nullptr, 63, not_found},
        {"other setting", 1, "1", kPatchPageBytes,
         "GPU waits: the render thread sleeps until the GPU writes its label (1 loops)\n"},
    };
    for (const Case& c : cases) {
        Code code;
        for (int i = 0; i < c.copies; ++i) {
            std::memcpy(code.bytes.data() + i * 0x80, shape.data(), shape.size());
        }
        const std::vector<std::uint8_t> before = code.bytes;
        if (c.setting) {
            setenv("KW_LABEL_WAIT", c.setting, 1);
        } else {
            unsetenv("KW_LABEL_WAIT");
        }
        testing::internal::CaptureStdout();
        const unsigned patched = code.install(c.page_size);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.name;
        EXPECT_EQ(patched == 0, code.bytes == before) << c.name;
    }
    unsetenv("KW_LABEL_WAIT");
}

} // namespace
