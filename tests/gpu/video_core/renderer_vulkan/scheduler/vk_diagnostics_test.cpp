// The wait profile's table and lines, and the direct-recording caller trace,
// with the output given by the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "output.h"
#include "video_core/renderer_vulkan/scheduler/vk_recorder_trace.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_diagnostics.h"

namespace {

// The file's text; the file is closed.
std::string Captured(std::FILE* file) {
    std::string text = kwtest::drain(file);
    std::fclose(file);
    return text;
}

TEST(WaitDiagnostics, SitesLinesAndOrder) {
    Vulkan::WaitDiagnostics table;
    table.Charge("/src/video_core/a.cpp", 10, 1'000'000, 2'000'000);
    table.Charge("/src/video_core/a.cpp", 10, 0, 5'000'000);
    table.Charge("/src/video_core/a.cpp", 11, 500'000, 0);
    table.Charge("C:\\src\\b.cpp", 7, 20'000'000, 0);
    table.Charge(nullptr, 0, 0, 1'000);
    std::FILE* out = std::tmpfile();
    table.ReportTo(out);
    EXPECT_EQ(Captured(out),
              "Wait profile: b.cpp:7; 1 calls, CPU submit 20.000 ms, semaphore wait 0.000 ms, max wait 0.000 ms\n"
              "Wait profile: a.cpp:10; 2 calls, CPU submit 1.000 ms, semaphore wait 7.000 ms, max wait 5.000 ms\n"
              "Wait profile: a.cpp:11; 1 calls, CPU submit 0.500 ms, semaphore wait 0.000 ms, max wait 0.000 ms\n"
              "Wait profile: :0; 1 calls, CPU submit 0.000 ms, semaphore wait 0.001 ms, max wait 0.001 ms\n");
    // Nothing since the last report: nothing printed.
    std::FILE* empty = std::tmpfile();
    table.ReportTo(empty);
    EXPECT_EQ(Captured(empty), "");
}

TEST(WaitDiagnostics, SitesPastTheTableGoToOtherSites) {
    Vulkan::WaitDiagnostics table;
    // 63 sites fill the table; the 64th and 65th are charged together.
    for (u32 line = 1; line <= 65; ++line) {
        table.Charge("site.cpp", line, 0, line <= 63 ? 1'000'000 : 100'000'000);
    }
    std::FILE* out = std::tmpfile();
    table.ReportTo(out);
    const std::string text = Captured(out);
    EXPECT_EQ(text.rfind("Wait profile: other wait sites:0; 2 calls, CPU submit 0.000 ms, semaphore wait 200.000 ms, "
                         "max wait 100.000 ms\n",
                         0),
              0u)
        << text;
    std::size_t lines = 0;
    for (const char c : text) {
        lines += c == '\n';
    }
    EXPECT_EQ(lines, 64u);
    // The report freed the table: a new site takes a place of its own.
    table.Charge("site.cpp", 99, 0, 0);
    std::FILE* again = std::tmpfile();
    table.ReportTo(again);
    EXPECT_EQ(Captured(again).find("site.cpp:99; 1 calls"), 14u);
}

[[gnu::noinline]] void TraceAnchor() {}

TEST(RecorderTrace, MostFrequentCallersEvery2000) {
    Vulkan::RecorderTrace trace;
    const void* known = reinterpret_cast<const char*>(&TraceAnchor) + 1;
    const void* unknown = reinterpret_cast<const void*>(0x10);
    std::FILE* quiet = std::tmpfile();
    for (u32 i = 0; i < 1999; ++i) {
        trace.Note(i % 4 == 0 ? unknown : known, quiet);
    }
    EXPECT_EQ(Captured(quiet), "");
    std::FILE* out = std::tmpfile();
    trace.Note(known, out);
    const std::string text = Captured(out);
    EXPECT_NE(text.find("Recorder sync caller: 1500 x "), std::string::npos) << text;
    EXPECT_NE(text.find("Recorder sync caller: 500 x ?+0x10\n"), std::string::npos) << text;
    EXPECT_LT(text.find("1500 x"), text.find("500 x ?"));
    EXPECT_EQ(trace.Total(), 2000u);
    // The table was emptied: the next 2000 report only what came after.
    std::FILE* next = std::tmpfile();
    for (u32 i = 0; i < 2000; ++i) {
        trace.Note(unknown, next);
    }
    EXPECT_EQ(Captured(next), "Recorder sync caller: 2000 x ?+0x10\n");
}

} // namespace
