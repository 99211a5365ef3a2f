// The console's result codes for every service of the runtime: 0 for
// success, else a code with the high bit set. The kernel's codes are
// 0x80020000 plus the BSD error number, and its POSIX forms answer that
// number alone; each library has a code range of its own.
#pragma once

#include "types.h"

// The one integer type of a console result.
using console_code = s32;

// Every other constant code in this header has its high bit set, so it is negative as a signed
// 32-bit value and `code < 0` detects failure. For example, 0x80020016 reads as -2147352554.
inline constexpr console_code kConsoleOk = 0;

// BSD error numbers, as the game's errno holds them.
namespace bsd_errno {
// These are literals, not the host's errno macros, because the host may number the same error
// differently. Linux agrees with BSD up to 34 except at 11, and the two part ways above that.
inline constexpr int eperm = 1;
inline constexpr int esrch = 3;
// Also the fallback of runtime_guest_errno, so a 5 that came through it can stand for a host error
// without a mapping and not just a failed transfer.
inline constexpr int eio = 5;
// On a Linux host 11 is EAGAIN, so a raw host number used here would report a retryable condition
// as a deadlock.
inline constexpr int edeadlk = 11;
inline constexpr int enomem = 12;
inline constexpr int eacces = 13;
inline constexpr int efault = 14;
inline constexpr int ebusy = 16;
inline constexpr int einval = 22;
inline constexpr int enospc = 28;
// A Linux EAGAIN, 11, has to pass through runtime_guest_errno to become 35. Given straight to
// kernel_code it would yield 0x8002000B, which is kernel_error::edeadlk.
inline constexpr int eagain = 35;
inline constexpr int etimedout = 60;
// Like eio, enotempty, enosys and eoverflow, this number has no constant in kernel_error; its
// kernel code still arises when kernel_code_of_host translates a host ELOOP, giving 0x8002003E.
inline constexpr int eloop = 62;
inline constexpr int enametoolong = 63;
inline constexpr int enotempty = 66;
inline constexpr int enosys = 78;
inline constexpr int eoverflow = 84;
// Linux has 125 for this error, and its own 85 means something else, so neither number can be
// carried across without the map.
inline constexpr int ecanceled = 85;
} // namespace bsd_errno

// The kernel's code for a BSD error number.
constexpr console_code kernel_code(int bsd_number) {
    // The base has its low 16 bits clear, so the OR equals an addition for numbers from 0 to
    // 0xFFFF: 22 gives 0x80020016, and posix_code masks that back to 22. A negative number would
    // overwrite the base. Zero gives 0x80020000, which is not kConsoleOk, so success must be
    // handled before calling this or kernel_code_of_host.
    return static_cast<console_code>(0x80020000u | static_cast<u32>(bsd_number));
}

// The POSIX forms answer the BSD number: the code's low 16 bits.
constexpr int posix_code(console_code code) { return code & 0xFFFF; }

// The kernel's codes in use, named after their BSD error numbers.
namespace kernel_error {
// Each code here is computed from its bsd_errno entry, so the kernel form and the POSIX form of an
// error cannot drift apart. Change a number there, not here.
inline constexpr console_code eperm = kernel_code(bsd_errno::eperm);
inline constexpr console_code esrch = kernel_code(bsd_errno::esrch);
inline constexpr console_code edeadlk = kernel_code(bsd_errno::edeadlk);
inline constexpr console_code enomem = kernel_code(bsd_errno::enomem);
inline constexpr console_code eacces = kernel_code(bsd_errno::eacces);
inline constexpr console_code efault = kernel_code(bsd_errno::efault);
inline constexpr console_code ebusy = kernel_code(bsd_errno::ebusy);
inline constexpr console_code einval = kernel_code(bsd_errno::einval);
inline constexpr console_code enospc = kernel_code(bsd_errno::enospc);
// 35 is 0x23, so this is 0x80020023. The hexadecimal tail of a logged kernel code has to be
// converted to decimal before it is looked up in bsd_errno.
inline constexpr console_code eagain = kernel_code(bsd_errno::eagain);
inline constexpr console_code etimedout = kernel_code(bsd_errno::etimedout);
inline constexpr console_code enametoolong = kernel_code(bsd_errno::enametoolong);
inline constexpr console_code ecanceled = kernel_code(bsd_errno::ecanceled);
} // namespace kernel_error

// The system-module library's codes.
inline constexpr console_code kSysmoduleInvalidId = static_cast<console_code>(0x805A1000);
// posix_code is meaningful for kernel codes only. Applied to this one it would return 0x1001, or
// 4097, which is no BSD error number.
inline constexpr console_code kSysmoduleNotLoaded = static_cast<console_code>(0x805A1001);

// The real-time clock library's codes.
inline constexpr console_code kRtcNullPointer = static_cast<console_code>(0x80B50002);
inline constexpr console_code kRtcNegativeTime = static_cast<console_code>(0x80B50003);
// From here to the microsecond code the values are consecutive, from the largest date field to the
// smallest: year 0x80B50008, month 0x80B50009, and so on to 0x80B5000E. Keep that order if a
// field's code is ever derived from its position.
inline constexpr console_code kRtcBadYear = static_cast<console_code>(0x80B50008);
inline constexpr console_code kRtcBadMonth = static_cast<console_code>(0x80B50009);
inline constexpr console_code kRtcBadDay = static_cast<console_code>(0x80B5000A);
inline constexpr console_code kRtcBadHour = static_cast<console_code>(0x80B5000B);
inline constexpr console_code kRtcBadMinute = static_cast<console_code>(0x80B5000C);
inline constexpr console_code kRtcBadSecond = static_cast<console_code>(0x80B5000D);
inline constexpr console_code kRtcBadMicrosecond = static_cast<console_code>(0x80B5000E);

// The pad library's codes.
inline constexpr console_code kPadBadArgument = static_cast<console_code>(0x80920001);
// A bad handle and a bad argument are separate answers, 0x80920003 and 0x80920001, so a check on
// one should not return the other.
inline constexpr console_code kPadBadHandle = static_cast<console_code>(0x80920003);
inline constexpr console_code kPadAlreadyOpen = static_cast<console_code>(0x80920004);
inline constexpr console_code kPadNotInitialized = static_cast<console_code>(0x80920005);
// The audio-output library's codes.
namespace audio_out_error {
// Several names in this namespace recur elsewhere with other values: bad_port and bad_format in
// ngs2_error, already_initialized and not_initialized in np_error. Keep the qualifier at the point
// of use, since pulling two of these namespaces into one scope makes the shared names ambiguous.
inline constexpr console_code port_not_open = static_cast<console_code>(0x80260001);
inline constexpr console_code bad_port = static_cast<console_code>(0x80260003);
inline constexpr console_code null_pointer = static_cast<console_code>(0x80260004);
inline constexpr console_code no_port = static_cast<console_code>(0x80260005);
inline constexpr console_code bad_frames = static_cast<console_code>(0x80260006);
inline constexpr console_code bad_format = static_cast<console_code>(0x80260007);
inline constexpr console_code bad_rate = static_cast<console_code>(0x80260008);
inline constexpr console_code bad_volume = static_cast<console_code>(0x80260009);
inline constexpr console_code bad_type = static_cast<console_code>(0x8026000A);
inline constexpr console_code already_initialized = static_cast<console_code>(0x8026000E);
inline constexpr console_code not_initialized = static_cast<console_code>(0x8026000F);
} // namespace audio_out_error
// The video decoding library's codes.
namespace videodec_error {
// The low half of this code is zero, yet it is a failure. Test the whole value or its sign, never
// the low 16 bits alone.
inline constexpr console_code failed = static_cast<console_code>(0x80C10000);
inline constexpr console_code bad_size = static_cast<console_code>(0x80C10002);
inline constexpr console_code no_decoder = static_cast<console_code>(0x80C10003);
inline constexpr console_code bad_input_size = static_cast<console_code>(0x80C10009);
inline constexpr console_code no_input_data = static_cast<console_code>(0x80C1000A);
inline constexpr console_code buffer_too_small = static_cast<console_code>(0x80C1000B);
inline constexpr console_code no_buffer = static_cast<console_code>(0x80C1000C);
inline constexpr console_code null_record = static_cast<console_code>(0x80C1000F);
} // namespace videodec_error
// The font library's codes.
inline constexpr console_code kFontNoFreeType = static_cast<console_code>(0x80460001);
// The font codes ascend but leave gaps, such as 0x80460006 between the bad-font and bad-renderer
// codes, so a new one needs an explicit value rather than the previous one plus one.
inline constexpr console_code kFontBadArgument = static_cast<console_code>(0x80460002);
inline constexpr console_code kFontNoMemoryRecord = static_cast<console_code>(0x80460003);
inline constexpr console_code kFontBadLibrary = static_cast<console_code>(0x80460004);
inline constexpr console_code kFontBadFont = static_cast<console_code>(0x80460005);
inline constexpr console_code kFontBadRenderer = static_cast<console_code>(0x80460007);
inline constexpr console_code kFontFileUnreadable = static_cast<console_code>(0x80460011);
inline constexpr console_code kFontDataRejected = static_cast<console_code>(0x80460019);
inline constexpr console_code kFontNoSlot = static_cast<console_code>(0x80460033);
inline constexpr console_code kFontNoSystemFont = static_cast<console_code>(0x80460036);
// A missing code and a missing glyph have neighbouring but distinct values, 0x80460041 and
// 0x80460042, so a caller can tell the two apart.
inline constexpr console_code kFontNoCode = static_cast<console_code>(0x80460041);
inline constexpr console_code kFontNoGlyph = static_cast<console_code>(0x80460042);
inline constexpr console_code kFontBadSurface = static_cast<console_code>(0x80460050);
inline constexpr console_code kFontNoRenderer = static_cast<console_code>(0x80460061);

// The common dialogs' codes.
inline constexpr console_code kDialogNotInitialized = static_cast<console_code>(0x80B80003);
// The dialog state codes are separate values: not initialized is 3, already initialized 4, not
// finished 5 and not running 0x0B in the low half. Returning the wrong one tells the caller of a
// different state.
inline constexpr console_code kDialogAlreadyInitialized = static_cast<console_code>(0x80B80004);
inline constexpr console_code kDialogNotFinished = static_cast<console_code>(0x80B80005);
inline constexpr console_code kDialogBadProgressTarget = static_cast<console_code>(0x80B8000A);
inline constexpr console_code kDialogNotRunning = static_cast<console_code>(0x80B8000B);
inline constexpr console_code kDialogNullArgument = static_cast<console_code>(0x80B8000D);

// The text-input dialog's codes.
inline constexpr console_code kImeBusy = static_cast<console_code>(0x80BC0003);
inline constexpr console_code kImeBadParameter = static_cast<console_code>(0x80BC0004);
// Not the same value as kDialogNotFinished, 0x80B80005: the text-input dialog has its own range,
// and this code sits in its 0x01xx part, away from the two above.
inline constexpr console_code kImeNotFinished = static_cast<console_code>(0x80BC0101);

// The trophy library's codes.
inline constexpr console_code kTrophyBadArgument = static_cast<console_code>(0x80551604);
// The upper half 0x8055 is shared by the trophy, NP, web API and leaderboard codes, so it does not
// identify the library; here the next byte, 0x16, sets the trophy codes apart.
inline constexpr console_code kTrophyAlreadyUnlocked = static_cast<console_code>(0x80551609);
namespace ngs2_error {
// The third hexadecimal digit of the low half groups most of these: 0x02xx covers buffers, systems
// and racks, 0x03xx voices with their events and ports, 0x04xx wave data, and 0x0700 the matrix.
inline constexpr console_code no_memory = static_cast<console_code>(0x804A0001);
inline constexpr console_code bad_output = static_cast<console_code>(0x804A0053);
inline constexpr console_code bad_record = static_cast<console_code>(0x804A0206);
inline constexpr console_code bad_buffers = static_cast<console_code>(0x804A0207);
inline constexpr console_code bad_system = static_cast<console_code>(0x804A0230);
inline constexpr console_code bad_rack_id = static_cast<console_code>(0x804A0260);
inline constexpr console_code bad_rack = static_cast<console_code>(0x804A0261);
inline constexpr console_code bad_voice = static_cast<console_code>(0x804A0300);
inline constexpr console_code bad_voice_index = static_cast<console_code>(0x804A0302);
inline constexpr console_code bad_event = static_cast<console_code>(0x804A0303);
inline constexpr console_code bad_port = static_cast<console_code>(0x804A0304);
inline constexpr console_code bad_format = static_cast<console_code>(0x804A0400);
inline constexpr console_code unsupported_wave = static_cast<console_code>(0x804A0402);
inline constexpr console_code bad_wave = static_cast<console_code>(0x804A0408);
inline constexpr console_code bad_matrix = static_cast<console_code>(0x804A0700);
} // namespace ngs2_error

// The audio decoding library's codes.
inline constexpr console_code kAjmBadContext = static_cast<console_code>(0x80930002);
// Context, instance and batch each have their own code, 0x80930002 to 0x80930004, so the answer
// shows which of the three was rejected.
inline constexpr console_code kAjmBadInstance = static_cast<console_code>(0x80930003);
inline constexpr console_code kAjmBadBatch = static_cast<console_code>(0x80930004);
inline constexpr console_code kAjmBadArgument = static_cast<console_code>(0x80930005);
inline constexpr console_code kAjmNoSlot = static_cast<console_code>(0x80930007);
inline constexpr console_code kAjmRegistered = static_cast<console_code>(0x80930009);
inline constexpr console_code kAjmNotRegistered = static_cast<console_code>(0x8093000A);
inline constexpr console_code kAjmNoChannels = static_cast<console_code>(0x8093000B);
inline constexpr console_code kAjmMalformed = static_cast<console_code>(0x80930011);

// The save-data library's codes.
inline constexpr console_code kSaveDataBadArgument = static_cast<console_code>(0x809F0000);
// The bad-argument code just above ends in 0000, so masking it with posix_code would give 0 and
// look like success. Compare save-data codes whole.
inline constexpr console_code kSaveDataNotInitialized = static_cast<console_code>(0x809F0001);
inline constexpr console_code kSaveDataNoSlot = static_cast<console_code>(0x809F0004);
inline constexpr console_code kSaveDataExists = static_cast<console_code>(0x809F0007);
inline constexpr console_code kSaveDataNotFound = static_cast<console_code>(0x809F0008);
inline constexpr console_code kSaveDataFileSystem = static_cast<console_code>(0x809F000B);
inline constexpr console_code kSaveDataNoFreeSlot = static_cast<console_code>(0x809F000C);
inline constexpr console_code kSaveDataBusy = static_cast<console_code>(0x809F000D);
inline constexpr console_code kSaveDataBadUser = static_cast<console_code>(0x809F0011);
inline constexpr console_code kSaveDataNoMemory = static_cast<console_code>(0x809F0012);

// The user service's codes.
inline constexpr console_code kUserServiceBadArgument = static_cast<console_code>(0x80960005);
// Having no event is a negative code like a real failure, so a caller that polls must compare with
// this value exactly; a test for `< 0` cannot tell it from a bad argument.
inline constexpr console_code kUserServiceNoEvent = static_cast<console_code>(0x80960007);
inline constexpr console_code kUserServiceBufferTooSmall = static_cast<console_code>(0x8096000A);

// The system service's codes.
inline constexpr console_code kSystemServiceBadArgument = static_cast<console_code>(0x80A10003);
// Same meaning as the user service's no-event code but a different value, 0x80A10004 against
// 0x80960007, so the two cannot be swapped.
inline constexpr console_code kSystemServiceNoEvent = static_cast<console_code>(0x80A10004);

// PlayGo's codes.
inline constexpr console_code kPlayGoBadHandle = static_cast<console_code>(0x80B20009);
inline constexpr console_code kPlayGoBadPointer = static_cast<console_code>(0x80B2000A);
inline constexpr console_code kPlayGoBadSize = static_cast<console_code>(0x80B2000B);
inline constexpr console_code kPlayGoBadChunk = static_cast<console_code>(0x80B2000C);

// The network, network-control and HTTP libraries' codes, as an offline
// console answers.
inline constexpr console_code kNetUnreachable = static_cast<console_code>(0x80410133);
// Both network codes are kNetErrorBase plus a number: this one adds 0x16, which is 22, and
// kNetUnreachable adds 0x33, which is 51.
inline constexpr console_code kNetNoFamily = static_cast<console_code>(0x80410116);
inline constexpr console_code kNetCtlBadArgument = static_cast<console_code>(0x80412107);
inline constexpr console_code kNetCtlNotConnected = static_cast<console_code>(0x80412108);
inline constexpr console_code kHttpBadArgument = static_cast<console_code>(0x80431077);
inline constexpr console_code kHttpNoConnection = static_cast<console_code>(0x80431063);

// NP's codes for a signed-out user.
inline constexpr console_code kNpBadArgument = static_cast<console_code>(0x80550003);
// The bad-argument code above equals np_error::bad_argument, 0x80550003. The two names are
// interchangeable, but they cannot both be case labels in one switch.
inline constexpr console_code kNpSignedOut = static_cast<console_code>(0x80550006);
inline constexpr console_code kNpDifferent = static_cast<console_code>(0x80550609);

// The codes of the libraries an offline console without the devices
// answers: video output's stereo buffers, voice, audio input, mouse, disc
// map and reliable UDP.
inline constexpr console_code kVideoOutUnsupported = static_cast<console_code>(0x80290001);
// Shares the upper half 0x8029 with the video-output code above, as audio input shares 0x8026 with
// audio output. Only the full value separates such libraries.
inline constexpr console_code kVoiceBadArgument = static_cast<console_code>(0x8029000B);
inline constexpr console_code kAudioInUnsupported = static_cast<console_code>(0x80260109);
inline constexpr console_code kMouseBadArgument = static_cast<console_code>(0x80DF0001);
inline constexpr console_code kDiscMapNotFound = static_cast<console_code>(0x81100004);
inline constexpr console_code kRudpNotInitialized = static_cast<console_code>(0x80770001);

// Reliable UDP's codes.
inline constexpr console_code kRudpBadContext = static_cast<console_code>(0x80770003);
inline constexpr console_code kRudpBadArgument = static_cast<console_code>(0x80770004); // also: out of memory
inline constexpr console_code kRudpClosed = static_cast<console_code>(0x80770009);
inline constexpr console_code kRudpTimedOut = static_cast<console_code>(0x8077000B);
inline constexpr console_code kRudpNotBound = static_cast<console_code>(0x80770013);
// Would-block, timed-out and closed are three distinct negative codes, so a caller that means to
// retry has to match this one exactly.
inline constexpr console_code kRudpWouldBlock = static_cast<console_code>(0x80770016);
inline constexpr console_code kRudpNoContext = static_cast<console_code>(0x80770020);

// The network library's codes: this base plus the error number.
inline constexpr console_code kNetErrorBase = static_cast<console_code>(0x80410100);

// The NP, NpMatching2 and NetCtl result codes the online area answers.
namespace np_error {
inline constexpr console_code bad_argument = static_cast<console_code>(0x80550003);
// Differs from kNetCtlBadArgument, 0x80412107, despite the similar name, so each call has to keep
// the one it answers with.
inline constexpr console_code netctl_bad_argument = static_cast<console_code>(0x80412104);
inline constexpr console_code already_initialized = static_cast<console_code>(0x80550C02);
inline constexpr console_code not_initialized = static_cast<console_code>(0x80550C03);
inline constexpr console_code no_context = static_cast<console_code>(0x80550C04);
inline constexpr console_code unknown_context = static_cast<console_code>(0x80550C06);
// The 0x0Cxx codes have a bad-argument value of their own, 0x80550C0A, apart from the general
// 0x80550003 at the top of this namespace.
inline constexpr console_code m2_bad_argument = static_cast<console_code>(0x80550C0A);
inline constexpr console_code server_refused = static_cast<console_code>(0x80550C0D);
inline constexpr console_code room_unavailable = static_cast<console_code>(0x80550C30);
inline constexpr console_code room_full = static_cast<console_code>(0x80550C31);
} // namespace np_error

// The web API's codes.
namespace webapi_error {
inline constexpr console_code bad_argument = static_cast<console_code>(0x80552902);
inline constexpr console_code unknown_request = static_cast<console_code>(0x80552908);
} // namespace webapi_error

// The leaderboards' codes.
namespace score_error {
inline constexpr console_code bad_argument = static_cast<console_code>(0x80550704);
inline constexpr console_code too_many = static_cast<console_code>(0x80550706);
inline constexpr console_code aborted = static_cast<console_code>(0x80550707);
inline constexpr console_code bad_answer = static_cast<console_code>(0x80550708);
inline constexpr console_code no_transport = static_cast<console_code>(0x8055070A);
inline constexpr console_code unknown_id = static_cast<console_code>(0x8055070E);
// The codes from here on lie in 0x08xx, while those above lie in 0x07xx, so a comparison with
// 0x80550800 as unsigned values separates the two groups.
inline constexpr console_code refused = static_cast<console_code>(0x80550807);
inline constexpr console_code no_entries = static_cast<console_code>(0x80550812);
// The number in the name is not part of the code: the low byte is 0x15, or 21, and server_26 has
// the higher value, 0x80550817. Map these by name, never by arithmetic.
inline constexpr console_code server_29 = static_cast<console_code>(0x80550815);
inline constexpr console_code server_26 = static_cast<console_code>(0x80550817);
} // namespace score_error

extern "C" {
// The one errno map: a host errno value to the console's (BSD) number;
// anything without one is EIO.
int runtime_guest_errno(int host_number);
}

// The kernel's code for a host errno value.
inline console_code kernel_code_of_host(int host_number) { return kernel_code(runtime_guest_errno(host_number)); }
