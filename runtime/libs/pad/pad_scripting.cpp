// The recording, the replay and the pad script.
#include "pad_scripting.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pad_maps.h"

// Starts from a zeroed sample so the reserved bytes stay 0. Each stick byte is widened to u32
// before its shift, since ry << 24 in plain int could reach the sign bit. Four centred sticks
// (128) pack to 0x80808080.
pad_sample pad_sample::of(const pad_state& record, u32 time_ms) {
    pad_sample s{};
    s.time_ms = time_ms;
    s.buttons = record.buttons;
    s.sticks = u32{record.lx} | u32{record.ly} << 8 | u32{record.rx} << 16 | u32{record.ry} << 24;
    s.l2 = record.l2;
    s.r2 = record.r2;
    return s;
}

// Undoes the packing: each cast keeps the low 8 bits of the shifted word, so the order must match
// the one in of(). Fields such as touch, motion and the timestamp keep their live values.
void pad_sample::apply_to(pad_state& record) const {
    record.buttons = buttons;
    record.lx = static_cast<u8>(sticks);
    record.ly = static_cast<u8>(sticks >> 8);
    record.rx = static_cast<u8>(sticks >> 16);
    record.ry = static_cast<u8>(sticks >> 24);
    record.l2 = l2;
    record.r2 = r2;
}

// Leaves time_ms out, because the recorder uses this to drop samples in which nothing but the time
// has moved on.
bool pad_sample::same_input(const pad_sample& other) const {
    return buttons == other.buttons && sticks == other.sticks && l2 == other.l2 && r2 == other.r2;
}

pad_recorder::~pad_recorder() {
    if (file_) {
        std::fclose(file_);
    }
}

void pad_recorder::watch_key(bool down, u64 now_us) {
    // Acts on the change from up to down, so holding the key over many reads toggles once.
    // key_down_ is updated before the early return to keep the next comparison right.
    const bool pressed = down && !key_down_;
    key_down_ = down;
    if (!pressed || path_.empty()) {
        return;
    }
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
        std::printf("Runtime: pad recording stopped (%s)\n", path_.c_str());
        return;
    }
    // Mode "w" empties an existing file, so a second recording to the same path replaces the
    // first.
    file_ = std::fopen(path_.c_str(), "w");
    if (!file_) {
        std::printf("Runtime: pad recording not started: cannot create %s (%s)\n", path_.c_str(),
                    std::strerror(errno));
        return;
    }
    // Sets all bits of the last sample, buttons included, so the first real state differs from it
    // and is written even when the pad is at rest.
    std::memset(&last_, 0xFF, sizeof last_);
    start_us_ = now_us;
    std::printf("Runtime: pad recording started (%s, F9 stops)\n", path_.c_str());
}

void pad_recorder::sample(const pad_state& record) {
    if (!file_) {
        return;
    }
    // The record's timestamp and the now_us given to watch_key must come from the same clock, with
    // the record no earlier than the start; the subtraction is unsigned and would wrap.
    const u64 elapsed_ms = (record.timestamp_us - start_us_) / 1000;
    const pad_sample now = pad_sample::of(record, static_cast<u32>(elapsed_ms));
    if (now.same_input(last_)) {
        return;
    }
    std::fprintf(file_, "%u %u %u %u %u %u %u %u\n", now.time_ms, now.buttons, record.lx, record.ly, record.rx,
                 record.ry, record.l2, record.r2);
    // Hands each line to the system at once, so a run that ends abruptly still leaves the changes
    // written so far.
    std::fflush(file_);
    last_ = now;
}

bool pad_replay::read_samples(const char* path, std::vector<pad_sample>& out) {
    std::FILE* file = std::fopen(path, "r");
    if (!file) {
        return false;
    }
    unsigned v[8];
    while (std::fscanf(file, "%u %u %u %u %u %u %u %u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) ==
           8) {
        pad_sample s{};
        s.time_ms = v[0];
        s.buttons = v[1];
        s.sticks = (v[2] & 0xFF) | (v[3] & 0xFF) << 8 | (v[4] & 0xFF) << 16 | (v[5] & 0xFF) << 24;
        s.l2 = static_cast<u8>(v[6]);
        s.r2 = static_cast<u8>(v[7]);
        try {
            // Grows the storage by hand, 1024 samples first and then doubling, inside the try
            // block so that a failed allocation keeps what was already read.
            if (out.size() == out.capacity()) {
                out.reserve(std::max<std::size_t>(1024, out.capacity() * 2));
            }
            out.push_back(s);
        } catch (const std::bad_alloc&) {
            break; // the samples read so far are used
        }
    }
    std::fclose(file);
    return true;
}

void pad_replay::arm() {
    // Works from off and from finished alike. Clearing started_ makes the next apply() take a new
    // start time and rewind; the samples themselves are loaded once and reused.
    if (armed_ != running) {
        armed_ = running;
        started_ = false;
    }
}

void pad_replay::apply(pad_state& record) {
    if (armed_ != running) {
        return;
    }
    const u64 now = record.timestamp_us;
    if (!started_) {
        started_ = true;
        if (!loaded_) {
            loaded_ = true;
            if (!path_.empty()) {
                read_samples(path_.c_str(), samples_);
            }
            std::printf("Runtime: pad replay of %zu samples from %s\n", samples_.size(),
                        path_.empty() ? "(unset)" : path_.c_str());
        }
        start_us_ = now;
        next_ = 0;
    }
    if (samples_.empty()) {
        return; // an empty replay never finishes: live input stays
    }
    const u64 t = (now - start_us_) / 1000;
    // next_ counts the samples already due, so the one in force is next_ - 1. With samples at 0,
    // 100 and 250 ms and t = 120, next_ becomes 2 and the 100 ms sample is held.
    while (next_ < samples_.size() && samples_[next_].time_ms <= t) {
        ++next_;
    }
    // Before the first sample's time the live input passes through.
    if (next_ == 0) {
        return;
    }
    const pad_sample& last = samples_[next_ - 1];
    // Holds the last sample for 500 ms more: one at 250 ms still applies at t = 750, and at 751
    // the replay ends and live input returns.
    if (next_ == samples_.size() && u64{last.time_ms} + 500 < t) {
        std::printf("Runtime: pad replay finished\n");
        armed_ = finished;
        return;
    }
    last.apply_to(record);
}

void pad_injection::apply_to(pad_state& record) const {
    // Adds to the live buttons without releasing any. A scripted l2 or r2 also pulls its analogue
    // trigger fully, so both views of the trigger agree.
    record.buttons |= buttons;
    if (buttons & pad_bit::l2) {
        record.l2 = 255;
    }
    if (buttons & pad_bit::r2) {
        record.r2 = 255;
    }
    const struct {
        s32 value;
        u8& stick;
    } sticks[] = {{lx, record.lx}, {ly, record.ly}, {rx, record.rx}, {ry, record.ry}};
    // The stick member is a reference, so the write reaches the record although the array is
    // const. A value of -1 leaves the live stick alone.
    for (const auto& s : sticks) {
        if (s.value >= 0) {
            s.stick = static_cast<u8>(s.value);
        }
    }
}

pad_injection pad_script::parse(std::FILE* file, bool& replay_word) {
    pad_injection script;
    replay_word = false;
    char word[64];
    while (std::fscanf(file, "%63s", word) == 1) {
        for (const pad_name& row : kPadNames) {
            // The match is exact, including case; a word that fits nothing is ignored.
            if (std::strcmp(word, row.name) == 0) {
                script.buttons |= row.bits;
            }
        }
        s32* sticks[] = {&script.lx, &script.ly, &script.rx, &script.ry};
        const char* prefixes[] = {"lx=", "ly=", "rx=", "ry="};
        for (int i = 0; i < 4; ++i) {
            // "lx=300" gives 255, and "lx=-5" or "lx=" gives 0, so a script cannot produce the -1
            // that means not set. The last word for a stick wins.
            if (std::strncmp(word, prefixes[i], 3) == 0) {
                const long value = std::strtol(word + 3, nullptr, 10);
                *sticks[i] = static_cast<s32>(std::clamp(value, 0L, 255L));
            }
        }
        if (std::strcmp(word, "replay") == 0) {
            replay_word = true;
        }
    }
    return script;
}

void pad_script::poll(u64 now_us, pad_replay& replay) {
    // checked_ lets the first poll through whatever the clock reads; after that, calls within
    // 20,000 microseconds return before touching the file system.
    if (path_.empty() || (checked_ && now_us - last_check_us_ < 20000)) {
        return;
    }
    checked_ = true;
    last_check_us_ = now_us;
    struct stat info {};
    // A missing file leaves the last injection in force.
    if (::stat(path_.c_str(), &info) != 0) {
        return;
    }
    if (seen_ && info.st_mtim.tv_sec == seen_seconds_ && info.st_mtim.tv_nsec == seen_nanoseconds_) {
        return;
    }
    std::FILE* file = std::fopen(path_.c_str(), "r");
    if (!file) {
        return;
    }
    // Noted after the open succeeds, so a failed open is tried again at the next check.
    seen_ = true;
    seen_seconds_ = info.st_mtim.tv_sec;
    seen_nanoseconds_ = info.st_mtim.tv_nsec;
    bool replay_word = false;
    // Replaces the whole injection, so a button or stick no longer named in the file is let go.
    injected_ = parse(file, replay_word);
    std::fclose(file);
    if (replay_word) {
        replay.arm();
    }
    std::printf("Runtime: pad file: buttons 0x%x sticks %d %d %d %d\n", injected_.buttons, injected_.lx,
                injected_.ly, injected_.rx, injected_.ry);
}
