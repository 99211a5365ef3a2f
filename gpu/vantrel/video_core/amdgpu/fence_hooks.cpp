// The end-of-pipe and end-of-shader packets of the graphics queue and the
// records of queued guest writes. The fences run in draw order through the
// draw pipe when one is in use, at once otherwise.
#include <atomic>
#include <chrono>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/platform/irq_controller.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_packets.h"

namespace AmdGpu {
namespace {

void EndOfPipeOperation(RasterizerInterface& rasterizer, const unsigned char* data) {
    u32 packet[6];
    std::memcpy(packet, data, sizeof(packet));
    rasterizer.Scheduler().WaitHostCopies();
    Liverpool::SignalEndOfPipe(packet);
}

void EndOfShaderOperation(RasterizerInterface& rasterizer, const unsigned char* data) {
    u32 packet[5];
    std::memcpy(packet, data, sizeof(packet));
    rasterizer.Scheduler().WaitHostCopies();
    Liverpool::SignalEndOfShader(packet);
}

} // namespace

void Liverpool::LabelWritten(u64, u64) {
    // The write must be visible before any waiter re-tests its label.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void Liverpool::SignalFlip() {
    Common::Singleton<Platform::IrqController>::Instance()->Signal(Platform::InterruptId::GfxFlip);
}

void Liverpool::SignalEndOfPipe(const u32* packet) {
    const u64 address = Address48(packet[2], packet[3]);
    const u32 int_sel = (packet[3] >> 24) & 3;
    const u32 data_sel = packet[3] >> 29;
    u64 value = 0;
    u32 size = 0;
    switch (data_sel) {
    case 0:
        break;
    case 1:
        value = packet[4];
        size = 4;
        break;
    case 2:
        value = packet[4] | (u64{packet[5]} << 32);
        size = 8;
        break;
    case 3:
        value = static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
        size = 8;
        break;
    default:
        LOG_ERROR("Render", "EVENT_WRITE_EOP data select {} is not supported; no value written", data_sel);
        break;
    }
    if (size != 0) {
        std::memcpy(reinterpret_cast<void*>(address), &value, size);
        LabelWritten(address, size);
    }
    if (int_sel != 0) {
        Common::Singleton<Platform::IrqController>::Instance()->Signal(Platform::InterruptId::GfxEop);
    }
}

void Liverpool::SignalEndOfShader(const u32* packet) {
    const u64 address = Address48(packet[2], packet[3]);
    const u32 command = packet[3] >> 29;
    if (command == 2) {
        std::memcpy(reinterpret_cast<void*>(address), &packet[4], 4);
        LabelWritten(address, 4);
    }
}

void Liverpool::HandleEndOfPipe(std::span<const u32> packet) {
    if (!rasterizer) {
        SignalEndOfPipe(packet.data());
        return;
    }
    if (rasterizer->RunInOrder(&EndOfPipeOperation, packet.data(), 24, kToggleInOrderFences)) {
        NotePendingFences(packet.data());
    }
}

void Liverpool::HandleEndOfShader(std::span<const u32> packet) {
    if (!rasterizer) {
        return;
    }
    if (rasterizer->RunInOrder(&EndOfShaderOperation, packet.data(), 20, kToggleInOrderFences)) {
        NotePendingFences(packet.data());
    }
}

// Without records, a WAIT_REG_MEM always tests the live value.
void Liverpool::NotePendingWrite(const u32*, u32) {}
void Liverpool::NotePendingFences(const u32*) {}
bool Liverpool::PendingFenceValue(u64, u32&) {
    return false;
}

} // namespace AmdGpu
