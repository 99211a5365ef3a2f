// The library's entry points over a registered driver without a command
// processor: their checks and codes, the records they fill, and their rows
// in the symbol table.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/elf_info.h"
#include "common/singleton.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"
#include "core/platform/irq_controller.h"
#include "eventually.h"
#include "fake_runtime.h"
#include "logged.h"
#include "nid.h"
#include "recording_presenter.h"
#include "../sdk_name_rows.h"

namespace {
namespace video_out_entries {

using namespace Libraries::VideoOut;
namespace Kernel = Libraries::Kernel;

// The codes are spelled out here, so the checks below do not lean on the library's own constants.
// Each has its top bit set, and the cast to s32 makes it negative: that is how RegisterOne can
// tell an error from a group index by testing for 0 or more.
constexpr s32 kInvalidValue = static_cast<s32>(0x80290001u);
constexpr s32 kInvalidAddress = static_cast<s32>(0x80290002u);
constexpr s32 kBusy = static_cast<s32>(0x80290009u);
constexpr s32 kInvalidIndex = static_cast<s32>(0x8029000Au);
constexpr s32 kInvalidHandle = static_cast<s32>(0x8029000Bu);
constexpr s32 kInvalidQueue = static_cast<s32>(0x8029000Cu);
constexpr s32 kInvalidEvent = static_cast<s32>(0x8029000Du);
constexpr s32 kQueueFull = static_cast<s32>(0x80290012u);

// The drivers' threads call it until the process ends.
VoTest::RecordingPresenter& Presenter() {
    // Never deleted, so no destructor runs at exit. One object serves the whole process, so what
    // it recorded in one test is still there in the next until Registered clears it.
    static auto* presenter = new VoTest::RecordingPresenter;
    return *presenter;
}

// A fresh driver for each test, its port open.
struct Registered {
    Registered() {
        // The presenter is shared, so its records and its HDR flag are reset before the new driver
        // gets hold of it.
        Presenter().Clear();
        Presenter().hdr_available = false;
        RegisterLib(&sym, nullptr, &Presenter());
        // The first open yields handle 1, which the tests then pass as a plain number. Handle 2
        // stands for one that was never opened.
        EXPECT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
    }
    // Looks the port up through the current driver at each call and dereferences the result
    // unchecked, so it needs a registered driver.
    VideoOutPort& Port() { return *CurrentDriver()->GetPort(1); }
    // Registers one 1280x720 buffer at `slot`. Addresses lie 0x1000000 apart, so slot 2 would get
    // 0x82000000. A failed ASSERT leaves only this helper, not the test that called it.
    void RegisterOne(s32 slot = 0) {
        void* const address = reinterpret_cast<void*>(0x80000000ull + u64(slot) * 0x1000000);
        BufferAttribute attribute{};
        ASSERT_EQ(sceVideoOutSetBufferAttribute(&attribute, 0x80000000, 1, 0, 1280, 720, 1280), 0);
        // Registration returns the index of the new group, not a plain 0, so anything from 0 up is
        // success.
        ASSERT_GE(sceVideoOutRegisterBuffers(1, slot, &address, 1, &attribute), 0);
    }
    Core::Loader::SymbolsResolver sym;
};

// Owns an event queue for the length of a test. The destructor also runs when an ASSERT returns
// early, so the queue is deleted then too.
struct Queue {
    Queue() { EXPECT_EQ(Kernel::sceKernelCreateEqueue(&handle, "vo"), 0); }
    ~Queue() { Kernel::sceKernelDeleteEqueue(handle); }
    Kernel::SceKernelEqueue handle = 0;
};

// Writes the process-wide record of the running game. The values outlast the test, so a test that
// sets them has to put them back to false and 0 at its end.
void SetGame(bool initialized, u32 attributes) {
    Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
    info.initialized = initialized;
    info.psf_attributes = attributes;
}

// Registered has already opened the port, so a second open finds it busy. The wrong index and the
// wrong output type are refused with the invalid-value code even while the port is open, which
// shows that those arguments are checked ahead of the busy state. After a close, the same handle 1
// is given out again.
TEST(VideoOutEntries, OpeningThePort) {
    Registered r;
    s32 result = 0;
    Logged log([&] { result = sceVideoOutOpen(0, 0, 0, nullptr); });
    EXPECT_EQ(result, kBusy);
    EXPECT_TRUE(log.Has("All available handles are open")) << log.text;
    log = Logged([&] { result = sceVideoOutOpen(0, 0, 1, nullptr); });
    EXPECT_EQ(result, kInvalidValue);
    EXPECT_TRUE(log.Has("Index != 0")) << log.text;
    EXPECT_EQ(sceVideoOutOpen(0, 1, 0, nullptr), kInvalidValue) << "only the main output";
    EXPECT_EQ(sceVideoOutClose(1), 0);
    EXPECT_EQ(sceVideoOutOpen(0, 0, 0, nullptr), 1);
}

TEST(VideoOutEntries, PortAndBufferFunctions) {
    Registered r;
    std::uintptr_t labels = 0;
    // Success is 16 here, not 0. Buffer slots run from 0 to 15, as the flip checks further down
    // show by refusing 16.
    EXPECT_EQ(sceVideoOutGetBufferLabelAddress(1, &labels), 16);
    EXPECT_EQ(labels, reinterpret_cast<std::uintptr_t>(r.Port().buffer_labels.data()));
    EXPECT_EQ(sceVideoOutGetBufferLabelAddress(2, &labels), kInvalidHandle);

    BufferAttribute attribute;
    // Filled with a pattern first, so that a byte the setter leaves alone shows up in the memcmp.
    // The last three fields have no argument of their own and must come out as zero.
    std::memset(&attribute, 0xAB, sizeof attribute);
    ASSERT_EQ(sceVideoOutSetBufferAttribute(&attribute, 0x88060000, 0, 0, 3840, 2160, 3840), 0);
    const BufferAttribute expected{0x88060000, 0, 0, 3840, 2160, 3840, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&attribute, &expected, sizeof attribute), 0);

    void* const address = reinterpret_cast<void*>(0x80000000ull);
    // The same address may be registered twice as long as the slots differ. The results 0 and 1
    // are the indices of the two groups.
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 0, &address, 1, &attribute), 0);
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 1, &address, 1, &attribute), 1) << "the next group";
    EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(1, 1, &attribute), 0);
    // The first call frees index 1; the second finds nothing registered there and gets the
    // invalid-value code, not a handle error, because the port is still open.
    EXPECT_EQ(sceVideoOutUnregisterBuffers(1, 1), 0);
    EXPECT_EQ(sceVideoOutUnregisterBuffers(1, 1), kInvalidValue);

    SceVideoOutResolutionStatus status{};
    ASSERT_EQ(sceVideoOutGetResolutionStatus(1, &status), 0);
    // The size is that of the output, 1920x1080, although the buffers registered above are
    // 3840x2160.
    EXPECT_EQ(status.full_width, 1920);
    EXPECT_EQ(status.pane_height, 1080);

    // A closed port is refused by these, not by the label query.
    ASSERT_EQ(sceVideoOutClose(1), 0);
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 0, &address, 1, &attribute), kInvalidHandle);
    EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(1, 0, &attribute), kInvalidHandle);
    EXPECT_EQ(sceVideoOutUnregisterBuffers(1, 0), kInvalidHandle);
    EXPECT_EQ(sceVideoOutGetResolutionStatus(1, &status), kInvalidHandle);
    EXPECT_EQ(sceVideoOutGetBufferLabelAddress(1, &labels), 16);
}

// Records the game passes as null are refused before anything is read or
// written.
TEST(VideoOutEntries, NullRecordsAreRefused) {
    Registered r;
    BufferAttribute attribute{};
    void* const address = nullptr;
    Kernel::OrbisKernelEvent event{};
    // With the right filter set, the null data pointer is the only thing wrong in the
    // "GetEventData data" case.
    event.filter = Kernel::OrbisKernelEvent::VideoOut;
    s64 data = 0;
    // The calls run while this array is being initialised, in the order written; the loop after it
    // only compares the stored results. In the "RegisterBuffers attribute" case the address list
    // itself is a valid pointer, so the attribute is the null one.
    const struct {
        const char* what;
        s32 result;
    } cases[] = {
        {"SetBufferAttribute", sceVideoOutSetBufferAttribute(nullptr, 0x80000000, 0, 0, 1, 1, 1)},
        {"RegisterBuffers addresses", sceVideoOutRegisterBuffers(1, 0, nullptr, 1, &attribute)},
        {"RegisterBuffers attribute", sceVideoOutRegisterBuffers(1, 0, &address, 1, nullptr)},
        {"SubmitChangeBufferAttribute", sceVideoOutSubmitChangeBufferAttribute(1, 0, nullptr)},
        {"GetBufferLabelAddress", sceVideoOutGetBufferLabelAddress(1, nullptr)},
        {"GetResolutionStatus", sceVideoOutGetResolutionStatus(1, nullptr)},
        {"GetFlipStatus", sceVideoOutGetFlipStatus(1, nullptr)},
        {"GetVblankStatus", sceVideoOutGetVblankStatus(1, nullptr)},
        {"GetEventId", sceVideoOutGetEventId(nullptr)},
        {"GetEventData event", sceVideoOutGetEventData(nullptr, &data)},
        {"GetEventData data", sceVideoOutGetEventData(&event, nullptr)},
        {"GetEventCount", sceVideoOutGetEventCount(nullptr)},
        {"ConfigureOutputMode_", sceVideoOutConfigureOutputMode_(1, 0, nullptr, nullptr, 0, 0)},
        {"ModeSetAny_", sceVideoOutModeSetAny_(nullptr, 16)},
        {"GetDeviceCapabilityInfo", sceVideoOutGetDeviceCapabilityInfo(1, nullptr)},
        {"ColorSettingsSetGamma", sceVideoOutColorSettingsSetGamma(nullptr, 1.0f)},
        {"AdjustColor", sceVideoOutAdjustColor(1, nullptr)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, kInvalidAddress) << c.what;
    }
}

// Covers the index checks, then a queue filled to its limit and drained again. Index 16 lies past
// the last slot, while 5 is in range but empty: both give the same code, so the log line tells
// which check answered.
TEST(VideoOutEntries, FlipChecksAndTheFullQueue) {
    Registered r;
    r.RegisterOne(0);
    s32 result = 0;
    Logged log([&] { result = sceVideoOutSubmitFlip(1, 16, 1, 0); });
    EXPECT_EQ(result, kInvalidIndex);
    EXPECT_TRUE(log.Has("Invalid bufferIndex = 16")) << log.text;
    log = Logged([&] { result = sceVideoOutSubmitFlip(1, 5, 1, 0); });
    EXPECT_EQ(result, kInvalidIndex);
    EXPECT_TRUE(log.Has("Slot in bufferIndex = 5 is not registered")) << log.text;
    // -1 is the one negative index that is accepted, as a blank flip; -2 is refused like any other
    // bad slot.
    EXPECT_EQ(sceVideoOutSubmitFlip(1, -2, 1, 0), kInvalidIndex);
    EXPECT_EQ(sceVideoOutSubmitFlip(2, 0, 1, 0), kInvalidHandle);

    EXPECT_EQ(sceVideoOutSetFlipRate(1, -1), kInvalidValue);
    EXPECT_EQ(r.Port().flip_rate, 0) << "the old rate stays";
    EXPECT_EQ(sceVideoOutSetFlipRate(2, 1), kInvalidHandle);
    EXPECT_EQ(sceVideoOutIsFlipPending(2), kInvalidHandle);

    // Held back by the flip rate, 17 flips fill the queue.
    ASSERT_EQ(sceVideoOutSetFlipRate(1, 1'000'000), 0);
    // Submitting starts only once the port has counted two vblanks. The exact count of 17 below
    // holds only if none of the flips is taken off the queue in between.
    ASSERT_TRUE(Eventually([&] {
        SceVideoOutVblankStatus status{};
        return sceVideoOutGetVblankStatus(1, &status) == 0 && status.count >= 2;
    }));
    for (s32 i = 0; i < 17; ++i) {
        ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, i), 0) << i;
    }
    // The result is the number of flips waiting, not a yes or no.
    EXPECT_EQ(sceVideoOutIsFlipPending(1), 17);
    log = Logged([&] { result = sceVideoOutSubmitFlip(1, 0, 1, 17); });
    EXPECT_EQ(result, kQueueFull);
    EXPECT_TRUE(log.Has("Flip queue is full")) << log.text;
    // Accepted although the flip before it was refused for a full queue, so the limit of 17 does
    // not apply to blank flips.
    EXPECT_EQ(sceVideoOutSubmitFlip(1, -1, 1, 18), 0) << "a blank flip";
    // Only the line about the mode is checked: the queue is still full, so this flip is not queued
    // either.
    log = Logged([&] { result = sceVideoOutSubmitFlip(1, 0, 2, 19); });
    EXPECT_TRUE(log.Has("flipmode = 2")) << log.text;

    // A rate of 0 lets the held flips go, and the wait ends when the last has left the queue.
    ASSERT_EQ(sceVideoOutSetFlipRate(1, 0), 0);
    ASSERT_TRUE(Eventually([] { return sceVideoOutIsFlipPending(1) == 0; }));
    FlipStatus status{};
    ASSERT_EQ(sceVideoOutGetFlipStatus(1, &status), 0);
    // 17 buffer flips and one blank make 18. Those with arguments 17 and 19 were refused and are
    // not counted, so the last argument is the blank flip's 18 and the current buffer is -1.
    EXPECT_EQ(status.count, 18u);
    EXPECT_EQ(status.flip_arg, 18);
    EXPECT_EQ(status.current_buffer, -1);
}

// Refused before anything is armed: the next flip interrupt runs the flip
// armed after them.
TEST(VideoOutEntries, ASubmitAndFlipOfABufferWithoutASlotArmsNothing) {
    Registered r;
    r.RegisterOne(0);
    s32 result = 0;
    Logged log([&] { result = sceVideoOutSubmitEopFlip(1, 16, 1, 0, nullptr); });
    EXPECT_EQ(result, kInvalidIndex);
    EXPECT_TRUE(log.Has("Invalid bufferIndex = 16")) << log.text;
    log = Logged([&] { result = sceVideoOutSubmitEopFlip(1, 5, 1, 0, nullptr); });
    EXPECT_EQ(result, kInvalidIndex);
    EXPECT_TRUE(log.Has("Slot in bufferIndex = 5 is not registered")) << log.text;
    // The index is -1 as an unsigned number. The plain submit takes that as a blank flip, but here
    // it is refused.
    EXPECT_EQ(sceVideoOutSubmitEopFlip(1, 0xFFFFFFFF, 1, 0, nullptr), kInvalidIndex);
    EXPECT_EQ(sceVideoOutSubmitEopFlip(2, 0, 1, 0, nullptr), kInvalidHandle);
    EXPECT_EQ(r.Port().eop_armed, 0);

    ASSERT_EQ(sceVideoOutSubmitEopFlip(1, 0, 1, 42, nullptr), 0);
    EXPECT_EQ(r.Port().eop_armed, 1);
    r.Port().buffer_labels[0] = 1; // what the GPU writes before the interrupt
    // Raised by the test itself, as no command processor is attached to do it.
    Common::Singleton<Platform::IrqController>::Instance()->Signal(Platform::InterruptId::GfxFlip);
    ASSERT_TRUE(Eventually([] { return sceVideoOutIsFlipPending(1) == 0; }));
    FlipStatus status{};
    ASSERT_EQ(sceVideoOutGetFlipStatus(1, &status), 0);
    // A count of 1 with argument 42 shows that the refused calls left nothing behind to run ahead
    // of this flip.
    EXPECT_EQ(status.count, 1u);
    EXPECT_EQ(status.flip_arg, 42);
    EXPECT_EQ(status.current_buffer, 0);
    // The flip was counted as waiting on the GPU while armed; once it is done that number is back
    // at 0.
    EXPECT_EQ(status.gc_queue_num, 0);
    EXPECT_EQ(Presenter().Count(VoTest::Prepared::Buffer), 1u);
}

// The label is the game's to read and write, and the GPU's write of 1 may
// have been skipped with the flip request's packets: a flip interrupt that
// finds another value flips all the same, with a line, and leaves the
// buffer marked in use.
TEST(VideoOutEntries, AFlipInterruptBeforeItsLabelStillFlips) {
    Registered r;
    r.RegisterOne(0);
    ASSERT_EQ(sceVideoOutSubmitEopFlip(1, 0, 1, 9, nullptr), 0);
    // The capture spans just the Signal call, so the line must be printed before that call ends.
    const Logged log(
        [] { Common::Singleton<Platform::IrqController>::Instance()->Signal(Platform::InterruptId::GfxFlip); });
    EXPECT_TRUE(log.Has("The flip of buffer 0 came with its label at 0, not 1")) << log.text;
    ASSERT_TRUE(Eventually([] { return sceVideoOutIsFlipPending(1) == 0; }));
    FlipStatus status{};
    ASSERT_EQ(sceVideoOutGetFlipStatus(1, &status), 0);
    EXPECT_EQ(status.flip_arg, 9);
    EXPECT_EQ(status.current_buffer, 0);
    EXPECT_EQ(r.Port().eop_armed, 0) << "its room is back";
    // Nothing in the test wrote this 1: the label was 0 when the interrupt came, so the driver set
    // it.
    EXPECT_EQ(r.Port().buffer_labels[0], 1u);
}

TEST(VideoOutEntries, EventsAndTheirRecords) {
    Registered r;
    Queue queue;
    EXPECT_EQ(sceVideoOutAddFlipEvent(queue.handle, 2, nullptr), kInvalidHandle);
    // Far enough from the real handle to name no queue, while the port handle is valid, so the
    // queue code is the answer.
    EXPECT_EQ(sceVideoOutAddFlipEvent(queue.handle + 1000, 1, nullptr), kInvalidQueue);
    int tag = 0;
    ASSERT_EQ(sceVideoOutAddFlipEvent(queue.handle, 1, &tag), 0);
    ASSERT_EQ(sceVideoOutAddFlipEvent(queue.handle, 1, &tag), 0);
    EXPECT_EQ(r.Port().flip_events, (std::vector<u64>{queue.handle, queue.handle})) << "one event, two entries";

    Queue other;
    // Deleting from a queue that exists succeeds even if the event was never added, and leaves the
    // port's list as it was.
    EXPECT_EQ(sceVideoOutDeleteFlipEvent(other.handle, 1), 0) << "never added";
    EXPECT_EQ(r.Port().flip_events.size(), 2u);
    // One delete takes out one of the two equal entries, not both.
    EXPECT_EQ(sceVideoOutDeleteFlipEvent(queue.handle, 1), 0);
    EXPECT_EQ(r.Port().flip_events, std::vector<u64>{queue.handle});
    EXPECT_EQ(sceVideoOutDeleteVblankEvent(queue.handle + 1000, 1), kInvalidQueue);
    EXPECT_EQ(sceVideoOutDeleteVblankEvent(queue.handle, 2), kInvalidHandle);

    // A vblank event's data: the count before the vblank that raised it.
    ASSERT_EQ(sceVideoOutAddVblankEvent(queue.handle, 1, &tag), 0);
    Kernel::OrbisKernelEvent event{};
    s32 got = 0;
    const u32 timeout_us = 5'000'000;
    ASSERT_EQ(Kernel::sceKernelWaitEqueue(queue.handle, &event, 1, &got, &timeout_us), 0);
    ASSERT_EQ(got, 1);
    EXPECT_EQ(event.ident, kVblankEventIdent);
    EXPECT_EQ(event.udata, &tag);
    EXPECT_EQ(sceVideoOutGetEventId(&event), 1);
    s64 count = -1;
    ASSERT_EQ(sceVideoOutGetEventData(&event, &count), 0);
    SceVideoOutVblankStatus status{};
    ASSERT_EQ(sceVideoOutGetVblankStatus(1, &status), 0);
    // The event carries the count from before its vblank, so the status read later is at least one
    // higher. The cast also catches a value that was never filled in: -1 becomes the largest u64
    // and the comparison fails.
    EXPECT_LT(static_cast<u64>(count), status.count);
    EXPECT_EQ(sceVideoOutGetEventCount(&event), 0);

    // A flip event's data: the flip argument's low 48 bits.
    r.RegisterOne(0);
    // Taken off so that new vblanks stop filling the queue while the flip is awaited.
    ASSERT_EQ(sceVideoOutDeleteVblankEvent(queue.handle, 1), 0);
    ASSERT_EQ(sceVideoOutAddFlipEvent(queue.handle, 1, &tag), 0); // deleted above
    // The argument is wider than 48 bits on purpose: of 0x7654321012345678 the top 0x7654 is
    // dropped and 0x321012345678 is left.
    ASSERT_EQ(sceVideoOutSubmitFlip(1, 0, 1, 0x7654321012345678), 0);
    // A vblank event raised earlier may still come out first, so others are skipped until the
    // flip's arrives. Each wait has its own five-second limit, and a timeout ends the test.
    do {
        ASSERT_EQ(Kernel::sceKernelWaitEqueue(queue.handle, &event, 1, &got, &timeout_us), 0);
    } while (event.ident != kFlipEventIdent);
    EXPECT_EQ(sceVideoOutGetEventId(&event), 0);
    ASSERT_EQ(sceVideoOutGetEventData(&event, &count), 0);
    EXPECT_EQ(count, 0x321012345678);
}

TEST(VideoOutEntries, EventIdsByIdent) {
    // Several idents can share an id: 7 and 0x63 both give 1. 0x10006 answers like 6, so the bit
    // above the low 16 plays no part. An unlisted ident such as 8, or a known one under another
    // filter, gives the invalid-event code.
    const struct {
        u64 ident;
        s16 filter;
        s32 id;
    } cases[] = {
        {6, Kernel::OrbisKernelEvent::VideoOut, 0},       {7, Kernel::OrbisKernelEvent::VideoOut, 1},
        {0x51, Kernel::OrbisKernelEvent::VideoOut, 8},    {0x58, Kernel::OrbisKernelEvent::VideoOut, 12},
        {0x59, Kernel::OrbisKernelEvent::VideoOut, 2},    {0x63, Kernel::OrbisKernelEvent::VideoOut, 1},
        {0x10006, Kernel::OrbisKernelEvent::VideoOut, 0}, {8, Kernel::OrbisKernelEvent::VideoOut, kInvalidEvent},
        {6, Kernel::OrbisKernelEvent::GraphicsCore, kInvalidEvent},
    };
    for (const auto& c : cases) {
        Kernel::OrbisKernelEvent event{};
        event.ident = c.ident;
        event.filter = c.filter;
        EXPECT_EQ(sceVideoOutGetEventId(&event), c.id) << std::hex << c.ident;
    }
    // The data pointer is valid here, so the refusal comes from the filter alone.
    Kernel::OrbisKernelEvent timer{};
    timer.filter = Kernel::OrbisKernelEvent::Timer;
    s64 data = 0;
    EXPECT_EQ(sceVideoOutGetEventData(&timer, &data), kInvalidEvent);
    EXPECT_EQ(sceVideoOutGetEventCount(&timer), kInvalidEvent);
}

TEST(VideoOutEntries, WaitVblankReturnsAtTheNextVblank) {
    Registered r;
    SceVideoOutVblankStatus before{};
    // Read before the wait, so at least one vblank must fall between the two readings and the
    // comparison can be strict.
    ASSERT_EQ(sceVideoOutGetVblankStatus(1, &before), 0);
    ASSERT_EQ(sceVideoOutWaitVblank(1), 0);
    SceVideoOutVblankStatus after{};
    ASSERT_EQ(sceVideoOutGetVblankStatus(1, &after), 0);
    EXPECT_GT(after.count, before.count);
    EXPECT_EQ(sceVideoOutWaitVblank(2), kInvalidHandle);
}

// HDR output needs a known game whose attributes have the 0x20000000 bit; the reported capability
// also needs a swapchain that offers HDR. Asking for it without the attribute still returns 0 and
// just leaves the output off.
TEST(VideoOutEntries, HdrOutputFollowsTheGamesAttribute) {
    Registered r;
    Mode mode{};
    mode.colorimetry = 12;
    const struct {
        bool known;
        u32 attributes;
        bool hdr;
    } cases[] = {{false, 0x20000000, false}, {true, 0, false}, {true, 0x20000000, true}};
    for (const auto& c : cases) {
        SetGame(c.known, c.attributes);
        // Cleared for each row, so a value left by the row before cannot pass for this one's.
        r.Port().hdr_output = false;
        EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 0, &mode, nullptr, sizeof mode, 0), 0);
        EXPECT_EQ(r.Port().hdr_output, c.hdr) << c.known << " " << c.attributes;
    }
    // The last row left HDR output on and the game still has the attribute, so it is this
    // colorimetry that switches it off.
    mode.colorimetry = 255;
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 0, &mode, nullptr, sizeof mode, 0), 0);
    EXPECT_FALSE(r.Port().hdr_output);
    mode.colorimetry = 3;
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 0, &mode, nullptr, sizeof mode, 0), kInvalidValue);
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 1, &mode, nullptr, sizeof mode, 0), kInvalidValue);
    // The colorimetry is still the refused 3, yet the handle code comes back: the handle is
    // checked first.
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(2, 0, &mode, nullptr, sizeof mode, 0), kInvalidHandle);

    // Starts with all bits set, so a zero afterwards has to have been written.
    SceVideoOutDeviceCapabilityInfo info{~u64{0}};
    ASSERT_EQ(sceVideoOutGetDeviceCapabilityInfo(1, &info), 0);
    EXPECT_EQ(info.capability, 0u) << "the swapchain has no HDR";
    Presenter().hdr_available = true;
    // Handle 7 was never opened, yet the query answers: it does not check the handle. The game
    // still carries the HDR attribute from the last row, so only the presenter's flag has changed.
    ASSERT_EQ(sceVideoOutGetDeviceCapabilityInfo(7, &info), 0);
    EXPECT_EQ(info.capability, kCapabilityHdr);
    SetGame(true, 0);
    ASSERT_EQ(sceVideoOutGetDeviceCapabilityInfo(1, &info), 0);
    EXPECT_EQ(info.capability, 0u);
    // Puts the shared game record back for the tests that follow.
    SetGame(false, 0);
}

TEST(VideoOutEntries, ModeSetAnyFillsTheRecordItsSizeNames) {
    std::array<u8, 16> record{};
    // Three bytes cannot hold the four-byte size at the head of the record, so the call is refused
    // and the record stays all zero.
    EXPECT_EQ(sceVideoOutModeSetAny_(reinterpret_cast<Mode*>(record.data()), 3), kInvalidValue);
    EXPECT_EQ(record, (std::array<u8, 16>{}));
    ASSERT_EQ(sceVideoOutModeSetAny_(reinterpret_cast<Mode*>(record.data()), 12), 0);
    // The size comes first as a little-endian u32, 12 here, and bytes 4 to 11 become 0xFF. The
    // last four lie beyond the given size and keep their zeros.
    EXPECT_EQ(record, (std::array<u8, 16>{12, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// The size is the game's: the fill stops at the record's own end, and a
// record the game cannot write is refused instead of faulting.
TEST(VideoOutEntries, ModeSetAnyKeepsToTheRecord) {
    // The 64 bytes after the record are a guard: they must still be zero after a call that claims
    // 0x10000000 bytes.
    std::array<u8, kModeRecordBytes + 64> memory{};
    s32 result = -1;
    const Logged log([&] { result = sceVideoOutModeSetAny_(reinterpret_cast<Mode*>(memory.data()), 0x10000000); });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(log.Has("Mode record of 268435456 bytes: 64 bytes filled")) << log.text;
    u32 size = 0;
    std::memcpy(&size, memory.data(), 4);
    // The size field keeps the number the caller gave, not the 64 bytes that were filled.
    EXPECT_EQ(size, 0x10000000u);
    EXPECT_TRUE(std::all_of(memory.begin() + 4, memory.begin() + kModeRecordBytes, [](u8 b) { return b == 0xFF; }));
    EXPECT_TRUE(std::all_of(memory.begin() + kModeRecordBytes, memory.end(), [](u8 b) { return b == 0; }));

    // A page without access stands in for an unmapped record.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // Has to come before the call on the page, since a plain write to PROT_NONE memory raises
    // SIGSEGV.
    FakeRuntime::CatchGuardedFaults();
    const Logged refused([&] { result = sceVideoOutModeSetAny_(static_cast<Mode*>(page), 64); });
    EXPECT_EQ(result, kInvalidAddress);
    EXPECT_TRUE(refused.Has("is not writable")) << refused.text;
    munmap(page, 4096);
}

TEST(VideoOutEntries, GammaStaysInTheRangeThePassTakes) {
    Registered r;
    SceVideoOutColorSettings settings{1.0f, {}};
    // Both ends of the range, 0.1 and 2.0, are accepted. NaN needs its own row because it compares
    // false with everything: a check written as "below the minimum or above the maximum" would let
    // it through.
    const struct {
        f32 gamma;
        s32 result;
    } cases[] = {{0.1f, 0}, {2.0f, 0}, {2.01f, kInvalidValue}, {0.09f, kInvalidValue},
                 {0.0f, kInvalidValue}, {std::nanf(""), kInvalidValue}};
    for (const auto& c : cases) {
        // Reset for each row so the outcome shows in the record: 2.0 replaces the 1.5, while 2.01
        // is refused and the 1.5 stays.
        settings.gamma = 1.5f;
        EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, c.gamma), c.result) << c.gamma;
        EXPECT_EQ(settings.gamma, c.result == 0 ? c.gamma : 1.5f) << c.gamma;
    }

    settings.gamma = 1.8f;
    EXPECT_EQ(sceVideoOutAdjustColor(1, &settings), 0);
    // Written straight into the record, past the setter and its check, so AdjustColor has to test
    // the range itself.
    settings.gamma = 3.4f;
    EXPECT_EQ(sceVideoOutAdjustColor(1, &settings), kInvalidValue);
    settings.gamma = 0.0f;
    EXPECT_EQ(sceVideoOutAdjustColor(1, &settings), kInvalidValue);
    EXPECT_EQ(sceVideoOutAdjustColor(2, &settings), kInvalidHandle);
    // The driver's threads use the presenter as well, so its list is read under its mutex. The
    // lock comes after the last library call, so no call is made while it is held.
    std::scoped_lock lock{Presenter().mutex};
    EXPECT_EQ(Presenter().gammas, std::vector<f32>{1.8f}) << "a refused gamma keeps the previous one";
}

// Needs no registered driver. The call returns 0 as if it had worked, and only the log line tells
// that nothing was done.
TEST(VideoOutEntries, WindowMarginsAreReportedAsNotEmulated) {
    s32 result = -1;
    const Logged log([&] { result = sceVideoOutSetWindowModeMargins(1, 10, 20); });
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(log.Has("<Error>")) << log.text;
    EXPECT_TRUE(log.Has("(STUBBED) called top = 10, bottom = 20")) << log.text;
}

// The library's names in the SDK name list.
std::vector<std::string> SdkNames() {
    std::vector<std::string> names;
    for (const auto& [library, name] : SdkNameRows(SDK_NAMES_FILE, "libSceVideoOut")) {
        names.push_back(name);
    }
    return names;
}

// Checks the table both ways: each entry's NID must be the hash of a name in the SDK list, and
// each listed name but one must have an entry. It then registers the library and looks at the rows
// that were added.
TEST(VideoOutEntries, TheSymbolTableHoldsThirtyEntriesUnderTheirNids) {
    const auto entries = EntryPoints();
    ASSERT_EQ(entries.size(), 30u);
    EXPECT_STREQ(entries[0].nid, "SbU3dwp80lQ");
    EXPECT_STREQ(entries[29].nid, "IOdgHlCGU-k");
    // Three are also entered under identifiers whose names are unknown.
    const std::set<std::string> second_nids{"8XGijEoThE0", "Ek+VR4lcJQI", "d1AjT2uZJn0"};
    const std::vector<std::string> rows = SdkNames();
    std::set<std::string> named;
    for (const EntryPoint& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_NE(e.address, 0u);
        if (second_nids.count(e.nid)) {
            // No known name hashes to these three, so the name checks below cannot apply to them.
            continue;
        }
        // The list writes some names with the SDK's trailing underscore.
        const std::string name = e.name;
        // Picks the spelling whose hash is the entry's NID: the plain name if it matches,
        // otherwise the name with an underscore added. The next check hashes the choice again, so
        // an entry that fits neither spelling fails there.
        const std::string row = nid_for_symbol(name) == e.nid ? name : name + "_";
        EXPECT_EQ(nid_for_symbol(row), e.nid);
        EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end());
        named.insert(row);
    }
    // 30 entries less the three second identifiers. As this is a set, two entries under one name
    // would make it smaller.
    EXPECT_EQ(named.size(), 27u);
    // Every row but the stereo buffers, which the runtime answers.
    for (const std::string& row : rows) {
        // Compares two truth values, so it fails for a listed name without an entry and also if
        // the stereo function turns up in the table.
        EXPECT_EQ(named.count(row) == 1, row != "sceVideoOutRegisterStereoBuffers") << row;
    }

    // Taken before Registered, whose constructor adds the rows. The table is shared by the process
    // and may already hold rows from other tests, so only the growth of 30 is checked.
    const std::size_t before = Core::Loader::SymbolsResolver::Count();
    Registered r;
    EXPECT_EQ(Core::Loader::SymbolsResolver::Count(), before + 30);
    EXPECT_EQ(Core::Loader::SymbolsResolver::Resolve("U46NwOiJpys#libSceVideoOut"),
              reinterpret_cast<u64>(&sceVideoOutSubmitFlip));
    const auto& table = Core::Loader::SymbolsResolver::Entries();
    // The old count is the index of the first row just added.
    EXPECT_EQ(table[before].library, "libSceVideoOut");
    EXPECT_EQ(table[before].module, "libSceVideoOut");
}

} // namespace video_out_entries
} // namespace
