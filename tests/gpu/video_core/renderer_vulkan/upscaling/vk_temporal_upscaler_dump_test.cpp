// The upscaler's frame and present dumps on lavapipe, each scenario in a
// fresh process with the validation layer on, failing on any message, and
// a dump directory in the test's temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "hostile_files.h"
#include "temporal_upscaler_env.h"
#include "vk_probe_run.h"

namespace {

// The dump variables unset (in this process, so that the probe inherits
// them unset rather than empty), then `extra`.
std::vector<std::string> DumpEnv(std::vector<std::string> extra) {
    // This changes the test process itself, and the variables stay unset for the tests that
    // follow. Each case therefore passes every dump variable it needs through the extra list.
    for (const char* name : {"KW_DUMP_DIR", "KW_DUMP_TRIGGER", "KW_DUMP_FRAMES", "KW_PRESENT_DUMP_TRIGGER",
                             "KW_PRESENT_DUMP_COUNT"}) {
        unsetenv(name);
    }
    return upscaler_test::Env(std::move(extra));
}

// The dump folder is a subfolder, with the trigger files kept beside it in the temporary folder,
// so a listing of it holds nothing but dumped files. The path is built from the temporary folder,
// which therefore has to be declared first.
struct Folder {
    Folder() : dump(temp.file("dump")) { ::mkdir(dump.c_str(), 0755); }
    kwtest::TempDir temp;
    std::string dump;
};

// "name size" lines of the files of frame f of a 64x32 frame dump.
std::vector<std::string> SmallFrame(int f) {
    // The sizes are texels times bytes per texel: 64 x 32 = 2048 texels, so 8192 bytes at four
    // bytes each and 16384 for the half-float output at eight. The names are in alphabetical order
    // because the probe sorts its listing.
    char prefix[16];
    std::snprintf(prefix, sizeof(prefix), "f%03d", f);
    const std::string p = prefix;
    return {p + "_depth_64x32_f32.raw 8192", p + "_input_64x32_rgba.raw 8192", p + "_motion_64x32_rg16f.raw 8192",
            p + "_output_64x32_rgba16f.raw 16384"};
}

// Appending frame by frame keeps the list sorted, since the frame number is padded with zeros to
// three digits.
std::vector<std::string> SmallFrames(int count) {
    std::vector<std::string> all;
    for (int f = 0; f < count; ++f) {
        const std::vector<std::string> one = SmallFrame(f);
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

TEST(TemporalUpscalerDump, FramesFollowTheTriggerAndItsCount) {
    struct Case {
        const char* frames; // KW_DUMP_FRAMES; null: unset
        // Frames per trigger. Eight is the count when the variable is unset; "0" and "-3" still
        // give one frame.
        int dumped;
        // Upscales until the second trigger is taken. The first is taken at poll count 90, and
        // that call dumps frame 0. With 8 frames, 7 of the next 10 calls dump and only 3 count,
        // giving 93, so 27 more reach 120. With 1 frame all 10 count, giving 100, and 20 remain;
        // with 3 frames 8 count, giving 98, and 22 remain.
        int rearm_calls;
    };
    // The poll counts only upscales without pending frames: the second
    // trigger is seen once that count reaches the next multiple of 30.
    const Case cases[] = {{nullptr, 8, 27}, {"1", 1, 20}, {"0", 1, 20}, {"-3", 1, 20}, {"3", 3, 22}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames ? c.frames : "unset");
        Folder folder;
        // The trigger is only named here, not created: the probe makes it itself, after it has
        // seen that nothing is dumped without one.
        std::vector<std::string> extra{"KW_DUMP_DIR=" + folder.dump, "KW_DUMP_TRIGGER=" + folder.temp.file("go")};
        if (c.frames) {
            extra.push_back(std::string("KW_DUMP_FRAMES=") + c.frames);
        }
        const std::string out = ExpectProbe({"frames", DumpEnv(extra),
                                             {"missing_files 0", "kept_after_29 1", "taken_at_30 1",
                                              "rearm_calls " + std::to_string(c.rearm_calls), "buffers_freed 1"}});
        // The scenario drains three times and prints the same line each time, so finding the line
        // once would not show that all three succeeded.
        EXPECT_EQ(Occurrences(out, "drained 1"), 3u) << out;
        EXPECT_EQ(MarkedSection(out, "round1"), SmallFrames(c.dumped)) << out;
        EXPECT_EQ(MarkedSection(out, "round2"), SmallFrames(c.dumped)) << "names restart at f000";
        // Two calls per frame: the colour set, then depth.
        EXPECT_EQ(Occurrences(out, "Dump: frame 0 -> " + folder.dump + "\n"), 4u) << out;
        // Two rounds, each with two lines per frame: with 8 frames that makes 32. A line for a
        // frame past the end of the run would raise the count.
        EXPECT_EQ(Occurrences(out, "Dump: frame "), 4u * c.dumped) << out;
    }
}

TEST(TemporalUpscalerDump, TaaFrameWithDiagnosticsAndObjectMotionWritesSevenFiles) {
    Folder folder;
    // Written before the probe starts, so the first poll, at upscale 30, finds it. Its contents
    // differ from what the probe writes into its own triggers; both are taken.
    const std::string trigger = folder.temp.write("go", "x");
    const std::string out = ExpectProbe(
        {"contents",
         DumpEnv({"KW_DUMP_DIR=" + folder.dump, "KW_DUMP_TRIGGER=" + trigger, "KW_TAA_DIAGNOSTICS=1"}),
         {"ensured 1", "objects_enabled 1", "remade 1", "drained 1", "motion_equal 1", "motion_frame0_differs 1",
          "input_equal 1", "depth_quarter 1"}});
    std::vector<std::string> expected;
    // Four frames, although an unset count allows eight, because the probe makes only three
    // upscales after the one that takes the trigger. There are 1280 x 720 = 921600 texels, so four
    // bytes each give 3686400, eight give 7372800 and sixteen give 14745600.
    for (const char* f : {"f000", "f001", "f002", "f003"}) {
        const std::string p = f;
        for (const std::string& file :
             {p + "_depth_1280x720_f32.raw 3686400", p + "_history_sample_1280x720_rgba16f.raw 7372800",
              p + "_input_1280x720_rgba.raw 3686400", p + "_motion_1280x720_rg16f.raw 3686400",
              p + "_objects_1280x720_rgba32f.raw 14745600", p + "_output_1280x720_rgba16f.raw 7372800",
              p + "_previous_history_1280x720_rgba32f.raw 14745600"}) {
            expected.push_back(file);
        }
    }
    EXPECT_EQ(MarkedSection(out, "files"), expected) << out;
}

TEST(TemporalUpscalerDump, FailuresSkipOnlyWhatFailed) {
    {
        SCOPED_TRACE("buffer refused");
        Folder folder;
        const std::string trigger = folder.temp.write("go", "x");
        const std::string out =
            ExpectProbe({"refuse",
                         DumpEnv({"KW_DUMP_DIR=" + folder.dump, "KW_DUMP_TRIGGER=" + trigger}),
                         {"Dump: no host memory for motion", "drained 1", "buffers_freed 1"}});
        // The motion file alone is missing: the output, which belongs to the same set, and the
        // depth are still written.
        EXPECT_EQ(MarkedSection(out, "files"),
                  (std::vector<std::string>{"f000_depth_64x32_f32.raw 8192", "f000_input_64x32_rgba.raw 8192",
                                            "f000_output_64x32_rgba16f.raw 16384"}));
        EXPECT_EQ(Occurrences(out, "Dump: no host memory for"), 1u) << out;
    }
    {
        SCOPED_TRACE("missing directory");
        Folder folder;
        const std::string trigger = folder.temp.write("go", "x");
        const std::string missing = folder.temp.file("missing");
        // Run without the expectation helper, because the checks below search the error stream as
        // well as the output.
        const kwtest::Result r =
            RunProbe({"once"}, DumpEnv({"KW_DUMP_DIR=" + missing, "KW_DUMP_TRIGGER=" + trigger}));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
        // Said once for the whole run, and no frame line for files never
        // written.
        EXPECT_EQ(Occurrences(r.out, "Dump: folder " + missing + " does not exist; nothing is dumped\n"), 1u) << r.out;
        EXPECT_EQ(Occurrences(r.out, "Dump: frame "), 0u) << r.out;
        EXPECT_TRUE(HasLine(r.out, "buffers_freed 1")) << r.out;
        EXPECT_EQ(MarkedSection(r.out, "files"), std::vector<std::string>{});
        // Catches the other refusals, such as the one about host memory. The folder line also says
        // that nothing is dumped, but not directly after the prefix, so it does not match.
        EXPECT_EQ(Occurrences(r.out + r.err, "Dump: no"), 0u) << r.out << r.err;
        struct stat st {};
        EXPECT_NE(::stat(missing.c_str(), &st), 0) << "not created";
    }
    {
        SCOPED_TRACE("paths past 511 characters");
        Folder folder;
        const std::string trigger = folder.temp.write("go", "x");
        // Every file name is longer than the 16 characters left: a cut path
        // would still name a file in the folder.
        std::string dir = folder.temp.path();
        // Each round adds a slash and a name of at most 200 characters, short enough for a single
        // path component, and the last name is cut to land on 495. From a path of 30 characters
        // the lengths go 231, 432, 495, the last name being 62 long.
        while (dir.size() < 495) {
            dir += "/" + std::string(std::min<std::size_t>(200, 494 - dir.size()), 'd');
            ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
        }
        // The shortest file name, the depth's, has 24 characters: 495 + 1 + 24 = 520, past the
        // limit of 511. With a shorter folder some names would fit and the counts below would be
        // wrong.
        ASSERT_EQ(dir.size(), 495u);
        const std::string out = ExpectProbe(
            {"once", DumpEnv({"KW_DUMP_DIR=" + dir, "KW_DUMP_TRIGGER=" + trigger}), {"buffers_freed 1"}});
        // A frame line would claim files that do not exist, so there must be none. The two lines
        // below are the colour set with its three files and the depth with its one.
        EXPECT_EQ(Occurrences(out, "Dump: frame 0 -> "), 0u) << "nothing was written\n" << out;
        EXPECT_TRUE(HasLine(out, "Dump: frame 0: 3 files not written (paths past 511 characters)")) << out;
        EXPECT_TRUE(HasLine(out, "Dump: frame 0: 1 file not written (paths past 511 characters)")) << out;
        EXPECT_EQ(MarkedSection(out, "files"), std::vector<std::string>{});
    }
}

// A full disk (a small tmpfs of this test process's own, filled up): no torn
// file stays, one line for each set of files, and no frame line.
TEST(TemporalUpscalerDump, FullDiskLeavesNoTornFileAndOneLinePerSet) {
    Folder folder;
    // Mounting can be refused where the tests run, for want of rights for example. The reason
    // comes back as text, and the test is then skipped, not failed.
    if (const std::string why = kwtest::MountSmallTmpfs(folder.dump, 64 * 1024); !why.empty()) {
        GTEST_SKIP() << "no tmpfs here: " << why;
    }
    kwtest::FillUp(folder.dump);
    // Lies in the temporary folder outside the small file system, so it can still be written when
    // that one is full.
    const std::string trigger = folder.temp.write("go", "x");
    const kwtest::Result r =
        RunProbe({"once"}, DumpEnv({"KW_DUMP_DIR=" + folder.dump, "KW_DUMP_TRIGGER=" + trigger}));
    std::vector<std::string> left;
    // Read before the unmount, after which the files of the small file system can no longer be
    // seen at this path. The filler that used up the space is the only entry that may be left.
    for (const auto& entry : std::filesystem::directory_iterator(folder.dump)) {
        left.push_back(entry.path().filename().string());
    }
    kwtest::UnmountTmpfs(folder.dump);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    EXPECT_EQ(left, std::vector<std::string>{"filler"}) << "torn files left";
    // The colour set (input, motion, output), then depth.
    const std::string full = " (write: No space left on device)";
    // The line names the first file of the set and counts the others: input, then motion and
    // output as the 2 more. The depth is a set of its own, so its line has no such ending.
    EXPECT_TRUE(HasLine(r.out, "Dump: cannot write " + folder.dump + "/f000_input_64x32_rgba.raw" + full +
                                   " and 2 more files"))
        << r.out;
    EXPECT_TRUE(HasLine(r.out, "Dump: cannot write " + folder.dump + "/f000_depth_64x32_f32.raw" + full)) << r.out;
    EXPECT_EQ(Occurrences(r.out, "Dump: cannot write"), 2u) << r.out;
    EXPECT_EQ(Occurrences(r.out, "Dump: frame "), 0u) << r.out;
    EXPECT_TRUE(HasLine(r.out, "buffers_freed 1")) << r.out;
}

TEST(TemporalUpscalerDump, FilesAreWrittenOnThePriorityThreadNotByTheCaller) {
    Folder folder;
    const std::string trigger = folder.temp.write("go", "x");
    // No file may exist while the thread is held, although the GPU has finished by then; after the
    // release the 4 files of one small frame are there.
    ExpectProbe({"blocked",
                 DumpEnv({"KW_DUMP_DIR=" + folder.dump, "KW_DUMP_TRIGGER=" + trigger}),
                 {"holding 1", "returned 1", "files_while_held 0", "drained 1", "files_after 4"}});
}

TEST(TemporalUpscalerDump, PresentDumpsCountAcrossTriggers) {
    struct Case {
        const char* count; // null: unset
        // Dumps that one trigger gives; unset and "0" both mean one.
        int per_trigger;
    };
    const Case cases[] = {{nullptr, 1}, {"0", 1}, {"2", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count ? c.count : "unset");
        Folder folder;
        std::vector<std::string> extra{"KW_DUMP_DIR=" + folder.dump,
                                       "KW_PRESENT_DUMP_TRIGGER=" + folder.temp.file("present")};
        if (c.count) {
            extra.push_back(std::string("KW_PRESENT_DUMP_COUNT=") + c.count);
        }
        const std::string out =
            ExpectProbe({"present",
                         DumpEnv(extra),
                         {"trigger_taken 1", "drained 1", "bytes_as_stored 1",
                          "Dump: no present dump of format R16G16B16A16Sfloat"}});
        std::vector<std::string> expected;
        // The numbers run on from one trigger to the next, unlike those of frame dumps. With a
        // count of 2 the blue-first image gets f000 and f001 and the red-first one f002 and f003.
        // The image that is too wide adds no file.
        for (int i = 0; i < 2 * c.per_trigger; ++i) {
            char name[64];
            std::snprintf(name, sizeof(name), "f%03d_present_48x16_%s.raw 3072", i,
                          i < c.per_trigger ? "bgra" : "rgba");
            expected.push_back(name);
        }
        EXPECT_EQ(MarkedSection(out, "files"), expected) << out;
    }
}

// The label names the bytes as stored: an R8G8B8A8 image the game drew
// through a B8G8R8A8 view holds blue first.
TEST(TemporalUpscalerDump, PresentDumpNamesTheBytesAsStored) {
    Folder folder;
    const std::string out = ExpectProbe(
        {"present_written",
         DumpEnv({"KW_DUMP_DIR=" + folder.dump, "KW_PRESENT_DUMP_TRIGGER=" + folder.temp.file("present")}),
         {"drained 1"}});
    // The image itself has a red-first format, so a label taken from it would read rgba and fail
    // here.
    EXPECT_EQ(MarkedSection(out, "files"), std::vector<std::string>{"f000_present_48x16_bgra.raw 3072"}) << out;
}

TEST(TemporalUpscalerDump, PresentDumpOffTheRecordingThreadStopsDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "the check is compiled into debug builds only";
#else
    Folder folder;
    // The trigger has to exist, so that the one present the scenario makes has a dump to start.
    const std::string trigger = folder.temp.write("present", "x");
    const kwtest::Result r = RunProbe(
        {"present_thread"}, DumpEnv({"KW_DUMP_DIR=" + folder.dump, "KW_PRESENT_DUMP_TRIGGER=" + trigger}));
    // A non-zero status alone could come from any crash. The assertion's text shows that a check
    // stopped the process, and the missing last fact that it did so before the dump call returned.
    EXPECT_NE(r.status, 0);
    EXPECT_NE((r.out + r.err).find("Assertion Failed!"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(HasLine(r.out, "returned 1")) << r.out;
#endif
}

} // namespace
