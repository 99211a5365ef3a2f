/*
 * Starts the fault probe as a child process once per scenario and checks the facts on its standard
 * output and the log on its standard error. A fresh process is needed because the back end is
 * chosen from environment variables at start. The parameterized tests expect the same faults and
 * values from signals, from userfaultfd, and from signals chosen because the draw pipe is on.
 * Where the kernel lacks userfaultfd write protection, the tests that need it are skipped after
 * the probe has reported its back end.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "build_path.h"
#include "process.h"

namespace {

// The name labels the test instance and the second field is the back end expected to serve. They
// differ for the draw pipe case, which asks for userfaultfd and gets signals.
struct Backend {
    const char* name;
    const char* backend; // the one the probe reports
    std::vector<std::string> env;
};

// GoogleTest finds this by argument lookup and prints the name in failure messages instead of the
// raw bytes of the struct.
void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.name; }

const Backend kSignals{"signals", "signals", {"KW_GPU_LOG=info"}};
const Backend kUffd{"uffd", "uffd", {"KW_GPU_LOG=info", "KW_UFFD=1", "KW_DRAW_PIPE=0"}};
// Userfaultfd asked for under the draw pipe: signals serve.
const Backend kUffdUnderDrawPipe{"uffd_under_draw_pipe", "signals", {"KW_GPU_LOG=info", "KW_UFFD=1", "KW_DRAW_PIPE=1"}};

kwtest::Result RunProbe(const std::string& scenario, const std::vector<std::string>& env) {
    kwtest::RunOptions options;
    options.set_env = env;
    // Clears what the caller's shell may have set, so a scenario depends on its own list alone. A
    // case that leaves KW_UFFD out really runs with it unset.
    options.unset_env = {"KW_UFFD", "KW_GPU_LOG", "KW_FRAME_STATS", "KW_DRAW_PIPE"};
    return kwtest::run({kwtest::build_path(PAGE_FAULT_PROBE), scenario}, options);
}

// Under AddressSanitizer the guest window the probe maps at lies in the
// sanitizer's shadow memory, so the fault scenarios cannot run there.
#if defined(KW_ASAN)
#define SKIP_UNDER_ASAN() GTEST_SKIP() << "the probe's fixed guest mapping lies in AddressSanitizer's shadow memory"
#else
// Still a statement, so the semicolon after the macro has something to end.
#define SKIP_UNDER_ASAN() (void)0
#endif

// The kernel decides at run time whether userfaultfd write protection is
// there; without it the back end falls back to signals, and the test says why.
#define SKIP_WITHOUT_UFFD(param, result)                                                                    \
    if (std::string(param.backend) == "uffd" && !kwtest::has_line(result.out, "backend uffd")) {            \
        GTEST_SKIP() << "userfaultfd write protection is not available here; the probe reported:\n"         \
                     << result.err;                                                                         \
    }

TEST(PageFaults, BackEndFollowsKwUffd) {
    struct Case {
        const char* value; // null: unset
        bool uffd;
    };
    // The table expects a value to count as on when it begins with 1: "10" turns userfaultfd on,
    // while "2", "0" and the empty string leave signals in place.
    const std::vector<Case> cases = {{nullptr, false}, {"", false}, {"0", false}, {"2", false},
                                     {"1", true},      {"10", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        std::vector<std::string> env = {"KW_GPU_LOG=info", "KW_DRAW_PIPE=0"};
        if (c.value) {
            env.push_back(std::string("KW_UFFD=") + c.value);
        }
        const kwtest::Result r = RunProbe("select", env);
        ASSERT_EQ(r.status, 0) << r.err;
        if (!c.uffd) {
            EXPECT_TRUE(kwtest::has_line(r.out, "backend signals"));
            EXPECT_NE(r.err.find("Memory tracking method: signals"), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("userfaultfd"), std::string::npos);
            continue;
        }
        // Both outcomes pass, since the kernel decides. What is checked is that the log agrees
        // with the back end the probe reported.
        if (kwtest::has_line(r.out, "backend uffd")) {
            EXPECT_TRUE(kwtest::has_line(r.out, "GPU: memory tracking with userfaultfd write-protection")) << r.out;
            EXPECT_NE(r.err.find("Memory tracking method: userfaultfd"), std::string::npos) << r.err;
        } else {
            // The fallback names the failing step, then the signal method.
            EXPECT_NE(r.err.find("falling back to signal implementation"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("Memory tracking method: signals"), std::string::npos) << r.err;
        }
    }
}

// Needs no skip: signals must serve here whatever the kernel offers, and the log has to give the
// draw pipe as the reason.
TEST(PageFaults, UffdDoesNotCombineWithTheDrawPipe) {
    const kwtest::Result r = RunProbe("select", kUffdUnderDrawPipe.env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(kwtest::has_line(r.out, "backend signals")) << r.out;
    EXPECT_NE(r.err.find("Memory tracking method: signals (userfaultfd does not combine with the draw pipe)"),
              std::string::npos)
        << r.err;
    // The reason line above mentions userfaultfd too, but only after "signals (", so this search
    // does not match it.
    EXPECT_EQ(r.err.find("Memory tracking method: userfaultfd"), std::string::npos) << r.err;
}

class PageFaultsOn : public ::testing::TestWithParam<Backend> {};

TEST_P(PageFaultsOn, WriteReachesTheHandlerAtItsAddressAndResumes) {
    SKIP_UNDER_ASAN();
    const kwtest::Result r = RunProbe("write", GetParam().env);
    SKIP_WITHOUT_UFFD(GetParam(), r);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> facts = kwtest::lines_of(r.out);
    // The userfaultfd back end announces itself on standard output ahead of the probe's own facts.
    // That line is checked and removed so that one list fits all back ends.
    if (std::string(GetParam().backend) == "uffd") {
        ASSERT_FALSE(facts.empty());
        EXPECT_EQ(facts.front(), "GPU: memory tracking with userfaultfd write-protection");
        facts.erase(facts.begin());
    }
    // The whole output is compared, so an extra fault line fails as well. The write at 0x3008
    // shows up only in the count, which proves that serving page 1 left page 3 watched.
    EXPECT_EQ(facts, (std::vector<std::string>{std::string("backend ") + GetParam().backend, "fault +0x1234",
                                               "value 0xc0ffee", "faults 2"}))
        << r.err;
}

TEST_P(PageFaultsOn, UnregisteredRangeFallsBackToHostProtection) {
    SKIP_UNDER_ASAN();
    const kwtest::Result r = RunProbe("regfail", GetParam().env);
    SKIP_WITHOUT_UFFD(GetParam(), r);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(kwtest::has_line(r.out, "fault +0x1234")) << r.out << r.err;
    EXPECT_TRUE(kwtest::has_line(r.out, "value 0xc0ffee")) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "faults 2")) << r.out;
    if (std::string(GetParam().backend) == "uffd") {
        // Four pages are 0x4000 bytes from 0x2000000000; starting one byte in leaves 0x3fff, which
        // userfaultfd refuses because it registers whole pages. The checks above show that the
        // faults arrive all the same.
        EXPECT_NE(r.err.find("Uffdio register 0x2000000001+0x3fff failed"), std::string::npos) << r.err;
    }
}

TEST_P(PageFaultsOn, EightThreadsOnOverlappingStripesLoseNoWrite) {
    SKIP_UNDER_ASAN();
    const kwtest::Result r = RunProbe("stress", GetParam().env);
    SKIP_WITHOUT_UFFD(GetParam(), r);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The probe adds up pages whose fault was not recorded and words that do not hold the round's
    // value, so zero rules out both kinds of loss.
    EXPECT_TRUE(kwtest::has_line(r.out, "missed 0")) << r.out;
}

TEST_P(PageFaultsOn, ReadOfAnInaccessiblePageAsksForEightBytesAtTheAddress) {
    SKIP_UNDER_ASAN();
    const kwtest::Result r = RunProbe("read", GetParam().env);
    SKIP_WITHOUT_UFFD(GetParam(), r);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(kwtest::has_line(r.out, "read_fault +0x1468")) << r.out << r.err;
    // The value was stored before the page was closed to reads, so seeing it proves that the read
    // was resumed and not merely reported.
    EXPECT_TRUE(kwtest::has_line(r.out, "value 0x5eed")) << r.out;
}

// The generator puts the back end's name in the test name in place of an index, so the names must
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BackEnds, PageFaultsOn, ::testing::Values(kSignals, kUffd, kUffdUnderDrawPipe),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The target refuses the fault, yet the store must complete: the faulting thread sleeps until
// someone wakes it, so an unserved fault would end as the probe's stuck exit.
TEST(PageFaults, DeclinedUffdFaultLiftsProtectionAndWakes) {
    SKIP_UNDER_ASAN();
    const kwtest::Result r = RunProbe("decline", kUffd.env);
    SKIP_WITHOUT_UFFD(kUffd, r);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(kwtest::has_line(r.out, "value 0xc0ffee")) << r.out;
    EXPECT_NE(r.err.find("Write fault at 0x2000001234 was not handled; lifting the write protection of its page"),
              std::string::npos)
        << r.err;
}

TEST(PageFaults, DeclinedSignalFaultReachesTheProcessReport) {
    SKIP_UNDER_ASAN();
    const kwtest::Result r = RunProbe("decline", kSignals.env);
    // 128 + 11 = 139 stands for an end by SIGSEGV. The probe's handler puts the default action
    // back when the fault is refused, and the repeated access then kills the process.
    EXPECT_EQ(r.status, 128 + 11) << "the runtime's own report takes what no handler took";
}

} // namespace
