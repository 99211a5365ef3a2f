// Recording, replay and the pad script, on a clock of the test's own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "pad_maps.h"
#include "pad_scripting.h"
#include "output.h"
#include "process.h"

namespace {
namespace pad_scripting {

// Checks that pad input written to a file comes back unchanged, and that a text file can hold
// buttons and sticks in place of a player. The recording test feeds one sequence of states to a
// recorder, compares the file's text and then plays that same file over live input. The script
// tests parse words into an injection, apply it to a record and poll a file that changes. Times
// are passed in as microseconds, so nothing waits. Where printed messages matter, the steps run in
// a child, which reports the failing step by its exit status.
constexpr u64 kStart = 5000000;

pad_state at(u64 ms) { return neutral_pad_state(kStart + ms * 1000, 1); }

// Sets the file's modification time, so that a rewrite within the same clock
// tick still reads as changed.
void set_mtime(const std::string& path, long seconds) {
    // The first entry is the access time and the second the modification time; both are set to a
    // whole second.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct timed_state {
    u64 ms;
    pad_state record;
};

std::vector<timed_state> sequence() {
    std::vector<timed_state> states;
    // Chosen to cover a button, a touch request, a repeated state, sticks at their limits, a
    // trigger and the return to neutral.
    const struct {
        u64 ms;
        u32 buttons;
        u8 lx, ry, l2;
    } rows[] = {
        {0, 0, 128, 128, 0},
        {16, pad_bit::cross, 128, 128, 0},
        {33, pad_bit::cross | pad_bit::touch_left, 0, 128, 0}, // a touch request is recorded as it is
        {50, pad_bit::cross | pad_bit::touch_left, 0, 128, 0},  // no change: no line
        {66, pad_bit::l2, 255, 7, 255},
        {83, 0, 128, 128, 0},
    };
    for (const auto& r : rows) {
        pad_state s = at(r.ms);
        s.buttons = r.buttons;
        s.lx = r.lx;
        s.ry = r.ry;
        s.l2 = r.l2;
        states.push_back({r.ms, s});
    }
    return states;
}

bool same_input(const pad_state& a, const pad_state& b) {
    // Both samples get time 0, so only the input can make them differ.
    return pad_sample::of(a, 0).same_input(pad_sample::of(b, 0));
}

TEST(PadRecording, ReplayGivesTheRecordedSequence) {
    const kwtest::TempDir dir;
    const std::string path = dir.file("take.txt");
    const std::vector<timed_state> states = sequence();
    const kwtest::Result r = kwtest::run_in_child([&] {
        pad_recorder recorder(path);
        // Recording starts on the change from up to down, and the times in the file count from
        // here.
        recorder.watch_key(true, kStart); // F9 pressed
        for (const timed_state& s : states) {
            // The key reads as held at 0, 16, 33 and 50 ms and as released at 66 and 83 ms.
            // Without that release the call at 90 ms would be no new press, and the recording
            // would go on.
            recorder.watch_key(s.ms < 60, s.record.timestamp_us); // held, released: no second press
            recorder.sample(s.record);
        }
        recorder.watch_key(true, kStart + 90000); // pressed again: stops
        return recorder.recording() ? 1 : 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Runtime: pad recording started (" + path + ", F9 stops)\nRuntime: pad recording stopped (" +
                         path + ")\n");
    // Each line holds the time in ms, the buttons in decimal, lx, ly, rx, ry, l2 and r2. 16384 is
    // cross, and 1073758208 is cross together with the touch request. The state at 50 ms equals
    // the one at 33 ms and has no line, so six reads leave five samples.
    EXPECT_EQ(kwtest::read_file(path), "0 0 128 128 128 128 0 0\n"
                               "16 16384 128 128 128 128 0 0\n"
                               "33 1073758208 0 128 128 128 0 0\n"
                               "66 256 255 128 128 7 255 0\n"
                               "83 0 128 128 128 128 0 0\n");

    // Played from an arming at some later time, each read sees the state
    // recorded at the same offset.
    const kwtest::Result replayed = kwtest::run_in_child([&] {
        pad_replay replay(path);
        // Arming takes no time: the first apply() sets the start, which is why `later` need not be
        // related to kStart.
        replay.arm();
        const u64 later = 7000000;
        for (const timed_state& s : states) {
            pad_state live = neutral_pad_state(later + s.ms * 1000, 1);
            live.buttons = pad_bit::square; // live input is replaced
            replay.apply(live);
            if (!same_input(live, s.record)) {
                std::printf("differs at %llu ms\n", static_cast<unsigned long long>(s.ms));
                return 1;
            }
        }
        // The last sample holds for 500 ms, then live input returns.
        pad_state live = neutral_pad_state(later + 583000, 1);
        replay.apply(live);
        if (replay.state() != pad_replay::running) {
            return 2;
        }
        live = neutral_pad_state(later + 584000, 1);
        live.buttons = pad_bit::square;
        replay.apply(live);
        return replay.state() == pad_replay::finished && live.buttons == pad_bit::square ? 0 : 3;
    });
    EXPECT_EQ(replayed.status, 0) << replayed.out;
    EXPECT_EQ(replayed.out, "Runtime: pad replay of 5 samples from " + path + "\nRuntime: pad replay finished\n");
}

TEST(PadRecording, NothingWithoutAFileName) {
    const kwtest::Result r = kwtest::run_in_child([] {
        // Without a name the key does nothing at all: no recording and no message.
        pad_recorder recorder("");
        recorder.watch_key(true, kStart);
        return recorder.recording() ? 1 : 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST(PadReplay, WithoutAFileLiveInputStays) {
    const kwtest::Result r = kwtest::run_in_child([] {
        pad_replay replay("");
        replay.arm();
        // The reads go on to 1900 ms, well past the 500 ms after which a replay with samples would
        // finish. Without samples it stays running and leaves each record alone.
        for (u64 ms = 0; ms < 2000; ms += 100) {
            pad_state live = at(ms);
            live.buttons = pad_bit::cross;
            replay.apply(live);
            if (live.buttons != pad_bit::cross) {
                return 1;
            }
        }
        return replay.state() == pad_replay::running ? 0 : 2; // never finishes
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Runtime: pad replay of 0 samples from (unset)\n");
}

TEST(PadReplay, StopsReadingAtTheFirstBadLine) {
    const kwtest::TempDir dir;
    const std::string path = dir.write("take.txt", "0 1 2 3 4 5 6 7\n10 2 300 3 4 5 6 7\n20 oops\n30 4 1 1 1 1 1 1\n");
    std::vector<pad_sample> samples;
    ASSERT_TRUE(pad_replay::read_samples(path.c_str(), samples));
    // The fourth line is well formed but is not reached, because reading ends at "oops". The two
    // samples before it are kept, and the call still counts as a success.
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[1].time_ms, 10u);
    // The sticks are packed with lx in the lowest byte, then ly, rx and ry. 300 is 0x12C, so 0x2C
    // is left for lx, followed by 3, 4 and 5.
    EXPECT_EQ(samples[1].sticks, 0x0504032Cu); // 300 cut to its low 8 bits
    EXPECT_FALSE(pad_replay::read_samples(dir.file("missing").c_str(), samples));
}

TEST(PadScript, WordsHoldButtonsAndSticks) {
    // A stick of -1 was not named by the script and is left as it is. Named values are limited to
    // 0 to 255, so 300 becomes 255 and -4 becomes 0. Spaces, tabs and line ends all separate
    // words.
    const struct {
        const char* text;
        u32 buttons;
        s32 lx, ly, rx, ry;
        bool replay;
    } cases[] = {
        {"cross lx=300", pad_bit::cross, 255, -1, -1, -1, false},
        {"  circle\n\tly=-4 rx=17 ry=128 replay", pad_bit::circle, -1, 0, 17, 128, true},
        {"touchpad move_up look_left", pad_bit::touch_left | pad_bit::move_up | pad_bit::look_left, -1, -1, -1, -1,
         false},
        {"CROSS Cross cross_", 0, -1, -1, -1, -1, false}, // names match exactly
        {" ", 0, -1, -1, -1, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Opened for reading only, so the text behind the cast is not written to. The blank case
        // is one space because fmemopen may refuse a length of 0.
        std::FILE* file = fmemopen(const_cast<char*>(c.text), std::strlen(c.text), "r");
        ASSERT_NE(file, nullptr);
        bool replay = false;
        const pad_injection got = pad_script::parse(file, replay);
        std::fclose(file);
        EXPECT_EQ(got.buttons, c.buttons);
        EXPECT_EQ(got.lx, c.lx);
        EXPECT_EQ(got.ly, c.ly);
        EXPECT_EQ(got.rx, c.rx);
        EXPECT_EQ(got.ry, c.ry);
        EXPECT_EQ(replay, c.replay);
    }
    pad_injection script;
    script.buttons = pad_bit::cross | pad_bit::r2 | pad_bit::move_up;
    script.lx = 255;
    pad_state record = at(0);
    script.apply_to(record);
    EXPECT_EQ(record.buttons, pad_bit::cross | pad_bit::r2 | pad_bit::move_up);
    // Holding r2 as a button also pulls the analogue trigger fully.
    EXPECT_EQ(record.r2, 255);
    EXPECT_EQ(record.lx, 255);
    EXPECT_EQ(record.ly, 128); // a move name moves no stick
}

TEST(PadScript, RereadWhenItsTimeChangesAtMostEvery20Ms) {
    const kwtest::TempDir dir;
    const std::string path = dir.write("pad.txt", "cross");
    // Fixed times, so that the later change from 1000 to 1001 does not depend on how fast the test
    // runs.
    set_mtime(path, 1000);
    const kwtest::Result r = kwtest::run_in_child([&] {
        pad_script script(path);
        pad_replay replay("");
        script.poll(kStart, replay);
        if (script.injected().buttons != pad_bit::cross) {
            return 1;
        }
        dir.write("pad.txt", "circle replay");
        set_mtime(path, 1001);
        // 19999 microseconds after the first poll, one short of the interval, so the changed file
        // is not noticed yet.
        script.poll(kStart + 19999, replay); // too soon
        if (script.injected().buttons != pad_bit::cross) {
            return 2;
        }
        // At exactly 20 ms the file is looked at again. Its word "replay" arms the replay, which
        // counts as running even before its first apply().
        script.poll(kStart + 20000, replay);
        if (script.injected().buttons != pad_bit::circle || replay.state() != pad_replay::running) {
            return 3;
        }
        std::remove(path.c_str()); // a missing file keeps the script
        // Another 20 ms on, so the file really is looked for and found missing.
        script.poll(kStart + 40000, replay);
        return script.injected().buttons == pad_bit::circle ? 0 : 4;
    });
    EXPECT_EQ(r.status, 0) << r.out;
    // One line for each time the script was read; the poll that came too soon and the one without
    // a file print nothing. The armed replay is silent too, because its message comes with the
    // first apply().
    EXPECT_EQ(r.out, "Runtime: pad file: buttons 0x4000 sticks -1 -1 -1 -1\n"
                     "Runtime: pad file: buttons 0x2000 sticks -1 -1 -1 -1\n");
}

} // namespace pad_scripting
} // namespace
