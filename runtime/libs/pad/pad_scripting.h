// Input for test runs: the recording of live input (KW_PAD_RECORD, F9), its
// replay (KW_PAD_REPLAY) and the pad script (KW_PAD_FILE) that holds buttons
// and sticks and starts the replay.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "pad_record.h"
#include "types.h"

// One recorded state: buttons, sticks and triggers.
struct pad_sample {
    u32 time_ms; // from the start of the recording
    u32 buttons;
    u32 sticks; // lx, ly << 8, rx << 16, ry << 24
    u8 l2, r2;
    u8 reserved[2];

    static pad_sample of(const pad_state& record, u32 time_ms);
    void apply_to(pad_state& record) const;
    bool same_input(const pad_sample& other) const;
};
static_assert(sizeof(pad_sample) == 16);

// Writes one line per change of input while a file is open.
class pad_recorder {
public:
    explicit pad_recorder(std::string path) : path_(std::move(path)) {}
    ~pad_recorder();
    pad_recorder(const pad_recorder&) = delete;
    pad_recorder& operator=(const pad_recorder&) = delete;

    // F9's state at this read: a press opens or closes the file.
    void watch_key(bool down, u64 now_us);
    void sample(const pad_state& record);
    bool recording() const { return file_ != nullptr; }

private:
    std::string path_; // empty: no recording
    std::FILE* file_ = nullptr;
    bool key_down_ = false;
    u64 start_us_ = 0;
    pad_sample last_{};
};

// Samples read from a file, played from the start on each arming.
class pad_replay {
public:
    enum : s32 { off = 0, running = 1, finished = 2 };

    explicit pad_replay(std::string path) : path_(std::move(path)) {}

    // Reads "%u %u %u %u %u %u %u %u" lines until one does not give eight
    // numbers; false when the file could not be opened.
    static bool read_samples(const char* path, std::vector<pad_sample>& out);

    // Asks for a start at the next read, unless one is running.
    void arm();
    // While a sample is due, its input replaces the record's.
    void apply(pad_state& record);
    s32 state() const { return armed_; }

private:
    std::string path_;
    bool loaded_ = false;
    std::vector<pad_sample> samples_;
    std::size_t next_ = 0;
    bool started_ = false;
    u64 start_us_ = 0;
    s32 armed_ = off;
};

// Buttons and sticks held by the script file; a "replay" word arms the replay.
struct pad_injection {
    u32 buttons = 0;
    s32 lx = -1, ly = -1, rx = -1, ry = -1; // -1: not set

    void apply_to(pad_state& record) const;
};

class pad_script {
public:
    explicit pad_script(std::string path) : path_(std::move(path)) {}

    // Re-reads the file when its modification time changed, at most every
    // 20 ms; a "replay" word arms the replay.
    void poll(u64 now_us, pad_replay& replay);
    const pad_injection& injected() const { return injected_; }

    // The words of a script; replay_word tells whether "replay" was among them.
    static pad_injection parse(std::FILE* file, bool& replay_word);

private:
    std::string path_; // empty: no script
    pad_injection injected_;
    u64 last_check_us_ = 0;
    bool checked_ = false;
    bool seen_ = false;
    s64 seen_seconds_ = 0, seen_nanoseconds_ = 0;
};
