// Graphics packet handlers that never yield: markers, bases, draws and
// dispatches, compute registers, memory writes, events and waits' tests.
#include <atomic>
#include <cstring>
#include <mutex>

#include "common/assert.h"
#include "common/logging/log.h"
#include "kw_toggle.h"
#include "kw_write_log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_guest.h"
#include "video_core/amdgpu/pm4_packets.h"

namespace AmdGpu {
namespace {

// Values of a NOP's first body dword that HandleNop acts on; a NOP with another value there has no
// effect.
constexpr u32 kNopPushMarker = 0x68750001;
constexpr u32 kNopPopMarker = 0x68750002;
constexpr u32 kNopColorMarker = 0x6875000E;
constexpr u32 kNopFlip = 0x68750776;

std::string_view SourceSelectName(u32 select) {
    static constexpr std::string_view kNames[] = {"BufferOffset", "VgtStrmoutBufferFilledSize", "SrcAddress",
                                                  "None"};
    return kNames[select & 3];
}

// The marker text of a NOP: the NUL-terminated, zero-padded string of
// 2 x count bytes from dword 2 on.
std::string_view MarkerText(std::span<const u32> packet, u32 bytes) {
    const char* text = reinterpret_cast<const char*>(packet.data() + 2);
    // The view points into the packet itself, so it must be used while the command buffer is still
    // there. strnlen keeps it within `bytes` when the text has no NUL.
    return {text, strnlen(text, bytes)};
}

// The flip marker, in draw order: after the host copies, the flip interrupt.
void FlipOperation(RasterizerInterface& rasterizer, const unsigned char*) {
    rasterizer.Scheduler().WaitDeferredSignals();
    Liverpool::SignalFlip();
}

// WRITE_DATA, in draw order, on a copy of the whole packet.
void WriteDataOperation(RasterizerInterface& rasterizer, const unsigned char* data) {
    u32 words[4];
    // Header, control, address low and address high; the values to write follow at byte 16.
    std::memcpy(words, data, sizeof(words));
    const u32 n = PM4Header{words[0]}.NumBodyDwords();
    const u64 destination = words[2] | (u64{words[3]} << 32);
    // The body counts the control dword and the two address dwords besides the values: n = 5
    // leaves 2 values, 8 bytes.
    const u64 size = u64{n - 3} * 4;
    constexpr u32 kOpcode = static_cast<u32>(PM4ItOpcode::WriteData);
    // Draws ahead of this packet, host copies and deferred signals are waited for before the
    // store, so that the new value does not appear in guest memory ahead of them.
    rasterizer.DrainDrawPipe(kOpcode, __LINE__, __func__);
    rasterizer.Scheduler().WaitHostCopies();
    rasterizer.Scheduler().WaitDeferredSignals();
    KwWriteLog::Note(destination, data + 16, size, KwWriteLog::Source::WriteData);
    // The game may have unmapped the range since the packet was queued.
    if (StoreGuest(kOpcode, destination, data + 16, size)) {
        // Reported only after the store went through; a range unmapped in the meantime leaves
        // LabelWritten uncalled.
        Liverpool::LabelWritten(destination, size);
    }
}

// DMA_DATA, in draw order, on a copy of its 28 bytes.
void DmaOperation(RasterizerInterface& rasterizer, const unsigned char* data) {
    u32 p[7];
    std::memcpy(p, data, sizeof(p));
    const DmaFields f = DecodeDma(p);
    // The two selects pick the call. src_sel 2 makes src_lo the fill value itself, select 1 uses
    // the low dword alone as the place and sets the matching flag, and a memory select uses the
    // full 64-bit address. A source and destination both at select 1 match no branch and end in
    // the last one.
    if (f.src_sel == 2 && f.dst_sel == 1) {
        rasterizer.FillBuffer(f.dst_lo, f.size, f.src_lo, true);
    } else if (f.src_sel == 1 && IsMemorySelect(f.dst_sel)) {
        rasterizer.CopyBuffer(f.dst, f.src_lo, f.size, false, true);
    } else if (f.src_sel == 2 && IsMemorySelect(f.dst_sel)) {
        rasterizer.FillBuffer(f.dst, f.size, f.src_lo, false);
    } else if (IsMemorySelect(f.src_sel) && f.dst_sel == 1) {
        rasterizer.CopyBuffer(f.dst_lo, f.src, f.size, true, false);
    } else if (IsMemorySelect(f.src_sel) && IsMemorySelect(f.dst_sel)) {
        rasterizer.CopyBuffer(f.dst, f.src, f.size, false, false);
    } else {
        UNREACHABLE_MSG("WriteData src_sel = {}, dst_sel = {}", f.src_sel, f.dst_sel);
    }
}

} // namespace

void Liverpool::HandleNop(std::span<const u32> packet) {
    const u32 count = PM4Header{packet[0]}.type3.count;
    // The count is one less than the number of body dwords, so 0 means a single body dword. Such a
    // NOP is ignored whatever its value, the flip value included.
    if (count == 0) {
        return;
    }
    // With count 4, 16 bytes follow dword 1 and the first 8 are searched for text, so the bound
    // stays inside the packet.
    const u32 text_bytes = 2 * count;
    switch (packet[1]) {
    case kNopPushMarker:
        if (guest_markers && rasterizer) {
            rasterizer->ScopeMarkerBegin(MarkerText(packet, text_bytes), true);
        }
        break;
    case kNopPopMarker:
        if (guest_markers && rasterizer) {
            rasterizer->ScopeMarkerEnd(true);
        }
        break;
    case kNopColorMarker: {
        // The text runs from byte 8 to its NUL; the colour is the u32 at byte
        // L + 17 (L the text's length), unaligned for most lengths. A packet
        // too short for it carries none.
        if (!guest_markers || !rasterizer) {
            break;
        }
        // A non-zero count gives at least three dwords, so taking 8 from the byte size cannot
        // wrap. A text of 3 bytes puts the colour at byte 20, and the packet then needs 24 bytes,
        // or six dwords, to carry it.
        const std::size_t packet_bytes = packet.size() * 4;
        const std::string_view text = MarkerText(packet, static_cast<u32>(packet_bytes - 8));
        const std::size_t colour_at = text.size() + 17;
        if (colour_at + 4 <= packet_bytes) {
            u32 colour = 0;
            std::memcpy(&colour, reinterpret_cast<const unsigned char*>(packet.data()) + colour_at, sizeof(colour));
            rasterizer->ScopedMarkerInsertColor(text, colour, true);
        }
        break;
    }
    case kNopFlip:
        RaiseFlip();
        break;
    default:
        break;
    }
}

void Liverpool::RaiseFlip() {
    // Counted when the request is decoded, not when the flip runs: ProcessGraphics compares this
    // count before and after a buffer to learn whether its flip request was reached. Without a
    // rasterizer there is no draw order to keep, and the flip is signalled at once.
    ++flips_raised;
    if (!rasterizer) {
        SignalFlip();
        return;
    }
    // The operation reads nothing of its bytes.
    static constexpr u32 kNoData = 0;
    rasterizer->RunInOrder(&FlipOperation, &kNoData, 4, kToggleInOrderWrites);
}

void Liverpool::HandleSetBase(std::span<const u32> packet) {
    ASSERT((packet[1] & 0xF) == 1);
    ASSERT((packet[2] & 0xE) == 0);
    // Stays in force until the next SET_BASE; indirect draws and dispatches pass it on together
    // with their own offset.
    indirect_args_addr = Address48(packet[2], packet[3]);
}

// The caller must have checked that a rasterizer is bound. A negative asc_queue stands for the
// graphics queue and changes the marker's text only; `packet` is printed as an address and not
// read. address and offset count for indirect dispatches alone.
void Liverpool::RunDispatch(bool indirect, u64 address, u32 offset, s32 asc_queue, const void* packet) {
    // Read once, so that the begin and the end of the marker stay paired.
    const bool markers = rasterizer->HostMarkers();
    if (markers) {
        const char* kind = indirect ? "DispatchIndirect" : "DispatchDirect";
        const auto at = reinterpret_cast<uintptr_t>(packet);
        rasterizer->ScopeMarkerBegin(asc_queue < 0 ? fmt::format("gfx:{:#x}:{}", at, kind)
                                                   : fmt::format("asc[{}]:{}:{}", asc_queue, at, kind),
                                     false);
    }
    if (indirect) {
        // 12 bytes are the three u32 group counts of one indirect dispatch.
        rasterizer->DispatchIndirect(address, offset, 12);
    } else {
        rasterizer->DispatchDirect();
    }
    if (markers) {
        rasterizer->ScopeMarkerEnd(false);
    }
}

void Liverpool::HandleDispatchDirect(std::span<const u32> packet) {
    ComputeProgram& cs = GetCsRegs();
    // The registers are set even when nothing is dispatched. DispatchDirect() takes no arguments,
    // so the group counts reach it through this state, and a later DISPATCH_INDIRECT tests the
    // initiator kept here.
    cs.dispatch_initiator.raw = packet[4];
    cs.dim = {packet[1], packet[2], packet[3]};
    if (rasterizer && (packet[4] & 1)) {
        RunDispatch(false, 0, 0, -1, packet.data());
    }
}

void Liverpool::HandleDispatchIndirect(std::span<const u32> packet) {
    // Bit 0 comes from the register state, so an earlier packet decides whether this one runs.
    if (rasterizer && (GetCsRegs().dispatch_initiator.raw & 1)) {
        RunDispatch(true, indirect_args_addr, packet[1], -1, packet.data());
    }
}

void Liverpool::HandleDraw(std::span<const u32> packet, DrawPreparationInterface* prep) {
    if (!rasterizer) {
        return;
    }
    const auto op = PM4Header{packet[0]}.Opcode();
    const bool markers = rasterizer->HostMarkers();
    if (markers) {
        rasterizer->ScopeMarkerBegin(fmt::format("gfx:{:#x}:{}", reinterpret_cast<uintptr_t>(packet.data()), op), false);
    }
    // Called in the direct cases only: each direct draw takes one entry from the preparation, in
    // packet order, and indirect draws take none. Calling it for an indirect draw would shift the
    // entries of the direct draws behind it.
    const auto prepared = [prep] { return prep ? prep->NextDraw() : nullptr; };
    const u16 base_vertex = static_cast<u16>(packet[2]);
    switch (op) {
    case PM4ItOpcode::DrawIndex2:
        rasterizer->Draw(true, 0, prepared());
        break;
    case PM4ItOpcode::DrawIndexAuto:
        rasterizer->Draw(false, 0, prepared());
        break;
    case PM4ItOpcode::DrawIndexOffset2:
        rasterizer->Draw(true, packet[2], prepared());
        break;
    case PM4ItOpcode::DrawIndirect:
        // A single indirect draw reads one record: 16 bytes for the four u32 of a plain draw, 20
        // for the five of an indexed one. The multi packets carry their own stride and count.
        rasterizer->DrawIndirect(false, indirect_args_addr, packet[1], 16, 1, 0, base_vertex, static_cast<u16>(packet[3]));
        break;
    case PM4ItOpcode::DrawIndexIndirect:
        rasterizer->DrawIndirect(true, indirect_args_addr, packet[1], 20, 1, 0, base_vertex, static_cast<u16>(packet[3]));
        break;
    case PM4ItOpcode::DrawIndirectMulti:
    case PM4ItOpcode::DrawIndexIndirectMulti:
        rasterizer->DrawIndirect(op == PM4ItOpcode::DrawIndexIndirectMulti, indirect_args_addr, packet[1], packet[5],
                                 packet[4], 0, base_vertex, static_cast<u16>(packet[3]));
        break;
    // ProcessGraphics sends eight opcodes here and the other seven have their own cases. A further
    // draw opcode routed here would land in this case and be read up to dword 8.
    default: { // DrawIndexIndirectCountMulti
        // With bit 30 of dword 4 clear the count address is 0, the same value the draws without a
        // count buffer pass.
        const u64 count_address = ((packet[4] >> 30) & 1) ? (packet[6] | (u64{packet[7]} << 32)) : 0;
        rasterizer->DrawIndirect(true, indirect_args_addr, packet[1], packet[8], packet[5], count_address, base_vertex,
                                 static_cast<u16>(packet[3]));
        break;
    }
    }
    if (markers) {
        rasterizer->ScopeMarkerEnd(false);
    }
}

// Mirrors compute register writes into the queue's own cs_state; offsets outside the compute range
// are left alone. `queue` indexes mapped_queues unchecked, and the graphics interpreter passes 0.
void Liverpool::HandleSetShRegCompute(std::span<const u32> packet, u32 queue) {
    const u32 offset = packet[1] & 0xFFFF;
    if (offset < kComputeShOffsetFirst || offset > kComputeShOffsetLast) {
        return;
    }
    // The window is the 80 dwords of cs_state: the packet's range, not its
    // length alone, must fit.
    const u32 first = offset - kComputeShOffsetFirst;
    const u32 values = static_cast<u32>(packet.size()) - 2;
    constexpr u32 kWindow = sizeof(ComputeProgram) / 4;
    // With a window of 80, 3 values from position 78 would end at 81, so the packet is dropped
    // whole and no part of it is copied.
    if (first + values > kWindow) {
        LOG_ERROR("Render", "SET_SH_REG at compute offset {:#x} with {} values runs past the {} compute registers; "
                  "packet ignored", offset, values, kWindow);
        return;
    }
    std::memcpy(reinterpret_cast<u32*>(&mapped_queues[queue].cs_state) + first, packet.data() + 2, values * 4);
}

// Takes one of three ways. A video-out label is stored at once, and is tested for first because
// the mapping test would refuse it. Without a rasterizer the store is also immediate. Otherwise
// the packet is queued, and WriteDataOperation decodes it again and stores the values in draw
// order.
void Liverpool::HandleWriteData(std::span<const u32> packet) {
    const u32 dst_sel = (packet[1] >> 8) & 0xF;
    ASSERT((dst_sel == 2 || dst_sel == 5) && ((packet[1] >> 16) & 1) == 0);
    const u64 destination = packet[2] | (u64{packet[3]} << 32);
    // Header, control and two address dwords come before the values, so 6 dwords give 8 bytes. A
    // packet under four dwords would wrap the subtraction; ProcessGraphics tests the length before
    // calling.
    const u32 size = static_cast<u32>(packet.size() - 4) * 4;
    const u32* data = packet.data() + 4;
    constexpr u32 kOpcode = static_cast<u32>(PM4ItOpcode::WriteData);
    if (InVoLabels(destination, size)) {
        // The flip packet's write of 1 into a display buffer's label. The
        // labels lie in the port, host memory that no guest mapping holds;
        // the flip interrupt after this packet checks the value, so it is
        // stored at once, under the port's label lock as the driver's own
        // label writes are.
        std::scoped_lock lock{*vo_mutex};
        for (u32 i = 0; i < size / 4; ++i) {
            // The release store pairs with the acquire load in TryWaitVoLabel.
            std::atomic_ref<u32>{reinterpret_cast<u32*>(destination)[i]}.store(data[i], std::memory_order_release);
        }
        return;
    }
    if (!PacketRangeMapped(kOpcode, destination, size)) {
        return;
    }
    if (!rasterizer) {
        if (StoreGuest(kOpcode, destination, data, size)) {
            LabelWritten(destination, size);
        }
        return;
    }
    KwWriteLog::NoteIntent(destination, data, size, KwWriteLog::Source::WriteDataDecoded);
    if (rasterizer->RunInOrder(&WriteDataOperation, packet.data(), static_cast<u32>(packet.size() * 4),
                               kToggleInOrderWrites)) {
        // Noted as pending only when RunInOrder returns true.
        NotePendingWrite(packet.data(), size);
        rasterizer->NotePendingGpuWrite(destination, size);
    }
}

void Liverpool::HandleEventWrite(std::span<const u32> packet) {
    const u32 type = packet[1] & 0x3F;
    const u32 index = (packet[1] >> 8) & 0xF;
    LOG_DEBUG("Render", "Encountered EventWrite: event_type = {}, event_index = {}", NameOf(EventType{type}),
              NameOf(EventIndex{index}));
    if (type != static_cast<u32>(EventType::PixelPipeStatDump) || index != static_cast<u32>(EventIndex::ZpassDone)) {
        return;
    }
    // The length matters for this event only; the others have returned above without their address
    // dwords being read.
    if (packet.size() < 4) {
        LOG_ERROR("Render", "EVENT_WRITE ZpassDone without its address; packet skipped");
        return;
    }
    // One 64-bit result per render back end, 16 bytes apart.
    const u64 results = packet[2] | (u64{packet[3]} << 32);
    constexpr u32 kOpcode = static_cast<u32>(PM4ItOpcode::EventWrite);
    // The last result needs 8 bytes, not 16: 8 back ends take 16 x 7 + 8 = 120. The whole range is
    // tested before the first store.
    if (!PacketRangeMapped(kOpcode, results, 16 * u64{num_render_backends - 1} + 8)) {
        return;
    }
    const u64 value = zpass_counter | 0x8000000000000000ull;
    for (u32 i = 0; i < num_render_backends; ++i) {
        if (!StoreGuest(kOpcode, results + 16 * u64{i}, &value, 8)) {
            return;
        }
    }
    // Nothing is counted here: each completed dump raises the value by a fixed step, so a begin
    // and an end dump in succession differ by 0x2FFFFFF (50331647) per back end whatever was
    // drawn. A dump that fails leaves the counter as it was.
    zpass_counter += 0x2FFFFFF;
}

void Liverpool::HandleDmaData(std::span<const u32> packet) {
    const DmaFields f = DecodeDma(packet.data());
    // Without a rasterizer the transfer is dropped, unlike WRITE_DATA, which then stores directly.
    if (f.dst_lo == kDmaIgnoredDestination || !rasterizer) {
        return;
    }
    ASSERT(((packet[6] >> 27) & 1) == 0);
    // RunInOrder has to stay the left operand: with the tests swapped, a transfer to a non-memory
    // destination would not be run at all. The 28 bytes are the seven dwords DmaOperation copies
    // out.
    if (rasterizer->RunInOrder(&DmaOperation, packet.data(), 28, kToggleInOrderWrites) && IsMemorySelect(f.dst_sel)) {
        rasterizer->NotePendingGpuWrite(f.dst, f.size);
    }
}

void Liverpool::HandleStrmoutUpdate(std::span<const u32> packet) {
    LOG_WARNING("Render.Vulkan",
                "Unimplemented IT_STRMOUT_BUFFER_UPDATE, update_memory = {}, source_select = {}, buffer_select = {}",
                packet[1] & 1, SourceSelectName((packet[1] >> 1) & 3), (packet[1] >> 8) & 3);
}

void Liverpool::HandleCopyData(std::span<const u32> packet) {
    const u32 v = packet[1];
    LOG_WARNING("Render", "unhandled IT_COPY_DATA src_sel = {}, dst_sel = {}, count_sel = {}, wr_confirm = {}, "
                "engine_sel = {}", v & 0xF, (v >> 8) & 0xF, (v >> 16) & 1, (v >> 20) & 1, v >> 30);
}

// Returns how many dwords to skip beyond the packet itself; ProcessGraphics adds them to its
// advance.
u32 Liverpool::CondExecSkip(std::span<const u32> packet) {
    if ((packet[2] >> 28) != 0) {
        LOG_WARNING("Render", "IT_COND_EXEC used a reserved command");
    }
    const u64 condition = (packet[1] & ~3u) | (u64{packet[2] & 0xFFFF} << 32);
    const std::optional<u8> value = LoadGuest<u8>(static_cast<u32>(PM4ItOpcode::CondExec), condition);
    if (!value) {
        return 0; // the packet is skipped; what follows it runs
    }
    // Only a byte of exactly 1 runs the guarded packets. With a count of 10, a byte of 0 or 2
    // skips the 10 dwords behind this packet.
    return *value == 1 ? 0 : (packet[3] & 0x3FFF);
}

namespace {
struct WaitRegMemFields {
    u32 function;
    // When false, `address` has no use: the register index is taken from dword 2 directly.
    bool memory;
    u64 address;
    u32 reference;
    u32 mask;
};
WaitRegMemFields DecodeWaitRegMem(std::span<const u32> packet) {
    return {packet[1] & 7, ((packet[1] >> 4) & 1) != 0, (u64{packet[3]} << 32) | (packet[2] & ~3u), packet[4],
            packet[5]};
}
} // namespace

// One test without waiting; ProcessGraphics repeats it, draining the draw pipe or yielding in
// between, until it returns true.
bool Liverpool::WaitRegMemPasses(std::span<const u32> packet) {
    const WaitRegMemFields f = DecodeWaitRegMem(packet);
    u32 value;
    if (f.memory) {
        // A wait on memory that is not mapped is dropped: nothing could
        // ever satisfy it.
        const std::optional<u32> word = LoadGuest<u32>(static_cast<u32>(PM4ItOpcode::WaitRegMem), f.address);
        if (!word) {
            return true;
        }
        value = *word;
    } else {
        // The remainder keeps an index from the packet inside reg_array.
        value = regs.reg_array[(packet[2] & 0xFFFF) % kNumRegs];
    }
    return TestWaitRegMem(f.function, value, f.reference, f.mask);
}

bool Liverpool::InVoLabels(u64 address, u64 bytes) const {
    if (!vo_port || bytes == 0) {
        return false;
    }
    const u64 first = reinterpret_cast<u64>(vo_port) + kVoLabelsOffset;
    const u64 end = reinterpret_cast<u64>(vo_port) + kVoLabelsEnd + 8;
    // The order of the tests matters: address < end is known before the subtraction, so it cannot
    // wrap, and no sum of address and size is formed that could overflow. A range that starts in
    // the labels and runs past their end is refused.
    return address >= first && address < end && bytes <= end - address;
}

// False hands the packet on to the ordinary wait in ProcessGraphics. True means the wait is over:
// the label passed, or `stopped` is set and the rest of the buffer is dropped.
bool Liverpool::TryWaitVoLabel(std::span<const u32> packet, bool& stopped) {
    const WaitRegMemFields f = DecodeWaitRegMem(packet);
    if (!vo_port || !f.memory) {
        return false;
    }
    if (!InVoLabels(f.address, 4)) {
        return false;
    }
    {
        std::scoped_lock lock{mapped_queues[0].m_access};
        if (num_submits.load() != mapped_queues[0].submits.size()) {
            return false; // another queue has work: yield to it instead of sleeping
        }
    }
    // This thread may sleep below, so work still queued in the draw pipe, a flip perhaps, is
    // finished first.
    DrainPipe(static_cast<u32>(PM4ItOpcode::WaitRegMem), __LINE__, __func__);
    const std::stop_token stop = process_thread.get_stop_token();
    // The labels lie in the port, which the video-out driver owns: no guest
    // mapping to check.
    const auto label_passes = [&] {
        const u32 value = std::atomic_ref<const u32>{*reinterpret_cast<const u32*>(f.address)}.load(
            std::memory_order_acquire);
        return TestWaitRegMem(f.function, value, f.reference, f.mask);
    };
    // Held from the test of the label until the wait releases it, so a label written under this
    // lock cannot slip in between the two and leave the thread asleep.
    std::unique_lock lock{*vo_mutex};
    while (!label_passes()) {
        if (stop.stop_requested()) {
            stopped = true;
            return true;
        }
        // The wait below watches neither these counters nor the stop token: a change in them is
        // seen only once vo_cv is notified.
        if (num_commands.load() != 0 || num_ordered.load() != 0) {
            // A queued job (a flip, for one) may be what writes the label.
            lock.unlock();
            // Run without the lock, since a job may need vo_mutex to write a label. The loop then
            // tests the label afresh.
            ProcessCommands();
            ProcessOrderedCommands(true);
            lock.lock();
            continue;
        }
        // An unbinding of the rasterizer need not wait for the label.
        const u32 holds = std::exchange(rasterizer_holds, 0);
        if (holds != 0) {
            // With 3 nested holds the count is set to 1, so that a single release gives up the
            // whole hold. After the wait one TakeRasterizer() and the restored 3 bring it back.
            // The binding may have changed meanwhile, which ProcessGraphics detects by the
            // generation.
            rasterizer_holds = 1;
            ReleaseRasterizer();
        }
        vo_cv->wait(lock);
        if (holds != 0) {
            TakeRasterizer();
            rasterizer_holds = holds;
        }
    }
    return true;
}

// A shortcut that can only let a wait pass early. False does not fail the packet; it sends it on
// to the loop around WaitRegMemPasses.
bool Liverpool::WaitRegMemPendingPasses(std::span<const u32> packet) {
    const WaitRegMemFields f = DecodeWaitRegMem(packet);
    if (!f.memory || KwToggle::Disabled(kTogglePendingFenceShortcut)) {
        return false;
    }
    u32 value = 0;
    // The value is tested only if PendingFenceValue returned true; otherwise it is merely the 0
    // set above, which could pass by accident.
    return PendingFenceValue(f.address, value) && TestWaitRegMem(f.function, value, f.reference, f.mask);
}

} // namespace AmdGpu
