#include "core/libraries/gnmdriver/flip_request.h"

#include <array>

#include "core/libraries/gnmdriver/pm4_writers.h"

namespace Libraries::GnmDriver {

namespace {

using AmdGpu::PM4ItOpcode;

// WRITE_DATA control: destination memory, confirm the write.
constexpr u32 kWriteDataControl = 0x500;
// EVENT_WRITE_EOP's third dword: 32-bit data, interrupt after the write
// (0x22 in bits 24-31), or no data and an interrupt only.
constexpr u32 kEopDataAndInterrupt = 0x22000000;
constexpr u32 kEopInterruptOnly = 0x01000000;

u32 Lo(u64 value) {
    return static_cast<u32>(value);
}
u32 Hi(u64 value) {
    return static_cast<u32>(value >> 32);
}

// The flip NOP at dword 5, its body spanning up to the tail at `tail`.
void FlipNop(u32* packet, u32 tail) {
    packet[5] = AmdGpu::MakeType3Header(PM4ItOpcode::Nop, tail - 6);
    packet[6] = kFlipMarker;
}

} // namespace

void PatchFlipRequest(u32* packet, u64 label_address) {
    std::array<u32, 7> saved{};
    for (u32 i = 0; i < saved.size(); ++i) {
        saved[i] = packet[i];
    }
    Pm4::Packet(packet, PM4ItOpcode::WriteData, {kWriteDataControl, Lo(label_address), Hi(label_address), 1});

    const u32 game_label_lo = saved[2] & ~3u;
    const u32 event_control = (saved[5] & 0x3F) + 0x500 + (saved[6] & 0x3F) * 0x1000;
    switch (static_cast<FlipPayload>(saved[1])) {
    case FlipPayload::FlipOnly:
        FlipNop(packet, kFlipPacketDwords);
        break;
    case FlipPayload::FlipWithLabel:
        FlipNop(packet, 59);
        Pm4::Packet(packet + 59, PM4ItOpcode::WriteData, {kWriteDataControl, game_label_lo, saved[3], saved[4]});
        break;
    case FlipPayload::FlipWithEopLabel:
        FlipNop(packet, 58);
        Pm4::Packet(packet + 58, PM4ItOpcode::EventWriteEop,
                    {event_control, game_label_lo, (saved[3] & 0xFFFF) | kEopDataAndInterrupt, saved[4], 0});
        break;
    case FlipPayload::FlipWithEopInterrupt:
        FlipNop(packet, 58);
        Pm4::Packet(packet + 58, PM4ItOpcode::EventWriteEop, {event_control, 0, kEopInterruptOnly, 0, 0});
        break;
    default:
        // Only the label write: the rest stays as the game wrote it.
        break;
    }
}

} // namespace Libraries::GnmDriver
