// The FSR 4.1.1 replay on lavapipe with the validation layer on (failing on
// any message), over the stand-in assets the build lays out in fsr4_411/:
// the asset files it refuses, the sizes and variants, the constants and
// dispatches it records, and its profile.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vk_probe_run.h"

namespace {



// Passes the command, then the fsr4_411 path, then the extra arguments. A non-zero exit or a
// validation layer message fails the calling test, but the checks are EXPECT because ASSERT cannot
// be used in a function that returns a value; the output therefore comes back even after a
// failure, and the caller's own checks still run.
std::string Probe(const char* command, std::vector<std::string> env = {}, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{command, kwtest::build_path("fsr4_411")};
    args.insert(args.end(), extra.begin(), extra.end());
    const kwtest::Result r = RunProbe(args, std::move(env));
    EXPECT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
    EXPECT_EQ(LayerMessages(r.err), std::vector<std::string>{}) << command;
    return r.out;
}

// Looks each expected line up by itself. Their order in the output is not checked, and neither are
// output lines that the list leaves out. A failure prints the wanted line and then the whole
// output.
void ExpectLines(const std::string& out, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        EXPECT_TRUE(HasLine(out, line)) << line << "\n" << out;
    }
}

TEST(Fsr411, RefusedAssetFiles) {
    // Follows the path of a missing module only. A bad initializer file has its own message,
    // "missing or wrong", without this hint.
    const std::string missing = " (tools/fsr4cap: capture and extract the FSR 4.1.1 assets)";
    const std::string prepass = "D/t1080_m0/prepass.spv";
    const std::string initializer = "D/t1080_m0/initializer.bin";
    // The 131071 and 131073 rows sit one byte count either side of 131072, so a file that is too
    // long is refused like one that is too short. Eleven dispatches in the "unknown" rows are spd,
    // prepass, pass0_post and then a pass and its post for 1 to 4: 2 + 1 + 8. These two rows
    // differ only in their clears, so both frames must have been printed.
    ExpectLines(Probe("load"),
                {
                    // Result, error text, dispatches recorded.
                    "absent 0 missing " + prepass + missing + " dispatches 0",
                    "sixteen 0 " + prepass + ": not SPIR-V dispatches 0",
                    "swapped 0 " + prepass + ": not SPIR-V dispatches 0",
                    "odd-size 0 missing " + prepass + missing + " dispatches 0",
                    "zero-count 0 " + prepass + ": malformed SPIR-V dispatches 0",
                    "short-image 0 " + prepass + ": malformed SPIR-V dispatches 0",
                    "initializer-131071 0 missing or wrong " + initializer + " dispatches 0",
                    "initializer-131073 0 missing or wrong " + initializer + " dispatches 0",
                    "initializer-absent 0 missing or wrong " + initializer + " dispatches 0",
                    "no-push-descriptor 0 VK_KHR_push_descriptor is required dispatches 0 pipelines 0 ' output 0x0'",
                    // spd, prepass and pass0_post to pass4_post before it;
                    // the initial contents only on the first frame.
                    "unknown 0 pass5: unknown resource InitializerBuffex dispatches 11 clears 8",
                    "unknown 0 pass5: unknown resource InitializerBuffex dispatches 11 clears 0",
                });
}

// A damaged module never reaches the driver; a FIFO, a directory, a huge
// sparse file or a device link where it belongs is refused unread.
TEST(Fsr411, DamagedAndHostileModulesAreRefused) {
    const std::string missing = " (tools/fsr4cap: capture and extract the FSR 4.1.1 assets)";
    const std::string prepass = "D/t1080_m0/prepass.spv";
    // The same command as in RefusedAssetFiles, run again; its output also holds the lines for
    // these damaged files.
    const std::string out = Probe("load");
    // Where the text ends in an open bracket, a reason must follow "malformed SPIR-V", though its
    // wording is left free. "cut-mid-instruction" accepts the message with or without one.
    const struct {
        const char* name;
        std::string starts;
    } rows[] = {
        {"cut-before-function", "0 " + prepass + ": malformed SPIR-V ("},
        {"cut-mid-instruction", "0 " + prepass + ": malformed SPIR-V"},
        {"wrong-bound", "0 " + prepass + ": malformed SPIR-V ("},
        {"garbage", "0 " + prepass + ": not SPIR-V"},
        {"fifo", "0 missing " + prepass + missing + " dispatches 0"},
        {"directory", "0 missing " + prepass + missing + " dispatches 0"},
        {"sparse", "0 missing " + prepass + missing + " dispatches 0"},
        {"urandom link", "0 missing " + prepass + missing + " dispatches 0"},
    };
    // The rows give only the start of a line, so HasLine does not fit; the case name, a space and
    // the expected text are compared as a prefix. A line that opens with the name but goes on
    // differently does not count.
    for (const auto& row : rows) {
        bool found = false;
        for (const std::string& line : kwtest::lines_of(out)) {
            found = found || line.starts_with(std::string(row.name) + " " + row.starts);
        }
        EXPECT_TRUE(found) << row.name << "\n" << out;
    }
}

TEST(Fsr411, SizesAndVariants) {
    // The lines form a sequence, each starting from the state the one before left. A refused size
    // changes nothing: after 3841x2160 the output is still 3840x2160, and after the render sizes
    // that exceed 64x32 it is still 64x32. One pixel over 1920 or 1080 moves to t2160. Clears and
    // pipelines drop to 0 when model and output stay the same, and return to 8 and 29 when either
    // changes.
    ExpectLines(Probe("sizes"),
                {
                    "describe ' output 0x0'",
                    "first 1 '' 't1080_m0 output 1920x1080' dispatches 27 clears 8 pipelines 29",
                    // Only the render size: nothing made again.
                    "render-size 1 '' 't1080_m0 output 1920x1080' dispatches 27 clears 0 pipelines 0",
                    "second-model 1 '' 't1080_m1 output 1920x1080' dispatches 27 clears 8 pipelines 29",
                    "same 1 '' 't1080_m1 output 1920x1080' dispatches 27 clears 0 pipelines 0",
                    "wider 1 '' 't2160_m0 output 1921x1080' dispatches 27 clears 8 pipelines 29",
                    "taller 1 '' 't2160_m0 output 1920x1081' dispatches 27 clears 8 pipelines 29",
                    "largest 1 '' 't2160_m0 output 3840x2160' dispatches 27 clears 8 pipelines 29",
                    "too-wide 0 'unsupported size 1920x1080 -> 3841x2160' 't2160_m0 output 3840x2160' dispatches 0 "
                    "clears 0 pipelines 0",
                    "too-tall 0 'unsupported size 1920x1080 -> 3840x2161' 't2160_m0 output 3840x2160' dispatches 0 "
                    "clears 0 pipelines 0",
                    "equal 1 '' 't1080_m0 output 64x32' dispatches 27 clears 8 pipelines 29",
                    "render-wider 0 'unsupported size 65x32 -> 64x32' 't1080_m0 output 64x32' dispatches 0 clears 0 "
                    "pipelines 0",
                    "render-taller 0 'unsupported size 64x33 -> 64x32' 't1080_m0 output 64x32' dispatches 0 clears 0 "
                    "pipelines 0",
                    "render-zero 0 'unsupported size 0x32 -> 64x32' 't1080_m0 output 64x32' dispatches 0 clears 0 "
                    "pipelines 0",
                });
}

TEST(Fsr411, ConstantsAndDispatches) {
    // Slots count 0 to 7, and the tenth line is back at slot 0. "previous" is the E of the line
    // above, so the 2 of exposure-2 shows up in sharpness-neg. Exposures of 0, below 0 and NaN all
    // become 1. "a" is the sharpness held to 0.25 to 1, and "halves" is the same value as two
    // packed 16-bit floats: 0x3800 is 0.5, 0x3c00 is 1 and 0x3400 is 0.25. Groups are the render
    // size over 64, rounded up: 960x540 gives 15 x 9 = 135, 1920x1080 gives 30 x 17 = 510.
    ExpectLines(Probe("constants"),
                {
                    // E in blocks 0, 1 and 2; the previous E is 0 after Create.
                    "exposure-0 slot 0 E 1 1 1 previous 0 sharpness 0.5 a 0.5 halves 38003800 mips 9 groups 135"
                    " scale 2 2 jitter 0.25 -0.125 dispatches 27",
                    "exposure-neg slot 1 E 1 1 1 previous 1 sharpness 0.5 a 0.5 halves 38003800 mips 9 groups 135"
                    " scale 2 2 jitter 0.25 -0.125 dispatches 27",
                    "exposure-nan slot 2 E 1 1 1 previous 1 sharpness 0.5 a 0.5 halves 38003800 mips 9 groups 135"
                    " scale 2 2 jitter 0.25 -0.125 dispatches 27",
                    // Block 0 keeps the sharpness as given; cbRCAS clamps it.
                    "exposure-2 slot 3 E 2 2 2 previous 1 sharpness 1.5 a 1 halves 3c003c00 mips 9 groups 135"
                    " scale 2 2 jitter 0.25 -0.125 dispatches 28",
                    "sharpness-neg slot 4 E 1 1 1 previous 2 sharpness -1 a 0.25 halves 34003400 mips 9 groups 135"
                    " scale 2 2 jitter 0.25 -0.125 dispatches 28",
                    "render-1 slot 5 E 1 1 1 previous 1 sharpness 0 a 0.25 halves 34003400 mips 0 groups 1"
                    " scale 1920 1080 jitter 0.25 -0.125 dispatches 28",
                    "all-passes slot 6 E 1 1 1 previous 1 sharpness 0 a 0.25 halves 34003400 mips 10 groups 510"
                    " scale 1 1 jitter 0.25 -0.125 dispatches 29",
                    "all-passes match 1",
                    // spd, prepass, pass0_post (width 64), pass1, pass1_post
                    // (width 32).
                    "all-passes first 30x17 120x68 47x1 15x540 94x1 widths 64 32",
                    "ninth slot 7 E 1 1 1 previous 1 sharpness 0 a 0.25 halves 34003400 mips 9 groups 135"
                    " scale 2 2 jitter 0.25 -0.125 dispatches 27",
                    "tenth slot 0 E 1 1 1 previous 1 sharpness 0 a 0.25 halves 34003400 mips 9 groups 135"
                    " scale 2 2 jitter 0.25 -0.125 dispatches 27",
                    // Entries 0, 1 and 7 (shifts 1, 0 and 3), and the zeroes after 17.
                    "tensor-sizes 960 540 1920 1080 240 135 rest 0",
                });
}

// Values of 1 and 10 turn the profile on; unset, empty, 0 and a word leave it off. One frame is
// enough here, since only the line about the query pool is read.
TEST(Fsr411, ProfileSwitch) {
    const struct {
        std::vector<std::string> env;
        bool on;
    } cases[] = {
        {{"KW_FSR4_PROFILE=1"}, true},  {{"KW_FSR4_PROFILE=10"}, true}, {{}, false},
        {{"KW_FSR4_PROFILE="}, false},  {{"KW_FSR4_PROFILE=0"}, false}, {{"KW_FSR4_PROFILE=yes"}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> env = c.env;
        const std::string out = Probe("profile", env.empty() ? std::vector<std::string>{} : env, {"1"});
        EXPECT_TRUE(HasLine(out, c.on ? "query-pool 1" : "query-pool 0")) << (env.empty() ? "unset" : env[0]);
    }
}

// The whole run must print one report, with 27 rows. The spd and rcas passes must have no row in
// it, while postpass has one. The newline at the end of those names pins the end of the row, so a
// longer name with the same start is not counted.
TEST(Fsr411, ProfileReportAfterThreeHundredFrames) {
    // Slots are read back eight frames later; 308 frames give 300 readings.
    const std::string out = Probe("profile", {"KW_FSR4_PROFILE=1"}, {"308"});
    EXPECT_EQ(Occurrences(out, "FSR 4.1.1 profile: "), 1u) << out;
    EXPECT_EQ(Occurrences(out, " ms/frame  "), 27u) << out;
    EXPECT_EQ(Occurrences(out, "ms/frame  spd\n"), 0u) << out;
    EXPECT_EQ(Occurrences(out, "ms/frame  rcas\n"), 0u) << out;
    EXPECT_EQ(Occurrences(out, "ms/frame  postpass\n"), 1u) << out;
}

// Under synchronisation validation as well: the initial contents, the
// passes' barriers and the probe's own reads.
TEST(Fsr411, StandinFramesBeatBilinear) {
    const std::string out = Probe("quality", {"KW_VK_VALIDATION_SYNC=1"});
    // Every band pass ran in order on the right initializers and sizes, the
    // luminance average reached the exposure image.
    ExpectLines(out, {"marks 25 of 25 band moved", "exposure 1.00 mean right"});
    // Zero start values make a missing line fail: with no "psnr output" line the check below
    // becomes 0 >= 0 + 1.
    double output = 0.0, bilinear = 0.0, sharpened = 0.0;
    for (const std::string& line : kwtest::lines_of(out)) {
        // Both patterns are tried on every line. sscanf stops at the first character that differs
        // from the pattern and stores nothing, so other lines leave the values alone.
        std::sscanf(line.c_str(), "psnr output %lf bilinear %lf", &output, &bilinear);
        std::sscanf(line.c_str(), "psnr sharpened %lf", &sharpened);
    }
    // Printed on success too, so the log of a passing run shows how much margin is left.
    std::printf("PSNR against the supersampled scene: stand-in replay %.2f dB, sharpened %.2f dB, bilinear %.2f dB\n",
                output, sharpened, bilinear);
    // PSNR is logarithmic: 1 dB more means a mean squared error about a fifth lower than that of
    // the bilinear picture.
    EXPECT_GE(output, bilinear + 1.0) << out;
    EXPECT_GE(sharpened, bilinear + 1.0) << out;
}

} // namespace
