// Draw packets: stage A packs what a draw or dispatch reads of state that
// the command processor may change meanwhile (changed register blocks, the
// target extents, each stage's user data and flattened resource table, the
// compute registers), stage B unpacks it into its own copies and records.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/assert.h"
#include "core/guarded_access.h"
#include "kw_settings_environment.h"
#include "runtime_interface.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

namespace {

// Bounds the local stage array and the ring lists; RunDrawPacket asserts it before it fills its
// spans and snapshots.
constexpr u32 kMaxStages = 6;
// Block copies use a literal 128 bytes, which ties the group size to 32 dwords; a change here must
// reach those literals too.
constexpr u32 kBlockDwords = AmdGpu::RegDirty::kGroupSize;
constexpr u32 kBlocks = AmdGpu::RegDirty::kNumGroups;
// Cap for the resource table and the register messages separately, over the life of the process.
constexpr u32 kMaxVerifyMessages = 32;

// The packet head; the variable parts follow at 0x58.
struct PacketHead {
    // One of the kPacket values; it decides which optional parts follow and which record function
    // runs.
    u32 type;
    u32 unused0;
    // Raw pointers travel as integers, so the pipeline and the prepared draw have to outlive the
    // packet's recording.
    u64 pipeline;
    u64 prepared;
    u32 index_offset;
    u8 indexed;
    u8 regs_reset;
    u16 num_blocks;
    u32 num_stages;
    u32 verify;
    AmdGpu::RenderTargetExtents extents;
    u32 unused1;
    u64 ring_pos;
};
// The size is a multiple of 8, so with each later part padded to 8 as well the stage records stay
// aligned for the pointers RunDrawPacket forms into the body.
static_assert(sizeof(PacketHead) == 0x58 && offsetof(PacketHead, extents) == 0x28 &&
              offsetof(PacketHead, ring_pos) == 0x50);

// Heads one stage's record. Behind it come ring_count bindings of 24 bytes, then ud_count and
// flat_count dwords back to back, padded to 8 bytes.
struct StageHead {
    u64 info;
    u64 code_base;
    u32 ud_count;
    u32 flat_count;
    u32 ring_count;
    u32 zero;
};
static_assert(sizeof(StageHead) == 32);
constexpr u32 kRingBindingSize = 24;
static_assert(sizeof(Rasterizer::IndirectDraw) == 24);
static_assert(sizeof(AmdGpu::ComputeProgram) == 320);

// Rounds up to a multiple of 8: 10 becomes 16, while 8 and 0 stay as they are.
constexpr u32 Pad8(u32 bytes) { return (bytes + 7) & ~7u; }

// The user data and flattened buffer of a stage as the packet carries them.
std::span<const u32> UserData(const Shader::Info& info) { return info.user_data; }
std::span<const u32> Flattened(const Shader::Info& info) { return info.flattened_ud_buf; }

// Leaves out the ring bindings, which PostDraw adds once it has collected them. Five user data and
// four flattened dwords make 36 bytes, padded to 40, so the record takes 72.
u32 StageRecordSize(const Shader::Info& info) {
    const u64 dwords = UserData(info).size() + Flattened(info).size();
    return sizeof(StageHead) + Pad8(static_cast<u32>(dwords * 4));
}

// The stages a packet records: a compute pipeline's one, a graphics
// pipeline's present ones in slot order.
u32 PacketStages(const Pipeline* pipeline, std::array<const Shader::Info*, kMaxStages>& out) {
    // Absent stages are squeezed out, so an index into the result is a position in the packet and
    // not a pipeline slot.
    u32 count = 0;
    if (pipeline) {
        for (const Shader::Info* info : pipeline->Stages()) {
            if (info) {
                out[count++] = info;
            }
        }
    }
    return count;
}

// Bit 36 of runtime_disabled_optimizations: no constant copies.
constexpr u64 kNoRingBindings = u64{1} << 36;

// The posting thread's ring bindings, one list per stage of a packet.
thread_local std::array<Rasterizer::RingBindings, kMaxStages> ring_lists;

// Messages printed so far. Only the count matters, nothing is published through it, so relaxed
// ordering is enough.
std::atomic<u32> srt_messages{0};
std::atomic<u32> reg_messages{0};

// Copies the value out, so the source needs no particular alignment and no type is read through a
// foreign pointer.
template <typename T>
T Load(const u8* p) {
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

} // namespace

// Zero means no verification, and is the answer for an unset, empty or non-numeric text. "12x"
// gives 12, as parsing stops at the first non-digit, and values beyond 32 bits are clamped.
u32 PipeVerifyInterval(const char* env_value) {
    if (!env_value || !*env_value) {
        return 0;
    }
    char* end = nullptr;
    const unsigned long value = std::strtoul(env_value, &end, 10);
    return value > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<u32>(value);
}

// Has to add up exactly what PostDraw writes, in any combination of optional parts. Three changed
// blocks and no stages give 88 + 8 + 384 = 480 bytes; a compute program adds 320 and an indirect
// record 24.
u32 DrawPacketSize(u32 num_blocks, u32 stage_bytes, bool compute, bool indirect, bool verify) {
    return sizeof(PacketHead) + Pad8(2 * num_blocks) + 128 * num_blocks + stage_bytes +
           (compute ? u32{sizeof(AmdGpu::ComputeProgram)} : 0) + (indirect ? u32{sizeof(Rasterizer::IndirectDraw)} : 0) +
           (verify ? u32{sizeof(AmdGpu::Regs)} : 0);
}

// Measures the packet first, reserves the slot, then writes head, block numbers, block contents,
// stage records and the optional parts in the order RunDrawPacket walks them. A change to the
// layout must be made here, in DrawPacketSize and in RunDrawPacket together.
void Rasterizer::PostDraw(const Pipeline* pipeline, const PreparedDraw* prepared, bool indexed, u32 index_offset,
                          const AmdGpu::ComputeProgram* program, const IndirectDraw* indirect) {
    AmdGpu::Regs& live = liverpool->regs;
    AmdGpu::RegDirty& dirty = liverpool->dirty;
    // Packets carry only changed blocks, so stage B's copy has to start out complete. After the
    // full copy, the changes noted so far are already contained in it and are dropped.
    if (!pipe_regs_primed) {
        *pipe_regs = live;
        dirty.Clear();
        pipe_regs_primed = true;
    }
    std::array<u16, kBlocks> blocks;
    u32 num_blocks = 0;
    for (u32 w = 0; w < dirty.words.size(); ++w) {
        // Visits the set bits from the lowest up, clearing one per turn. Bit 3 of word 1 is block
        // 67, which starts at dword 67 * 32 = 2144.
        for (u64 bits = dirty.words[w]; bits != 0; bits &= bits - 1) {
            blocks[num_blocks++] = static_cast<u16>(w * 64 + std::countr_zero(bits));
        }
    }
    std::array<const Shader::Info*, kMaxStages> stages{};
    const u32 num_stages = PacketStages(pipeline, stages);
    const bool collect = constant_ring && (runtime_disabled_optimizations & kNoRingBindings) == 0;
    // One look-up of the thread-local lists for the whole packet.
    std::array<RingBindings, kMaxStages>& lists = ring_lists;
    u32 stage_bytes = 0;
    for (u32 e = 0; e < num_stages; ++e) {
        // The lists outlive a packet, so the count is reset even when nothing is collected;
        // otherwise an earlier packet's bindings would be sized and copied.
        lists[e].count = 0;
        if (collect) {
            CollectRingBindings(*stages[e], prepared, lists[e]);
        }
        stage_bytes += StageRecordSize(*stages[e]) + kRingBindingSize * lists[e].count;
    }
    // The setting is read once, on the first post. With an interval of 100, every hundredth packet
    // carries a full register copy to compare with.
    static const u32 verify_every = PipeVerifyInterval(KwSettings::EnvText(KwSettings::Env::PipeVerify));
    const bool verify = verify_every != 0 && draw_pipe->packets % verify_every == 0;

    const u32 size = DrawPacketSize(num_blocks, stage_bytes, program != nullptr, indirect != nullptr, verify);
    u8* const body = draw_pipe->Begin(size);
    PacketHead head{};
    // A null pipeline without an indirect record means the draw was filtered, and stage B then
    // only runs the filter.
    head.type = program ? (indirect ? kPacketIndirectDispatch : kPacketDispatch)
                        : (indirect ? kPacketIndirectDraw : (pipeline ? kPacketDraw : kPacketFilteredDraw));
    head.pipeline = reinterpret_cast<u64>(pipeline);
    head.prepared = reinterpret_cast<u64>(head.type == kPacketDraw ? prepared : nullptr);
    head.index_offset = index_offset;
    head.indexed = indexed ? 1 : 0;
    // Tells stage B to restore the defaults before it applies the blocks of this packet.
    head.regs_reset = dirty.cleared ? 1 : 0;
    head.num_blocks = static_cast<u16>(num_blocks);
    head.num_stages = num_stages;
    head.verify = verify ? 1 : 0;
    head.extents = liverpool->extents;
    // Taken after the ring bindings were collected, so the position covers this packet's
    // constants.
    head.ring_pos = constant_ring ? constant_ring->WritePos() : 0;
    std::memcpy(body, &head, sizeof(head));
    u8* out = body + sizeof(head);
    // Clears the padding too: three block numbers take 6 bytes and leave 2 zero bytes behind them.
    std::memset(out, 0, Pad8(2 * num_blocks));
    std::memcpy(out, blocks.data(), 2 * num_blocks);
    out += Pad8(2 * num_blocks);
    for (u32 i = 0; i < num_blocks; ++i) {
        std::memcpy(out, &live.reg_array[blocks[i] * kBlockDwords], 128);
        out += 128;
    }
    for (u32 e = 0; e < num_stages; ++e) {
        const Shader::Info& info = *stages[e];
        const auto ud = UserData(info);
        const auto flat = Flattened(info);
        const StageHead stage{reinterpret_cast<u64>(&info), info.GetSharpSource().code_base,
                              static_cast<u32>(ud.size()), static_cast<u32>(flat.size()), lists[e].count, 0};
        std::memcpy(out, &stage, sizeof(stage));
        out += sizeof(stage);
        // The bindings go directly behind the stage head, where RunDrawPacket points its span.
        if (lists[e].count != 0) {
            std::memcpy(out, lists[e].items.data(), kRingBindingSize * lists[e].count);
            out += kRingBindingSize * lists[e].count;
        }
        // An empty span may have no data pointer at all.
        if (!ud.empty()) {
            std::memcpy(out, ud.data(), ud.size_bytes());
        }
        if (!flat.empty()) {
            std::memcpy(out + ud.size_bytes(), flat.data(), flat.size_bytes());
        }
        const u32 padded = Pad8(static_cast<u32>(ud.size_bytes() + flat.size_bytes()));
        std::memset(out + ud.size_bytes() + flat.size_bytes(), 0, padded - ud.size_bytes() - flat.size_bytes());
        out += padded;
    }
    if (program) {
        std::memcpy(out, program, sizeof(*program));
        out += sizeof(*program);
    }
    if (indirect) {
        std::memcpy(out, indirect, sizeof(*indirect));
        out += sizeof(*indirect);
    }
    if (verify) {
        std::memcpy(out, live.reg_array.data(), sizeof(AmdGpu::Regs));
        out += sizeof(AmdGpu::Regs);
    }
    // Catches a layout that has drifted from DrawPacketSize before the slot is handed over.
    ASSERT(static_cast<u32>(out - body) == size);
    // Must come after the blocks and the cleared flag were copied, or this packet would lose
    // changes. Committing follows last, when the body is complete.
    dirty.Clear();
    draw_pipe->Commit(size);
    PrintPipeStats();
}

// Walks the body in the order PostDraw wrote it, brings stage B's registers up to date, installs
// the stage snapshots and then records by type. The spans and snapshots point into the body rather
// than copying it, so they hold only while the packet is being run.
void Rasterizer::RunDrawPacket(const u8* body, u32 size) {
    ASSERT_MSG(size >= sizeof(PacketHead), "RunDrawPacket: a body of {} bytes", size);
    const auto head = Load<PacketHead>(body);
    // Defaults go first; the other way round they would wipe the changed blocks applied below.
    if (head.regs_reset) {
        pipe_regs->SetDefaults();
    }
    const u8* in = body + sizeof(PacketHead);
    const u8* const index_bytes = in;
    in += Pad8(2u * head.num_blocks);
    for (u32 i = 0; i < head.num_blocks; ++i) {
        const u16 block = Load<u16>(index_bytes + 2 * i);
        // A bad block number would write outside the register copy.
        ASSERT(block < kBlocks);
        std::memcpy(&pipe_regs->reg_array[block * kBlockDwords], in, 128);
        in += 128;
    }
    ASSERT(head.num_stages <= kMaxStages);
    auto& snapshots = Shader::Info::ud_snapshots;
    for (u32 i = 0; i < head.num_stages; ++i) {
        const auto stage = Load<StageHead>(in);
        ASSERT(stage.ring_count <= RingBindings{}.items.size());
        // Slots and stage records are 8-byte aligned, as RingBinding is.
        ring_spans[i] = {reinterpret_cast<const Shader::Info*>(stage.info),
                         reinterpret_cast<const RingBinding*>(in + sizeof(StageHead)), stage.ring_count};
        in += sizeof(StageHead) + u64{kRingBindingSize} * stage.ring_count;
        const u32* dwords = reinterpret_cast<const u32*>(in);
        snapshots[i] = {reinterpret_cast<const Shader::Info*>(stage.info), dwords, stage.ud_count,
                        dwords + stage.ud_count, stage.flat_count, stage.code_base};
        in += Pad8((stage.ud_count + stage.flat_count) * 4);
    }
    Shader::Info::num_ud_snapshots = head.num_stages;
    num_ring_spans = head.num_stages;
    const bool compute = head.type == kPacketDispatch || head.type == kPacketIndirectDispatch;
    const bool indirect = head.type == kPacketIndirectDraw || head.type == kPacketIndirectDispatch;
    const u8* program = compute ? in : nullptr;
    in += compute ? sizeof(AmdGpu::ComputeProgram) : 0;
    const u8* indirect_record = indirect ? in : nullptr;
    in += indirect ? sizeof(IndirectDraw) : 0;
    if (head.verify) {
        VerifyPacket(in);
        in += sizeof(AmdGpu::Regs);
    }
    // The cursor must end exactly at the packet's end, which shows that both sides agree on the
    // optional parts.
    ASSERT(static_cast<u64>(in - body) == size);
    // From here RecordingRegs and RecordingExtents answer with the packet's state instead of the
    // live registers.
    stage_regs = pipe_regs.get();
    pipe_extents = head.extents;

    AmdGpu::ComputeProgram cs{};
    IndirectDraw draw{};
    if (indirect_record) {
        draw = Load<IndirectDraw>(indirect_record);
    }
    switch (head.type) {
    case kPacketFilteredDraw:
        FrameCapture::Poll();
        scheduler.PopPendingOperations();
        FilterDraw();
        break;
    case kPacketDispatch:
    case kPacketIndirectDispatch: {
        std::memcpy(&cs, program, sizeof(cs));
        // Points at a local, so it is set back to null before that local goes out of scope.
        stage_cs = &cs;
        const auto* pipeline = reinterpret_cast<const ComputePipeline*>(head.pipeline);
        if (head.type == kPacketIndirectDispatch) {
            // An indirect dispatch reuses the indirect draw record, of which only the address and
            // the stride are read.
            DispatchIndirectRecord(pipeline, draw.address, draw.stride);
        } else {
            DispatchRecord(pipeline);
        }
        stage_cs = nullptr;
        break;
    }
    case kPacketIndirectDraw:
        DrawIndirectRecord(reinterpret_cast<const GraphicsPipeline*>(head.pipeline), head.indexed != 0, draw);
        break;
    case kPacketDraw:
        DrawRecord(reinterpret_cast<const GraphicsPipeline*>(head.pipeline),
                   reinterpret_cast<const PreparedDraw*>(head.prepared), head.indexed != 0, head.index_offset);
        break;
    default:
        UNREACHABLE_MSG("Unknown draw packet type {}", head.type);
    }
    // The snapshots and spans point into this packet's body, so they are withdrawn before the slot
    // can be used again.
    Shader::Info::num_ud_snapshots = 0;
    num_ring_spans = 0;
    if (constant_ring) {
        // Reported only after recording, when this packet's constants have been read.
        constant_ring->Report(head.ring_pos);
    }
}

// Runs after the packet's blocks and snapshots are in place. It repeats each resource table walk
// from the packet's own user data, then compares stage B's registers with the full copy PostDraw
// appended. Differences are printed, not corrected.
void Rasterizer::VerifyPacket(const u8* packet_regs) {
    const u32 count = Shader::Info::num_ud_snapshots;
    for (u32 i = 0; i < count; ++i) {
        if (srt_messages.load(std::memory_order_relaxed) >= kMaxVerifyMessages) {
            break;
        }
        const Shader::UserDataSnapshot snapshot = Shader::Info::ud_snapshots[i];
        const auto walker = snapshot.info->srt_info.walker_func;
        const u64 u = snapshot.user_data_count;
        const u64 f = snapshot.flattened_count;
        if (!walker || u == 0 || f == 0) {
            continue;
        }
        // The walker writes its whole output, which can be longer than the
        // user data it starts from.
        std::vector<u32> fresh(std::max<u64>(f, u), 0);
        std::memcpy(fresh.data(), snapshot.user_data, std::min(f, u) * 4);
        // The walker follows pointers into memory that may be gone by now; a walk that fails is
        // skipped instead of counted as a difference.
        if (!Core::RunGuarded([&] { walker(snapshot.user_data, fresh.data()); })) {
            continue;
        }
        u32 differing = 0;
        u32 first = 0;
        for (u32 k = 0; k < f; ++k) {
            if (fresh[k] != snapshot.flattened[k]) {
                // Keeps the index of the first differing word: the counter is 0 only at the first
                // mismatch.
                first = differing++ == 0 ? k : first;
            }
        }
        // The count is raised only for a real difference, and testing it again here holds the cap
        // even if another thread printed since the check above.
        if (differing != 0 && srt_messages.fetch_add(1, std::memory_order_relaxed) < kMaxVerifyMessages) {
            std::fprintf(stderr,
                         "Draw pipe: resource tables of shader %016llx changed after the GPU thread read them "
                         "(%u of %u words, first %u: %#x -> %#x, user data %u words)\n",
                         static_cast<unsigned long long>(snapshot.info->pgm_hash), differing, static_cast<u32>(f),
                         first, snapshot.flattened[first], fresh[first], static_cast<u32>(u));
        }
    }
    for (u32 block = 0; block < kBlocks; ++block) {
        if (reg_messages.load(std::memory_order_relaxed) >= kMaxVerifyMessages) {
            break;
        }
        const u32* ours = &pipe_regs->reg_array[block * kBlockDwords];
        const u8* theirs = packet_regs + block * 128;
        if (std::memcmp(ours, theirs, 128) == 0) {
            continue;
        }
        // The cap counts blocks, not lines, so one differing block may print up to 32 words.
        reg_messages.fetch_add(1, std::memory_order_relaxed);
        for (u32 k = 0; k < kBlockDwords; ++k) {
            const u32 value = Load<u32>(theirs + 4 * k);
            if (ours[k] != value) {
                std::fprintf(stderr, "Draw pipe: register copy differs at word %#x (%#x vs %#x)\n",
                             block * kBlockDwords + k, ours[k], value);
            }
        }
    }
}

// Keeps a queue of submissions paired with the pipe position their packets reach to. An entry
// leaves once the consumer has got that far.
void Rasterizer::RetireSubmission() {
    if (!draw_pipe || !OnStageA()) {
        return;
    }
    // Read once for both steps. If stage B moves on meanwhile, an entry merely stays queued until
    // a later call.
    const u64 consumer = draw_pipe->ConsumerPos();
    while (!retired_submissions.empty() && consumer >= retired_submissions.front().first) {
        retired_submissions.pop_front();
    }
    // With the writer at 4096 and the consumer at 1024, packets are still pending, so the current
    // submission is queued until the consumer reaches 4096. Equal positions mean an empty pipe and
    // nothing to keep.
    if (consumer != draw_pipe->WritePos()) {
        retired_submissions.emplace_back(draw_pipe->WritePos(), draw_preparation->CurrentSubmission());
    }
}

} // namespace Vulkan
