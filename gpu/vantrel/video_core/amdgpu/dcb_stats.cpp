/*
 * Adds up what the packets of graphics buffers hold and prints the rates about every five seconds.
 * Count walks one buffer into local tallies, then merges them under one mutex into the totals for
 * submitted or for indirect buffers. When a submitted buffer finds the interval over, the same
 * call prints both totals, zeroes them and starts the next interval.
 */
#include "video_core/amdgpu/dcb_stats.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kw_settings_environment.h"
#include "video_core/amdgpu/pm4_opcodes.h"

namespace AmdGpu::DcbStats {
namespace {

// Totals of one interval. Assigning an empty value restarts them, so each field needs its default
// of zero.
struct Kind {
    u64 buffers = 0;
    u64 buffers_with_draws = 0;
    u64 draws = 0;
    u64 dispatches = 0;
    u64 max_draws = 0;
    u64 indirect_buffers = 0;
    u64 dwords = 0;
    u64 clear_state_first = 0; // buffers with draws whose state starts with CLEAR_STATE
    u64 ctx_writes = 0;        // register values written before the first draw
    u64 sh_writes = 0;
    std::array<u64, 6> histogram{};
};

struct State {
    std::mutex mutex;
    Kind submitted;
    Kind indirect;
    // The first interval starts when the library is loaded.
    std::chrono::steady_clock::time_point interval_start = std::chrono::steady_clock::now();
};

State state_at_load;

bool IsDraw(u32 op) {
    switch (op) {
    case 0x24: case 0x25: case 0x27: case 0x2C: case 0x2D: case 0x35: case 0x38: case 0x9D:
        return true;
    default:
        return false;
    }
}

// The result indexes the six histogram entries, and the limits match the labels in Print: 9 draws
// give 1, 10 give 2, 2000 give 5.
u32 Bucket(u64 draws) {
    if (draws == 0) return 0;
    if (draws < 10) return 1;
    if (draws < 100) return 2;
    if (draws < 500) return 3;
    if (draws < 2000) return 4;
    return 5;
}

void Print(const char* name, const Kind& k, double seconds) {
    // With no draw buffers the divisor becomes 1 and the sums over it are 0, so the averages print
    // as 0 and not as NaN.
    const double with_draws = static_cast<double>(std::max<u64>(k.buffers_with_draws, 1));
    std::printf("DCB stats %s: %.0f buffers/s (%.0f with draws), %.0f draws/s, %.0f dispatches/s, max %llu draws in "
                "one buffer, %.0f IBs/s, %.0f kdw/s; draw buffers: %.0f%% start with ClearState, %.0f ctx + %.0f sh "
                "reg writes before first draw; draws/buffer hist 0:%llu 1-9:%llu 10-99:%llu 100-499:%llu "
                "500-1999:%llu 2000+:%llu\n",
                name, k.buffers / seconds, k.buffers_with_draws / seconds, k.draws / seconds, k.dispatches / seconds,
                static_cast<unsigned long long>(k.max_draws), k.indirect_buffers / seconds,
                k.dwords / seconds / 1000.0, 100.0 * k.clear_state_first / with_draws, k.ctx_writes / with_draws,
                k.sh_writes / with_draws, static_cast<unsigned long long>(k.histogram[0]),
                static_cast<unsigned long long>(k.histogram[1]), static_cast<unsigned long long>(k.histogram[2]),
                static_cast<unsigned long long>(k.histogram[3]), static_cast<unsigned long long>(k.histogram[4]),
                static_cast<unsigned long long>(k.histogram[5]));
}

} // namespace

bool Enabled() {
    static const bool on = KwSettings::EnvOn(KwSettings::Env::DcbStats);
    return on;
}

void Count(std::span<const u32> dcb, u32 depth) {
    u64 draws = 0, dispatches = 0, ibs = 0, ctx = 0, sh = 0;
    bool clear_state = false;
    std::size_t at = 0;
    while (at < dcb.size()) {
        const PM4Header header{dcb[at]};
        if (header.Type() == PM4Type::Type2) {
            ++at;
            continue;
        }
        // What was counted so far is still merged below, and dwords takes the full buffer size.
        if (header.Type() != PM4Type::Type3) {
            break;
        }
        const u32 op = header.type3.opcode;
        const u32 n = header.NumBodyDwords();
        if (IsDraw(op)) {
            ++draws;
        } else if (op == 0x15 || op == 0x16) {
            ++dispatches;
        } else if (op == 0x3F) {
            ++ibs;
        } else if (draws == 0) {
            if (op == 0x12) {
                clear_state = true;
            } else if (op == 0x69) {
                // The body's first dword is not counted as a value: a body of 5 adds 4.
                ctx += n - 1;
            } else if (op == 0x76) {
                sh += n - 1;
            }
        }
        // Widened before the addition, so the sum cannot wrap. A body that reaches past the end
        // just ends the loop.
        at += std::size_t{n} + 1;
    }

    State& s = state_at_load;
    // Held to the end of the function, so no other thread's buffer can fall between the report and
    // the reset.
    std::scoped_lock lock{s.mutex};
    Kind& k = depth == 0 ? s.submitted : s.indirect;
    ++k.buffers;
    k.draws += draws;
    k.dispatches += dispatches;
    k.max_draws = std::max(k.max_draws, draws);
    k.indirect_buffers += ibs;
    k.dwords += dcb.size();
    ++k.histogram[Bucket(draws)];
    // ctx and sh are averaged per buffer with draws, so those of a drawless buffer are dropped.
    if (draws != 0) {
        ++k.buffers_with_draws;
        k.clear_state_first += clear_state ? 1 : 0;
        k.ctx_writes += ctx;
        k.sh_writes += sh;
    }
    if (depth != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - s.interval_start).count();
    // The true length divides the totals: 1200 draws in 6 seconds print as 200 draws/s.
    if (seconds < 5.0) {
        return;
    }
    Print("submitted", s.submitted, seconds);
    Print("indirect", s.indirect, seconds);
    std::fflush(stdout);
    s.submitted = {};
    s.indirect = {};
    s.interval_start = now;
}

} // namespace AmdGpu::DcbStats
