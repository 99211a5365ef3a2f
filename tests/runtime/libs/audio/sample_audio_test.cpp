// The runtime program on the sample game's audio scenario
// (samples/game/audio.c): the game opens a stereo port and plays a second of
// a tone through the bound audio-output imports, on the timer sink and on
// SDL3's disk driver.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "played_frames.h"
#include "output.h"
#include "process.h"

namespace {

using kwtest::Result;

// 188 buffers of 256 stereo s16 frames.
constexpr std::size_t kToneBytes = 188 * 256 * 2 * 2;

Result run_audio(const kwtest::TempDir& dir, const std::vector<std::string>& env) {
    kwtest::RunOptions options;
    options.set_env = env;
    return kwtest::run({kwtest::runtime_path(), kwtest::sample_dir() + "/boot-audio.bin", "--cpu-only", "--user",
                        dir.file("user")},
                       options);
}

void expect_played(const Result& r) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("sample: FAIL"), std::string::npos) << r.out;
    for (const char* line : {
             "Runtime: audio port 0 opened (type 0, 2 ch, s16, 256 frames)",
             "Runtime: audio port 7 opened (type 0, 2 ch, s16, 256 frames)",
             "sample: played a second of a tone",
             "sample: all checks passed",
             "Runtime: audio ports opened=8, buffers output=188",
         }) {
        EXPECT_TRUE(kwtest::has_line(r.out, line)) << line << "\n" << r.out;
    }
}

TEST(SampleAudio, GamePlaysATonePacedByTheTimerSink) {
    const kwtest::TempDir dir;
    const Result r = run_audio(dir, {"KW_AUDIO=none", "KW_AUDIO_DUMP=" + dir.file("tone")});
    expect_played(r);
    EXPECT_TRUE(kwtest::has_line(r.out, "Runtime: audio backend timer (silent)")) << r.out;
    EXPECT_EQ(kwtest::read_file(dir.file("tone.port0.2ch.s16")).size(), kToneBytes);
}

TEST(SampleAudio, GamePlaysAToneThroughTheDevice) {
    const kwtest::TempDir dir;
    const std::string played = dir.file("played.raw");
    const Result r = run_audio(dir, {"SDL_AUDIO_DRIVER=disk", "SDL_AUDIO_DISK_OUTPUT_FILE=" + played,
                                     "SDL_AUDIO_DEVICE_SAMPLE_FRAMES=256", "KW_AUDIO_DUMP=" + dir.file("tone"),
                                     "KW_AUDIO_TRACE=1"});
    expect_played(r);
    EXPECT_TRUE(kwtest::has_line(r.out, "Runtime: audio backend disk")) << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "Audio trace: port 0 volume flags 0x3: 32768 32768")) << r.out;
    const std::string dump = kwtest::read_file(dir.file("tone.port0.2ch.s16"));
    ASSERT_EQ(dump.size(), kToneBytes);
    // The port closes while the device may still hold the last buffers, and
    // how much it has written by then depends on the machine's load: what it
    // wrote is the tone from its start, and at least half of it.
    const std::string written = kwtest::read_file(played);
    EXPECT_GE(kwtest::played_prefix(written, dump, 4), kwtest::without_silence(dump, 4).size() / 2)
        << "the device did not play the tone from its start (" << written.size() << " bytes written)";
}

} // namespace
