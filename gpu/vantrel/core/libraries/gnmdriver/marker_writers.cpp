// The wait and debug-marker packet writers.
#include <cstring>

#include "common/assert.h"
#include "core/libraries/gnmdriver/draw_writers.h"
#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/gnm_log.h"
#include "core/libraries/gnmdriver/pm4_writers.h"

namespace Libraries::GnmDriver {

namespace {

constexpr s32 kRefused = -1;

// The NOP payloads the command processor turns into debug labels (push, pop,
// coloured) or skips (set).
constexpr u32 kPushMarker = 0x68750001;
constexpr u32 kPopMarker = 0x68750002;
constexpr u32 kSetMarker = 0x68750003;
constexpr u32 kColourMarker = 0x6875000E;

// WAIT_REG_MEM: compare function 3 (equal) on memory.
constexpr u32 kWaitMemoryEqual = 0x13;
constexpr u32 kWaitMemory = 0x10;
constexpr u32 kPollInterval = 10;

// A marker NOP whose count field is n: n + 2 dwords in all.
u32 MarkerHeader(std::size_t n) {
    return 0xC0001000 | (static_cast<u32>(n << 16) & 0x3FFF0000);
}

s32 WriteTextMarker(u32* cmdbuf, u32 size, const char* text, u32 kind) {
    if (!cmdbuf || !text) {
        return kRefused;
    }
    const std::size_t length = std::strlen(text);
    const std::size_t n = length / 4 + 2 * ((length + 12) / 8) + 2;
    if (size != n + 2) {
        return kRefused;
    }
    cmdbuf[0] = MarkerHeader(n);
    cmdbuf[1] = kind;
    // The text with its NUL from byte 8, zeros to the slot's end.
    auto* bytes = reinterpret_cast<unsigned char*>(cmdbuf + 2);
    std::memcpy(bytes, text, length + 1);
    std::memset(bytes + length + 1, 0, 4 * n - (length + 1));
    return 0;
}

} // namespace

s32 sceGnmComputeWaitOnAddress(u32* cmdbuf, u32 size, u64 address, u32 mask, u32 function, u32 reference) {
    GNM_LOG_CALLED();
    if (!cmdbuf || size != 14) {
        return kRefused;
    }
    // Below 0x10000 the address is a register offset.
    const bool memory = address > 0xFFFF;
    Pm4::Fill(cmdbuf, 3);
    cmdbuf[4] = 0xC0053C00;
    cmdbuf[5] = (function & 7) | (memory ? kWaitMemory : 0);
    cmdbuf[6] = static_cast<u32>(address) & (memory ? 0xFFFFFFFC : 0xFFFF);
    cmdbuf[7] = static_cast<u32>(address >> 32);
    cmdbuf[8] = reference;
    cmdbuf[9] = mask;
    cmdbuf[10] = kPollInterval;
    Pm4::Fill(cmdbuf + 11, 2);
    return 0;
}

s32 sceGnmInsertWaitFlipDone(u32* cmdbuf, u32 size, s32 vo_handle, u32 index) {
    GNM_LOG_CALLED();
    if (!cmdbuf || size != 7) {
        return kRefused;
    }
    std::uintptr_t labels = 0;
    const s32 count = CurrentDriver().VideoOut().get_buffer_label_address(vo_handle, &labels);
    ASSERT_MSG(count == 16, "sceVideoOutGetBufferLabelAddress call failed");
    const u64 label = (u64{labels} + u64{index} * 8) & ~u64{3};
    // Until video out writes 0 into the label: the buffer has left the screen.
    cmdbuf[0] = 0xC0053C00;
    cmdbuf[1] = kWaitMemoryEqual;
    cmdbuf[2] = static_cast<u32>(label);
    cmdbuf[3] = static_cast<u32>(label >> 32);
    cmdbuf[4] = 0;
    cmdbuf[5] = 0xFFFFFFFF;
    cmdbuf[6] = kPollInterval;
    return 0;
}

s32 sceGnmInsertPushMarker(u32* cmdbuf, u32 size, const char* text) {
    GNM_LOG_CALLED();
    return WriteTextMarker(cmdbuf, size, text, kPushMarker);
}

s32 sceGnmInsertSetMarker(u32* cmdbuf, u32 size, const char* text) {
    GNM_LOG_CALLED();
    return WriteTextMarker(cmdbuf, size, text, kSetMarker);
}

s32 sceGnmInsertPushColorMarker(u32* cmdbuf, u32 size, const char* text, u32 colour) {
    GNM_LOG_CALLED();
    if (!cmdbuf || !text) {
        return kRefused;
    }
    const std::size_t length = std::strlen(text);
    const std::size_t n = length / 4 + 2 * (length / 8) + 7;
    if (size != n + 2) {
        return kRefused;
    }
    cmdbuf[0] = MarkerHeader(n);
    cmdbuf[1] = kColourMarker;
    // The text and its NUL from byte 8; the colour 8 bytes after the NUL
    // (those bytes keep what the buffer held), then zeros.
    auto* bytes = reinterpret_cast<unsigned char*>(cmdbuf);
    std::memcpy(bytes + 8, text, length + 1);
    std::memcpy(bytes + length + 17, &colour, sizeof(colour));
    std::memset(bytes + length + 21, 0, 4 * n + 8 - (length + 21));
    return 0;
}

s32 sceGnmInsertPopMarker(u32* cmdbuf, u32 size) {
    GNM_LOG_CALLED();
    if (!cmdbuf || size != 6) {
        return kRefused;
    }
    Pm4::Packet(cmdbuf, AmdGpu::PM4ItOpcode::Nop, {kPopMarker, 0, 0, 0, 0});
    return 0;
}

s32 sceGnmInsertDingDongMarker(u32* cmdbuf, u32 size) {
    GNM_LOG_CALLED();
    if (!cmdbuf || size != 4) {
        return kRefused;
    }
    Pm4::Packet(cmdbuf, AmdGpu::PM4ItOpcode::Nop, {0, 0, 0});
    return 0;
}

} // namespace Libraries::GnmDriver
