// The audio-output service on SDL3's test drivers: "disk" writes what the
// device plays to a file, which is read back here; "dummy" plays nothing.
// Each test picks its driver before its service starts SDL3 audio and ends
// it when the service goes.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_convert.h"
#include "audio_service.h"
#include "console_error.h"
#include "played_frames.h"
#include "output.h"
#include "process.h"

namespace {

// Runs the audio service against SDL3 drivers and compares what comes out with samples worked out
// in the test. In the two playback tests a port outputs known buffers, the service ends, and then
// both the driver's file and the service's own dump are searched for the expected bytes. The
// driver hints are process-wide, so each test sets them through use_driver before its first open,
// which is where the service reports its backend. The remaining tests look at captured messages,
// return values and the backend number, including the fallbacks to the timer sink.
constexpr u32 kRate = 48000;

// The size is passed on so that zero bytes inside the samples are kept instead of ending the
// string.
std::string bytes_of(const void* data, std::size_t size) { return std::string(static_cast<const char*>(data), size); }

// SDL3's driver for the next service, writing to path for "disk". The
// device takes 256 frames at a time, no more than the queue the ports keep
// ahead of it, so what it writes has no gaps between the buffers.
// (Hints, not the environment: SDL3 reads its own copy of that.)
void use_driver(const char* driver, const std::string& path = {}) {
    // Override priority makes these hints win over the same settings in the environment the tests
    // run in.
    SDL_SetHintWithPriority(SDL_HINT_AUDIO_DRIVER, driver, SDL_HINT_OVERRIDE);
    SDL_SetHintWithPriority(SDL_HINT_AUDIO_DEVICE_SAMPLE_FRAMES, "256", SDL_HINT_OVERRIDE);
    // Null clears a path that an earlier test may have left, as hints outlive the service.
    SDL_SetHintWithPriority(SDL_HINT_AUDIO_DISK_OUTPUT_FILE, path.empty() ? nullptr : path.c_str(), SDL_HINT_OVERRIDE);
}

// silent stays unset, so ports play through SDL while the dump records their samples under a name
// that carries the port number.
audio_switches dumping_to(const kwtest::TempDir& dir) {
    audio_switches s;
    s.dump = true;
    s.dump_prefix = dir.file("dump");
    return s;
}

// The device's format once a port has opened it.
SDL_AudioSpec device_format() {
    SDL_AudioSpec spec{};
    // ASSERT cannot be used in a function that returns a value. After a failure the zeroed spec
    // goes back, and the caller's own format checks stop the test.
    EXPECT_TRUE(SDL_GetAudioDeviceFormat(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &spec, nullptr)) << SDL_GetError();
    return spec;
}

// Plays the buffers, then silence for long enough that the device has taken
// every buffer from the stream before the port closes.
template <typename T>
void play(audio_output_service& audio, u32 port, const std::vector<std::vector<T>>& buffers, std::size_t samples) {
    for (const std::vector<T>& b : buffers) {
        ASSERT_GT(audio.output(port, b.data(), true), 0);
    }
    // samples must be a full buffer, frames times channels, for the port's layout. The 12 quiet
    // buffers last 64 ms, and played_in_order leaves them out of the comparison.
    const std::vector<T> quiet(samples, T{});
    for (int i = 0; i < 12; ++i) {
        ASSERT_GT(audio.output(port, quiet.data(), true), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST(AudioSdl, DiskDriverPlaysTheConvertedSamples) {
    const kwtest::TempDir dir;
    const std::string played = dir.file("played.raw");
    use_driver("disk", played);
    std::vector<std::vector<s16>> buffers;
    std::string expected;
    {
        audio_output_service audio(dumping_to(dir));
        ASSERT_EQ(audio.init(), kConsoleOk);
        const u32 port = static_cast<u32>(audio.open(0, 256, kRate, 1));
        // Checked after open, not after init, because the backend is started by the first open.
        ASSERT_EQ(audio.backend(), 1);
        const SDL_AudioSpec device = device_format();
        ASSERT_EQ(device.format, SDL_AUDIO_S16LE);
        ASSERT_EQ(device.channels, 2);
        ASSERT_EQ(device.freq, 48000);
        // The mask 0x1 selects the left channel alone, so the right one stays at unity and swapped
        // channels would show.
        const s32 half_left[8] = {0x4000};
        ASSERT_EQ(audio.volume(port, 0x1, half_left), kConsoleOk);
        for (int b = 0; b < 4; ++b) {
            std::vector<s16> buffer(512);
            for (int f = 0; f < 256; ++f) {
                // The size grows and the sign flips with each frame, so a lost or repeated frame
                // breaks the match. The largest is 3 * 1024 = 3072, well within s16, and none is
                // zero, so no frame is mistaken for silence.
                const s16 value = static_cast<s16>((f % 2 ? -3 : 3) * (1 + b * 256 + f));
                // Each buffer opens with an odd negative value to test the rounding: half of -3 is
                // -1.5, which truncates to -1.
                buffer[2 * f] = f == 0 ? -3 : value;
                buffer[2 * f + 1] = static_cast<s16>(-value);
                // Left at half volume, truncated toward zero; right at unity.
                const s16 out[2] = {static_cast<s16>(buffer[2 * f] / 2), buffer[2 * f + 1]};
                expected += bytes_of(out, sizeof out);
            }
            buffers.push_back(buffer);
        }
        // Checks the test's own arithmetic: left is -3 halved to -1, right is -(3 * 1) = -3.
        const s16 first[2] = {-1, -3};
        EXPECT_EQ(expected.substr(0, 4), bytes_of(first, sizeof first));
        play(audio, port, buffers, 512);
        EXPECT_EQ(audio.close(port), kConsoleOk);
    }
    // Read after the scope has ended the service, so the driver is done with its file.
    const std::string written = kwtest::read_file(played);
    EXPECT_TRUE(kwtest::played_in_order(written, expected, 4)) << "the device did not play the converted samples";
    const std::string dump = kwtest::read_file(dir.file("dump.port0.2ch.s16"));
    // The 4 tone buffers and the 12 quiet ones from play make 16.
    ASSERT_EQ(dump.size(), 16u * 512 * sizeof(s16));
    EXPECT_EQ(dump.substr(0, expected.size()), expected);
    EXPECT_TRUE(kwtest::played_in_order(written, dump, 4)) << "the dump differs from what was played";
}

TEST(AudioSdl, EightFloatChannelsDownmixOnAStereoDevice) {
    const kwtest::TempDir dir;
    const std::string played = dir.file("played.raw");
    use_driver("disk", played);
    std::vector<std::vector<float>> buffers;
    std::string expected;
    {
        audio_output_service audio(dumping_to(dir));
        ASSERT_EQ(audio.init(), kConsoleOk);
        // Captured around open, because the first open prints both the port line and the backend
        // line.
        testing::internal::CaptureStdout();
        const u32 port = static_cast<u32>(audio.open(0, 256, kRate, 5));
        std::fflush(stdout);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find("Runtime: audio port 0 opened (type 0, 8 ch, float, 256 frames, downmixed to stereo)\n"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("Runtime: audio backend disk\n"), std::string::npos) << said;
        const SDL_AudioSpec device = device_format();
        ASSERT_EQ(device.format, SDL_AUDIO_F32LE);
        ASSERT_EQ(device.channels, 2);
        for (int b = 0; b < 3; ++b) {
            std::vector<float> buffer(8 * 256);
            for (int f = 0; f < 256; ++f) {
                float* c = &buffer[static_cast<std::size_t>(f) * 8];
                const float x = static_cast<float>(f + b * 256) / 1024.0f;
                // Distinct levels per channel; channel 3 must vanish.
                const float levels[8] = {0.1f, -0.2f, 0.15f, 0.9f, 0.3f * x, -0.05f, 0.02f, 0.25f - 0.1f * x};
                std::memcpy(c, levels, sizeof levels);
                float p[8];
                // kAudioRemap gives the position that each of the game's channels goes to, so the
                // levels are scattered into p before the mix; p[3] is in neither sum.
                for (int j = 0; j < 8; ++j) {
                    p[kAudioRemap[j]] = levels[j];
                }
                // The dump is compared byte by byte, so the order of the additions matters: the
                // same terms added in another order can change a float's last bit. 0.70710677 is 1
                // / sqrt(2).
                const float out[2] = {
                    std::clamp(p[0] + 0.70710677f * (p[2] + p[4] + p[6]), -1.0f, 1.0f),
                    std::clamp(p[1] + 0.70710677f * (p[2] + p[5] + p[7]), -1.0f, 1.0f),
                };
                expected += bytes_of(out, sizeof out);
            }
            buffers.push_back(buffer);
        }
        // The result counts the game's eight channels a frame, even though two are played.
        EXPECT_EQ(audio.output(port, buffers[0].data(), true), 256 * 8);
        // Already sent above; left in, it would play twice and the order check would fail.
        buffers.erase(buffers.begin());
        play(audio, port, buffers, 8 * 256);
    }
    const std::string written = kwtest::read_file(played);
    EXPECT_TRUE(kwtest::played_in_order(written, expected, 8)) << "the downmix was not played";
    const std::string dump = kwtest::read_file(dir.file("dump.port0.2ch.f32"));
    // 3 buffers and the 12 quiet ones, in two channels: the dump is taken after the downmix.
    ASSERT_EQ(dump.size(), 15u * 256 * 2 * sizeof(float));
    EXPECT_EQ(dump.substr(0, expected.size()), expected);
    EXPECT_TRUE(kwtest::played_in_order(written, dump, 8)) << "the dump differs from what was played";
}

TEST(AudioSdl, DummyDriverTakesEveryPortAndPaces) {
    use_driver("dummy");
    audio_switches switches;
    switches.trace = true;
    audio_output_service audio(switches);
    ASSERT_EQ(audio.init(), kConsoleOk);
    testing::internal::CaptureStdout();
    // Type 1 lands in slot 8 and type 0 in slot 0, so the trace line for port 0 belongs to wide.
    const u32 mono = static_cast<u32>(audio.open(1, 1024, kRate, 0));
    const u32 wide = static_cast<u32>(audio.open(0, 256, kRate, 7));
    const s32 values[8] = {0x2000, 0x1000};
    EXPECT_EQ(audio.volume(wide, 0x3, values), kConsoleOk);
    std::fflush(stdout);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("Runtime: audio backend dummy\n"), std::string::npos) << said;
    // 8192 and 4096 are 0x2000 and 0x1000 in decimal; the mask 0x3 limits the line to two values.
    EXPECT_NE(said.find("Audio trace: port 0 volume flags 0x3: 8192 4096\n"), std::string::npos) << said;
    ASSERT_EQ(audio.backend(), 1);
    // Large enough for either port: 1024 mono samples, or 256 frames of eight floats.
    const std::vector<float> samples(8 * 1024, 0.25f);
    const u64 start = audio_now_ns();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(audio.output(mono, samples.data(), true), 1024);
    }
    // Three periods after the first buffer.
    EXPECT_GE(audio_now_ns() - start, 3u * 1024 * 1000000000u / kRate);
    EXPECT_EQ(audio.output(wide, samples.data(), false), 256 * 8);
    // The counter runs over both ports: four buffers from mono and one from wide.
    EXPECT_EQ(audio.buffers_out(), 5u);
}

// init succeeds even with a driver that does not exist, as the driver is first tried at open. Open
// then still returns a usable port, the backend number is 0 and output takes full buffers.
TEST(AudioSdl, ADriverThatCannotStartLeavesTheTimerSink) {
    use_driver("no-such-driver");
    audio_output_service audio(audio_switches{});
    ASSERT_EQ(audio.init(), kConsoleOk);
    testing::internal::CaptureStdout();
    const s32 port = audio.open(0, 256, kRate, 1);
    std::fflush(stdout);
    const std::string said = testing::internal::GetCapturedStdout();
    ASSERT_GE(port, 0);
    EXPECT_EQ(audio.backend(), 0);
    EXPECT_NE(said.find("Runtime: audio backend timer (silent)\n"), std::string::npos) << said;
    const std::vector<s16> samples(512, 7);
    EXPECT_EQ(audio.output(static_cast<u32>(port), samples.data(), true), 512);
}

} // namespace

namespace {

TEST(AudioSdl, AStreamThatCannotOpenLeavesThatPortOnTheTimerSink) {
    const kwtest::TempDir dir;
    // The disk driver starts, but its file cannot be created.
    use_driver("disk", dir.file("missing/played.raw"));
    audio_output_service audio(audio_switches{});
    ASSERT_EQ(audio.init(), kConsoleOk);
    testing::internal::CaptureStderr();
    const s32 port = audio.open(2, 256, kRate, 1);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_GE(port, 0);
    // The backend number is still SDL's, as its driver did start; the fallback concerns this port
    // alone.
    EXPECT_EQ(audio.backend(), 1);
    // The text in the brackets is SDL's own and is not compared. Port 9 is the first slot of type
    // 2.
    EXPECT_EQ(said.rfind("Runtime: SDL audio stream failed (", 0), 0u) << said;
    EXPECT_NE(said.find("); port 9 uses the timer sink\n"), std::string::npos) << said;
    const std::vector<s16> samples(512, 7);
    const u64 start = audio_now_ns();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(audio.output(static_cast<u32>(port), samples.data(), true), 512);
    }
    EXPECT_GE(audio_now_ns() - start, 2u * 256 * 1000000000u / kRate);
}

} // namespace
