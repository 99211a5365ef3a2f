/*
 * Keeps the process's one video-out driver and turns the game's library calls into work on it.
 * RegisterLib has to run first: it builds the driver, publishes it through an atomic pointer and
 * enters the function table into the symbol resolver. From then on a call checks its arguments,
 * finds the port by its handle and passes the work to the driver, whose result goes back to the
 * game unchanged. Before the registration the pointer is null, so a lookup by handle finds no
 * port. The event, flip and output functions reach the same driver through CurrentDriver and
 * Entry::PortOf.
 */
#include "core/libraries/videoout/video_out.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "common/logging/log.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/entry_support.h"
#include "core/loader/symbols_resolver.h"
#include "emulator_settings.h"

namespace Libraries::VideoOut {

namespace {

using Entry::kLog;

constexpr const char* kLibrary = "libSceVideoOut";

// The owner lives to the end of the process; the entry points read the
// pointer, which the registration replaces before destroying the old driver.
std::unique_ptr<VideoOutDriver> driver_owner;
// Does not own the driver. The release store in RegisterLib pairs with the acquire loads here, so
// a thread that sees a new pointer also sees the driver behind it fully constructed.
std::atomic<VideoOutDriver*> current_driver{nullptr};

// The function's type is deduced, so entries with different signatures fit one table of plain
// integers.
template <typename F>
u64 Address(F* function) {
    return reinterpret_cast<u64>(function);
}

// RegisterLib hands the resolver the nid and the address but not the name, so a wrong nid leaves a
// function unfound even when its name is right. Three functions (sceVideoOutGetResolutionStatus,
// sceVideoOutAddVblankEvent and sceVideoOutGetVblankStatus) are entered under two nids each, so 30
// rows cover 27 functions.
const EntryPoint kEntryPoints[] = {
    {"SbU3dwp80lQ", "sceVideoOutGetFlipStatus", Address(&sceVideoOutGetFlipStatus)},
    {"U46NwOiJpys", "sceVideoOutSubmitFlip", Address(&sceVideoOutSubmitFlip)},
    {"w3BY+tAEiQY", "sceVideoOutRegisterBuffers", Address(&sceVideoOutRegisterBuffers)},
    {"HXzjK9yI30k", "sceVideoOutAddFlipEvent", Address(&sceVideoOutAddFlipEvent)},
    {"Xru92wHJRmg", "sceVideoOutAddVblankEvent", Address(&sceVideoOutAddVblankEvent)},
    {"CBiu4mCE1DA", "sceVideoOutSetFlipRate", Address(&sceVideoOutSetFlipRate)},
    {"i6-sR91Wt-4", "sceVideoOutSetBufferAttribute", Address(&sceVideoOutSetBufferAttribute)},
    {"6kPnj51T62Y", "sceVideoOutGetResolutionStatus", Address(&sceVideoOutGetResolutionStatus)},
    {"8XGijEoThE0", "sceVideoOutGetResolutionStatus", Address(&sceVideoOutGetResolutionStatus)},
    {"Ek+VR4lcJQI", "sceVideoOutAddVblankEvent", Address(&sceVideoOutAddVblankEvent)},
    {"Up36PTk687E", "sceVideoOutOpen", Address(&sceVideoOutOpen)},
    {"zgXifHT9ErY", "sceVideoOutIsFlipPending", Address(&sceVideoOutIsFlipPending)},
    {"N5KDtkIjjJ4", "sceVideoOutUnregisterBuffers", Address(&sceVideoOutUnregisterBuffers)},
    {"OcQybQejHEY", "sceVideoOutGetBufferLabelAddress", Address(&sceVideoOutGetBufferLabelAddress)},
    {"uquVH4-Du78", "sceVideoOutClose", Address(&sceVideoOutClose)},
    {"1FZBKy8HeNU", "sceVideoOutGetVblankStatus", Address(&sceVideoOutGetVblankStatus)},
    {"d1AjT2uZJn0", "sceVideoOutGetVblankStatus", Address(&sceVideoOutGetVblankStatus)},
    {"kGVLc3htQE8", "sceVideoOutGetDeviceCapabilityInfo", Address(&sceVideoOutGetDeviceCapabilityInfo)},
    {"j6RaAUlaLv0", "sceVideoOutWaitVblank", Address(&sceVideoOutWaitVblank)},
    {"U2JJtSqNKZI", "sceVideoOutGetEventId", Address(&sceVideoOutGetEventId)},
    {"rWUTcKdkUzQ", "sceVideoOutGetEventData", Address(&sceVideoOutGetEventData)},
    {"Mt4QHHkxkOc", "sceVideoOutGetEventCount", Address(&sceVideoOutGetEventCount)},
    {"DYhhWbJSeRg", "sceVideoOutColorSettingsSetGamma", Address(&sceVideoOutColorSettingsSetGamma)},
    {"pv9CI5VC+R0", "sceVideoOutAdjustColor", Address(&sceVideoOutAdjustColor)},
    {"-Ozn0F1AFRg", "sceVideoOutDeleteFlipEvent", Address(&sceVideoOutDeleteFlipEvent)},
    {"oNOQn3knW6s", "sceVideoOutDeleteVblankEvent", Address(&sceVideoOutDeleteVblankEvent)},
    {"pjkDsgxli6c", "sceVideoOutModeSetAny_", Address(&sceVideoOutModeSetAny_)},
    {"N1bEoJ4SRw4", "sceVideoOutConfigureOutputMode_", Address(&sceVideoOutConfigureOutputMode_)},
    {"MTxxrOCeSig", "sceVideoOutSetWindowModeMargins", Address(&sceVideoOutSetWindowModeMargins)},
    {"IOdgHlCGU-k", "sceVideoOutSubmitChangeBufferAttribute", Address(&sceVideoOutSubmitChangeBufferAttribute)},
};
// Stops the build when a row is added or lost without this count being changed too; the header
// states the same number.
static_assert(std::size(kEntryPoints) == 30);

// The port for the buffer functions and the resolution query, which need it open.
VideoOutPort* OpenPortOf(s32 handle) {
    VideoOutPort* port = Entry::PortOf(handle);
    // Null for a handle without a port as well as for a port that is not open, so callers report
    // one error for both.
    return port && Load(port->is_open) ? port : nullptr;
}

} // namespace

VideoOutPort* Entry::PortOf(s32 handle) {
    // Loaded once into a local, so that the null check and the call use the same driver even if a
    // registration replaces the pointer in between.
    VideoOutDriver* driver = current_driver.load(std::memory_order_acquire);
    return driver ? driver->GetPort(handle) : nullptr;
}

VideoOutDriver* CurrentDriver() { return current_driver.load(std::memory_order_acquire); }

std::span<const EntryPoint> EntryPoints() { return kEntryPoints; }

void RegisterLib(Core::Loader::SymbolsResolver* resolver, AmdGpu::Liverpool* liverpool, PresenterLink* presenter) {
    const s32 height = EmulatorSettingsImpl::GetInternalScreenHeight();
    const s32 width = EmulatorSettingsImpl::GetInternalScreenWidth();
    // Built completely before anything is replaced: if the constructor throws, the earlier driver
    // stays both owned and published.
    auto next = std::make_unique<VideoOutDriver>(static_cast<u32>(width), static_cast<u32>(height), liverpool,
                                                 presenter);
    // Has to come before the move below, which destroys the earlier driver: by then the pointer
    // must no longer name it. The move transfers ownership without moving the driver itself, so
    // the address stored here stays valid.
    current_driver.store(next.get(), std::memory_order_release);
    // The earlier driver's threads stop here.
    driver_owner = std::move(next);
    for (const EntryPoint& entry : kEntryPoints) {
        resolver->AddSymbol(entry.nid, kLibrary, kLibrary, Core::Loader::SymbolType::Function, entry.address);
    }
}

// The first parameter, the user id, is ignored. The bus type and index are checked before the
// driver is looked up, so a bad argument is reported as such even before the registration.
s32 sceVideoOutOpen(s32, s32 bus_type, s32 index, const void* param) {
    LOG_INFO(kLog, "called");
    // Only the main output is emulated.
    if (bus_type != 0) {
        LOG_ERROR(kLog, "Invalid busType = {}", bus_type);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    if (index != 0) {
        LOG_ERROR(kLog, "Index != 0");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_VALUE;
    }
    VideoOutDriver* driver = CurrentDriver();
    if (!driver) {
        LOG_ERROR(kLog, "Video output is not registered");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // A negative result is already an error code and is returned as it is; the check below only
    // adds a log line.
    const s32 handle = driver->Open(static_cast<const ServiceThreadParams*>(param));
    if (handle < 0) {
        LOG_ERROR(kLog, "All available handles are open");
    }
    return handle;
}

// Returns 0 whatever the handle, and also when there is no driver. The handle is passed on as
// given, without a check here.
s32 sceVideoOutClose(s32 handle) {
    if (VideoOutDriver* driver = CurrentDriver()) {
        driver->Close(handle);
    }
    return 0;
}

// Only fills the game's record: it needs no driver or open port, and the values are stored without
// a range check. The three fields after the pitch are set to 0, so nothing the record held before
// survives.
s32 sceVideoOutSetBufferAttribute(BufferAttribute* attribute, u32 pixel_format, u32 tiling_mode, u32 aspect_ratio,
                                  u32 width, u32 height, u32 pitch_in_pixel) {
    if (!attribute) {
        LOG_ERROR(kLog, "Attribute is null");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    LOG_INFO(kLog, "pixelFormat = {}, tilingMode = {}, aspectRatio = {}, width = {}, height = {}, pitchInPixel = {}",
             PixelFormatName(pixel_format), tiling_mode, aspect_ratio, width, height, pitch_in_pixel);
    *attribute = {pixel_format, tiling_mode, aspect_ratio, width, height, pitch_in_pixel, 0, 0, 0};
    return 0;
}

// Pointers are checked before the handle, so a call with both wrong gets the invalid-address
// error.
s32 sceVideoOutRegisterBuffers(s32 handle, s32 start_index, void* const* addresses, s32 buffer_num,
                               const BufferAttribute* attribute) {
    if (!addresses || !attribute) {
        LOG_ERROR(kLog, "Addresses are null");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = OpenPortOf(handle);
    if (!port) {
        LOG_ERROR(kLog, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    // Finding a port proves that a driver was registered, and no store ever puts null back into
    // the pointer, so the result needs no null check.
    return CurrentDriver()->RegisterBuffers(port, start_index, addresses, buffer_num, attribute);
}

// Checks the handle before the pointer, the reverse of sceVideoOutRegisterBuffers: with both
// wrong, the game gets the invalid-handle error.
s32 sceVideoOutSubmitChangeBufferAttribute(s32 handle, s32 attribute_index, const BufferAttribute* attribute) {
    VideoOutPort* port = OpenPortOf(handle);
    if (!port) {
        LOG_ERROR(kLog, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (!attribute) {
        LOG_ERROR(kLog, "Attribute is null");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    return CurrentDriver()->ChangeBufferAttribute(port, attribute_index, attribute);
}

s32 sceVideoOutUnregisterBuffers(s32 handle, s32 attribute_index) {
    VideoOutPort* port = OpenPortOf(handle);
    if (!port) {
        LOG_ERROR(kLog, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    return CurrentDriver()->UnregisterBuffers(port, attribute_index);
}

// Looks the port up with PortOf, so unlike the buffer functions it does not test is_open itself.
// The game gets the address of the port's own label array, not a copy, and its reads and writes
// there act on the labels the flips use.
s32 sceVideoOutGetBufferLabelAddress(s32 handle, std::uintptr_t* label_address) {
    if (!label_address) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    VideoOutPort* port = Entry::PortOf(handle);
    if (!port) {
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    *label_address = reinterpret_cast<std::uintptr_t>(port->buffer_labels.data());
    // Success is a positive count here, not 0. The error codes have the top bit set and are
    // negative as s32, so the two cannot be confused.
    return static_cast<s32>(kMaxDisplayBuffers);
}

s32 sceVideoOutGetResolutionStatus(s32 handle, SceVideoOutResolutionStatus* status) {
    LOG_INFO(kLog, "called");
    VideoOutPort* port = OpenPortOf(handle);
    if (!port) {
        LOG_ERROR(kLog, "Invalid handle = {}", handle);
        return ORBIS_VIDEO_OUT_ERROR_INVALID_HANDLE;
    }
    if (!status) {
        LOG_ERROR(kLog, "Resolution status is null");
        return ORBIS_VIDEO_OUT_ERROR_INVALID_ADDRESS;
    }
    // The game's record is 44 bytes; ours is padded to 48.
    std::memcpy(status, &port->resolution, kResolutionStatusGuestBytes);
    return 0;
}

} // namespace Libraries::VideoOut
