// The runtime program on the sample game's kernel-service scenarios
// (samples/game/services.c): threads, memory, time, locks and files, called
// by guest code through bound imports, end to end.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "output.h"
#include "process.h"

namespace {

using kwtest::Result;
using u64 = std::uint64_t;

Result run_scenario(const std::string& scenario, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {kwtest::runtime_path(), kwtest::sample_dir() + "/boot-" + scenario + ".bin",
                                     "--cpu-only"};
    argv.insert(argv.end(), options.begin(), options.end());
    return kwtest::run(argv);
}

using kwtest::has_line;

// The value printed as "<prefix>0x..." (up to the first non-digit).
std::optional<u64> said_hex(const std::string& out, const std::string& prefix) {
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line.rfind(prefix + "0x", 0) == 0) {
            return std::stoull(line.substr(prefix.size() + 2), nullptr, 16);
        }
    }
    return std::nullopt;
}

using kwtest::hex;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_directory(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every scenario ends the same way once its checks have passed.
void expect_passed(const Result& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(kwtest::has_line(r.out, "sample: all checks passed")) << r.out;
    EXPECT_EQ(r.out.find("sample: FAIL"), std::string::npos) << r.out;
}

// The niceness the raw getpriority system call reports as 20 - nice.
u64 raw_priority(int nice) { return static_cast<u64>(20 - nice); }

TEST(SampleServices, ThreadsSeeTheirOwnBlocksAndAreJoined) {
    const Result r = run_scenario("threads");
    expect_passed(r);
    // Stack sizes and priorities from the attribute objects.
    EXPECT_TRUE(kwtest::has_line(r.out, "Runtime: guest thread 'SampleWorker0' created (stack=131072, prio=256)")) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "Runtime: guest thread 'SampleWorker1' created (stack=196608, prio=700)")) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "Runtime: guest thread 'WorkerThread2' created (stack=262144, prio=700)")) << r.out;
    // The exit from three calls deep handed its value to the joiner.
    EXPECT_TRUE(kwtest::has_line(r.out, "sample: nested exit result 0xdeea")) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "sample: threads joined")) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "Runtime: guest threads created=3, exited=3, joined=3")) << r.out;

    // A "WorkerThread" name gets niceness 5; priority 256 asks for -5, which
    // the host may refuse silently; priority 700 keeps the process's own.
    errno = 0;
    const int own_nice = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    const Result probe = kwtest::run_in_child([] { return setpriority(PRIO_PROCESS, 0, -5) == 0 ? 1 : 0; });
    const bool may_raise = probe.status == 1;
    EXPECT_EQ(said_hex(r.out, "sample: thread 0 nice raw "), raw_priority(may_raise ? -5 : own_nice)) << r.out;
    EXPECT_EQ(said_hex(r.out, "sample: thread 1 nice raw "), raw_priority(own_nice)) << r.out;
    EXPECT_EQ(said_hex(r.out, "sample: thread 2 nice raw "), raw_priority(5)) << r.out;
}

TEST(SampleServices, ExitOfTheMainThreadStopsTheProcess) {
    const Result r = run_scenario("main-exit");
    EXPECT_EQ(r.status, 21) << r.out << r.err;
    EXPECT_TRUE(kwtest::has_line(r.out, "sample: exiting the main thread")) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.err, "STOP: pthread_exit on host-owned/main thread")) << r.err;
    EXPECT_FALSE(kwtest::has_line(r.out, "sample: all checks passed")) << r.out;
}

TEST(SampleServices, MemoryIsMappedProtectedQueriedAndUnmapped) {
    const Result r = run_scenario("memory");
    expect_passed(r);
    // What the game got is what the runtime says it mapped.
    const std::optional<u64> offset = said_hex(r.out, "sample: direct offset ");
    ASSERT_TRUE(offset.has_value()) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "Runtime: direct allocation offset=" + hex(*offset) + ", size=65536 bytes, type=3"))
        << r.out;
    const std::optional<u64> direct = said_hex(r.out, "sample: direct memory at ");
    const std::optional<u64> flexible = said_hex(r.out, "sample: flexible memory at ");
    ASSERT_TRUE(direct.has_value() && flexible.has_value()) << r.out;
    EXPECT_EQ(said_hex(r.out, "Runtime: mapped direct memory "), direct) << r.out;
    EXPECT_EQ(said_hex(r.out, "Runtime: mapped flexible memory "), flexible) << r.out;
    EXPECT_NE(r.out.find(", size=65536, prot=0x33\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", size=49152, prot=0x3\n"), std::string::npos) << r.out;
    // Two mappings that do not overlap, in the guest window (64 GiB up).
    EXPECT_GE(*direct, u64{64} << 30);
    EXPECT_TRUE(*direct + 65536 <= *flexible || *flexible + 49152 <= *direct);
    // A fixed request over the game's image is refused; the game saw its
    // image intact afterwards.
    std::optional<u64> image;
    for (const std::string& line : kwtest::lines_of(r.out)) {
        unsigned long bytes = 0, segments = 0;
        void* base = nullptr;
        if (std::sscanf(line.c_str(), "Mapped %lu bytes, %lu segments at %p;", &bytes, &segments, &base) == 3) {
            image = reinterpret_cast<u64>(base);
        }
    }
    ASSERT_TRUE(image.has_value()) << r.out;
    EXPECT_EQ(said_hex(r.out, "sample: refused a fixed map at "), image) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.err, "Runtime: flexible map of 16384 bytes failed (0x8002000c), in use=49152")) << r.err;
    EXPECT_TRUE(kwtest::has_line(r.out, "sample: memory unmapped")) << r.out;
    // Everything given back: no live direct bytes, no flexible bytes, no regions.
    const std::string report = "Runtime: direct memory allocations=1, maps=1, live=0, budget=";
    EXPECT_NE(r.out.find("\n" + report), std::string::npos) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "Runtime: flexible maps=1, in use=0, protects=2, queries=4, regions=0")) << r.out;
}

TEST(SampleServices, KernelSleepAdvancesTheProcessClock) {
    const Result r = run_scenario("time");
    expect_passed(r);
    const std::optional<u64> slept = said_hex(r.out, "sample: slept us ");
    const std::optional<u64> before = said_hex(r.out, "sample: process time before sleep ");
    ASSERT_TRUE(slept.has_value() && before.has_value()) << r.out;
    EXPECT_GE(*slept, 20000u);
    // The clock counts from the process's start, not from some epoch.
    EXPECT_LT(*before, u64{600} * 1000 * 1000);
}

TEST(SampleServices, ProducerAndConsumerThreadsShareAChannel) {
    const Result r = run_scenario("sync");
    expect_passed(r);
    EXPECT_TRUE(kwtest::has_line(r.out, "sample: consumed sum 0x4e84")) << r.out; // 1 + ... + 200
    EXPECT_TRUE(kwtest::has_line(r.out, "Runtime: guest thread 'SampleConsumer' created (stack=1048576, prio=700)")) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "Runtime: guest thread 'SampleProducer' created (stack=1048576, prio=700)")) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "Runtime: semaphore id=1, attr=0, initial=0, max=200")) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "Runtime: guest threads created=2, exited=2, joined=2")) << r.out;
    // One lock per item on each side; the lock after destroy is refused.
    EXPECT_TRUE(kwtest::has_line(r.out, "Runtime: mutexes created=1, locks=400, unlocks=400")) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "Runtime: semaphores created=1, deleted=1, acquired=200, signals=200, timeouts=0"))
        << r.out;
    EXPECT_NE(r.out.find("\nRuntime: condition variables created=2, "), std::string::npos) << r.out;
}

// Unmapped out-pointers to the clock, time-of-day, direct-allocation, batch
// and creation calls, a condition variable destroyed under a waiter, and a
// normal mutex unlocked by a thread that does not hold it: each answered
// with the console's code, and the game goes on to a normal exit.
TEST(SampleServices, BadArgumentsGetTheConsoleCodes) {
    const Result r = run_scenario("bad-arguments");
    expect_passed(r);
    for (const char* line : {"sample: bad out-pointers answered", "sample: busy condition variable kept",
                             "sample: normal mutex checks its owner"}) {
        EXPECT_TRUE(kwtest::has_line(r.out, line)) << line << "\n" << r.out << r.err;
    }
    // Nothing was created for a pointer that could not take its id.
    EXPECT_TRUE(kwtest::has_line(r.out, "Runtime: semaphores created=0, deleted=0, acquired=0, signals=0, timeouts=0"))
        << r.out;
}

TEST(SampleServices, GameReadsListsAndWritesFiles) {
    const kwtest::TempDir dir;
    const std::string app0 = dir.file("app0"), user = dir.file("user");
    ASSERT_EQ(mkdir(app0.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((app0 + "/assets").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((app0 + "/assets/sub").c_str(), 0755), 0);
    const std::string greeting = dir.write("app0/greeting.txt", "hello from app0\n");
    dir.write("app0/assets/a", "1");
    dir.write("app0/assets/abcdefghijklm", "13");

    const Result r = run_scenario("files", {"--app0", app0, "--user", user});
    expect_passed(r);
    // The game's own write to standard output reaches the host's.
    EXPECT_TRUE(kwtest::has_line(r.out, "sample: said through the guest write path")) << r.out;
    // Every entry once, "." and ".." included, with the console's record sizes.
    for (const char* entry : {"sample: entry . 0x10", "sample: entry .. 0x10", "sample: entry a 0x10",
                              "sample: entry abcdefghijklm 0x18", "sample: entry sub 0x10"}) {
        EXPECT_TRUE(kwtest::has_line(r.out, entry)) << entry << "\n" << r.out;
    }
    EXPECT_TRUE(kwtest::has_line(r.out, "sample: listed entries 0x5")) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.err, "Runtime: no mount for guest path /nowhere/file")) << r.err;
    EXPECT_TRUE(kwtest::has_line(r.out, "sample: files done")) << r.out;
    // The refused write left the game's file alone; the written one is on the host.
    EXPECT_EQ(read_file(greeting), "hello from app0\n");
    EXPECT_EQ(read_file(user + "/data/out.txt"), "written by the sample game\n");
    for (const char* name : {"temp0", "download0", "data"}) {
        EXPECT_TRUE(is_directory(user + "/" + name)) << name;
    }
    // The game's unmapped pointers were answered, not faulted on.
    EXPECT_TRUE(kwtest::has_line(r.out, "sample: bad pointers refused")) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "Runtime: files opened=6, reads=4 (59 bytes), writes=2, not found=0")) << r.out;
}

} // namespace
