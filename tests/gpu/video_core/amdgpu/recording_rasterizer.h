// A renderer stand-in that records what the command processor asks of it,
// with the register state each draw and dispatch sees. In-order operations
// run at once, or (queue_in_order) wait in a list until RunQueued.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "video_core/amdgpu/liverpool.h"

// The arguments keep the order of the recording method's Note call, with booleans stored as 0 or
// 1.
struct RecordedCall {
    std::string what; // "Draw", "DrawIndirect", "DispatchDirect", ...
    std::vector<u64> args;
    u32 num_indices = 0;   // VGT_NUM_INDICES when the call arrived
    u32 cs_dim_x = 0;      // the served queue's COMPUTE_DIM_X
    std::string text;      // a guest marker's label
};

// Nothing is ever pending here: the waits return at once, and a callback due after the host copies
// runs inside the call that registers it.
class RecordingScheduler final : public AmdGpu::SchedulerInterface {
public:
    void WaitDeferredSignals() override {}
    void WaitHostCopies() override {}
    void SignalAfterHostCopies(std::function<void()> callback) override { callback(); }
};

// The mutex guards the three lists, so a test can read them while another thread records. The two
// counters are atomic because they are read without it.
class RecordingRasterizer final : public AmdGpu::RasterizerInterface {
public:
    explicit RecordingRasterizer(AmdGpu::Liverpool& liverpool_, bool queue_in_order_ = false)
        : liverpool(liverpool_), queue_in_order(queue_in_order_) {}

    AmdGpu::SchedulerInterface& Scheduler() override { return scheduler; }
    bool HasDrawPipe() const override { return queue_in_order; }
    // Producer minus consumer is the number of operations not yet finished: after three were
    // queued and one has run, the two read 3 and 1.
    u64 DrawPipeProducer() const override { return producer.load(); }
    u64 DrawPipeConsumer() const override { return consumer.load(); }
    bool OnDrawPipeConsumer() const override { return on_consumer; }
    // Draining is only noted. It does not run the queue, so queued operations still wait for
    // RunQueued.
    void DrainDrawPipe(u32 reason, u32, const char*) override { Note("Drain", {reason}); }
    // Returns false when fn has already run inside this call and true when it was put in the
    // queue.
    bool RunInOrder(InOrderFn fn, const void* data, u32 size, u64) override {
        if (!queue_in_order) {
            fn(*this, static_cast<const unsigned char*>(data));
            return false;
        }
        std::scoped_lock lock{mutex};
        const auto* bytes = static_cast<const unsigned char*>(data);
        // The bytes are copied because fn runs later, when the caller's data may be gone.
        queued.push_back({fn, std::vector<unsigned char>(bytes, bytes + size)});
        ++producer;
        return true;
    }
    // Runs the queued in-order operations (on the calling thread).
    void RunQueued() {
        std::vector<Queued> run;
        {
            std::scoped_lock lock{mutex};
            // The list is taken out under the lock and run without it: the operations record
            // through Note, which locks the same non-recursive mutex and would deadlock. Whatever
            // gets queued meanwhile waits for the next RunQueued.
            run.swap(queued);
        }
        on_consumer = true;
        for (auto& q : run) {
            q.fn(*this, q.data.data());
            // Counted only after fn returns, so a reader never sees a running operation as done.
            ++consumer;
        }
        on_consumer = false;
    }
    void Draw(bool indexed, u32 index_offset, const Vulkan::PreparedDraw* record) override {
        Note("Draw", {indexed, index_offset});
        // Note has released the mutex by now; locking before that call would deadlock.
        std::scoped_lock lock{mutex};
        prepared_records.push_back(record);
    }
    AmdGpu::DrawPreparationInterface* DrawPreparation() override { return prep; }
    // The draw preparation the command processor reaches through this
    // rasterizer (none by default), and the records the draws came with.
    AmdGpu::DrawPreparationInterface* prep = nullptr;
    // Returns a copy made under the lock, one entry for each Draw, null records included.
    std::vector<const Vulkan::PreparedDraw*> PreparedRecords() {
        std::scoped_lock lock{mutex};
        return prepared_records;
    }
    void DrawIndirect(bool indexed, u64 arg_base, u32 offset, u32 stride, u32 max_count, u64 count_address,
                      u16 base_vertex, u16 start_instance) override {
        // Tests index these by position: arg_base is args[1], max_count args[4] and start_instance
        // args[7].
        Note("DrawIndirect", {indexed, arg_base, offset, stride, max_count, count_address, base_vertex, start_instance});
    }
    void DispatchDirect() override { Note("DispatchDirect", {}); }
    void DispatchIndirect(u64 address, u32 offset, u32 size) override { Note("DispatchIndirect", {address, offset, size}); }
    void CopyBuffer(u64 dst, u64 src, u32 bytes, bool dst_gds, bool src_gds) override {
        Note("CopyBuffer", {dst, src, bytes, dst_gds, src_gds});
    }
    void FillBuffer(u64 dst, u32 bytes, u32 value, bool gds) override { Note("FillBuffer", {dst, bytes, value, gds}); }
    // A test sets gds_value beforehand; each read returns it, whatever the offset.
    u32 ReadDataFromGds(u32 offset) override {
        Note("ReadGds", {offset});
        return gds_value;
    }
    void NotePendingGpuWrite(u64 address, u64 size) override { Note("PendingWrite", {address, size}); }
    void RetireSubmission() override { Note("Retire", {}); }
    // Leaves no record, so Calls cannot show whether it happened.
    void ProcessDownloadImages() override {}
    void Finish() override { Note("Finish", {}); }
    void Flush() override { Note("Flush", {}); }
    void OnSubmit() override { Note("OnSubmit", {}); }
    // The guest's markers (`from_guest`); the command processor's own labels
    // are not recorded.
    void ScopeMarkerBegin(std::string_view text, bool from_guest) override {
        if (from_guest) {
            Note("PushMarker", {}, text);
        }
    }
    void ScopeMarkerEnd(bool from_guest) override {
        if (from_guest) {
            Note("PopMarker", {});
        }
    }
    void ScopedMarkerInsertColor(std::string_view text, u32 colour, bool from_guest) override {
        if (from_guest) {
            Note("ColorMarker", {colour}, text);
        }
    }

    // Matches the exact name given to Note, which can differ from the method's ("Retire",
    // "ReadGds"). An unknown name gives an empty list, the same as a call that never came.
    std::vector<RecordedCall> Calls(const std::string& what) {
        std::scoped_lock lock{mutex};
        std::vector<RecordedCall> out;
        for (const auto& c : calls) {
            if (c.what == what) {
                out.push_back(c);
            }
        }
        return out;
    }

    u32 gds_value = 0;

private:
    // True only on the thread that is inside RunQueued. Being static, it is shared by all
    // instances used on that thread.
    static inline thread_local bool on_consumer = false;
    struct Queued {
        InOrderFn fn;
        std::vector<unsigned char> data;
    };
    void Note(std::string what, std::vector<u64> args, std::string_view text = {}) {
        std::scoped_lock lock{mutex};
        // The two registers are read now because later packets may overwrite them. For a queued
        // operation that means their values when RunQueued runs it, not when it was queued. The
        // text is copied, as the view may not outlive the call.
        calls.push_back({std::move(what), std::move(args), liverpool.regs.reg_array[0xC24C],
                         liverpool.GetCsRegs().dim[0], std::string(text)});
    }

    AmdGpu::Liverpool& liverpool;
    bool queue_in_order;
    RecordingScheduler scheduler;
    std::mutex mutex;
    std::vector<RecordedCall> calls;
    std::vector<Queued> queued;
    std::vector<const Vulkan::PreparedDraw*> prepared_records;
    std::atomic<u64> producer{0};
    std::atomic<u64> consumer{0};
};
