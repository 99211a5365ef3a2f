/*
 * Checks the exact text of log lines and the behaviour of failed assertions by running a probe
 * program and comparing its standard output and standard error separately. Each case needs a new
 * process, because the log threshold is read once and a failed assertion ends the process with
 * status 23. Where a log line holds a source line number, the probe prints that number on standard
 * output and the test builds the expected text from it, so edits to the probe don't break the
 * comparison.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe.h"

namespace {

// Comes last on standard error, after the critical log line, whenever a failed check stops the
// process.
constexpr char kStop[] = "STOP: GPU library assertion failed (see GPU log above)";

TEST(Log, LineFormatIsExact) {
    // The probe's arguments after the command are level, class, file, line, function and message.
    const auto r = Probe({"log", "warning", "Render.Vulkan", "f.cpp", "12", "Fn", "msg"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "GPU [Render.Vulkan] <Warning> f.cpp:12 Fn: msg\n");
    EXPECT_EQ(r.out, "");

    // Only the last path component is printed; a message with newlines is printed as is.
    const auto nested = Probe({"log", "critical", "Debug", "gpu/vantrel/x.cpp", "7", "Go", "a\nb"});
    EXPECT_EQ(nested.err, "GPU [Debug] <Critical> x.cpp:7 Go: a\nb\n");
}

TEST(Log, BelowThresholdPrintsNothing) {
    // With no variable set the threshold is Warning, so Info is dropped.
    EXPECT_EQ(Probe({"log", "info", "Render", "f.cpp", "1", "Fn", "m"}).err, "");
    EXPECT_EQ(Probe({"log", "error", "Render", "f.cpp", "1", "Fn", "m"}, {"KW_GPU_LOG=critical"}).err, "");
    EXPECT_EQ(Probe({"log", "trace", "Render", "f.cpp", "1", "Fn", "m"}, {"KW_GPU_LOG=trace"}).err,
              "GPU [Render] <Trace> f.cpp:1 Fn: m\n");
}

TEST(Log, ThresholdNamesAreExactLowerCase) {
    // Names that aren't an exact match, such as "warn", "off" or an empty value, fall back to the
    // Warning default instead of silencing or widening the log.
    const struct {
        std::vector<std::string> env;
        std::vector<std::string> levels; // printed, in order
    } cases[] = {
        {{}, {"Warning", "Error", "Critical"}},
        {{"KW_GPU_LOG="}, {"Warning", "Error", "Critical"}},
        {{"KW_GPU_LOG=warn"}, {"Warning", "Error", "Critical"}},
        {{"KW_GPU_LOG=Warning"}, {"Warning", "Error", "Critical"}},
        {{"KW_GPU_LOG=off"}, {"Warning", "Error", "Critical"}},
        {{"KW_GPU_LOG=DEBUG"}, {"Warning", "Error", "Critical"}},
        {{"KW_GPU_LOG=trace"}, {"Trace", "Debug", "Info", "Warning", "Error", "Critical"}},
        {{"KW_GPU_LOG=debug"}, {"Debug", "Info", "Warning", "Error", "Critical"}},
        {{"KW_GPU_LOG=info"}, {"Info", "Warning", "Error", "Critical"}},
        {{"KW_GPU_LOG=error"}, {"Error", "Critical"}},
        {{"KW_GPU_LOG=critical"}, {"Critical"}},
    };
    // The position in this array is the number the probe prints as the line: "Error" is at index 4
    // and appears as c.cpp:4.
    const char* const all[] = {"Trace", "Debug", "Info", "Warning", "Error", "Critical"};
    for (const auto& c : cases) {
        const std::string label = c.env.empty() ? "unset" : c.env[0];
        const auto r = Probe({"levels"}, c.env);
        std::vector<std::string> expected;
        for (const std::string& name : c.levels) {
            int value = 0;
            // There is no end check, so each name in the table above must also be in this array.
            while (all[value] != name) {
                ++value;
            }
            expected.push_back("GPU [Common] <" + name + "> c.cpp:" + std::to_string(value) + " Levels: x");
        }
        // Comparing the whole list also catches extra lines and a wrong order.
        EXPECT_EQ(kwtest::lines_of(r.err), expected) << label;
        // The threshold is read once: changing the variable afterwards does nothing.
        const bool trace_on = label == "KW_GPU_LOG=trace";
        EXPECT_EQ(r.out, std::string("trace after change: ") + (trace_on ? "1" : "0") + "\n") << label;
    }
}

TEST(Log, MacroCapturesBaseNameLineAndFunction) {
    const auto r = Probe({"macro"});
    ASSERT_EQ(r.status, 0);
    const std::string line = r.out.substr(5, r.out.size() - 6);
    EXPECT_EQ(r.err, "GPU [Render] <Warning> core_probe.cpp:" + line + " MacroLine: value 3 of x\n");
}

TEST(Assert, FailedChecksPrintOneCriticalLineThenStopWith23) {
    const struct {
        const char* command;
        const char* function;
        const char* message;
    } cases[] = {
        {"assert", "FailPlain", "Assertion Failed!"},
        {"assert_msg", "FailWithMessage", "Assertion Failed!\nInvalid data format = 7"},
        {"unreachable", "FailUnreachable", "Unreachable code!\nUnknown tile mode = 31"},
    };
    for (const auto& c : cases) {
        // The second environment sets the strictest threshold, under which the critical line must
        // still appear.
        for (const std::vector<std::string>& env : {std::vector<std::string>{}, {"KW_GPU_LOG=critical"}}) {
            const auto r = Probe({c.command}, env);
            EXPECT_EQ(r.status, 23) << c.command;
            // Standard output is flushed before the process ends.
            ASSERT_EQ(r.out.rfind("line ", 0), 0u) << c.command;
            const std::string line = r.out.substr(5, r.out.size() - 6);
            EXPECT_EQ(r.err, "GPU [Debug] <Critical> core_probe.cpp:" + line + " " + c.function + ": " + c.message +
                                 "\n" + kStop + "\n")
                << c.command;
        }
    }
}

// A compile scope turns failed checks into CompileError for as long as any
// scope lives on the thread: an inner scope's end keeps it, the outermost
// one's end brings the stop back.
TEST(Assert, CompileScopesThrowUntilTheOutermostEnds) {
    // The probe fails three checks: one under both scopes, one after the inner scope has ended,
    // and one after both have. The first two are caught and the third stops the process.
    const auto r = Probe({"after_scopes"});
    EXPECT_EQ(r.status, 23);
    // The caught checks name their own line; the last one is printed before it fails.
    const std::size_t at = r.out.find(" at ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // stoi stops at the first character that isn't a digit, which cuts the number out of the text
    // after " at ". The inner and outer failures share this number, as both come from the same
    // source line.
    const std::string check = std::to_string(std::stoi(r.out.substr(at + 4)));
    const std::string last = std::to_string(std::stoi(r.out.substr(r.out.rfind("line ") + 5)));
    EXPECT_EQ(r.out, "inner: Assertion Failed!\nin inner at " + check + "\nouter: Assertion Failed!\nin outer at " +
                         check + "\nline " + last + "\n");
    const std::string logged = "GPU [Debug] <Critical> core_probe.cpp:";
    // All three failures are logged, even the two that are thrown, but the stop line follows only
    // the last.
    EXPECT_EQ(r.err, logged + check + " operator(): Assertion Failed!\nin inner at " + check + "\n" + logged + check +
                         " operator(): Assertion Failed!\nin outer at " + check + "\n" + logged + last +
                         " FailAfterScopes: Assertion Failed!\n" + kStop + "\n")
        << r.err;
}

TEST(Assert, DebugMessageHelperReportsItsOwnPosition) {
    const auto r = Probe({"debug_msg"});
    EXPECT_EQ(r.status, 23);
    // This text has no newline, so it arrives only if standard output is flushed before the stop.
    EXPECT_EQ(r.out, "unflushed");
    // The position is fixed text here: moving the check inside assert.cpp means changing the 38.
    EXPECT_EQ(r.err, std::string("GPU [Debug] <Critical> assert.cpp:38 assert_fail_debug_msg: Assertion Failed!\n"
                                 "from the helper\n") +
                         kStop + "\n");
    // Pins the length of the stop line at 55 bytes, its newline included.
    EXPECT_EQ(std::string(kStop).size() + 1, 55u);
}

} // namespace
