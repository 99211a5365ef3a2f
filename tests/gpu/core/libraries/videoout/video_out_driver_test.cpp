// The video-out port without a GPU: opening and closing, registering and
// unregistering display buffers, attribute checks, labels, and the frame
// capture's view of the registered addresses.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/event_queues.h"
#include "core/libraries/videoout/driver.h"
#include "logged.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"

namespace {

using namespace Libraries::VideoOut;

// The information lines (registrations) are checked too; the threshold is
// read at the first line logged.
const bool kInfoLog = (setenv("KW_GPU_LOG", "info", 1), true);

// A format the driver accepts, cast because the attribute holds the raw number and not the enum.
constexpr u32 kSrgb = static_cast<u32>(PixelFormat::A8R8G8B8Srgb);

// An attribute that passes the driver's checks, from which the tests derive the bad ones. The
// pitch equals the width, the smallest pitch accepted, and the last two zeros are the reserved
// members, which have to stay zero.
BufferAttribute Attribute() { return {kSrgb, 0, 0, 1920, 1080, 1920, 0, 0, 0}; }

// Sixteen distinct display-buffer addresses.
std::array<void*, 16> Addresses(u64 base = 0x80000000) {
    std::array<void*, 16> addresses{};
    for (u64 i = 0; i < addresses.size(); ++i) {
        // The step of 16 MiB exceeds the 8294400 bytes of a 1920x1080 image at four bytes per
        // pixel, so the buffers don't overlap. The last address is 0x80000000 + 15 * 0x1000000 =
        // 0x8f000000. They are bare numbers with no memory of the test behind them.
        addresses[i] = reinterpret_cast<void*>(base + i * 0x1000000);
    }
    return addresses;
}

// A driver whose port is already open, built anew for each test or case so that group numbers
// start from 0. The driver has to be declared before port, which is a reference into it.
struct OpenPort {
    OpenPort() { EXPECT_EQ(driver.Open(nullptr), 1); }
    VideoOutDriver driver{1280, 720};
    VideoOutPort& port = *driver.GetPort(1);
    std::array<void*, 16> addresses = Addresses();
};

TEST(VideoOutDriver, ThePortAndItsInitialValues) {
    VideoOutDriver driver(1280, 720);
    // Handle 1 is the valid one of the three tried, and its port can be fetched before it is
    // opened.
    EXPECT_EQ(driver.GetPort(0), nullptr);
    EXPECT_EQ(driver.GetPort(2), nullptr);
    VideoOutPort* port = driver.GetPort(1);
    ASSERT_NE(port, nullptr);
    EXPECT_FALSE(port->is_open);
    EXPECT_EQ(port->resolution.full_width, 1280);
    EXPECT_EQ(port->resolution.full_height, 720);
    EXPECT_EQ(port->resolution.pane_width, 1280);
    EXPECT_EQ(port->resolution.pane_height, 720);
    EXPECT_EQ(port->resolution.refresh_rate, 3u);
    EXPECT_EQ(port->resolution.screen_size, 50.0f);
    EXPECT_EQ(port->resolution.flags, 0);
    // Here -1 means that no buffer has been flipped yet; 0 would be a real slot index.
    EXPECT_EQ(port->flip_status.flip_arg, -1);
    EXPECT_EQ(port->flip_status.current_buffer, -1);
    EXPECT_EQ(port->prev_index, -1);
    for (u32 i = 0; i < kMaxDisplayBuffers; ++i) {
        EXPECT_FALSE(port->IsSlotRegistered(static_cast<s32>(i)));
    }
    EXPECT_EQ(driver.Open(nullptr), 1);
    // The port takes one opener at a time: a second Open is refused until Close.
    EXPECT_EQ(driver.Open(nullptr), ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY);
}

TEST(VideoOutDriver, RegisteringSixteenBuffersFillsTheSlotsAndResetsTheirLabels) {
    OpenPort p;
    // Labels start nonzero here so that the zeros checked below must have been written by the
    // registration.
    p.port.buffer_labels.fill(1);
    const BufferAttribute attribute = Attribute();
    int group = -1;
    // The result leaves the lambda through group, because Logged wraps the call to keep the lines
    // it logs.
    const Logged log([&] { group = p.driver.RegisterBuffers(&p.port, 0, p.addresses.data(), 16, &attribute); });
    EXPECT_EQ(group, 0);
    for (u32 i = 0; i < 16; ++i) {
        EXPECT_EQ(p.port.buffer_slots[i].group_index, 0) << i;
        EXPECT_EQ(p.port.buffer_slots[i].address_left, reinterpret_cast<u64>(p.addresses[i])) << i;
        EXPECT_EQ(p.port.buffer_slots[i].address_right, 0u) << i;
        EXPECT_EQ(p.port.buffer_labels[i], 0u) << i;
    }
    EXPECT_TRUE(p.port.groups[0].is_occupied);
    EXPECT_EQ(p.port.groups[0].attrib.width, 1920u);
    EXPECT_TRUE(log.Has("startIndex = 0, bufferNum = 16, pixelFormat = A8R8G8B8Srgb, aspectRatio = 0, "
                        "tilingMode = 0, width = 1920, height = 1080, pitchInPixel = 1920, option = 0x0"))
        << log.text;
    EXPECT_TRUE(log.Has("buffers[15] = 0x8f000000")) << log.text;

    // The frame capture sees the registered addresses, and none other.
    EXPECT_TRUE(Vulkan::FrameCapture::IsDisplayBuffer(0x80000000));
    EXPECT_TRUE(Vulkan::FrameCapture::IsDisplayBuffer(0x8F000000));
    // One step past the last buffer. The registry outlives a single driver, so this holds as long
    // as no other test in the process registers that address.
    EXPECT_FALSE(Vulkan::FrameCapture::IsDisplayBuffer(0x90000000));
    // Zero is what address_right holds in the slots above, and it must not count as a display
    // buffer.
    EXPECT_FALSE(Vulkan::FrameCapture::IsDisplayBuffer(0));
}

TEST(VideoOutDriver, RangesOutsideTheSixteenSlots) {
    const BufferAttribute attribute = Attribute();
    const struct {
        s32 start;
        s32 count;
    } cases[] = {{16, 1}, {15, 2}, {0, 17}, {-1, 1}, {0, -1}};
    for (const auto& c : cases) {
        // A new port for each case, so group 0 is free and a refusal can only come from the range.
        OpenPort p;
        int result = 0;
        const Logged log([&] { result = p.driver.RegisterBuffers(&p.port, c.start, p.addresses.data(), c.count, &attribute); });
        EXPECT_EQ(result, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE) << c.start << " + " << c.count;
        EXPECT_TRUE(log.Has("Attempted to register too many buffers startIndex = " + std::to_string(c.start) +
                            ", bufferNum = " + std::to_string(c.count)))
            << log.text;
        // A refused range must not use up a group either.
        EXPECT_FALSE(p.port.groups[0].is_occupied);
    }
}

// Registration is all or nothing. Slots 4 to 6 are requested while 5 is taken: slot 4 comes before
// the conflict and slot 6 after it, so a driver that filled slots as it checked them would leave a
// trace in one of them.
TEST(VideoOutDriver, ARangeWithASlotInUseChangesNothing) {
    OpenPort p;
    const BufferAttribute attribute = Attribute();
    ASSERT_EQ(p.driver.RegisterBuffers(&p.port, 5, p.addresses.data(), 1, &attribute), 0);
    // A nonzero label on the free slot 4 shows whether the refused call resets labels before it
    // has checked the whole range.
    p.port.buffer_labels[4] = 1;
    EXPECT_EQ(p.driver.RegisterBuffers(&p.port, 4, p.addresses.data() + 4, 3, &attribute),
              ORBIS_VIDEO_OUT_ERROR_SLOT_OCCUPIED);
    EXPECT_FALSE(p.port.IsSlotRegistered(4));
    EXPECT_FALSE(p.port.IsSlotRegistered(6));
    EXPECT_EQ(p.port.buffer_slots[4].address_left, 0u);
    EXPECT_EQ(p.port.buffer_labels[4], 1u);
    // The occupied slot keeps its first address, not the one the refused call offered for it.
    EXPECT_EQ(p.port.buffer_slots[5].address_left, reinterpret_cast<u64>(p.addresses[0]));
    // Group 1 is the next free one, so it would be the one lost if the group were taken before the
    // slots were checked.
    EXPECT_FALSE(p.port.groups[1].is_occupied);
}

// A registration of zero buffers succeeds with a null address list and still takes a group, so
// four of them exhaust the port's groups although no slot is in use.
TEST(VideoOutDriver, EmptyRegistrationsOccupyGroupsUntilNoneIsLeft) {
    OpenPort p;
    const BufferAttribute attribute = Attribute();
    for (s32 group = 0; group < 4; ++group) {
        EXPECT_EQ(p.driver.RegisterBuffers(&p.port, 0, nullptr, 0, &attribute), group);
        EXPECT_TRUE(p.port.groups[group].is_occupied);
    }
    EXPECT_FALSE(p.port.IsSlotRegistered(0));
    // Refused before any argument is read, even a null attribute.
    EXPECT_EQ(p.driver.RegisterBuffers(&p.port, 99, nullptr, 1, nullptr), ORBIS_VIDEO_OUT_ERROR_NO_EMPTY_SLOT);
    // A freed group is taken again.
    EXPECT_EQ(p.driver.UnregisterBuffers(&p.port, 2), 0);
    // Group 2 is the only free one, so its number comes back rather than a new one.
    EXPECT_EQ(p.driver.RegisterBuffers(&p.port, 0, p.addresses.data(), 1, &attribute), 2);
}

// One table for registering and for changing an attribute.
TEST(VideoOutDriver, AttributeChecks) {
    // One change to a valid attribute and what both calls must make of it. A null line means that
    // no log text is checked, as in the cases that succeed.
    struct Case {
        const char* what;
        void (*change)(BufferAttribute&);
        s32 result;
        const char* line;
    };
    // Each case alters a single field, so the result can be put down to that field. The pitch is
    // tried on both sides of its limit: 1920 passes for a width of 1920 and 1919 does not.
    const Case cases[] = {
        {"first reserved", [](BufferAttribute& a) { a.reserved0 = 1; }, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE,
         "Invalid reserved members"},
        {"second reserved", [](BufferAttribute& a) { a.reserved1 = 1; }, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE,
         "Invalid reserved members"},
        {"aspect ratio 1", [](BufferAttribute& a) { a.aspect_ratio = 1; }, ORBIS_VIDEO_OUT_ERROR_INVALID_ASPECT_RATIO,
         "Invalid aspect ratio = 1"},
        {"pitch = width", [](BufferAttribute& a) { a.pitch_in_pixel = a.width; }, 0, nullptr},
        {"pitch = width - 1", [](BufferAttribute& a) { a.pitch_in_pixel = a.width - 1; },
         ORBIS_VIDEO_OUT_ERROR_INVALID_PITCH, "Buffer width 1920 is larger than pitch 1919"},
        {"tiling 1", [](BufferAttribute& a) { a.tiling_mode = 1; }, 0, nullptr},
        {"tiling 2", [](BufferAttribute& a) { a.tiling_mode = 2; }, ORBIS_VIDEO_OUT_ERROR_INVALID_TILING_MODE,
         "Invalid tilingMode = 2"},
        {"option", [](BufferAttribute& a) { a.option = 0x55; }, 0, nullptr},
        {"format A2R10G10B10Bt2020Pq",
         [](BufferAttribute& a) { a.pixel_format = static_cast<u32>(PixelFormat::A2R10G10B10Bt2020Pq); }, 0, nullptr},
        // Formats the texture cache makes no image of.
        {"format A16R16G16B16Float",
         [](BufferAttribute& a) { a.pixel_format = static_cast<u32>(PixelFormat::A16R16G16B16Float); },
         ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE, "Unsupported pixel format A16R16G16B16Float"},
        {"format outside the table", [](BufferAttribute& a) { a.pixel_format = 0x12345678; },
         ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE, "Unsupported pixel format 0x12345678"},
    };
    for (const Case& c : cases) {
        // Starts from the valid attribute again, so no change carries over from the previous case.
        BufferAttribute attribute = Attribute();
        c.change(attribute);

        OpenPort reg;
        int result = 0;
        const Logged registering(
            [&] { result = reg.driver.RegisterBuffers(&reg.port, 0, reg.addresses.data(), 2, &attribute); });
        EXPECT_EQ(result, c.result) << "registering, " << c.what;
        EXPECT_EQ(reg.port.groups[0].is_occupied, c.result == 0) << "registering, " << c.what;
        // Slot 1 is the second of the two buffers, so this also shows that a success registers the
        // whole range and a refusal none of it.
        EXPECT_EQ(reg.port.IsSlotRegistered(1), c.result == 0) << "registering, " << c.what;
        if (c.line) {
            EXPECT_TRUE(registering.Has(c.line)) << "registering, " << c.what << "\n" << registering.text;
        }

        OpenPort change;
        const BufferAttribute original = Attribute();
        // The group is registered with valid values first, so a refused change has something that
        // it must leave intact.
        ASSERT_EQ(change.driver.RegisterBuffers(&change.port, 0, change.addresses.data(), 2, &original), 0);
        const Logged changing([&] { result = change.driver.ChangeBufferAttribute(&change.port, 0, &attribute); });
        EXPECT_EQ(result, c.result) << "changing, " << c.what;
        const BufferAttribute& now = change.port.groups[0].attrib;
        // An accepted change replaces the whole attribute, including fields the driver doesn't
        // restrict, such as option 0x55; a refused one leaves the original. Comparing the bytes
        // covers every field at once.
        const BufferAttribute& expected = c.result == 0 ? attribute : original;
        EXPECT_EQ(std::memcmp(&now, &expected, sizeof now), 0) << "changing, " << c.what;
        if (c.line) {
            EXPECT_TRUE(changing.Has(c.line)) << "changing, " << c.what << "\n" << changing.text;
        }
    }
}

TEST(VideoOutDriver, ChangingAGroupThatIsNotRegistered) {
    OpenPort p;
    const BufferAttribute attribute = Attribute();
    ASSERT_EQ(p.driver.RegisterBuffers(&p.port, 0, p.addresses.data(), 1, &attribute), 0);
    // Index 4 is one past the last group, 1 is in range but not occupied, and -1 is below the
    // range. All three get the same error.
    for (const s32 index : {4, 1, -1}) {
        int result = 0;
        const Logged log([&] { result = p.driver.ChangeBufferAttribute(&p.port, index, &attribute); });
        EXPECT_EQ(result, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE) << index;
        EXPECT_TRUE(log.Has("Invalid attribute index " + std::to_string(index))) << log.text;
    }
}

TEST(VideoOutDriver, UnregisteringFreesTheSlotsAndKeepsTheLabels) {
    OpenPort p;
    const BufferAttribute attribute = Attribute();
    ASSERT_EQ(p.driver.RegisterBuffers(&p.port, 0, p.addresses.data(), 2, &attribute), 0);
    // A second group in slot 2 shows that unregistering group 0 frees the slots of that group and
    // no others.
    ASSERT_EQ(p.driver.RegisterBuffers(&p.port, 2, p.addresses.data() + 2, 1, &attribute), 1);
    p.port.buffer_labels[0] = 1; // as the GPU writes it at a submit-and-flip
    EXPECT_EQ(p.driver.UnregisterBuffers(&p.port, 0), 0);
    EXPECT_FALSE(p.port.groups[0].is_occupied);
    EXPECT_FALSE(p.port.IsSlotRegistered(0));
    EXPECT_FALSE(p.port.IsSlotRegistered(1));
    EXPECT_TRUE(p.port.IsSlotRegistered(2));
    EXPECT_EQ(p.port.buffer_labels[0], 1u);
    // The address stays behind in a freed slot, so whether a slot is in use has to be asked of
    // IsSlotRegistered, not read from address_left.
    EXPECT_EQ(p.port.buffer_slots[0].address_left, reinterpret_cast<u64>(p.addresses[0]));
    // Group 0 was freed a moment ago, so unregistering it twice is an error just like an index out
    // of range.
    for (const s32 index : {0, 4, -1}) {
        int result = 0;
        const Logged log([&] { result = p.driver.UnregisterBuffers(&p.port, index); });
        EXPECT_EQ(result, ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE) << index;
        EXPECT_TRUE(log.Has("Invalid attribute index " + std::to_string(index))) << log.text;
    }
    // The next registration takes the group and the slots again.
    EXPECT_EQ(p.driver.RegisterBuffers(&p.port, 0, p.addresses.data() + 8, 2, &attribute), 0);
    // The label that survived unregistering is cleared here, by the new registration of its slot.
    EXPECT_EQ(p.port.buffer_labels[0], 0u);
    // The list starts at the ninth address, so slot 1 takes addresses[8 + 1], replacing the stale
    // one.
    EXPECT_EQ(p.port.buffer_slots[1].address_left, reinterpret_cast<u64>(p.addresses[9]));
}

// Gives the port's state values that differ from those of a fresh port, closes it, and checks what
// the next opener finds. Without those values first, a reset that never happened would look the
// same as one that did.
TEST(VideoOutDriver, CloseEmptiesThePortForTheNextOpen) {
    using namespace Libraries::Kernel;
    OpenPort p;
    const BufferAttribute attribute = Attribute();
    ASSERT_EQ(p.driver.RegisterBuffers(&p.port, 0, p.addresses.data(), 4, &attribute), 0);
    // Under the locks and in the words the present thread reads them with.
    {
        // Labels and the vblank status belong to vo_mutex, while the flip status below belongs to
        // port_mutex; the events are split the same way.
        std::scoped_lock labels{p.port.vo_mutex};
        StoreLabel(p.port.buffer_labels[2], 1);
        p.port.vblank_status.count = 40;
    }
    {
        std::scoped_lock status{p.port.port_mutex};
        p.port.flip_status.count = 5;
        p.port.flip_status.flip_arg = 9;
        p.port.flip_status.current_buffer = 2;
    }
    // These three are written and read through Store and Load instead of under either mutex.
    Store(p.port.flip_rate, 1);
    Store(p.port.prev_index, 2);
    Store(p.port.hdr_output, true);

    // The port's events leave the queues that still exist.
    SceKernelEqueue queue = 0;
    SceKernelEqueue deleted = 0;
    ASSERT_EQ(sceKernelCreateEqueue(&queue, "video"), 0);
    ASSERT_EQ(sceKernelCreateEqueue(&deleted, "deleted"), 0);
    // Both events go into the live queue by hand, under the identifiers and the filter by which
    // the checks after Close look them up.
    for (const u64 ident : {kFlipEventIdent, kVblankEventIdent}) {
        EqueueEvent event;
        event.event = {ident, OrbisKernelEvent::VideoOut, OrbisKernelEvent::Add, 0, 0, nullptr};
        event.data = &p.port;
        ASSERT_TRUE(GetEqueue(queue)->AddEvent(std::move(event)));
    }
    {
        std::scoped_lock status{p.port.port_mutex};
        // The deleted queue comes first, so Close has to get past a handle that is no longer valid
        // to reach the live one.
        p.port.flip_events = {deleted, queue};
    }
    {
        std::scoped_lock labels{p.port.vo_mutex};
        p.port.vblank_events = {queue};
    }
    // Deleted after the port has listed it, which leaves the port with a stale handle when it
    // closes.
    ASSERT_EQ(sceKernelDeleteEqueue(deleted), 0);

    // The port was opened as handle 1, yet closing with another number closes it: the handle
    // passed here does not select anything.
    p.driver.Close(12345);
    EXPECT_FALSE(p.port.is_open);
    // The queue itself outlives Close; what must be gone from it are the port's two events.
    EXPECT_FALSE(GetEqueue(queue)->EventExists(kFlipEventIdent, OrbisKernelEvent::VideoOut));
    EXPECT_FALSE(GetEqueue(queue)->EventExists(kVblankEventIdent, OrbisKernelEvent::VideoOut));
    {
        std::scoped_lock status{p.port.port_mutex};
        EXPECT_TRUE(p.port.flip_events.empty());
    }
    {
        std::scoped_lock labels{p.port.vo_mutex};
        EXPECT_TRUE(p.port.vblank_events.empty());
    }
    // The capture's registry keeps every address ever registered.
    EXPECT_TRUE(Vulkan::FrameCapture::IsDisplayBuffer(reinterpret_cast<u64>(p.addresses[0])));

    // The port can be opened again and gets the same handle. The remaining state is read after
    // this, as the next opener would see it.
    ASSERT_EQ(p.driver.Open(nullptr), 1);
    for (u32 i = 0; i < kMaxDisplayBuffers; ++i) {
        EXPECT_FALSE(p.port.IsSlotRegistered(static_cast<s32>(i))) << i;
        EXPECT_EQ(p.port.buffer_slots[i].address_left, 0u) << i;
        // The label is a plain u64 that other threads may access, so it is read atomically. Slot 2
        // held 1 before Close.
        EXPECT_EQ(std::atomic_ref<u64>{p.port.buffer_labels[i]}.load(), 0u) << i;
    }
    for (const BufferAttributeGroup& group : p.port.groups) {
        EXPECT_FALSE(group.is_occupied);
        // The width was 1920 in group 0, so the attributes are cleared too, not just the occupied
        // flag.
        EXPECT_EQ(group.attrib.width, 0u);
    }
    {
        std::scoped_lock status{p.port.port_mutex};
        EXPECT_EQ(p.port.flip_status.count, 0u);
        EXPECT_EQ(p.port.flip_status.flip_arg, -1);
        EXPECT_EQ(p.port.flip_status.current_buffer, -1);
    }
    {
        std::scoped_lock labels{p.port.vo_mutex};
        EXPECT_EQ(p.port.vblank_status.count, 0u);
    }
    EXPECT_EQ(Load(p.port.flip_rate), 0);
    // Back from 2 to the value that means no previous buffer.
    EXPECT_EQ(Load(p.port.prev_index), -1);
    // What Close leaves alone.
    EXPECT_TRUE(Load(p.port.hdr_output));
    EXPECT_EQ(p.port.resolution.full_width, 1280);
    // The reopened port is held like the first time, so Close has not loosened the rule of one
    // opener.
    EXPECT_EQ(p.driver.Open(nullptr), ORBIS_VIDEO_OUT_ERROR_RESOURCE_BUSY);
}

} // namespace
