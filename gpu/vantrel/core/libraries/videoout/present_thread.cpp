// The present thread: the vblank clock the game sees through its events and
// status, the frame limit, the flips taken at vblanks or frame deadlines,
// and the blank frames drawn while the game shows nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/thread.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_exports.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/vblank_pacer.h"
#include "emulator_settings.h"
#include "kw_settings.h"
#include "kw_settings_environment.h"

namespace Libraries::VideoOut {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr s64 kSecondNs = 1'000'000'000;

// The frame limit at this vblank, 0 for none. KW_FPS_LIMIT, when set, alone
// decides; otherwise the settings' cap (the display's rate at a 480 Hz
// vblank) and the engine's rate, the lower of them when both are set.
u32 FrameLimitNow(s32 vblank_hz) {
    static const bool fps_limit_set = KwSettings::EnvOn(KwSettings::Env::FpsLimit, KwSettings::Reading::Set);
    s32 limit = 0;
    if (fps_limit_set) {
        limit = EmulatorSettingsImpl::GetFrameLimit();
    } else {
        const s32 cap = vblank_hz == 480 ? EmulatorSettingsImpl::GetFrameLimit() : KwSettings::Get()->fps_limit.get();
        const s32 engine = KwSettings::EngineFpsNow();
        if (cap != 0) {
            limit = engine < cap ? engine : cap;
        } else {
            limit = engine < vblank_hz ? engine : 0;
        }
    }
    return limit > 0 ? static_cast<u32>(limit) : 0;
}

nanoseconds FrameInterval(u32 limit) { return limit != 0 ? nanoseconds{kSecondNs / limit} : nanoseconds{0}; }

} // namespace

void VideoOutDriver::Vblank(VideoOutPort& port) {
    {
        std::scoped_lock lock{port.vo_mutex};
        SceVideoOutVblankStatus& status = port.vblank_status;
        // The events carry the count before this vblank.
        const u64 trigger = (status.count << 16) | kVblankEventIdent;
        for (const u64 handle : port.vblank_events) {
            if (const auto queue = Kernel::GetEqueue(handle)) {
                queue->TriggerEvent(kVblankEventIdent, Kernel::OrbisKernelEvent::VideoOut,
                                    reinterpret_cast<void*>(trigger));
            }
        }
        ++status.count;
        status.process_time = Kernel::sceKernelGetProcessTime();
        status.tsc = Kernel::sceKernelReadTsc();
    }
    port.vblank_cv.notify_all();
}

void VideoOutDriver::PresentThread(std::stop_token stop) {
    const s32 rate_hz = vblank_hz;
    const nanoseconds period{kSecondNs / rate_hz};
    Common::SetCurrentThreadName("Vantrel:PresentThread");
    Common::SetCurrentThreadRealtime(period);
    Common::AccurateTimer timer{period};

    u32 limit = FrameLimitNow(rate_hz);
    nanoseconds interval = FrameInterval(limit);
    // Under a limit, flips are released by this deadline.
    Clock::time_point deadline = Clock::now();
    std::printf("VideoOut: vblank %u Hz, frame limit %u FPS\n", static_cast<u32>(rate_hz), limit);
    std::fflush(stdout);
    KwVblank::Pacer pacer{rate_hz};
    VideoOutPort& port = main_port;
    // Whole vblanks since the last flip, and whether any frame was shown.
    u32 flipless_vblanks = 0;
    bool shown = false;

    while (!stop.stop_requested()) {
        KwSettings::SyncEngineFps();
        const u32 next = FrameLimitNow(rate_hz);
        if (next != limit) {
            limit = next;
            interval = FrameInterval(limit);
            deadline = Clock::now();
            std::printf("VideoOut: frame limit %u FPS\n", limit);
            std::fflush(stdout);
        }
        if (limit == 0 && pacer.Wait()) {
            timer = Common::AccurateTimer{period};
        }
        timer.Start();
        const Clock::time_point vblank_end = Clock::now() + period;

        const s32 flip_rate = std::max(Load(port.flip_rate), 0);
        u64 vblank_count = 0;
        {
            std::scoped_lock lock{port.vo_mutex};
            vblank_count = port.vblank_status.count;
        }
        bool flipped = false;
        if ((limit == 0 || deadline <= Clock::now()) && vblank_count % (static_cast<u64>(flip_rate) + 1) == 0) {
            if (const std::optional<Request> request = PopRequest()) {
                if (limit != 0) {
                    // A late frame moves the deadline at most one interval
                    // into the past: no burst of flips follows a stall.
                    deadline = std::max(deadline + interval, Clock::now() - interval);
                }
                Flip(*request);
                flipped = true;
            } else if (timer.Remainder().count() < 0 && !Load(port.is_open)) {
                DrawBlankFrame();
                shown = true;
            }
        }
        // A whole vblank without a flip: the window gets what the overlay
        // has to show or take away (a menu, a toast, a dialog), over the
        // last frame, or over a blank one before the game showed any.
        if (!flipped && flipless_vblanks >= 1 && presenter && presenter->NeedsRedraw()) {
            if (shown) {
                DrawLastFrame();
            } else {
                DrawBlankFrame();
                shown = true;
            }
        }
        shown |= flipped;
        flipless_vblanks = flipped ? 0 : std::min(flipless_vblanks + 1, 2u);

        Vblank(port);

        if (limit == 0 || flip_rate != 0) {
            timer.End();
            continue;
        }
        // Under a limit, flips between vblanks as their deadlines come.
        while (!stop.stop_requested()) {
            {
                std::unique_lock lock{mutex};
                if (!request_cv.wait_until(lock, stop, vblank_end, [this] { return !requests.empty(); })) {
                    break;
                }
            }
            if (Clock::now() < deadline) {
                if (vblank_end <= deadline) {
                    break; // the request waits for a later vblank
                }
                std::this_thread::sleep_until(deadline);
            }
            if (const std::optional<Request> request = PopRequest()) {
                deadline = std::max(deadline + interval, Clock::now() - interval);
                Flip(*request);
                flipless_vblanks = 0;
                shown = true;
            } else {
                break; // its frame is still being drawn: a later vblank takes it
            }
        }
        std::this_thread::sleep_until(vblank_end);
    }
}

} // namespace Libraries::VideoOut
