// The graphics interpreter: one task per submitted (or indirect) draw command
// buffer, one handler per type-3 opcode.
#include <atomic>

#include <sys/resource.h>

#include "common/logging/log.h"
#include "kw_stats.h"
#include "video_core/amdgpu/dcb_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_guest.h"
#include "video_core/amdgpu/pm4_packets.h"
#include "video_core/amdgpu/register_run.h"

namespace AmdGpu {
namespace {

// Stores the command-processor thread's resource usage once per submission.
void StoreThreadUsage() {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) {
        return;
    }
    const auto us = [](const timeval& tv) { return static_cast<u64>(tv.tv_sec) * 1'000'000 + static_cast<u64>(tv.tv_usec); };
    KwStats::Add(KwStats::submissions, 1);
    KwStats::Store(KwStats::gpu_user_us, us(usage.ru_utime));
    KwStats::Store(KwStats::gpu_sys_us, us(usage.ru_stime));
    KwStats::Store(KwStats::gpu_invol_switches, static_cast<u64>(usage.ru_nivcsw));
    KwStats::Store(KwStats::gpu_vol_switches, static_cast<u64>(usage.ru_nvcsw));
    KwStats::Store(KwStats::gpu_minor_faults, static_cast<u64>(usage.ru_minflt));
}

// Register packets applied between two looks at the job queue.
constexpr std::size_t kRegisterRunPackets = 64;

} // namespace

Liverpool::Task Liverpool::ProcessGraphics(std::span<const u32> dcb, std::span<const u32> ccb, s64 prep_seq,
                                           u32 depth, const u32* guest, bool carries_flip) {
    // Where the copied packets lie in the game's own buffer.
    const u32* const start = dcb.data();
    DrawPreparationInterface* prep = nullptr;
    // The submission's draw preparation is the binding's it began under: a
    // rasterizer bound later never sees it. The tests are written out: a
    // lambda kept across a co_await is a frame member of a type without
    // linkage (-Wsubobject-linkage).
    const u64 generation = rasterizer_generation;
    if (prep_seq != -1 && rasterizer) {
        prep = rasterizer->DrawPreparation();
        if (prep) {
            prep->BeginSubmission(static_cast<u64>(prep_seq), regs, reg_hash);
        }
    }
    if (DcbStats::Enabled()) {
        DcbStats::Count(dcb, depth);
    }
    const u64 flips_before = flips_raised;
    cblock = {};
    Task ce_task;
    if (!ccb.empty()) {
        ce_task = ProcessCeUpdate(ccb, 0);
        ResumeConstantEngine(ce_task);
    }

    while (!dcb.empty()) {
        ProcessCommands();
        const PM4Header header{dcb[0]};
        switch (header.Type()) {
        case PM4Type::Type2:
            dcb = dcb.subspan(1);
            continue;
        case PM4Type::Type0:
            // The game writes no type-0 packets: what follows is not a
            // command stream, so the rest of this buffer is dropped.
            KW_PM4_SKIPPED("PM4 type 0 packet (base reg {}, size {}): the rest of the command buffer is skipped",
                           static_cast<u32>(header.type0.base_reg), static_cast<u32>(header.type0.count) + 1);
            dcb = {};
            continue;
        case PM4Type::Type1:
            KW_PM4_SKIPPED("PM4 type 1 packet: the rest of the command buffer is skipped");
            dcb = {};
            continue;
        case PM4Type::Type3:
            break;
        }
        if (RegisterWindowBase(header.Opcode()) != 0) {
            // Register packets come in long runs: they are applied together,
            // and queued jobs wait at most one run.
            const std::size_t ran = ApplyRegisterRun(regs, dcb, reg_hash, dirty, extents, kRegisterRunPackets);
            if (ran != 0) {
                packets_run += ran;
                continue;
            }
        }
        const u32 n = header.NumBodyDwords();
        if (dcb.size() < std::size_t{n} + 1) {
            dcb = NextPacket(dcb, std::size_t{n} + 1);
            break;
        }
        const std::span<const u32> packet = dcb.first(std::size_t{n} + 1);
        ++packets_run;
        const u32 op = header.type3.opcode;
        const RegisterPacketResult applied = ApplyGraphicsRegisterPacket(regs, dcb, reg_hash, &dirty);
        if (rasterizer && !IsNoDrainOpcode(op)) {
            DrainPipe(op, __LINE__, __func__);
            rasterizer->Scheduler().WaitDeferredSignals();
        }
        if (!BodyLongEnough(packet) || applied == RegisterPacketResult::Refused ||
            !FieldsValid(packet, PacketQueue::Graphics)) {
            dcb = dcb.subspan(packet.size());
            continue;
        }
        std::size_t advance = packet.size();

        switch (static_cast<PM4ItOpcode>(op)) {
        case PM4ItOpcode::Nop:
            HandleNop(packet);
            break;
        case PM4ItOpcode::SetBase:
            HandleSetBase(packet);
            break;
        case PM4ItOpcode::ClearState:
        case PM4ItOpcode::IndexBufferSize:
        case PM4ItOpcode::IndexBase:
        case PM4ItOpcode::IndexType:
        case PM4ItOpcode::NumInstances:
        case PM4ItOpcode::SetConfigReg:
        case PM4ItOpcode::SetUconfigReg:
        case PM4ItOpcode::ContextControl:
        case PM4ItOpcode::PfpSyncMe:
        case PM4ItOpcode::AcquireMem:
            break;
        case PM4ItOpcode::DispatchDirect:
            HandleDispatchDirect(packet);
            break;
        case PM4ItOpcode::DispatchIndirect:
            HandleDispatchIndirect(packet);
            break;
        case PM4ItOpcode::SetPredication: {
            static std::atomic_flag logged;
            if (!logged.test_and_set()) {
                LOG_WARNING("Render", "Unimplemented IT_SET_PREDICATION");
            }
            break;
        }
        case PM4ItOpcode::CondExec:
            advance += CondExecSkip(packet);
            break;
        case PM4ItOpcode::DrawIndirect:
        case PM4ItOpcode::DrawIndexIndirect:
        case PM4ItOpcode::DrawIndex2:
        case PM4ItOpcode::DrawIndirectMulti:
        case PM4ItOpcode::DrawIndexAuto:
        case PM4ItOpcode::DrawIndexOffset2:
        case PM4ItOpcode::DrawIndexIndirectMulti:
        case PM4ItOpcode::DrawIndexIndirectCountMulti:
            HandleDraw(packet, rasterizer && rasterizer_generation == generation ? prep : nullptr);
            break;
        case PM4ItOpcode::StrmoutBufferUpdate:
            HandleStrmoutUpdate(packet);
            break;
        case PM4ItOpcode::WriteData:
            HandleWriteData(packet);
            break;
        case PM4ItOpcode::MemSemaphore:
            while (MemSemaphoreStep(packet) == SemaphoreStep::Wait) {
                co_await std::suspend_always{};
            }
            break;
        case PM4ItOpcode::WaitRegMem: {
            bool stopped = false;
            if (TryWaitVoLabel(packet, stopped)) {
                if (stopped) {
                    advance = dcb.size(); // shutting down: the rest of the buffer is dropped
                }
                break;
            }
            if (WaitRegMemPendingPasses(packet)) {
                break;
            }
            while (!WaitRegMemPasses(packet)) {
                // The awaited value may come from work still in the draw pipe.
                if (rasterizer && rasterizer->DrawPipeProducer() != rasterizer->DrawPipeConsumer()) {
                    DrainPipe(op, __LINE__, __func__);
                    continue;
                }
                co_await std::suspend_always{};
            }
            break;
        }
        case PM4ItOpcode::IndirectBuffer: {
            const std::optional<std::span<const u32>> nested = NestedBuffer(packet, depth);
            if (!nested) {
                break;
            }
            Task ib = ProcessGraphics(*nested, {}, -1, depth + 1, nested->data());
            ib.Resume();
            while (!ib.Done()) {
                co_await std::suspend_always{};
                ib.Resume();
            }
            break;
        }
        case PM4ItOpcode::CopyData:
            HandleCopyData(packet);
            break;
        case PM4ItOpcode::EventWrite:
            HandleEventWrite(packet);
            break;
        case PM4ItOpcode::EventWriteEop:
            HandleEndOfPipe(packet);
            break;
        case PM4ItOpcode::EventWriteEos:
            HandleEndOfShader(packet);
            break;
        case PM4ItOpcode::DmaData:
            HandleDmaData(packet);
            break;
        case PM4ItOpcode::Rewind:
            if (rasterizer) {
                // The game sets the valid bit in its own buffer (not in the
                // copy interpreted) while the packet waits; a range it unmaps
                // ends the wait.
                const u64 valid = reinterpret_cast<u64>(guest + (packet.data() + 1 - start));
                for (std::optional<u32> word = LoadGuest<u32>(op, valid); word && (*word & 0x80000000u) == 0;
                     word = LoadGuest<u32>(op, valid)) {
                    co_await std::suspend_always{};
                }
            }
            break;
        case PM4ItOpcode::SetContextReg:
            if (applied == RegisterPacketResult::Applied) {
                UpdateExtentHints(dcb, extents);
            }
            break;
        case PM4ItOpcode::SetShReg:
            HandleSetShRegCompute(packet, 0);
            break;
        case PM4ItOpcode::GetLodStats:
            LOG_WARNING("Render.Vulkan", "Unimplemented IT_GET_LOD_STATS");
            break;
        case PM4ItOpcode::IncrementDeCounter:
            ++cblock.de_count;
            break;
        case PM4ItOpcode::WaitOnCeCounter:
            WaitOnCeCounter(ce_task);
            break;
        default:
            KW_PM4_SKIPPED("Unknown PM4 type 3 opcode {:#x} with count {}: packet skipped", op, n);
            break;
        }
        dcb = NextPacket(dcb, advance);
    }

    if (ce_task) {
        FinishConstantEngine(ce_task);
    }
    // The driver's flip request was skipped with the packets around it (a
    // bad header, a COND_EXEC, a cut packet): the flip armed on it still
    // comes, at the end of its buffer, so that the game hears of it and the
    // flip queue gets its room back.
    if (carries_flip && flips_raised == flips_before && !process_thread.get_stop_token().stop_requested()) {
        KW_PM4_SKIPPED("The flip request at the end of a command buffer was skipped with its packets; the flip is "
                       "raised at the end of the buffer");
        RaiseFlip();
    }
    if (rasterizer && prep_seq != -1 && rasterizer_generation == generation) {
        rasterizer->RetireSubmission();
    }
    if (prep && rasterizer && rasterizer_generation == generation) {
        prep->EndSubmission();
    }
    if (prep_seq != -1 && KwStats::enabled) {
        StoreThreadUsage();
    }
}

} // namespace AmdGpu
