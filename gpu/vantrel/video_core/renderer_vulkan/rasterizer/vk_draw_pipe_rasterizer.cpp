// The rasterizer's side of the draw pipe: whether work goes through it, which
// threads count as the GPU's, drains, ordered callbacks and the replay
// handler of stage B.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/assert.h"
#include "runtime_interface.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

namespace {

// runtime_disabled_optimizations bit 37: no draw pipe.
constexpr u64 kDisableDrawPipe = u64{1} << 37;

// Read through an atomic view of a plain global, so a load here can meet a store from another
// thread without a data race. Relaxed order is enough for the bits themselves; no other memory may
// be assumed visible because a bit changed.
u64 DisabledOptimizations() {
    return std::atomic_ref<u64>{runtime_disabled_optimizations}.load(std::memory_order_relaxed);
}

// The head of an ordered-callback packet; the payload follows, padded to 8.
struct InOrderHeader {
    u32 type;
    u32 length;
    AmdGpu::RasterizerInterface::InOrderFn callback;
};
// RunInOrder and RunDrawPacket both place the payload right behind the header, so its 16 bytes
// keep the payload offset a multiple of 8.
static_assert(sizeof(InOrderHeader) == 16);

} // namespace

// Asked anew for each piece of work, so a pipe may exist while work still takes the direct road.
// Whoever takes that road must drain first to keep the order.
bool Rasterizer::UseDrawPipe() const {
    return draw_pipe && !host_markers && (DisabledOptimizations() & kDisableDrawPipe) == 0;
}

bool Rasterizer::OnStageA() const {
    const auto handle = GetGpuCommandProcessorThread();
    // A zero handle stands for no command-processor thread and is ruled out before the comparison.
    return handle != 0 && pthread_equal(handle, pthread_self());
}

std::thread::native_handle_type Rasterizer::GetGpuCommandProcessorThread() const {
    return liverpool ? liverpool->GetThreadHandle() : std::thread::native_handle_type{};
}

u32 Rasterizer::GetGpuCommandProcessorThreadId() const {
    return liverpool ? static_cast<u32>(liverpool->GetThreadId()) : 0;
}

bool Rasterizer::IsGpuSideThread() { return OnStageA() || DrawPipe::on_stage_b; }

bool Rasterizer::IsGpuSideThreadId(u32 thread_id) {
    if (draw_pipe) {
        // With a pipe only stage B's id matches, while IsGpuSideThread accepts stage A as well.
        // Zero is refused because ConsumerTid starts at 0 and would otherwise match it.
        return thread_id != 0 && draw_pipe->ConsumerTid() == thread_id;
    }
    const u32 cp = GetGpuCommandProcessorThreadId();
    return cp != 0 && cp == thread_id;
}

void Rasterizer::DrainDrawPipe(u32 reason, u32 line, const char* function) {
    // Only stage A waits: memory hooks and fault handlers never wait for stage B.
    if (!draw_pipe || !OnStageA()) {
        return;
    }
    draw_pipe->Drain(reason, line, function);
}

bool Rasterizer::RunInOrder(AmdGpu::RasterizerInterface::InOrderFn fn, const void* data, u32 size, u64 mask) {
    if (!UseDrawPipe() || (mask & DisabledOptimizations()) != 0) {
        // Everything posted earlier must be replayed before fn runs inline, or fn would overtake
        // it. The result false says fn has already run, true that it is only queued.
        DrainDrawPipe(kDrainRasterizer, __LINE__, "RunInOrder");
        fn(CommandProcessorFace(), static_cast<const unsigned char*>(data));
        return false;
    }
    // Rounds up to 8: a size of 13 gives 20 & ~7 = 16, so the body takes 16 + 16 = 32 bytes.
    const u32 padded = (size + 7) & ~7u;
    u8* body = draw_pipe->Begin(sizeof(InOrderHeader) + padded);
    // The header keeps the unpadded size; the replay derives the padding from it again.
    const InOrderHeader header{Rasterizer::kPacketInOrder, size, fn};
    std::memcpy(body, &header, sizeof(header));
    if (size != 0) {
        std::memcpy(body + sizeof(header), data, size);
    }
    draw_pipe->Commit(sizeof(InOrderHeader) + padded);
    return true;
}

void Rasterizer::PrintPipeStats() {
    if (draw_pipe) {
        draw_pipe->PrintStats();
    }
}

void Rasterizer::RunDrawPacket(void* rasterizer, const u8* body, u32 size) {
    auto& r = *static_cast<Rasterizer*>(rasterizer);
    ASSERT(size >= 4);
    u32 type;
    std::memcpy(&type, body, 4);
    if (type != kPacketInOrder) {
        r.RunDrawPacket(body, size);
        return;
    }
    ASSERT(size >= sizeof(InOrderHeader));
    InOrderHeader header;
    std::memcpy(&header, body, sizeof(header));
    // Must repeat RunInOrder's padding rule exactly; a change to one side alone trips this check.
    ASSERT(sizeof(InOrderHeader) + ((header.length + 7) & ~7u) == size);
    header.callback(r.CommandProcessorFace(), body + sizeof(InOrderHeader));
}

} // namespace Vulkan
