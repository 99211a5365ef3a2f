// The presenter on the device and a window, each scenario in a fresh process
// with the validation layer on, failing on any of its messages.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "process.h"
#include "vk_probe_run.h"

namespace {

// The probe's environment: validation on, the user folder in `dir`.
std::vector<std::string> Env(const kwtest::TempDir& dir, std::vector<std::string> more = {}) {
    // The parameter is a by-value copy, so these entries land after the scenario's own and the
    // caller's list stays as it was. The user folder sits inside the test's temporary directory,
    // which is why the screenshot tests below can spell out full paths under user/screenshots.
    more.push_back("KW_VK_VALIDATION=1");
    more.push_back("KW_GPU_USER_DIR=" + dir.file("user"));
    more.push_back("SDL_VIDEO_DRIVER=x11");
    return more;
}

TEST(Presenter, PoolSizesHdrAndDisplayAddresses) {
    kwtest::TempDir dir;
    // The scenario goes in as mode, environment and expected "name value" lines. KW_HDR=yes is set
    // for this scenario alone, whose facts expect HDR to be available and the pass to be switched
    // both on and off.
    ExpectProbe({"pool", Env(dir, {"KW_HDR=yes"}),
                 {"pool_follows_swapchain 1", "all_free 1", "fences_signalled 1", "images_made_on_first_take 1",
                  "startup_road 2", "gamma_default 1", "first_size_1920 1", "first_is_frame_0 1", "first_named 1",
                  "first_format_swapchain 1", "expected_2560x1440 1", "zero_width_kept 1", "expected_window_fit 1",
                  "taken_resized 1", "blocked_take_gets_hand_back 1", "hand_back_is_last 1", "all_free_again 1",
                  "unchanged_takes_keep_images 1",
                  "hdr_available 1", "hdr_pass_on 1", "hdr_frame 1", "hdr_pass_off 1", "sdr_frame 1",
                  "gamma_set 1", "video_out_surface 1", "other_surface 0", "linear_general_surface 1",
                  "tiled_ignores_view 0"}});
}

TEST(Presenter, FlipsArePreparedAndPresentedTexelForTexel) {
    kwtest::TempDir dir;
    // RunProbe is called directly because the checks need stderr and message counts as well as the
    // facts, while ExpectProbe returns a single string.
    const kwtest::Result r = RunProbe({"flip"}, Env(dir));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Comparing with an empty vector, rather than testing for emptiness, makes a failure print the
    // layer's messages themselves.
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    // Each fact is an EXPECT of its own, so one run reports all the missing lines instead of
    // stopping at the first.
    for (const char* line :
         {"last_before_any 1", "frame_size 1", "flip_texels_off 0", "flip_trace_id 0", "source_status 1",
          "sharpening_status 0", "present_done 1", "presented_is_last 1", "presented_free_once 1", "window_size 1",
          "window_off 0",
          "clean_flip_locked 0", "fast_path_off_locked 1", "rewrite_texels_off 0", "rgba_texels_off 0",
          "ten_srgb_off 0", "ten_linear_off 0", "ten_pq_off 0", "zero_address_blank 1", "queued_one_ticks 1",
          "queued_one_waited 1",
          "queued_zero_ticks 0", "blank_draw_thread 1", "blank_present_thread 1", "last_is_last 1",
          "last_taken_out 0", "last_again_null 1", "last_presented_done 1", "last_free_once 1",
          "minimised_skipped 1", "zero_width_skipped 1", "two_failures_presents 0", "two_failures_free 1",
          "one_failure_presents 1", "one_failure_free 1"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    }
    // The search accepts one or more matches; it only proves that the zero-address flip was
    // reported on stderr.
    EXPECT_NE(r.err.find("Display buffer 0x0 has no image: the flip shows a blank frame"), std::string::npos)
        << r.err;
    // Unlike the search above, this pins the count: a second skipped frame logged anywhere in the
    // scenario fails the test.
    EXPECT_EQ(Occurrences(r.err, "Skipping frame!"), 1u) << r.err;
    // No trace lines without the trace.
    EXPECT_EQ(Occurrences(r.out, "PresentTrace:"), 0u);
}

TEST(Presenter, FramesAreUpscaledAndSharpened) {
    kwtest::TempDir dir;
    ExpectProbe({"sharpen", Env(dir),
                 {"fsr_frame_1920 1", "fsr_sharpening 1", "fsr_flat_off 0", "fsr_frame_1600 1",
                  "fsr_second_sharpening 1", "fsr_second_flat_off 0", "fsr_same_size 1", "fsr_same_storage 1",
                  "fsr_same_sharpening 1", "fsr_same_flat_off 0"}});
}

TEST(Presenter, PresentTraceSamplesAndLines) {
    kwtest::TempDir dir;
    const std::string trace = dir.file("trace.bin");
    // The path in KW_PRESENT_TRACE is what sets this run apart from the flip scenario, which
    // leaves the variable out and expects no trace lines.
    const kwtest::Result r = RunProbe({"trace"}, Env(dir, {"KW_PRESENT_TRACE=" + trace}));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    // trace_bytes is an exact size, so a change to what the trace writes has to be matched here.
    for (const char* line : {"trace_id 1", "redraw_keeps_id 1", "trace_drained 1", "trace_bytes 5204",
                             "trace_sequence 1", "trace_texel_bytes 4", "trace_first_sample 1"}) {
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    }
    // The lines are collected in output order, so the single vector comparison below checks their
    // text, order and number together.
    std::vector<std::string> trace_lines;
    for (const std::string& line : kwtest::lines_of(r.out)) {
        if (line.starts_with("PresentTrace: ")) {
            // The last space-separated field is cut off, so its value is not pinned:
            // "PresentTrace: present 1 X" is kept as "PresentTrace: present 1".
            trace_lines.push_back(line.substr(0, line.rfind(' ')));
        }
    }
    // The redraw must repeat id 1 of the presentation before it, in line with redraw_keeps_id
    // above; the last presentation carries id 0.
    EXPECT_EQ(trace_lines, (std::vector<std::string>{"PresentTrace: present 1", "PresentTrace: redraw 1",
                                                     "PresentTrace: present 0"}));
}

TEST(Presenter, DumpsFollowTheTrigger) {
    kwtest::TempDir dir;
    // The dump folder has to exist before the probe starts. The trigger is only named here, not
    // created.
    std::filesystem::create_directories(dir.file("dump"));
    ExpectProbe({"dump",
                 Env(dir, {"KW_DUMP_DIR=" + dir.file("dump"), "KW_FRAME_DUMP_TRIGGER=" + dir.file("trigger")}),
                 {"trigger_consumed 1", "dump_files 2", "display_named 1", "output_named 1", "display_is_guest 1",
                  "output_is_frame 1", "upscaled_texels_off 0", "upscaled_overrides 1", "upscaled_dump_files 3",
                  "upscaled_output_only 1", "proxy_source_width 80", "proxy_texels_off 0", "proxy_sampled 1",
                  "proxy_dump_files 5", "proxy_display_is_proxy 1", "proxy_output_named 1",
                  "missing_dir_frame_off 0", "missing_dir_drained 1", "missing_dir_absent 1"}});
}

TEST(Presenter, OneScreenshotPerPresentation) {
    // Each prefix is the file base name of the serial plus an underscore: in "../x" both dots and
    // the slash become underscores, giving "___x_", and an empty serial falls back to "kilnward_".
    const struct {
        const char* serial;
        const char* prefix;
    } cases[] = {{"PRESENT01", "PRESENT01_"}, {"../x", "___x_"}, {"", "kilnward_"}};
    for (const auto& c : cases) {
        // A new directory and process per serial keep the counts apart, so "screenshots 1" and the
        // single log line below speak of this case alone.
        kwtest::TempDir dir;
        const kwtest::Result r = RunProbe({"screenshot"}, Env(dir, {std::string("PROBE_SERIAL=") + c.serial}));
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
        EXPECT_TRUE(HasLine(r.out, "screenshot_presented 1")) << r.out;
        EXPECT_TRUE(HasLine(r.out, "screenshot_drained 1")) << r.out;
        EXPECT_TRUE(HasLine(r.out, "screenshots 1")) << r.out;
        EXPECT_TRUE(HasLine(r.out, "screenshot_size 1")) << r.out;
        EXPECT_TRUE(HasLine(r.out, "screenshot_off 0")) << r.out;
        // Stays empty if the probe prints no name, and the prefix check below then fails.
        std::string name;
        for (const std::string& line : kwtest::lines_of(r.out)) {
            if (line.starts_with("screenshot_name ")) {
                // 16 is the length of "screenshot_name " with its trailing space, so only the file
                // name is kept.
                name = line.substr(16);
            }
        }
        // The time is not known in advance, so only its length is checked: 19 characters of date,
        // time and milliseconds plus 4 of ".png" make 23. For "PRESENT01_" the whole name has 33
        // characters.
        EXPECT_TRUE(name.starts_with(c.prefix) && name.ends_with(".png") && name.size() == strlen(c.prefix) + 23)
            << name;
        EXPECT_TRUE(HasLine(r.out, "Screenshot: " + dir.file("user") + "/screenshots/" + name + " (160x90)"))
            << r.out;
        // Counts the log line by its text on stdout; the facts are spelled in lower case and do
        // not match.
        EXPECT_EQ(Occurrences(r.out, "Screenshot: "), 1u) << r.out;
    }
}

TEST(Presenter, AnUnwritableScreenshotFolderStillPresents) {
    kwtest::TempDir dir;
    const kwtest::Result r = RunProbe({"screenshot-blocked"}, Env(dir));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{});
    EXPECT_TRUE(HasLine(r.out, "screenshot_presented 1")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "screenshot_drained 1")) << r.out;
    // The expected text stops after the prefix because the time stamp that follows differs from
    // run to run.
    EXPECT_NE(r.err.find("Screenshot: cannot write " + dir.file("user") + "/screenshots/PRESENT01_"),
              std::string::npos)
        << r.err;
    // Failure and success lines both begin with "Screenshot: ", but the failure goes to stderr, so
    // a match on stdout would mean a file was reported as written.
    EXPECT_EQ(Occurrences(r.out, "Screenshot: "), 0u) << r.out;
}

TEST(Presenter, PipelineStartupRoads) {
    const struct {
        const char* mode;
        const char* road;
        bool loading_frame;
        bool on_demand_warning;
    } cases[] = {
        {"on-demand", "road 0", false, false},
        {"background", "road 1", false, false},
        {"blocking", "road 2", true, false},
    };
    for (const auto& c : cases) {
        kwtest::TempDir dir;
        // The mode completes the scenario name, for example "startup-blocking".
        const kwtest::Result r = RunProbe({std::string("startup-") + c.mode}, Env(dir));
        ASSERT_EQ(r.status, 0) << c.mode << "\n" << r.out << r.err;
        EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << c.mode;
        EXPECT_TRUE(HasLine(r.out, c.road)) << c.mode << "\n" << r.out;
        // Only zero or not zero matters, as the number of loading frames is not fixed: the
        // blocking row must not report 0, the other two must.
        EXPECT_EQ(!HasLine(r.out, "loading_presents 0"), c.loading_frame) << c.mode << "\n" << r.out;
        EXPECT_TRUE(HasLine(r.out, "loading_frame_off 0")) << c.mode << "\n" << r.out;
        // The flag is false in all three rows, so the fallback warning must be absent in the
        // on-demand mode as well.
        EXPECT_EQ(r.err.find("Pipeline startup: on-demand store not in use; warming up in the background") !=
                      std::string::npos,
                  c.on_demand_warning)
            << c.mode << "\n" << r.err;
    }
}

// The loading screen's first frame in the window is not blank.
TEST(Presenter, TheFirstLoadingFrameShowsTheLoadingScreen) {
    kwtest::TempDir dir;
    ExpectProbe({"loading", Env(dir),
                 {"presents_before 0", "first_loading_frame_lit 1", "progress_frame_lit 1", "after_loading_lit 0"}});
}

// GPU load, CPU, RAM and VRAM measured on the device while frames are
// drawn; no GPU load once nothing is drawn.
TEST(Presenter, ThePerformanceLinesFiguresAreMeasured) {
    kwtest::TempDir dir;
    const std::string out = ExpectProbe({"perf", Env(dir),
                                         {"gpu_load_measured 1", "cpu_load_measured 1", "ram_measured 1",
                                          "vram_measured 1", "no_na 1", "idle_gpu_low 1"}});
    // The measured figures depend on the machine, so they are printed for the log rather than
    // compared; the facts above carry the verdict.
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line.starts_with("perf_text ") || line.starts_with("idle_gpu_load ")) {
            std::printf("%s\n", line.c_str());
        }
    }
}

TEST(Presenter, UnknownPixelFormatStops) {
    kwtest::TempDir dir;
    const kwtest::Result r = RunProbe({"unknown-format"}, Env(dir));
    // This scenario is meant to end in a failure, so the expected status is 23 and not 0.
    EXPECT_EQ(r.status, 23) << r.out << r.err;
    // The search text spans a line break, so the format number must stand directly below the
    // "Unreachable code!" line, in decimal.
    EXPECT_NE(r.err.find("Unreachable code!\nUnknown format=3238395904"), std::string::npos) << r.err;
}

} // namespace
