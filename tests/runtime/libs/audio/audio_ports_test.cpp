// The audio-output service on the timer sink: open's checks, handles, the
// entry points' errors, port state, pacing to real time, and slots under
// concurrent close and reopen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_service.h"
#include "console_error.h"
#include "output.h"
#include "process.h"

namespace {

namespace err = audio_out_error;

// Drives audio_output_service through its public calls with the silent switch set, so that buffers
// go to the timer sink and no sound device is needed. Each test builds its own service and calls
// init before it uses ports, apart from one deliberate early open; the handle that open returns is
// then passed to output, volume, state, last_time and close. Results are judged by return codes,
// by counters and elapsed time, and in two tests by the dump file or the captured statistics line.
// The concurrency test shares one service among eight threads.
constexpr u32 kRate = 48000;
// Format codes for open's last argument: two s16 channels here and eight float channels below, so
// 256 frames make 512 and 2048 samples.
constexpr u32 kFormatS16Stereo = 1;
constexpr u32 kFormatFloat8 = 5;

// Tests that need a dump or statistics start from these switches and add their own, so they stay
// off the device too.
audio_switches silent() {
    audio_switches s;
    s.silent = true;
    return s;
}

// Does not look for an error code, which is negative; a caller that needs to know must test the
// sign first.
u32 handle_of(s32 opened) { return static_cast<u32>(opened); }

// Widened to 64 bits before the multiplication, as 256 * 1000000000 does not fit in 32. The
// division truncates, so 256 frames give 5333333 ns.
u64 period_ns(u32 frames) { return static_cast<u64>(frames) * 1000000000u / kRate; }

struct OpenCase {
    const char* what;
    s32 type;
    u32 frames;
    u32 rate;
    u32 parameter;
    s32 expected; // a code, or 0 for a handle
};

// Each refused row has one bad argument, except the one with 300 frames at 44100 Hz, whose code
// shows that frames are checked before the rate. The format rows show that the higher bits are
// ignored: 0x12345608 is refused for its 8, 0xFF000007 accepted for its 7.
TEST(AudioPorts, OpenChecksEachArgumentInTurn) {
    const OpenCase cases[] = {
        {"255 frames", 0, 255, kRate, kFormatS16Stereo, err::bad_frames},
        {"300 frames", 0, 300, kRate, kFormatS16Stereo, err::bad_frames},
        {"2049 frames", 0, 2049, kRate, kFormatS16Stereo, err::bad_frames},
        {"0 frames", 0, 0, kRate, kFormatS16Stereo, err::bad_frames},
        {"44100 Hz", 0, 256, 44100, kFormatS16Stereo, err::bad_rate},
        {"bad frames before bad rate", 0, 300, 44100, kFormatS16Stereo, err::bad_frames},
        {"format 8 with higher bits", 0, 256, kRate, 0x12345608, err::bad_format},
        {"type 5", 5, 256, kRate, kFormatS16Stereo, err::bad_type},
        {"type -1", -1, 256, kRate, kFormatS16Stereo, err::bad_type},
        {"256 frames", 0, 256, kRate, kFormatS16Stereo, 0},
        {"2048 frames", 0, 2048, kRate, kFormatS16Stereo, 0},
        {"format 7 with higher bits", 0, 512, kRate, 0xFF000007, 0},
    };
    audio_output_service audio(silent());
    // Must come before init: the arguments are valid, so the missing init is the only reason to
    // refuse.
    EXPECT_EQ(audio.open(0, 256, kRate, kFormatS16Stereo), err::not_initialized);
    ASSERT_EQ(audio.init(), kConsoleOk);
    // The second init is refused yet leaves the service usable, which the opens below rely on.
    EXPECT_EQ(audio.init(), err::already_initialized);
    for (const OpenCase& c : cases) {
        const s32 got = audio.open(c.type, c.frames, c.rate, c.parameter);
        if (c.expected == 0) {
            EXPECT_GE(got, 0) << c.what;
            // The mask keeps bits 24 to 29 for the marker and drops the type from bit 16 up and
            // the slot in the low byte.
            EXPECT_EQ(handle_of(got) & 0x3F000000u, kAudioHandleMarker) << c.what;
        } else {
            EXPECT_EQ(got, c.expected) << c.what;
        }
    }
    // Just the three accepted rows count; a refused open leaves the counter alone.
    EXPECT_EQ(audio.ports_opened(), 3u);
    EXPECT_EQ(audio.backend(), 0);
}

// Slots are split by type into consecutive ranges that add up to 25, numbered 0 to 24. Filling a
// range in order shows that open takes the lowest free slot, and one open more than the range
// holds is refused even while later ranges are still empty.
TEST(AudioPorts, EachTypeTakesTheFreeSlotsOfItsRange) {
    audio_output_service audio(silent());
    ASSERT_EQ(audio.init(), kConsoleOk);
    struct Range {
        s32 type;
        u32 first;
        u32 count;
    };
    for (const Range r : {Range{0, 0, 8}, Range{1, 8, 1}, Range{2, 9, 4}, Range{3, 13, 4}, Range{4, 17, 4},
                          Range{126, 21, 2}, Range{127, 23, 2}}) {
        for (u32 i = 0; i < r.count; ++i) {
            const s32 got = audio.open(r.type, 256, kRate, kFormatS16Stereo);
            // The handle packs the slot in the low byte, the type from bit 16 and the marker
            // above. The second port of type 3 has slot 14, so its handle is 0x0003000E with the
            // marker added.
            EXPECT_EQ(got, static_cast<s32>((r.first + i) | static_cast<u32>(r.type) << 16 | kAudioHandleMarker))
                << "type " << r.type;
        }
        EXPECT_EQ(audio.open(r.type, 256, kRate, kFormatS16Stereo), err::no_port) << "type " << r.type;
    }
    // A closed slot is taken again, starting from unity volume.
    const u32 third = 2 | kAudioHandleMarker;
    const s32 quiet[8] = {0};
    ASSERT_EQ(audio.volume(third, 0xFF, quiet), kConsoleOk);
    ASSERT_EQ(audio.close(third), kConsoleOk);
    EXPECT_EQ(audio.close(third), err::port_not_open);
    // The other slots of type 0 are still taken, so the freed one is the single place this open
    // can land. Format 0 is mono, which is why 256 samples are enough for the output below.
    EXPECT_EQ(audio.open(0, 256, kRate, 0), static_cast<s32>(third));
    std::vector<s16> samples(256, 100);
    ASSERT_EQ(audio.output(third, samples.data(), false), 256);
}

// One port is open, in slot 0, and each handle in the table goes through the single-port calls. A
// wrong marker or a slot past 24 gives bad_port, a valid slot with nothing in it port_not_open.
// The type bits are not compared, so a handle with type 127 still reaches the port of type 0.
TEST(AudioPorts, HandlesAreCheckedByMarkerAndSlot) {
    audio_output_service audio(silent());
    ASSERT_EQ(audio.init(), kConsoleOk);
    const u32 open = handle_of(audio.open(0, 256, kRate, kFormatS16Stereo));
    std::vector<s16> samples(512, 1);
    audio_port_state state{};
    u64 time = 0;
    // 0x8000 is unity, the highest value accepted, and the mask 3 used below selects just these
    // first two channels.
    const s32 values[8] = {0x8000, 0x8000};
    struct HandleCase {
        const char* what;
        u32 handle;
        s32 expected;
    };
    const HandleCase cases[] = {
        {"slot 25", kAudioHandleMarker | 25, err::bad_port},
        {"no marker", 0, err::bad_port},
        {"other marker bits", open | 0x01000000, err::bad_port},
        {"closed slot", kAudioHandleMarker | 5, err::port_not_open},
        {"other type bits", (open & 0xFF) | 0x7F0000 | kAudioHandleMarker, kConsoleOk},
    };
    for (const HandleCase& c : cases) {
        // On success output reports samples, 256 frames times 2 channels, where the other calls
        // report kConsoleOk.
        const s32 played = c.expected == kConsoleOk ? 512 : c.expected;
        EXPECT_EQ(audio.output(c.handle, samples.data(), false), played) << c.what;
        EXPECT_EQ(audio.volume(c.handle, 3, values), c.expected) << c.what;
        EXPECT_EQ(audio.state(c.handle, &state), c.expected) << c.what;
        EXPECT_EQ(audio.last_time(c.handle, &time), c.expected) << c.what;
        // The row that succeeds names the open port itself; closing it here would leave the
        // null-pointer checks after the loop with a closed port.
        if (c.expected != kConsoleOk) {
            EXPECT_EQ(audio.close(c.handle), c.expected) << c.what;
        }
    }
    EXPECT_EQ(audio.volume(open, 3, nullptr), err::null_pointer);
    EXPECT_EQ(audio.state(open, nullptr), err::null_pointer);
    EXPECT_EQ(audio.last_time(open, nullptr), err::null_pointer);
}

TEST(AudioPorts, NullDataOnlyStampsTheTime) {
    audio_output_service audio(silent());
    ASSERT_EQ(audio.init(), kConsoleOk);
    const u32 port = handle_of(audio.open(0, 256, kRate, kFormatS16Stereo));
    // Starts at 1 so that the 0 expected from a port without output must really have been written.
    u64 time = 1;
    ASSERT_EQ(audio.last_time(port, &time), kConsoleOk);
    EXPECT_EQ(time, 0u);
    // last_time is in microseconds, so the nanosecond clock is divided by 1000 for both bounds
    // around the call.
    const u64 before = audio_now_ns() / 1000;
    EXPECT_EQ(audio.output(port, nullptr, true), 0);
    ASSERT_EQ(audio.last_time(port, &time), kConsoleOk);
    EXPECT_GE(time, before);
    EXPECT_LE(time, audio_now_ns() / 1000);
    EXPECT_EQ(audio.buffers_out(), 0u);
    // Nor does it start a schedule: the next two paced buffers are one period apart.
    std::vector<s16> samples(512, 0);
    // Had the null call begun a schedule, this buffer would be due one period after it and could
    // block; as the port's first real one it must return within 5.33 ms.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(audio.output(port, samples.data(), true), 512);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::nanoseconds(period_ns(256)));
}

// Entries are output in order, so the bad second handle leaves the first buffer played and the
// third entry's port untouched, and the call returns the failing entry's code.
TEST(AudioPorts, OutputsStopsAtTheFirstError) {
    audio_output_service audio(silent());
    ASSERT_EQ(audio.init(), kConsoleOk);
    const u32 first = handle_of(audio.open(0, 256, kRate, kFormatS16Stereo));
    const u32 third = handle_of(audio.open(0, 256, kRate, kFormatS16Stereo));
    std::vector<s16> samples(512, 0);
    const audio_output_entry entries[3] = {
        {first, 0, samples.data()}, {kAudioHandleMarker | 25, 0, samples.data()}, {third, 0, samples.data()}};
    EXPECT_EQ(audio.outputs(entries, 3), err::bad_port);
    EXPECT_EQ(audio.buffers_out(), 1u);
    u64 time = 1;
    ASSERT_EQ(audio.last_time(third, &time), kConsoleOk);
    EXPECT_EQ(time, 0u) << "the third entry was output";
    EXPECT_EQ(audio.outputs(nullptr, 1), err::null_pointer);
    EXPECT_EQ(audio.outputs(entries, 0), err::no_port);
    // 0 and 26 lie just outside 1 to 25, the number of slots. The count has to be refused before
    // entries are read, since 26 goes past the end of this three-entry array.
    EXPECT_EQ(audio.outputs(entries, 26), err::no_port);
    const audio_output_entry both[2] = {{first, 0, samples.data()}, {third, 0, samples.data()}};
    // The result is one port's sample count, 512, not the sum over both entries. The buffer
    // counter goes from 1 to 3, as both entries now play.
    EXPECT_EQ(audio.outputs(both, 2), 512);
    EXPECT_EQ(audio.buffers_out(), 3u);
}

TEST(AudioPorts, VolumeStopsAtTheFirstValueAboveUnity) {
    const kwtest::TempDir dir;
    audio_switches switches = silent();
    switches.dump = true;
    switches.dump_prefix = dir.file("dump");
    {
        // The inner scope ends the service before the dump is read, so that what it wrote is
        // complete on disk.
        audio_output_service audio(switches);
        ASSERT_EQ(audio.init(), kConsoleOk);
        const u32 port = handle_of(audio.open(0, 256, kRate, kFormatS16Stereo));
        // Channel 0 takes its value; channel 1's is refused and it stays at
        // unity; channel 2 is never reached.
        const s32 values[8] = {0x4000, 0x8001, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(audio.volume(port, 0x7, values), err::bad_volume);
        // A value below zero is refused like one above 0x8000, and channel 0 keeps the 0x4000 set
        // before.
        const s32 negative[8] = {-1};
        EXPECT_EQ(audio.volume(port, 0x1, negative), err::bad_volume);
        std::vector<s16> samples(512, -1001);
        ASSERT_EQ(audio.output(port, samples.data(), false), 512);
    }
    const std::string dump = kwtest::read_file(dir.file("dump.port0.2ch.s16"));
    ASSERT_EQ(dump.size(), 512 * sizeof(s16));
    s16 first[2];
    std::memcpy(first, dump.data(), sizeof first);
    // -1001 at half volume is -500.5; truncation toward zero gives -500, where rounding down would
    // give -501.
    EXPECT_EQ(first[0], -500);
    EXPECT_EQ(first[1], -1001);
}

// The rows pin which fields follow the type and which the format. Types 2 and 3 report output 64,
// type 4 reports 4, the others 1; volume is 127 for type 4 and 0 elsewhere. The channel count
// comes from the format but stops at 2, so the eight-channel codes 5 and 7 also report 2.
TEST(AudioPorts, PortStateDependsOnType) {
    audio_output_service audio(silent());
    ASSERT_EQ(audio.init(), kConsoleOk);
    struct StateCase {
        s32 type;
        u32 format;
        u16 output;
        u8 channel;
        s16 volume;
    };
    for (const StateCase c : {StateCase{0, 0, 1, 1, 0}, StateCase{0, kFormatS16Stereo, 1, 2, 0},
                              StateCase{1, kFormatFloat8, 1, 2, 0}, StateCase{2, 1, 64, 1, 0},
                              StateCase{3, 1, 64, 1, 0}, StateCase{4, 1, 4, 1, 127}, StateCase{127, 7, 1, 2, 0}}) {
        const u32 port = handle_of(audio.open(c.type, 256, kRate, c.format));
        audio_port_state state;
        // Filled with a pattern first, so that a field left unwritten, the reserved ones included,
        // shows up as 0x5A bytes instead of passing as zero.
        std::memset(&state, 0x5A, sizeof state);
        ASSERT_EQ(audio.state(port, &state), kConsoleOk);
        EXPECT_EQ(state.output, c.output) << "type " << c.type;
        EXPECT_EQ(state.channel, c.channel) << "type " << c.type;
        EXPECT_EQ(state.volume, c.volume) << "type " << c.type;
        EXPECT_EQ(state.reserved0, 0);
        for (const u8 b : state.reserved1) {
            EXPECT_EQ(b, 0);
        }
    }
}

TEST(AudioPorts, TimerSinkPacesOneBufferPerPeriod) {
    audio_output_service audio(silent());
    ASSERT_EQ(audio.init(), kConsoleOk);
    const u32 port = handle_of(audio.open(0, 256, kRate, kFormatS16Stereo));
    std::vector<s16> samples(512, 0);
    // The first buffer starts the schedule; each of the next 100 is due one
    // period after the one before.
    ASSERT_EQ(audio.output(port, samples.data(), true), 512);
    // Read after the first buffer returns, so it can lie a little after the schedule's own start;
    // the lower bound below therefore gives away one period. With periods of 5.33 ms, the 100
    // buffers must take at least 528 ms and at most about 933 ms.
    const u64 start = audio_now_ns();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(audio.output(port, samples.data(), true), 512);
    }
    const u64 elapsed = audio_now_ns() - start;
    const u64 expected = 100 * period_ns(256);
    EXPECT_GE(elapsed + period_ns(256), expected);
    EXPECT_LE(elapsed, expected + 400000000u) << "a loaded machine may be late, not this late";
}

TEST(AudioPorts, ALateCallerRestartsTheSchedule) {
    audio_output_service audio(silent());
    ASSERT_EQ(audio.init(), kConsoleOk);
    const u32 port = handle_of(audio.open(0, 256, kRate, kFormatS16Stereo));
    std::vector<s16> samples(512, 0);
    ASSERT_EQ(audio.output(port, samples.data(), true), 512);
    std::this_thread::sleep_for(std::chrono::nanoseconds(20 * period_ns(256)));
    // Twenty periods late: a new schedule from now, so the two buffers after
    // this one take their periods instead of returning at once to catch up.
    ASSERT_EQ(audio.output(port, samples.data(), true), 512);
    const u64 start = audio_now_ns();
    ASSERT_EQ(audio.output(port, samples.data(), true), 512);
    ASSERT_EQ(audio.output(port, samples.data(), true), 512);
    // The new schedule puts the second buffer two periods after the late one, but just one is
    // asked for, as start is read some time after that buffer set the schedule.
    EXPECT_GE(audio_now_ns() - start, period_ns(256));
}

TEST(AudioPorts, CloseAndReopenWhileOthersOutputLosesNoSlot) {
    audio_output_service audio(silent());
    ASSERT_EQ(audio.init(), kConsoleOk);
    // Large enough for any layout: the reopeners alternate 256-frame stereo
    // ports with 2048-frame eight-channel float ones on the same slots.
    const std::vector<u8> buffer(kAudioWorkBytes);
    // With all eight slots of type 0 open at the start, a reopener finds room only in a slot that
    // some reopener has closed.
    for (int i = 0; i < 8; ++i) {
        ASSERT_GE(audio.open(0, 256, kRate, kFormatS16Stereo), 0);
    }
    std::atomic<bool> done{false};
    std::atomic<int> bad_results{0};
    std::vector<std::thread> players;
    for (int t = 0; t < 4; ++t) {
        players.emplace_back([&, t] {
            // Each player starts one slot further on and cycles through all eight. As 8 is even,
            // the parity of i is also the slot's: odd slots get outputs that wait, even slots ones
            // that do not.
            for (u32 i = static_cast<u32>(t); !done.load(); ++i) {
                const u32 handle = (i % 8) | kAudioHandleMarker;
                const s32 got = audio.output(handle, buffer.data(), (i & 1) != 0);
                // A port can change between calls, so either layout's full count is valid, 512 for
                // 256 stereo frames or 16384 for 2048 frames of eight channels, as is a slot
                // caught closed. Another number could mean that a buffer was played under a mix of
                // two layouts.
                if (got != 512 && got != 2048 * 8 && got != err::port_not_open) {
                    bad_results += 1;
                }
            }
        });
    }
    std::vector<std::thread> reopeners;
    std::atomic<int> closes{0};
    for (int t = 0; t < 4; ++t) {
        reopeners.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // In equal rounds the four threads aim two slots apart, at 0, 2, 4 and 6 in round
                // 0. As they drift they can meet on one slot, and the close that succeeds decides
                // who reopens.
                const u32 handle = static_cast<u32>((t * 2 + round) % 8) | kAudioHandleMarker;
                if (audio.close(handle) == kConsoleOk) {
                    closes += 1;
                    // Another reopener may take the freed slot first; every
                    // reopen finds one free slot or none.
                    const bool wide = (round & 1) != 0;
                    const s32 got = audio.open(0, wide ? 2048 : 256, kRate, wide ? kFormatFloat8 : kFormatS16Stereo);
                    if (got < 0 && got != err::no_port) {
                        bad_results += 1;
                    }
                    if (wide && got >= 0) {
                        // Back to the players' layout.
                        audio.close(handle_of(got));
                        // Neither result is checked, since another reopener may have closed the
                        // port or taken the slot in between.
                        audio.open(0, 256, kRate, kFormatS16Stereo);
                    }
                }
            }
        });
    }
    for (std::thread& t : reopeners) {
        t.join();
    }
    // Set once the reopeners have finished, so the players keep outputting through every close and
    // open.
    done = true;
    for (std::thread& t : players) {
        t.join();
    }
    // Without a successful close there would have been nothing to race over.
    EXPECT_GT(closes.load(), 0);
    EXPECT_EQ(bad_results.load(), 0);
    for (int i = 0; i < 8; ++i) {
        // The result is ignored, as a slot may already be closed; what matters is that the range
        // is empty before the count below.
        audio.close(static_cast<u32>(i) | kAudioHandleMarker);
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_GE(audio.open(0, 256, kRate, kFormatS16Stereo), 0) << "slot lost";
    }
    // Eight opens and then a refusal show that the range still holds its eight slots, none lost
    // and none gained.
    EXPECT_EQ(audio.open(0, 256, kRate, kFormatS16Stereo), err::no_port);
}

} // namespace

namespace {

// Two sleeps of 2.6 s put the third buffer about 5.2 s after the first, past the 5 s window, so
// that it prints the line. 512 frames at 48000 Hz make 93.75 buffers a second, 468.75 in 5 s,
// printed as 468.
TEST(AudioPorts, StatisticsReportEachFiveSecondWindow) {
    audio_switches switches = silent();
    switches.stats = true;
    audio_output_service audio(switches);
    ASSERT_EQ(audio.init(), kConsoleOk);
    const u32 port = handle_of(audio.open(0, 512, kRate, kFormatS16Stereo));
    const std::vector<s16> samples(1024, 0);
    // Begins after open, so the port's opening messages stay out of text that must start with the
    // statistics.
    testing::internal::CaptureStdout();
    ASSERT_EQ(audio.output(port, samples.data(), false), 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    ASSERT_EQ(audio.output(port, samples.data(), false), 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    ASSERT_EQ(audio.output(port, samples.data(), false), 1024); // ends the window
    ASSERT_EQ(audio.output(port, samples.data(), false), 1024); // starts the next
    std::fflush(stdout);
    const std::string said = testing::internal::GetCapturedStdout();
    // Without a stream nothing lowers the queue minimum.
    const std::string head = "Audio stats port 0: 3 buffers/5s (expected 468), max gap 2";
    const std::string tail = " ms, min queued 1073741824 bytes, starved 0\n";
    // The head stops at the first digit of the gap, because the digits after it vary with the
    // machine's load.
    ASSERT_EQ(said.rfind(head, 0), 0u) << said;
    // Searching from position 1 skips the line just matched, so a second report from the fourth
    // buffer would be found.
    EXPECT_EQ(said.find("Audio stats", 1), std::string::npos) << said;
    // Checked first because the subtraction below would wrap on a shorter string.
    ASSERT_GT(said.size(), head.size() + tail.size());
    EXPECT_EQ(said.substr(said.size() - tail.size()), tail) << said;
}

} // namespace
