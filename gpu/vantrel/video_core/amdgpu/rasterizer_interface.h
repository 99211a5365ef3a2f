// What the command processor calls on the renderer: the operations that
// draws, dispatches, copies and fences end in, the draw pipe between the
// command-processor thread and the recording thread, the scheduler's waits
// for host copies, and the draw preparation that runs ahead of the
// interpreter. The renderer implements these; tests use a recording one.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/types.h"

namespace Vulkan {
struct PreparedDraw;
}

namespace AmdGpu {

struct Regs;

// Draw-pipe drain reasons beyond the PM4 opcodes 0..255.
inline constexpr u32 kDrainConstantEngineDump = 256;
inline constexpr u32 kDrainJobs = 257;
inline constexpr u32 kDrainComputePacket = 258;
inline constexpr u32 kDrainEndOfPass = 259;
inline constexpr u32 kDrainFence = 261;

// Bits of the runtime's toggle mask. 18: no asynchronous fences; 41: a fence
// on the draw pipe's consumer waits for the host copies and signals at once.
inline constexpr u64 kToggleAsyncFences = u64{1} << 18;
inline constexpr u64 kToggleSignalAfterCopies = u64{1} << 41;
// These make an operation run at once after a drain instead of being queued
// in the draw pipe.
inline constexpr u64 kToggleInOrderFences = u64{1} << 38;
inline constexpr u64 kTogglePendingFenceShortcut = u64{1} << 39;
inline constexpr u64 kToggleInOrderWrites = u64{1} << 42;

class SchedulerInterface {
public:
    virtual ~SchedulerInterface() = default;
    // Returns once every callback queued with SignalAfterHostCopies fired.
    virtual void WaitDeferredSignals() = 0;
    // Returns once every host copy recorded so far has run.
    virtual void WaitHostCopies() = 0;
    // Runs `callback` once, after every host copy recorded before it.
    virtual void SignalAfterHostCopies(std::function<void()> callback) = 0;
};

// A graphics submission as the draw preparation scanned it.
struct PreparedSubmission;

class DrawPreparationInterface {
public:
    virtual ~DrawPreparationInterface() = default;
    virtual std::shared_ptr<PreparedSubmission> Build(std::span<const u32> dcb) = 0;
    virtual void Enqueue(u64 sequence, std::shared_ptr<PreparedSubmission> submission) = 0;
    // The interpreter starts the submission `sequence` from this state.
    virtual void BeginSubmission(u64 sequence, const Regs& regs, u64 reg_hash) = 0;
    // The record of the next draw packet; null when none was prepared.
    virtual const Vulkan::PreparedDraw* NextDraw() = 0;
    virtual void EndSubmission() = 0;
};

class RasterizerInterface {
public:
    // A draw-pipe operation: runs on the pipe's consumer, in draw order, on a
    // copy of the data handed to RunInOrder.
    using InOrderFn = void (*)(RasterizerInterface& rasterizer, const unsigned char* data);

    virtual ~RasterizerInterface() = default;

    virtual SchedulerInterface& Scheduler() = 0;
    // Null when draws are not prepared ahead.
    virtual DrawPreparationInterface* DrawPreparation() { return nullptr; }
    // KW_VK_MARKERS: wrap draws and dispatches in debug labels.
    virtual bool HostMarkers() const { return false; }
    // Positions of the draw pipe (only increase); both 0 without a pipe.
    // Every face states them: the pending-fence records and the drains
    // before a wait depend on the answers.
    virtual bool HasDrawPipe() const = 0;
    virtual u64 DrawPipeProducer() const = 0;
    virtual u64 DrawPipeConsumer() const = 0;
    // True on the draw pipe's consumer thread.
    virtual bool OnDrawPipeConsumer() const = 0;

    // On the command-processor thread: waits until the pipe's consumer has
    // caught up. `reason` is a PM4 opcode or one of the kDrain values.
    virtual void DrainDrawPipe(u32 reason, u32 site_line, const char* site_function) = 0;
    // Queues `fn` on a copy of `size` bytes of `data` and returns true, or
    // (no pipe, or `mask` disabled) drains, runs it at once and returns false.
    virtual bool RunInOrder(InOrderFn fn, const void* data, u32 size, u64 mask) = 0;

    virtual void Draw(bool indexed, u32 index_offset, const Vulkan::PreparedDraw* prepared) = 0;
    virtual void DrawIndirect(bool indexed, u64 arg_base, u32 offset, u32 stride, u32 max_count, u64 count_address,
                              u16 base_vertex_location, u16 start_instance_location) = 0;
    // From the served queue's compute registers (Liverpool::GetCsRegs).
    virtual void DispatchDirect() = 0;
    virtual void DispatchIndirect(u64 address, u32 offset, u32 size) = 0;

    virtual void CopyBuffer(u64 dst, u64 src, u32 bytes, bool dst_is_gds, bool src_is_gds) = 0;
    virtual void FillBuffer(u64 dst, u32 bytes, u32 value, bool is_gds) = 0;
    virtual u32 ReadDataFromGds(u32 byte_offset) = 0;
    // A guest range that a queued operation will write.
    virtual void NotePendingGpuWrite(u64 address, u64 size) = 0;
    // End of a graphics submission that had a preparation sequence number.
    virtual void RetireSubmission() = 0;

    virtual void ProcessDownloadImages() = 0;
    virtual void Finish() = 0;
    virtual void Flush() = 0;
    virtual void OnSubmit() = 0;

    virtual void ScopeMarkerBegin(std::string_view text, bool from_guest) = 0;
    virtual void ScopeMarkerEnd(bool from_guest) = 0;
    virtual void ScopedMarkerInsertColor(std::string_view text, u32 colour, bool from_guest) = 0;
};

} // namespace AmdGpu
