// The renderer core between the GPU command processor and Vulkan: it owns
// the caches, the draw preparation and the render-scaling producers, turns
// draws, dispatches, DMA requests, fences and submission boundaries into
// Vulkan work, and answers the memory bridge and the page manager about
// guest memory mapped for the GPU.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <boost/icl/interval_set.hpp>

#include "common/shared_first_mutex.h"
#include "common/types.h"
#include "core/memory.h"
#include "video_core/amdgpu/rasterizer_interface.h"
#include "video_core/amdgpu/register_packets.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/pipeline_cache/prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_bind_helper.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_ring.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_dynamic.h"
#include "shader_recompiler/backend/bindings.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_pass.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_record.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_scene.h"
#include "video_core/renderer_vulkan/rasterizer/seams/vk_rasterizer_seams.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_vertex.h"

namespace AmdGpu {
class Liverpool;
}

namespace Shader {
struct ImageResource;
struct UserDataSnapshot;
}

namespace VideoCore {
class BlitHelper;
}

namespace Vulkan {

class CameraMotion;
class Pipeline;
class DrawPipe;
class Instance;
class ObjectMotion;
class Runtime;
class Scheduler;
class SceneTargets;
class TemporalUpscaler;
struct CachedImageEntry;
struct TextureBindState;
namespace PassCensus {
struct State;
}

// The render scale chosen at start: a scene size, or none (the game's
// 1920x1080), with the status line to print.
struct RenderScaleChoice {
    bool locked = false;
    u32 width = 0;
    u32 height = 0;
    bool wide = false;
    std::string line; // empty: print nothing
};

// KW_SCENE_SIZE's text (null when unset), KW_ASPECT's (null when unset), and
// the settings' resolution name with its size; the settings are only asked
// (through `resolution`) when KW_SCENE_SIZE is unset or empty.
struct ResolutionSetting {
    std::string name;
    u32 width;
    u32 height;
};
RenderScaleChoice ChooseRenderScale(const char* scene_size, const char* aspect,
                                    ResolutionSetting (*resolution)());
// The line to print for a choice: a locked size is only called drawn when the
// scene targets make proxies.
std::string RenderScaleLine(const RenderScaleChoice& choice, bool proxies);
// The settings' render resolution, clamped to the list of names.
ResolutionSetting SettingsResolution();

// KW_DRAW_PIPE's text (null when unset) and the CPUs available.
bool DrawPipeWantedFor(const char* env_value, s64 cpus);
// KW_PIPE_VERIFY's text (null when unset): verify every V-th packet, 0 none.
u32 PipeVerifyInterval(const char* env_value);
// A draw packet's body size: the head, the changed register blocks, the
// stage records' bytes, the compute registers, the indirect record and the
// verification copy of the register file.
u32 DrawPacketSize(u32 num_blocks, u32 stage_bytes, bool compute, bool indirect, bool verify);

// CPUs in the affinity mask (CPU_SETSIZE, 1024 bits), else the hardware
// concurrency; at least 1.
s64 AvailableCpus();

class Rasterizer final : public VideoCore::GuestFaultTarget {
public:
    // The drain reasons of the direct entries.
    static constexpr u32 kDrainDraw = 260;
    static constexpr u32 kDrainRasterizer = 261;
    static constexpr u32 kGdsSize = 64 * 1024;
    // Draw-pipe packet types.
    static constexpr u32 kPacketDraw = 0;
    static constexpr u32 kPacketInOrder = 1;
    static constexpr u32 kPacketDispatch = 2;
    static constexpr u32 kPacketFilteredDraw = 3;
    static constexpr u32 kPacketIndirectDraw = 4;
    static constexpr u32 kPacketIndirectDispatch = 5;

    // An indirect draw's argument records; an indirect dispatch keeps the
    // size of its argument record in `stride`, no count and one draw.
    struct IndirectDraw {
        u64 address = 0;
        u64 count_address = 0; // 0: none
        u32 stride = 0;
        u32 max_count = 0;
    };

    Rasterizer(const Instance& instance, Scheduler& scheduler, Runtime& runtime, AmdGpu::Liverpool* liverpool,
               RasterizerParts parts = {});
    ~Rasterizer() override;
    Rasterizer(const Rasterizer&) = delete;
    Rasterizer& operator=(const Rasterizer&) = delete;

    static bool DrawPipeWanted();
    // The transfer runtime's pre-barrier hook: returns once the texture bind
    // helper has finished the posted work (at once on the helper itself).
    static void JoinBindHelper(void* rasterizer);
    // KW_TEXTURE_HELPER starts with '1' (read once).
    static bool BindHelperWanted();
    // The helper's task body: binds the posted stages' textures in order
    // until one cannot be bound there.
    static void RunTextureTask(void* rasterizer);
    // The draw's textures may be handed to the bind helper.
    bool HelperEligible(const RasterizerPipelines::RecordView& view, bool graphics) const;
    // Every image of the stage binds through the fast path of its cached
    // image descriptor entry, without a texture-cache lookup. Looks the
    // entries up, so it runs only where textures are bound at the moment.
    bool TexturesBindableOnHelper(const Shader::Info& info, const PreparedStage* stage);
    BindHelper& GetBindHelper() { return bind_helper; }
    const BindCounters& HelperCounters() const { return bind_counters; }

    // Draw and dispatch entries (command-processor thread).
    void Draw(bool indexed, u32 index_offset, const PreparedDraw* prepared);
    void DrawIndirect(bool indexed, u64 base, u32 offset, u32 stride, u32 max_count, u64 count_address,
                      u16 first_param, u16 second_param);
    void DispatchDirect();
    void DispatchIndirect(u64 base, u32 offset, u32 size);

    // The draw pipe's side of the entries: without a pipe, a drain returns
    // at once and in-order work runs inline.
    bool UseDrawPipe() const;
    bool OnStageA() const;
    std::thread::native_handle_type GetGpuCommandProcessorThread() const;
    u32 GetGpuCommandProcessorThreadId() const;
    bool HasDrawPipe() const { return draw_pipe != nullptr; }
    DrawPipe* GetDrawPipe() { return draw_pipe.get(); }
    void PrintPipeStats();
    // The draw pipe's handler (stage B).
    static void RunDrawPacket(void* rasterizer, const u8* body, u32 size);
    void DrainDrawPipe(u32 reason, u32 line, const char* function);
    // Whether the calling thread is the one that records the rasterizer's
    // work now; for the scene targets' debug check.
    static bool RecordsWork(void* rasterizer);
    bool RunInOrder(AmdGpu::RasterizerInterface::InOrderFn fn, const void* data, u32 size, u64 mask);
    // Stage A: packs the draw or dispatch into a draw packet and posts it.
    void PostDraw(const Pipeline* pipeline, const PreparedDraw* prepared, bool indexed, u32 index_offset,
                  const AmdGpu::ComputeProgram* program, const IndirectDraw* indirect);
    // Keeps the draw preparation's submission record alive until stage B
    // has passed the end of the submission.
    void RetireSubmission();
    std::size_t RetiredSubmissions() const { return retired_submissions.size(); }
    // Stage A: work already queued (or being queued) writes the range; a
    // constant copy must not read it before stage B has passed that work.
    void NotePendingGpuWrite(u64 address, u64 size);
    bool PendingWriteOverlaps(u64 address, u64 size);

    // A constant buffer copied into the constant ring for one posted draw.
    struct RingBinding {
        u32 buffer_index; // in the stage's Shader::Info buffer list
        u32 size;
        u64 offset; // in the ring buffer
        u64 guest_address; // 0 for host data
    };
    static_assert(sizeof(RingBinding) == 24);
    // One stage's ring bindings: at most one per buffer of a shader.
    struct RingBindings {
        std::array<RingBinding, 40> items;
        u32 count = 0;
    };
    // Stage A: copies the stage's small constant buffers into the ring.
    void CollectRingBindings(const Shader::Info& info, const PreparedDraw* prepared, RingBindings& out);
    bool HasConstantRing() const { return constant_ring != nullptr; }
    ConstantRing* GetConstantRing() { return constant_ring.get(); }
    const PendingGpuWrites& PendingWrites() const { return pending_gpu_writes; }
    // The draw filter: false when the draw was a maintenance pass done here
    // instead, or draws nothing; the passes form decides without acting.
    bool FilterDraw();
    bool FilterDrawPasses() const;
    void EliminateFastClear();
    void Resolve();
    void DepthStencilCopy(bool depth, bool stencil);
    // False when a compute dispatch was replaced by a host operation (or
    // dropped): nothing is to be recorded for it.
    bool BindResources(const ComputePipeline* pipeline);
    // False when the draw cannot be bound (nothing is to be recorded).
    bool BindResources(const GraphicsPipeline* pipeline);

    // Draw and dispatch recording, after the filter and the pipeline lookup.
    void DrawRecord(const GraphicsPipeline* pipeline, const PreparedDraw* prepared, bool indexed, u32 index_offset);
    void DrawIndirectRecord(const GraphicsPipeline* pipeline, bool indexed, const IndirectDraw& draw);
    void DispatchRecord(const ComputePipeline* pipeline);
    void DispatchIndirectRecord(const ComputePipeline* pipeline, u64 address, u32 size);
    // Counts a frame and keeps the GPU-lag statistics.
    void NoteFrameStart();
    // The pipeline to record the draw a second time with, or null.
    vk::Pipeline SquarePass(const GraphicsPipeline* pipeline) const;
    // Releases the draw's bound images and reports its buffer accesses.
    void ResetBindings(bool compute);
    const PreparedStage* FindPreparedStage(const Shader::Info& info) const;
    // False when a host-made buffer of the stage cannot be placed.
    bool BindBuffers(const Shader::Info& info, const PreparedStage* stage, Shader::Backend::Bindings& bindings,
                     Shader::PushData& push, u32& write_index);
    // False (nothing bound) when the stage's images and samplers do not fit
    // the draw's image infos or the call's bindings.
    bool BindTextures(const Shader::Info& info, const PreparedStage* stage, Shader::Backend::Bindings& bindings,
                      u32& write_index, bool& flush_needed, bool helper);
    void BindSamplers(const Shader::Info& info, const PreparedStage* stage, Shader::Backend::Bindings& bindings,
                      u32& write_index);
    // The cached image descriptor entry of a T# and resource (never null).
    CachedImageEntry& CachedImageDescEntry(const AmdGpu::Image& tsharp, const Shader::ImageResource& resource,
                                           u64 key);
    // True when the stage's recorded texture set was replayed; otherwise
    // `set` receives the set to record into, or null.
    struct TextureSet;
    bool BindTexturesFromSet(const Shader::Info& info, const PreparedStage* stage, u32 first, bool& flush_needed,
                             TextureSet*& set);
    TextureBindState& TextureState();
    // The general road for a stage whose prepared T#s all hit entries of
    // the current texture-cache generation, plain and unwritten, without
    // the per-image decoding: false, with nothing done, for any other.
    bool BindTexturesFromEntries(const Shader::Info& info, const PreparedStage* stage, TextureBindState& state,
                                 TextureSet* set, bool& flush_needed, bool helper);
    // The general road's image bindings to image infos, recorded into `set`;
    // those before `first` are resolved already, while marking waited.
    void ResolveTextureBindings(const Shader::Info& info, TextureBindState& state, TextureSet* set,
                                bool& flush_needed, bool helper, u32 first = 0);
    // The scene debug line of an image with a scene proxy read natively.
    void NoteSceneNativeRead(const Shader::Info& info, const Shader::ImageResource& resource, Common::SlotId id,
                             u32 count);
    bool IsComputeImageCopy(const ComputePipeline* pipeline);
    bool IsComputeMetaClear(const ComputePipeline* pipeline);
    bool IsComputeImageClear(const ComputePipeline* pipeline);

    // Memory events (any thread).
    void RegisterMemory(u64 address, u64 size);
    void MapMemory(u64 address, u64 size);
    void UnmapMemory(u64 address, u64 size);
    bool IsMapped(u64 address, u64 size) override;
    bool InvalidateMemory(u64 address, u64 size, bool from_gpu_thread);
    bool OnWriteFault(u64 address, bool from_gpu_thread) override;
    bool ReadMemory(u64 address, u64 size, bool from_gpu_thread) override;
    bool IsGpuSideThread() override;
    bool IsGpuSideThreadId(u32 thread_id) override;

    // Command-processor requests.
    void FillBuffer(u64 address, u32 size, u32 value, bool is_gds);
    void CopyBuffer(u64 dst, u64 src, u32 size, bool dst_is_gds, bool src_is_gds);
    u32 ReadDataFromGds(u32 offset);
    u64 Flush();
    void Finish();
    void OnSubmit();
    void ProcessDownloadImages();
    void ScopeMarkerBegin(std::string_view name, bool from_guest);
    void ScopeMarkerEnd(bool from_guest);
    void ScopedMarkerInsert(std::string_view name, bool from_guest);
    void ScopedMarkerInsertColor(std::string_view name, u32 color, bool from_guest);

    // What tests and the other parts of the renderer read.
    bool ScaleLocked() const { return scale_locked; }
    bool WideScene() const { return wide_scene; }
    bool HostMarkers() const { return host_markers; }
    bool RegisteredWithCommandProcessor() const { return registered_with_liverpool; }
    SceneTargets& GetSceneTargets() { return *scene_targets; }
    TemporalUpscaler& GetTemporalUpscaler() { return *temporal_upscaler; }
    CameraMotion& GetCameraMotion() { return *camera_motion; }
    ObjectMotion& GetObjectMotion() { return *object_motion; }
    RasterizerDrawPreparation& GetDrawPreparation() { return *draw_preparation; }
    RasterizerPipelines& GetPipelines() { return *pipeline_cache; }
    RasterizerBufferCache& GetBufferCache() { return *buffer_cache; }
    RasterizerTextureCache& GetTextureCache() { return *texture_cache; }
    AmdGpu::RasterizerInterface& CommandProcessorFace();
    Core::GuestMemoryClient& MemoryFace();
    void RaiseFaultBufferPending() { fault_buffer_pending = true; }

    // Render targets and pass begin, on the recording thread.
    void PrepareRenderState(const GraphicsPipeline* pipeline);
    RenderState BeginRendering(const GraphicsPipeline* pipeline);
    BeginSignature MakeBeginSignature(const GraphicsPipeline* pipeline) const;
    void ApplyHostFetch();
    RenderState BeginRenderingFull(const GraphicsPipeline* pipeline);
    // "-" for the invalid id, else "{address} {w}x{h} {format}".
    std::string DescribeImage(Common::SlotId id);
    // The draw's dynamic state into the scheduler's cache, then committed
    // through the record path; the five parts write the cache only.
    void UpdateDynamicState(const GraphicsPipeline* pipeline, bool indexed) const;
    void UpdateViewportScissorState() const;
    void UpdateDepthStencilState() const;
    void UpdatePrimitiveState(bool indexed) const;
    void UpdateRasterizationState() const;
    void UpdateColorBlendingState(const GraphicsPipeline* pipeline) const;
    // The recording thread's registers and target extents.
    const AmdGpu::Regs& RecordingRegs() const;
    const AmdGpu::RenderTargetExtents& RecordingExtents() const;
    const AmdGpu::ComputeProgram& RecordingCs() const;

    // Vertex and index buffers: resolve stores, emit records.
    void ResolveVertexBuffers(const GraphicsPipeline* pipeline, const PreparedDraw* prepared);
    // The part of resolve after the inputs were chosen (vertex_inputs).
    void ResolveVertexInputs();
    void EmitVertexBuffers();
    void BindVertexBuffers(const GraphicsPipeline* pipeline, const PreparedDraw* prepared);
    void ResolveIndexBuffer(u32 first);
    void EmitIndexBuffer();
    void BindIndexBuffer(u32 first);
    // The object-motion step of a direct draw: its motion_param.
    u32 ObjectMotionStep(const Shader::Info& vs, bool indexed, u32 index_offset, s32 vertex_offset,
                         u32 first_instance);

    // Pass diagnostics, on the recording thread. MarkPass times a pass that
    // begins under its shape's profiler label; DiagPassBoundary (true at a
    // dispatch) dumps the colour targets of a captured pass when it ends;
    // DiagDumpDispatch dumps a recorded dispatch's bound images;
    // PollSceneDebug turns scene diagnostics on for the frame when the
    // trigger file exists.
    void MarkPass(const GraphicsPipeline* pipeline, const RenderState& state);
    void DiagPassBoundary(bool dispatch);
    void DiagDumpDispatch(u64 cs_hash);
    void PollSceneDebug();
    // The colour-target addresses of the current pass as last seen, its
    // colour images (filled while a capture is armed or running) and the
    // count of dumped passes, which numbers them across captures.
    std::array<u64, 8> diag_pass_targets{};
    std::array<Common::SlotId, 8> diag_pass_images{};
    u32 num_diag_pass_images = 0;
    u32 diag_pass_number = 0;

    // Per-draw state shared by the recording, binding and pass parts.
    RenderTargets targets;
    BeginMemo begin_memo;
    PassCounters pass_counters;
    u64 full_begins = 0;
    bool pass_not_memoizable = false;
    bool barrier_flush_needed = false;
    bool scene_pass = false;
    bool host_fetch = false;
    bool gbuffer_draw = false;
    // The frame's scene-debug switch: scene passes explain their verdict.
    bool scene_debug = false;
    // The push block's scene size of the draw (0: the pass is native).
    u32 scene_size = 0;
    std::array<float, 2> pass_scale{1.0f, 1.0f};
    // Widescreen requests of the draw's bindings, read by the viewports.
    bool aspect_keep_buffer = false;
    bool aspect_keep_texture = false;
    bool aspect_clamp_scissor = false;
    DynamicCaps dynamic_caps{};
    // The draw's vertex inputs, bindings and index binding, from resolve to emit.
    VertexInputRecord vertex_inputs;
    VertexBindings vertex_bindings;
    IndexBinding index_binding;
    u64 motion_key = 0;
    bool draw_has_motion = false;
    bool vertex_input_resolved = false;
    // The device takes vertex input as dynamic state.
    bool dynamic_vertex_input = false;

    // Binding and recording of the draw or dispatch.
    struct BindDraw {
        const GraphicsPipeline* pipeline = nullptr;
        const PreparedDraw* prepared = nullptr;
        u32 index_offset = 0;
        bool indexed = false;
    };
    struct BufferAccess {
        const VideoCore::Buffer* buffer = nullptr;
        u64 offset = 0;
        u32 size = 0;
        bool written = false;
    };
    static constexpr u32 kMaxBufferInfos = 40;
    u64 last_display_address = 0;
    const PreparedDraw* draw_prepared = nullptr;
    BindDraw bind_draw{};
    bool binding_draw = false;
    Shader::PushData push_data{};
    // While the bind helper works, this thread writes the buffer infos and
    // accesses and the helper the image infos: each list on a line of its
    // own, and the descriptor writes, which both read, on a third, so that
    // neither thread's writes take a line from the other's cache.
    alignas(64) std::vector<vk::WriteDescriptorSet> set_writes;
    u32 write_index = 0;
    alignas(64) std::vector<vk::DescriptorBufferInfo> buffer_infos;
    // The draw's image infos of images and samplers, in binding order.
    alignas(64) std::vector<vk::DescriptorImageInfo> image_infos;
    // The device's attachment-feedback-loop layout is used for sampled
    // attachments (tests turn it off).
    bool feedback_layout = false;
    struct TextureBindStateDeleter {
        void operator()(TextureBindState* state) const;
    };
    std::unique_ptr<TextureBindState, TextureBindStateDeleter> texture_state;
    alignas(64) std::vector<BufferAccess> buffer_accesses;
    // The helper road's stages: bindings and write index past the stage's
    // buffers, where its textures begin.
    struct TextureTask {
        const Shader::Info* info = nullptr;
        const PreparedStage* stage = nullptr;
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
    };
    static_assert(sizeof(TextureTask) == 32);
    static constexpr u32 kMaxTextureTasks = 6;
    // What a posting hands the helper, written before it: the first two
    // tasks on one line, and the count, the packet and the LOD bias on
    // the line after the tasks.
    alignas(64) std::array<TextureTask, kMaxTextureTasks> texture_tasks{};
    u32 num_texture_tasks = 0;
    // The posting thread's replayed packet (its user-data snapshots and
    // register copy, thread-local there): the helper reads the stages'
    // T#s, S#s and registers through them as the posting thread would.
    const Shader::UserDataSnapshot* task_snapshots = nullptr;
    u32 num_task_snapshots = 0;
    const AmdGpu::Regs* task_regs = nullptr;
    float scene_lod_bias = 0.0f;
    // Tasks the helper bound; written by the helper before it completes.
    // The helper's results on a line of their own.
    alignas(64) u32 helper_done = 0;
    // The helper's transition results, merged after the join.
    bool helper_flush_needed = false;
    // The sub-pixel jitter the last draw's viewports were given.
    std::array<float, 2> DrawJitter() const { return draw_jitter; }
    // Tests and diagnostics: every recorded draw and dispatch command's calls.
    alignas(64) CommandTrace* command_trace = nullptr;
    // Stages bound from a prepared record's descriptors rather than read again.
    u64 prepared_stages_bound = 0;

    // Register file and compute registers of the packet being replayed on
    // this thread; null means the Liverpool model's live state.
    static thread_local const AmdGpu::Regs* stage_regs;
    static thread_local const AmdGpu::ComputeProgram* stage_cs;

    // Guards mapped_ranges; readers never wait for a writer that only waits.
    // Taken by other threads: kept off the lines of the per-draw state.
    alignas(64) Common::SharedFirstMutex mapping_lock;

private:
    class CommandProcessorBridge;
    class MemoryBridge;
    class SchedulerBridge;

    // A GDS range cut to the buffer; false (after a warning) when nothing of
    // it lies inside.
    bool ClampGds(u64 offset, u64& size, const char* what);
    // Hands the texture cache's readback waits of other threads to the
    // command-processor thread.
    void InstallReadbackRunner();
    void CpuFill(u64 address, u32 size, u32 value);
    void CpuCopy(u64 dst, u64 src, u32 size);
    void InsertLabel(std::string_view name, std::array<float, 4> color);
    // Stage B: one draw or dispatch packet into the pipe's copies, then recorded.
    void RunDrawPacket(const u8* body, u32 size);
    void VerifyPacket(const u8* packet_regs);
    void ChooseRenderScale();
    // Pass begin's colour and depth roads.
    void BeginColorTargets(const PipelineTargets& pipeline, RenderState& state, SceneRoad& road);
    void BeginDepthTarget(RenderState& state, SceneRoad& road);
    // Scene passes: the flag and the eligibility scan, the upscaler's
    // replacements and their all-or-nothing rule.
    void ScanScenePass(const PipelineTargets& info, SceneRoad& road);
    bool LiveSlot(u32 slot) const;
    void RedirectColor0(SceneRoad& road, RenderState::Color& record);
    void RedirectDepth(SceneRoad& road, RenderState& state);
    void SettleRedirection(SceneRoad& road, RenderState& state);
    // The pass census of a begin while a capture is armed or running: the
    // depth fields, then the rest with the capture's pass and the refill of
    // the pass image list.
    void CensusDepth(const VideoCore::ImageInfo* info, vk::ImageLayout layout, bool register_clear, bool mark_clear);
    void FeedCapture(const PipelineTargets& pipeline, const RenderState& state);
    PassCensus::State* pass_census = nullptr;
    // Looks a target that the cache replaced up again.
    void Rebind(u32 slot);
    // The temporal upscaler's view of the draw's targets (scene colour,
    // blended scene draws, the composite).
    void ObserveSceneTargets(const PipelineTargets& info);

    // Row 1: the per-draw state of the recording parts.
    u64 draws_recorded = 0;
    // Row 2.
    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    // Rows 3 to 5.
    VideoCore::PageManager page_manager;
    std::unique_ptr<RasterizerBufferCache> buffer_cache;
    std::unique_ptr<RasterizerTextureCache> texture_cache;
    // Rows 6 to 9 (mapping_lock is public above, beside the range set).
    AmdGpu::Liverpool* liverpool;
    Core::MemoryManager* memory_manager;
    boost::icl::interval_set<u64> mapped_ranges;
    // Row 10.
    std::unique_ptr<RasterizerPipelines> pipeline_cache;
    // Rows 11 to 16.
    std::unique_ptr<RasterizerDrawPreparation> draw_preparation;
    std::unique_ptr<CameraMotion> camera_motion;
    std::unique_ptr<SceneTargets> scene_targets;
    bool scale_locked = false;
    bool wide_scene = false;
    // Written for every recorded draw, maybe on stage B while stage A reads
    // the pointers around it: on a line of its own.
    alignas(64) std::array<float, 2> draw_jitter{};
    // Rows 17 to 19.
    alignas(64) std::unique_ptr<ObjectMotion> object_motion;
    std::unique_ptr<TemporalUpscaler> temporal_upscaler;
    bool host_markers = false;
    bool guest_markers = false;
    // Row 20: started when wanted; stopped before the members it reaches go.
    BindHelper bind_helper{BindHelperWanted()};
    BindCounters bind_counters{};
    // Row 21.
    bool fault_buffer_pending = false;
    // Ends a binding that cannot be completed: marks cleared, nothing reported.
    void DropBindings();
    // Appends one buffer info and fills the next descriptor write with it.
    void WriteBufferEntry(const vk::DescriptorBufferInfo& info, Shader::Backend::Bindings& bindings, u32& write_index);
    // Places host-made bytes in the stream buffer (zeroed when data is null);
    // false when there is no stream buffer or it cannot hold them.
    bool StreamBinding(const void* data, u64 size, Shader::Backend::Bindings& bindings, u32& write_index);
    // The mapped part of a guest range, at most what one binding takes.
    u64 ClampGuestRange(u64 address, u64 size) const;
    // The stage walk of one pipeline's shader slots in binding order.
    bool BindStages(const RasterizerPipelines::RecordView& view, u32 color_mask, bool graphics);
    // Ends a stage walk whose stage cannot be bound: warned, bindings dropped.
    bool DropStage(const Shader::Info& info, bool graphics);
    // The helper road of the stage walk: textures on the helper, buffers
    // and vertex input here; the stage that cannot be bound, or null.
    const Shader::Info* BindStagesOnHelper(std::span<const Shader::Info* const> stages, bool& uses_dma);
    // The "Texture helper: " line under KW_FRAME_STATS.
    void NoteHelperStats();
    // Frame start of a direct draw, its offsets and the per-draw jitter.
    void DrawFrameStart(const AmdGpu::Regs& regs);
    void DrawOffsets(const RasterizerPipelines::RecordView& view, const AmdGpu::Regs& regs, s32& vertex_offset,
                     u32& first_instance) const;
    void ChooseDrawJitter(u32 count, u32 instances, bool always);
    void UpscalerDrawHook(const GraphicsPipeline* pipeline, const AmdGpu::Regs& regs);
    // Records a draw or dispatch command (noted in the trace); a command
    // without a pipeline is not recorded.
    template <typename Command>
    void RecordCommand(const Command& command, vk::Buffer args = {}, vk::Buffer counts = {});

    // Rows 22 to 24: the draw pipe consumer's copies; apart from the
    // binding counters above, which stage B counts every draw.
    alignas(64) std::unique_ptr<AmdGpu::Regs> pipe_regs;
    bool pipe_regs_primed = false;
    // Written by stage B for every packet, which stage A posts reading the
    // members around: on lines of their own.
    alignas(64) AmdGpu::RenderTargetExtents pipe_extents{};
    // Row 26: the ring bindings of the packet being replayed, per stage.
    struct RingSpan {
        const Shader::Info* info = nullptr;
        const RingBinding* bindings = nullptr;
        u32 count = 0;
    };
    std::array<RingSpan, 6> ring_spans{};
    u32 num_ring_spans = 0;
    // The replayed draw's ring binding of buffer i of the stage, or null.
    const RingBinding* FindRingBinding(const Shader::Info& info, u32 i) const;
    // Binds one buffer from the ring (aspect hints and camera motion included).
    void BindRingBuffer(const Shader::Info& info, const RingBinding& ring, Shader::Backend::Bindings& bindings,
                        Shader::PushData& push, u32& write_index);
    // Rows 25 and 27.
    alignas(64) PendingGpuWrites pending_gpu_writes;
    std::unique_ptr<ConstantRing> constant_ring;
    // Row 28: {producer position, the submission record held alive}.
    std::deque<std::pair<u64, std::shared_ptr<const void>>> retired_submissions;
    // The sample-count draws the caches' images need, lent to the runtime
    // unless it has some.
    std::unique_ptr<VideoCore::BlitHelper> blit_helper;
    // The faces handed to the command processor and the memory bridge.
    std::unique_ptr<SchedulerBridge> scheduler_face;
    std::unique_ptr<CommandProcessorBridge> cp_face;
    std::unique_ptr<MemoryBridge> memory_face;
    bool registered_with_liverpool = false;
    // Stage B; destroyed (drained and joined) before everything else.
    std::unique_ptr<DrawPipe> draw_pipe;
};

} // namespace Vulkan
