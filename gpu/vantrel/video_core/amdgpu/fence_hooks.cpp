// The end-of-pipe and end-of-shader packets of the graphics queue, the
// RELEASE_MEM fence of the compute queues, and the records of queued guest
// writes. The graphics fences run in draw order through the draw pipe when
// one is in use, at once otherwise; every fence write ends with a label-wait
// wake-up.
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/singleton.h"
#include "core/memory.h"
#include "core/platform/irq_controller.h"
#include "kw_copy.h"
#include "kw_label_wait.h"
#include "kw_settings_environment.h"
#include "kw_toggle.h"
#include "kw_write_log.h"
#include "runtime_interface.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_guest.h"
#include "video_core/amdgpu/pm4_packets.h"

namespace AmdGpu {
namespace {

void SignalInterrupt(Platform::InterruptId irq) {
    Common::Singleton<Platform::IrqController>::Instance()->Signal(irq);
}

// KW_ASYNC_FENCES: on when its value starts with '1'.
bool AsyncFences() {
    static const bool on = KwSettings::EnvOn(KwSettings::Env::AsyncFences);
    return on;
}

// Journal, backing write (a plain store when the bridge refuses), wake-up.
// The label may have been unmapped since its packet was read.
void WriteFenceValue(u32 opcode, u64 address, u64 value, u32 size) {
    if (!PacketRangeMapped(opcode, address, size)) {
        return;
    }
    KwWriteLog::Note(address, &value, size, KwWriteLog::Source::Fence);
    if (!Common::Singleton<Core::MemoryManager>::Instance()->TryWriteBacking(reinterpret_cast<void*>(address), &value,
                                                                              size) &&
        !StoreGuest(opcode, address, &value, size)) {
        return;
    }
    Liverpool::LabelWritten(address, size);
}

// The value an end-of-pipe packet writes (size 0: none) and whether it
// raises GfxEop. The checks are the packet's fatal ones.
struct EopDecoded {
    u64 address;
    u64 value;
    u32 size;
    bool interrupt;
};

EopDecoded DecodeEop(const u32* packet) {
    EopDecoded d{Address48(packet[2], packet[3]), 0, 0, false};
    const u32 int_sel = (packet[3] >> 24) & 3;
    const u32 data_sel = packet[3] >> 29;
    if (data_sel > 4) {
        UNREACHABLE();
    }
    if (data_sel != 0) {
        d.size = data_sel == 1 ? 4 : 8;
        d.value = FenceDataValue(data_sel, packet[4], packet[5]);
    }
    switch (int_sel) {
    case 0:
        break;
    case 1:
        // "Interrupt only": a write with it is a malformed packet.
        ASSERT(data_sel == 0);
        d.interrupt = true;
        break;
    case 2:
        d.interrupt = true;
        break;
    default:
        UNREACHABLE();
    }
    return d;
}

void EndOfPipeOperation(RasterizerInterface& rasterizer, const unsigned char* data) {
    std::array<u32, 6> packet;
    std::memcpy(packet.data(), data, sizeof(packet));
    rasterizer.ProcessDownloadImages();
    // The guest copies queued so far land before the fence, on the copy pool.
    if (AsyncFences() && !KwToggle::Disabled(kToggleAsyncFences)) {
        KwCopy::AfterCopies([packet] { Liverpool::SignalEndOfPipe(packet.data()); });
        return;
    }
    // On the pipe's consumer the fence waits only for the host copies
    // recorded before it, not for the pipe.
    if (rasterizer.OnDrawPipeConsumer() && !KwToggle::Disabled(kToggleSignalAfterCopies)) {
        rasterizer.Scheduler().SignalAfterHostCopies([packet] { Liverpool::SignalEndOfPipe(packet.data()); });
        return;
    }
    rasterizer.DrainDrawPipe(kDrainFence, __LINE__, __func__);
    rasterizer.Scheduler().WaitHostCopies();
    rasterizer.Scheduler().WaitDeferredSignals();
    Liverpool::SignalEndOfPipe(packet.data());
}

void EndOfShaderOperation(RasterizerInterface& rasterizer, const unsigned char* data) {
    u32 packet[5];
    std::memcpy(packet, data, sizeof(packet));
    rasterizer.DrainDrawPipe(kDrainFence, __LINE__, __func__);
    rasterizer.Scheduler().WaitHostCopies();
    rasterizer.Scheduler().WaitDeferredSignals();
    rasterizer.ProcessDownloadImages();
    Liverpool::SignalEndOfShader(packet, &rasterizer);
}

} // namespace

u64 FenceDataValue(u32 data_sel, u32 lo, u32 hi) {
    switch (data_sel) {
    case 1:
        return lo;
    case 2:
        return lo | (u64{hi} << 32);
    case 3:
        return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
    case 4:
        return GpuClockValue(runtime_read_tsc(), runtime_tsc_frequency(), kGpuCoreClock);
    default:
        UNREACHABLE();
    }
}

u64 GpuClockValue(u64 tsc, u64 frequency, u64 gpu_clock) {
    // floor(tsc * gpu_clock / f) without overflowing 64 bits.
    const u64 whole = tsc / frequency;
    const u64 rest = tsc % frequency;
    return gpu_clock * whole + rest * (gpu_clock / frequency) + rest * (gpu_clock % frequency) / frequency;
}

void Liverpool::LabelWritten(u64 address, u64 size) {
    KwLabelWait::Written(reinterpret_cast<const void*>(address), size);
}

void Liverpool::SignalFlip() {
    SignalInterrupt(Platform::InterruptId::GfxFlip);
}

void Liverpool::SignalEndOfPipe(const u32* packet) {
    const EopDecoded d = DecodeEop(packet);
    if (d.size != 0) {
        WriteFenceValue(static_cast<u32>(PM4ItOpcode::EventWriteEop), d.address, d.value, d.size);
    }
    if (d.interrupt) {
        SignalInterrupt(Platform::InterruptId::GfxEop);
    }
}

void Liverpool::SignalEndOfShader(const u32* packet, RasterizerInterface* rasterizer) {
    const u64 address = Address48(packet[2], packet[3]);
    const u32 command = packet[3] >> 29;
    switch (command) {
    case 2:
        WriteFenceValue(static_cast<u32>(PM4ItOpcode::EventWriteEos), address, packet[4], 4);
        break;
    case 1: {
        ASSERT((packet[4] >> 16) == 1);
        if (!rasterizer) {
            // There is no GDS without a renderer: nothing to store.
            LOG_ERROR("Render", "EVENT_WRITE_EOS GDS store without a renderer; nothing written at {:#x}", address);
            return;
        }
        rasterizer->Finish();
        const u32 value = rasterizer->ReadDataFromGds(packet[4] & 0xFFFF);
        if (StoreGuest(static_cast<u32>(PM4ItOpcode::EventWriteEos), address, &value, 4)) {
            LabelWritten(address, 4);
        }
        break;
    }
    default:
        UNREACHABLE_MSG("Unknown command {}", command);
    }
}

bool Liverpool::SignalReleaseMem(const u32* packet, Platform::InterruptId interrupt, RasterizerInterface* rasterizer) {
    constexpr u32 kOpcode = static_cast<u32>(PM4ItOpcode::ReleaseMem);
    const u64 address = packet[3] | (u64{packet[4]} << 32);
    const u32 int_sel = (packet[2] >> 24) & 7;
    const u32 data_sel = packet[2] >> 29;
    bool written = true;
    switch (data_sel) {
    case 1:
        written = StoreGuest(kOpcode, address, &packet[5], 4);
        break;
    case 2:
    case 3:
    case 4: {
        const u64 value = FenceDataValue(data_sel, packet[5], data_sel == 2 ? packet[6] : 0);
        written = StoreGuest(kOpcode, address, &value, 8);
        break;
    }
    case 5:
        if (!rasterizer) {
            LOG_ERROR("Render", "RELEASE_MEM GDS copy without a renderer; nothing written at {:#x}", address);
            break;
        }
        rasterizer->CopyBuffer(address, packet[5] & 0xFFFF, (packet[5] >> 16) * 4, false, true);
        break;
    default:
        UNREACHABLE();
    }
    switch (int_sel) {
    case 0:
        break;
    case 2:
    case 3:
        SignalInterrupt(interrupt);
        break;
    default:
        UNREACHABLE();
    }
    return written;
}

void Liverpool::HandleEndOfPipe(std::span<const u32> packet) {
    const u32 data_sel = packet[3] >> 29;
    if (data_sel != 0 && !PacketRangeMapped(static_cast<u32>(PM4ItOpcode::EventWriteEop),
                                            Address48(packet[2], packet[3]), data_sel == 1 ? 4 : 8)) {
        return;
    }
    if (!rasterizer) {
        SignalEndOfPipe(packet.data());
        return;
    }
    if (rasterizer->RunInOrder(&EndOfPipeOperation, packet.data(), 24, kToggleInOrderFences)) {
        NotePendingFences(packet.data());
    }
}

void Liverpool::HandleEndOfShader(std::span<const u32> packet) {
    if (!PacketRangeMapped(static_cast<u32>(PM4ItOpcode::EventWriteEos), Address48(packet[2], packet[3]), 4)) {
        return;
    }
    // Without a renderer the write happens at once, so a waiter cannot hang.
    if (!rasterizer) {
        SignalEndOfShader(packet.data(), nullptr);
        return;
    }
    if (rasterizer->RunInOrder(&EndOfShaderOperation, packet.data(), 20, kToggleInOrderFences)) {
        NotePendingFences(packet.data());
    }
}

u64 Liverpool::PipeProducer() const {
    return rasterizer && rasterizer->HasDrawPipe() ? rasterizer->DrawPipeProducer() : 0;
}

void Liverpool::PrunePendingFences() {
    const bool pipe = rasterizer && rasterizer->HasDrawPipe();
    const u64 consumer = pipe ? rasterizer->DrawPipeConsumer() : 0;
    while (!pending_fences.empty() && (!pipe || consumer >= pending_fences.front().pipe_position)) {
        pending_fences.pop_front();
    }
}

void Liverpool::NotePendingWrite(const u32* write_data_packet, u32 size) {
    if (size > 8) {
        return;
    }
    // Without fences in the stream nothing else would prune.
    PrunePendingFences();
    u64 value = 0;
    std::memcpy(&value, write_data_packet + 4, size);
    pending_fences.push_back({write_data_packet[2] | (u64{write_data_packet[3]} << 32), value, size, PipeProducer()});
}

void Liverpool::NotePendingFences(const u32* packet) {
    PrunePendingFences();
    const u64 address = Address48(packet[2], packet[3]);
    if (PM4Header{packet[0]}.Opcode() == PM4ItOpcode::EventWriteEos) {
        const u32 command = packet[3] >> 29;
        if (command == 1) {
            return;
        }
        if (command != 2) {
            UNREACHABLE_MSG("Unknown command {}", command);
        }
        KwWriteLog::NoteIntent(address, &packet[4], 4, KwWriteLog::Source::EosDecoded);
        pending_fences.push_back({address, packet[4], 4, PipeProducer()});
        rasterizer->NotePendingGpuWrite(address, 4);
        return;
    }
    const EopDecoded d = DecodeEop(packet);
    if (d.size == 0) {
        return;
    }
    KwWriteLog::NoteIntent(address, &d.value, d.size, KwWriteLog::Source::EopDecoded);
    pending_fences.push_back({address, d.value, d.size, PipeProducer()});
    rasterizer->NotePendingGpuWrite(address, d.size);
}

bool Liverpool::PendingFenceValue(u64 address, u32& out) {
    // Asked within a command-processor step, which holds the rasterizer
    // already, or between steps (the thread idle), which takes it here.
    TakeRasterizer();
    struct Release {
        Liverpool& liverpool;
        ~Release() { liverpool.ReleaseRasterizer(); }
    } const release{*this};
    if (!rasterizer || !rasterizer->HasDrawPipe()) {
        return false;
    }
    const u64 consumer = rasterizer->DrawPipeConsumer();
    for (auto it = pending_fences.rbegin(); it != pending_fences.rend(); ++it) {
        if (consumer >= it->pipe_position) {
            return false;
        }
        if (it->address <= address && address + 4 <= it->address + it->size) {
            out = static_cast<u32>(it->value >> (8 * (address - it->address)));
            return true;
        }
    }
    return false;
}

} // namespace AmdGpu
