// The pad library's entry points, its binding table and its exit report.
#include <cstdio>
#include <string>

#include "binding_table.h"
#include "console_error.h"
#include "guest_access.h"
#include "pad.h"
#include "pad_library.h"

namespace {

// Turns the game's calls into calls on the one process-wide pad_library. Entry points that take a
// handle check it first, then the pointers, and answer with a console code. Records cross to and
// from game memory through the guest_ helpers, so the library works on local copies. The game has
// to call init and then open before a handle passes.
constexpr s32 kPadHandle = 1;
constexpr s32 kMaxReadCount = 64;

pad_library& pad() { return pad_library::process(); }

// The number alone is not enough: after a close the same 1 is refused until the next open, so a
// second close gives kPadBadHandle.
bool handle_ok(s32 handle) { return handle == kPadHandle && pad().is_open(); }

s32 pad_init() {
    pad().initialize();
    return kConsoleOk;
}

s32 pad_open(s32 user_id, s32 port_type, s32 index, const void*) { return pad().open(user_id, port_type, index); }

s32 pad_close(s32 handle) {
    if (!handle_ok(handle)) {
        return kPadBadHandle;
    }
    pad().close();
    return kConsoleOk;
}

// A record the game cannot receive is its bad argument, and costs no read.
s32 read_into(pad_state* out) {
    if (!guest_writable(out, sizeof *out)) {
        return kPadBadArgument;
    }
    // The read uses up pending mouse motion and wheel steps, which is why the target is checked
    // before it.
    pad_state record{};
    pad().read(record);
    return guest_store(out, record) ? kConsoleOk : kPadBadArgument;
}

s32 pad_read_state(s32 handle, pad_state* out) {
    if (!handle_ok(handle)) {
        return kPadBadHandle;
    }
    return out ? read_into(out) : kPadBadArgument;
}

s32 pad_read(s32 handle, pad_state* out, s32 count) {
    if (!handle_ok(handle)) {
        return kPadBadHandle;
    }
    if (!out || count < 1 || count > kMaxReadCount) {
        return kPadBadArgument;
    }
    // Whatever count asks for, one record is written, the current state, and the answer is the
    // number of records, 1.
    const s32 result = read_into(out);
    return result == kConsoleOk ? 1 : result;
}

s32 pad_controller_information(s32 handle, pad_controller_info* out) {
    if (!handle_ok(handle)) {
        return kPadBadHandle;
    }
    if (!out) {
        return kPadBadArgument;
    }
    return guest_store(out, pad().controller_information()) ? kConsoleOk : kPadBadArgument;
}

// Two bytes: the large (low-frequency) motor, then the small one.
s32 pad_set_vibration(s32 handle, const u8* motors) {
    if (!handle_ok(handle)) {
        return kPadBadHandle;
    }
    // Copied in first, so that a bad pointer gives kPadBadArgument and leaves the motors as they
    // were.
    u8 speeds[2];
    if (!motors || !guest_copy_in(speeds, motors, sizeof speeds)) {
        return kPadBadArgument;
    }
    pad().vibrate(speeds[0], speeds[1]);
    return kConsoleOk;
}

// The light bar, the motion sensors and their corrections are not driven.
s32 pad_accept(s32 handle) { return handle_ok(handle) ? kConsoleOk : kPadBadHandle; }

const runtime_binding kPadBindings[] = {
    KW_BIND("scePadSetLightBar", pad_accept),
    KW_BIND("scePadResetLightBar", pad_accept),
    KW_BIND("scePadInit", pad_init),
    KW_BIND("scePadOpen", pad_open),
    KW_BIND("scePadClose", pad_close),
    KW_BIND("scePadReadState", pad_read_state),
    KW_BIND("scePadRead", pad_read),
    KW_BIND("scePadGetControllerInformation", pad_controller_information),
    KW_BIND("scePadSetVibration", pad_set_vibration),
    KW_BIND("scePadResetOrientation", pad_accept),
    KW_BIND("scePadSetAngularVelocityDeadbandState", pad_accept),
    KW_BIND("scePadSetTiltCorrectionState", pad_accept),
    KW_BIND("scePadSetMotionSensorState", pad_accept),
};

} // namespace

KW_BINDINGS(pad, kPadBindings)

extern "C" void runtime_pad_report() { std::fputs(pad().report().c_str(), stdout); }
