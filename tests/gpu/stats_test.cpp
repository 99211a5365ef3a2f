/*
 * Tests the process-wide counters and gauges, the text made from a performance sample, the
 * background sampler and the binary present trace. The counters are shared by the whole process,
 * so tests compare with an earlier reading or put a value back where others depend on it. Cases
 * that need an environment variable run in another process, which leaves this one's settings
 * alone. The sampler is started once and its figures are checked against what the system reports.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <iterator>
#include <thread>
#include <vector>

#include "kw_stats.h"
#include "build_path.h"
#include "process.h"

namespace {

TEST(Stats, TimerAddsOnlyWithStatisticsOn) {
    // The test runs without KW_FRAME_STATS: the flag is off and nothing moves.
    ASSERT_FALSE(KwStats::enabled);
    const u64 before = KwStats::Read(KwStats::t_refresh);
    {
        KwStats::Timer timer(KwStats::t_refresh);
        // The sleep gives the timer a full millisecond to add, so a timer that ignored the flag
        // would show.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(KwStats::Read(KwStats::t_refresh), before);

    // Add counts even with the flag off. The exact 7 relies on nothing else in this process having
    // counted a draw before.
    KwStats::Add(KwStats::draws, 3);
    KwStats::Add(KwStats::draws, 4);
    EXPECT_EQ(KwStats::Read(KwStats::draws), 7u);
}

// The frame statistics take a window's amount by exchanging with 0; gauges
// fall as well as rise; the thread clock is -1 until the command processor
// publishes its own.
TEST(Stats, ExchangeGaugesAndTheThreadClock) {
    KwStats::Add(KwStats::tick_wait_ns, 250);
    const u64 window = KwStats::Exchange(KwStats::tick_wait_ns, 0);
    EXPECT_GE(window, 250u);
    EXPECT_EQ(KwStats::Read(KwStats::tick_wait_ns), 0u);

    const s64 start = KwStats::Read(KwStats::hot_pages);
    KwStats::Raise(KwStats::hot_pages, 5);
    // The gauge is signed, and 5 up and 7 down leaves it 2 below its start, possibly under zero.
    // The later raise by 2 restores it.
    KwStats::Lower(KwStats::hot_pages, 7);
    EXPECT_EQ(KwStats::Read(KwStats::hot_pages), start - 2);
    KwStats::Raise(KwStats::hot_pages, 2);

    EXPECT_EQ(KwStats::ThreadClock(), KwStats::kNoClock);
    EXPECT_EQ(KwStats::kNoClock, -1);
    KwStats::SetThreadClock(-6); // clock ids of other threads are negative
    EXPECT_EQ(KwStats::ThreadClock(), -6);
    // The clock is shared by the process, so it is put back to unset for whatever runs next.
    KwStats::SetThreadClock(KwStats::kNoClock);
}

TEST(Stats, FlagNeedsALeadingOne) {
    struct Case {
        const char* value;
        int enabled;
    } cases[] = {{"1", 1}, {"1yes", 1}, {"0", 0}, {"", 0}, {"yes", 0}};
    for (const Case& c : cases) {
        // A fresh process reads the variable at load: ask the probe.
        const kwtest::Result r = kwtest::run({kwtest::build_path(GPU_CORE_PROBE), "frame-stats"}, {{std::string("KW_FRAME_STATS=") + c.value}, {}, {}});
        // The probe hands the flag back as its exit status. Only the first character decides, so
        // "1yes" turns it on.
        EXPECT_EQ(r.status, c.enabled) << "KW_FRAME_STATS=" << c.value << " " << r.err;
    }
}

TEST(Stats, FormatItems) {
    KwPerfStats::Sample s;
    s.fps = 60;
    s.frame_time_ms = 16.67f;
    s.gpu_name = "Test GPU";
    KwPerfStats::Sample unnamed;
    // Copies the frame rate, frame time and name set so far. The fields still unset in s print as
    // "n/a", or as "Native" for the label.
    KwPerfStats::Sample measured = s;
    measured.gpu_load = 42;
    measured.cpu_load = 7.4f;
    // 3.25 is exact in binary and lies halfway between two tenths, so it rounds to the even one
    // and prints as 3.2.
    measured.ram_used_gb = 3.25;
    measured.vram_used_gb = 1.5;
    measured.vram_total_gb = 8;
    measured.label = "FSR 4";
    // The items are bits: 0x03 covers the frame rate and time, 0x04 the label, 0x08 the GPU, 0x30
    // CPU and RAM, 0x40 the VRAM. So 0x74 is everything but the first two and the GPU, and 0x7C
    // adds the GPU.
    struct Case {
        const KwPerfStats::Sample* sample;
        u32 items;
        bool single_line;
        const char* text;
    } cases[] = {
        {&s, 0x03, true, "60 FPS   16.7 ms"},
        {&s, 0x03, false, "60 FPS\n16.7 ms"},
        {&s, 0x08, true, "Test GPU n/a"},
        {&unnamed, 0x08, true, "GPU n/a"},
        {&s, 0, true, ""},
        {&s, 0x74, true, "Native   CPU n/a   RAM n/a   VRAM n/a"},
        {&measured, 0x7C, true, "FSR 4   Test GPU 42%   CPU 7%   RAM 3.2 GB   VRAM 1.5 / 8.0 GB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KwPerfStats::Format(*c.sample, c.items, c.single_line), c.text) << std::hex << c.items;
    }
    KwPerfStats::Sample long_name;
    long_name.gpu_name = std::string(300, 'x');
    // An overlong name is cut so that the whole text ends at 159 characters.
    EXPECT_EQ(KwPerfStats::Format(long_name, 0x08, true).size(), 159u);
}

// The process's CPU time over a window, in ns.
s64 CpuNs(const rusage& r) {
    // Seconds are widened to 64 bits before the multiplication, which would overflow 32 bits from
    // the third second on.
    const auto ns = [](const timeval& t) { return s64{t.tv_sec} * 1'000'000'000 + s64{t.tv_usec} * 1000; };
    return ns(r.ru_utime) + ns(r.ru_stime);
}

// The resident size /proc/self/status reports, in GB of 2^30 bytes.
double ResidentGb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            // The figure is in kB, so dividing by 2^20 gives GB: 262144 kB is 0.25. The conversion
            // skips the blanks before the number and stops at the unit.
            return std::stod(line.substr(6)) / (1024.0 * 1024.0);
        }
    }
    return -1;
}

// Samples after `after`; the latest once a new one is there (at most 10 s).
KwPerfStats::Sample NextSample(u64 after) {
    for (int i = 0; i < 10'000 && KwPerfStats::SampleNumber() <= after; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // After a timeout this is still the old sample, so callers have to check its number.
    return KwPerfStats::Latest();
}

// Two threads spin while the sampler measures: its CPU share agrees with the
// process's own getrusage over the same two windows, its resident memory
// with /proc, and without a device the GPU and VRAM figures are unknown.
TEST(Stats, SamplerMeasuresTheProcessAndKeepsItsOwnCopyOfTheName) {
    std::vector<char> touched(256u << 20);
    // Writing to the pages makes them resident, which puts at least 0.25 GB behind the memory
    // comparison.
    std::memset(touched.data(), 1, touched.size());
    std::atomic<bool> spin{true};
    std::vector<std::thread> spinners;
    for (int i = 0; i < 2; ++i) {
        spinners.emplace_back([&] {
            while (spin.load(std::memory_order_relaxed)) {
            }
        });
    }

    std::string name = "Device A";
    KwPerfStats::StartSampler(name);
    // A sampler that kept a reference to the caller's string would report this text in place of
    // "Device A".
    name = "changed";
    KwPerfStats::StartSampler("Device B"); // once per process
    // Past the short first window, then two whole ones.
    const KwPerfStats::Sample start = NextSample(1);
    // Usage and clock are read right after a sample arrives, here and again two samples later, so
    // both measurements cover nearly the same span.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto t0 = std::chrono::steady_clock::now();
    const KwPerfStats::Sample first = NextSample(start.number);
    const KwPerfStats::Sample second = NextSample(first.number);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const auto t1 = std::chrono::steady_clock::now();
    spin = false;
    for (std::thread& t : spinners) {
        t.join();
    }
    // A difference of exactly 2 shows that no sample was missed and the two windows adjoin. The
    // check waits until the threads are joined, because a failed ASSERT returns at once and
    // destroying a running std::thread ends the process.
    ASSERT_EQ(second.number, start.number + 2);

    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const double wall = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    // The share is of the CPUs this process may run on, not of one core: two busy threads on 8
    // allowed CPUs give 200 / 8 = 25 percent.
    const double share = 100.0 * static_cast<double>(CpuNs(after) - CpuNs(before)) / (wall * CPU_COUNT(&set));
    const double sampled = (first.cpu_load + second.cpu_load) / 2.0;
    EXPECT_NEAR(sampled, share, 10.0) << first.cpu_load << " and " << second.cpu_load;
    EXPECT_GT(sampled, 0.0);

    const double resident = ResidentGb();
    ASSERT_GT(resident, 0.25);
    EXPECT_NEAR(second.ram_used_gb, resident, 0.1 * resident);
    EXPECT_GT(second.ram_total_gb, second.ram_used_gb);

    EXPECT_EQ(second.gpu_name, "Device A");
    EXPECT_LT(second.gpu_load, 0);
    EXPECT_LT(second.vram_used_gb, 0);
    EXPECT_EQ(KwPerfStats::Format(second, 0x48, true), "Device A n/a   VRAM n/a");
    EXPECT_EQ(KwPerfStats::Format(second, 0x30, true).find("n/a"), std::string::npos)
        << KwPerfStats::Format(second, 0x30, true);
}

TEST(Stats, PresentTraceRecordsFromTwoThreadsAreWhole) {
    kwtest::TempDir dir;
    const std::string path = dir.file("trace.bin");
    const kwtest::Result r = kwtest::run_in_child([&] {
        setenv("KW_PRESENT_TRACE", path.c_str(), 1);
        if (!KwPresentTrace::Enabled()) {
            return 1;
        }
        auto writer = [](u8 fill) {
            std::vector<u8> data(64, fill);
            for (u64 i = 0; i < 500; ++i) {
                // The fill value is also passed as the sequence number, so each record's header
                // tells which byte its payload must consist of.
                KwPresentTrace::WriteSamples(fill, 1.5, 4, data.data(), data.size());
            }
        };
        std::thread a(writer, 1), b(writer, 2);
        a.join();
        b.join();
        return 0;
    });
    ASSERT_EQ(r.status, 0);
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A record is an 8-byte sequence, an 8-byte time and a 4-byte texel size, then the 64 data
    // bytes. Two threads with 500 records each make 84,000 bytes.
    constexpr size_t kRecord = 20 + 64;
    ASSERT_EQ(bytes.size(), 1000 * kRecord);
    for (size_t at = 0; at < bytes.size(); at += kRecord) {
        u64 sequence;
        f64 time;
        u32 texel;
        // Copied out because records of 84 bytes leave every second header off an 8-byte boundary.
        std::memcpy(&sequence, &bytes[at], 8);
        std::memcpy(&time, &bytes[at + 8], 8);
        std::memcpy(&texel, &bytes[at + 16], 4);
        ASSERT_TRUE(sequence == 1 || sequence == 2);
        ASSERT_EQ(time, 1.5);
        ASSERT_EQ(texel, 4u);
        for (size_t i = 0; i < 64; ++i) {
            ASSERT_EQ(bytes[at + 20 + i], static_cast<char>(sequence)) << "records interleave";
        }
    }
}

TEST(Stats, PresentTraceInAMissingDirectoryMakesNoFile) {
    kwtest::TempDir dir;
    const std::string path = dir.file("missing/trace.bin");
    const kwtest::Result r = kwtest::run_in_child([&] {
        setenv("KW_PRESENT_TRACE", path.c_str(), 1);
        const u32 data = 0;
        // Two writes, so that a call following the failed one is covered as well. Both must stay
        // silent and let the process end normally.
        KwPresentTrace::WriteSamples(1, 0, 4, &data, 4);
        KwPresentTrace::WriteSamples(2, 0, 4, &data, 4);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(std::ifstream(path).good());
}

} // namespace
