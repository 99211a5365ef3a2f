// The v07 model layer on the device over the stand-in model, in a fresh
// process with the validation layer on. The layer drives the context through
// a backend interface that logs what it is asked for and passes it on:
// the dispatch rules, the jobs of frames, the staged constants and the
// upscaled output of a static scene against a supersampled reference.
// Prints one line per case.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "context_rig.h"
#include "emulator_settings.h"
#include "frame_image.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_v07.h"

namespace {

// Marks an empty slot in a job's id arrays; Slots skips it.
constexpr uint32_t kNone = FFX_FSR4_NO_RESOURCE;

// What the layer asked of the interface.
struct Log {
    // The interface the Log functions forward to. Model's constructor fills it before the layer
    // gets the logging one.
    FfxFsr4BackendInterface real{};
    std::vector<FfxFsr4GpuJob> jobs;
    std::vector<std::vector<uint8_t>> staged;
    std::vector<std::pair<uint64_t, uint32_t>> registered; // handle, id
    int unregistered = 0;
    int executed = 0;
    // A compute job of this pipeline is refused.
    uint64_t refuse_pipeline = 0;

    // Leaves `real` and `refuse_pipeline` alone. A refusal set before Model::Run therefore holds
    // through that frame and must be taken back by hand.
    void Clear() {
        jobs.clear();
        staged.clear();
        registered.clear();
        unregistered = executed = 0;
    }
} g;

int32_t LogRegister(FfxFsr4BackendInterface* b, const FfxFsr4Resource* r, uint32_t f, uint32_t* id) {
    // The real call comes first because it fills `*id`, which the log pairs with the handle. A
    // failed registration is logged too, and a null resource as handle 0.
    const int32_t result = g.real.RegisterResource(b, r, f, id);
    g.registered.emplace_back(r ? r->handle : 0, *id);
    return result;
}
int32_t LogUnregister(FfxFsr4BackendInterface* b, VkCommandBuffer cmdbuf, uint32_t f) {
    ++g.unregistered;
    return g.real.UnregisterResources(b, cmdbuf, f);
}
int32_t LogStage(FfxFsr4BackendInterface* b, const void* data, uint32_t size, FfxFsr4ConstantBlock* out) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Keeps a copy of the bytes, so the log does not depend on how long the layer holds `data`.
    g.staged.emplace_back(bytes, bytes + size);
    return g.real.StageConstantBufferData(b, data, size, out);
}
int32_t LogSchedule(FfxFsr4BackendInterface* b, const FfxFsr4GpuJob* job) {
    // Logged before the refusal check, so a refused job still shows up in the log. With
    // `refuse_pipeline` at 0 nothing is refused as long as compute jobs carry nonzero pipeline
    // ids.
    g.jobs.push_back(*job);
    if (job->kind == FFX_FSR4_JOB_COMPUTE && job->pipeline_id == g.refuse_pipeline) {
        return FFX_FSR4_ERROR_OUT_OF_SPACE;
    }
    return g.real.ScheduleGpuJob(b, job);
}
int32_t LogExecute(FfxFsr4BackendInterface* b, VkCommandBuffer cmdbuf, uint32_t f) {
    ++g.executed;
    return g.real.ExecuteGpuJobs(b, cmdbuf, f);
}

struct Size {
    uint32_t width, height;
};

// The caller's four images at a render and an output size.
struct Inputs {
    // Sampled and storage for the passes, transfer for the uploads here and the read-back in
    // Upscale.
    static constexpr vk::ImageUsageFlags kUsage =
        vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
        vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst;
    kwtest::OwnedImage color, depth, motion, output;

    // Colour starts as 0.5 in all four channels, depth and motion as zero. The output gets no
    // upload, which fits the undefined layout Run hands it over with.
    Inputs(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, Size render, Size out)
        : color{instance, vk::Format::eR16G16B16A16Sfloat, render.width, render.height, kUsage},
          depth{instance, vk::Format::eR32Sfloat, render.width, render.height, kUsage},
          motion{instance, vk::Format::eR16G16Sfloat, render.width, render.height, kUsage},
          output{instance, vk::Format::eR16G16B16A16Sfloat, out.width, out.height, kUsage} {
        const size_t texels = size_t{render.width} * render.height;
        UploadColor(instance, scheduler, std::vector<uint16_t>(texels * 4, 0x3800)); // 0.5
        // Four bytes a texel serve both images: one 32-bit float for depth, two 16-bit halves for
        // motion.
        kwtest::Upload(instance, scheduler, depth, std::vector<uint8_t>(texels * 4, 0),
                       vk::ImageLayout::eShaderReadOnlyOptimal);
        kwtest::Upload(instance, scheduler, motion, std::vector<uint8_t>(texels * 4, 0),
                       vk::ImageLayout::eShaderReadOnlyOptimal);
    }

    // Takes four halves a texel, row by row, for the whole colour image; Upscale calls it again
    // before each frame.
    void UploadColor(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                     const std::vector<uint16_t>& halves) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(halves.data());
        kwtest::Upload(instance, scheduler, color, {bytes, halves.size() * 2}, vk::ImageLayout::eShaderReadOnlyOptimal);
    }

    // The image view's handle doubles as the resource's identity: Model::Name compares it with the
    // logged handles to find the image again.
    static FfxFsr4Resource Of(const kwtest::OwnedImage& image, uint32_t format, uint32_t state) {
        return {reinterpret_cast<uint64_t>(static_cast<VkImageView>(image.view)), 2, format, image.width,
                image.height, 1, 1, state};
    }

    // A description naming the four images, upscaling to the maximum.
    FfxFsr4V07DispatchDesc Desc() const {
        // What is not set here stays zero: jitter, reset, sharpening, auto exposure and the output
        // size. The command buffer is left to Run.
        FfxFsr4V07DispatchDesc d{};
        d.type = FFX_FSR4_V07_DISPATCH_DESC_TYPE;
        d.color = Of(color, FFX_FSR4_FORMAT_R16G16B16A16_SFLOAT, FFX_FSR4_STATE_SAMPLED);
        d.depth = Of(depth, FFX_FSR4_FORMAT_R32_SFLOAT, FFX_FSR4_STATE_SAMPLED);
        d.motion = Of(motion, FFX_FSR4_FORMAT_R16G16_SFLOAT, FFX_FSR4_STATE_SAMPLED);
        d.output = Of(output, FFX_FSR4_FORMAT_R16G16B16A16_SFLOAT, FFX_FSR4_STATE_STORAGE);
        d.render_width = color.width;
        d.render_height = color.height;
        d.motion_scale_x = d.motion_scale_y = 1.0f;
        d.pre_exposure = 1.0f;
        return d;
    }
};

FfxFsr4VkExternalImageState Handed(const kwtest::OwnedImage& image, VkImageLayout layout) {
    // Filled by position. The two groups of layout, stage and access differ only in that the first
    // layout is the caller's; the second is the shader read-only layout that Upscale's read-back
    // names.
    return {sizeof(FfxFsr4VkExternalImageState),
            static_cast<VkImage>(image.image),
            static_cast<VkImageView>(image.view),
            static_cast<uint32_t>(layout),
            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
            VK_ACCESS_SHADER_READ_BIT,
            VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
            VK_ACCESS_SHADER_READ_BIT};
}

// The Vulkan context, the layer's context over the logging interface, and
// the frames run on the scheduler.
struct Model {
    Rig& rig;
    Vulkan::Scheduler& scheduler;
    Inputs inputs;
    // `real` opens and retires frames and takes the image states; the layer is given `logging`,
    // the same interface with five functions swapped for the Log ones.
    FfxFsr4BackendInterface real{}, logging{};
    FfxFsr4V07Context* ctx = nullptr;
    int32_t created = -1;
    // Raised before use, so the first frame is number 1.
    uint64_t frame = 0;

    // The Vulkan context lives in the rig's block, so a rig carries one Model at a time; the
    // callers scope theirs accordingly.
    Model(Rig& r, Vulkan::Scheduler& s, Size render, Size out)
        : rig{r}, scheduler{s}, inputs{r.instance, s, render, out} {
        FfxFsr4VkContextDesc desc = rig.Desc();
        if (ffxFsr4VkCreateContext(&desc, &real) != 0) {
            std::printf("context failed\n");
            std::exit(1);
        }
        // Must be in place before the layer's context is created, since creation already goes
        // through the Log functions.
        g.real = real;
        logging = real;
        logging.RegisterResource = LogRegister;
        logging.UnregisterResources = LogUnregister;
        logging.StageConstantBufferData = LogStage;
        logging.ScheduleGpuJob = LogSchedule;
        logging.ExecuteGpuJobs = LogExecute;
        const FfxFsr4V07ContextDesc d{FFX_FSR4_V07_CONTEXT_DESC_TYPE, nullptr, 33, render.width, render.height,
                                      out.width, out.height};
        // Set only around the creation. Rules counts on no interface being left behind when it
        // tests creation without one.
        ffxFsr4V07SetBackendInterface(&logging);
        created = ffxFsr4V07CreateContext(&ctx, &d, 0);
        ffxFsr4V07SetBackendInterface(nullptr);
    }
    ~Model() {
        // Rules destroys the layer's context itself, so it may be gone by now. Otherwise it goes
        // first, as it was built on the Vulkan context destroyed below.
        if (ctx) {
            ffxFsr4V07DestroyContext(&ctx, nullptr);
        }
        ffxFsr4VkDestroyContext(rig.block.get());
    }

    // One frame as the caller runs it, recorded into the command buffer of
    // `d` or of the record `chained` further down its chain; the log holds
    // only this frame.
    int32_t Run(FfxFsr4V07DispatchDesc d, FfxFsr4V07DispatchDesc* chained = nullptr) {
        // `d` is a copy, so the command buffer written into it does not reach the caller's
        // description. A chained record is reached through a pointer inside `d`, and so has to be
        // changed in place.
        g.Clear();
        ffxFsr4VkBeginFrame(&real, ++frame);
        const FfxFsr4VkExternalImageState states[] = {
            Handed(inputs.color, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL),
            Handed(inputs.depth, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL),
            Handed(inputs.motion, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL),
            // Its contents are not wanted.
            Handed(inputs.output, VK_IMAGE_LAYOUT_UNDEFINED),
        };
        for (const FfxFsr4VkExternalImageState& s : states) {
            ffxFsr4VkSetExternalImageState(&real, &s);
        }
        (chained ? chained : &d)->command_buffer = scheduler.CommandBuffer();
        const int32_t result = ffxFsr4V07Dispatch(&ctx, &d);
        // The recorded work is finished before the frame is retired, and retiring uses the number
        // the frame was opened with.
        scheduler.Finish();
        ffxFsr4VkRetireFrame(&real, frame);
        return result;
    }

    // Looks first among the model's own resources, then among the caller's images through this
    // frame's registrations. An id found in neither prints as its number, such as "id7", so the
    // line stays readable.
    std::string Name(uint32_t id) const {
        // The order must follow the indices of `ctx->resources`; a name out of place would
        // mislabel the printed jobs.
        static const char* const names[FFX_FSR4_V07_RESOURCE_COUNT] = {
            "scratch", "initializers", "previous", "history0", "history1",
            "prepass", "postpass",     "exposure", "counter",  "luminance"};
        for (uint32_t i = 0; i < FFX_FSR4_V07_RESOURCE_COUNT; ++i) {
            if (ctx && ctx->resources[i] == id) {
                return names[i];
            }
        }
        const std::pair<const kwtest::OwnedImage*, const char*> caller[] = {
            {&inputs.color, "color"}, {&inputs.depth, "depth"}, {&inputs.motion, "motion"}, {&inputs.output, "output"}};
        for (const auto& [handle, registered] : g.registered) {
            for (const auto& [image, name] : caller) {
                if (registered == id && handle == reinterpret_cast<uint64_t>(static_cast<VkImageView>(image->view))) {
                    return name;
                }
            }
        }
        return "id" + std::to_string(id);
    }

    // One " slot=name" for each filled slot. With slots 0 and 2 filled and 1 empty it prints 0 and
    // 2, so a gap stays visible.
    std::string Slots(const uint32_t* ids, uint32_t size) const {
        std::string out;
        for (uint32_t k = 0; k < size; ++k) {
            if (ids[k] != kNone) {
                out += " " + std::to_string(k) + "=" + Name(ids[k]);
            }
        }
        return out;
    }

    // A job as one line: its pipeline and every bound resource by name.
    std::string Describe(const FfxFsr4GpuJob& j) const {
        char head[64];
        if (j.kind == FFX_FSR4_JOB_CLEAR) {
            std::snprintf(head, sizeof(head), "clear %s %g %g %g %g", Name(j.resource_id).c_str(), j.color[0],
                          j.color[1], j.color[2], j.color[3]);
            return head;
        }
        std::snprintf(head, sizeof(head), "p%llu", static_cast<unsigned long long>(j.pipeline_id));
        // Whole slot arrays are walked, not just the first `count` entries, so a bound slot beyond
        // the count would show up next to it.
        return std::string(head) + " sampled " + std::to_string(j.sampled_image_count) + Slots(j.sampled_images, 21) +
               " storage " + std::to_string(j.storage_image_count) + Slots(j.storage_images, 13) + " read " +
               std::to_string(j.read_buffer_count) + Slots(j.read_buffers, 2) + " write " +
               std::to_string(j.write_buffer_count) + Slots(j.write_buffers, 2) + " id " +
               std::to_string(j.write_buffer_identifier) + " blocks " + std::to_string(j.constant_block_count);
    }

    void PrintJobs(const char* label) const {
        for (const FfxFsr4GpuJob& j : g.jobs) {
            std::printf("%s %s\n", label, Describe(j).c_str());
        }
        // The total is printed even with no jobs, so an empty log still leaves a line.
        std::printf("%s jobs %zu\n", label, g.jobs.size());
    }
};

// Prints raw bits rather than floats, so a comparison is exact: 1.0f appears as 3f800000. Bytes
// after the last full word are left out.
std::string Words(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t w = 0;
        std::memcpy(&w, bytes.data() + i, 4);
        char hex[12];
        std::snprintf(hex, sizeof(hex), " %08x", w);
        out += hex;
    }
    return out;
}

int Rules(Rig& rig, Vulkan::Scheduler& scheduler) {
    {
        // The inner block ends this Model before the creation checks below build a second Vulkan
        // context in the same rig.
        Model m(rig, scheduler, {64, 32}, {128, 64});
        // No frame has run yet, so the log still holds what creation scheduled.
        std::printf("created %d clears %zu\n", m.created, g.jobs.size());
        m.PrintJobs("creation");

        FfxFsr4V07DispatchDesc d = m.inputs.Desc();
        const int32_t zero = m.Run(d);
        // The pipeline id of the post pass, whose group counts are compared with the schedule
        // below.
        const uint32_t post = 14;
        uint32_t post_groups[3] = {};
        for (const FfxFsr4GpuJob& j : g.jobs) {
            if (j.kind == FFX_FSR4_JOB_COMPUTE && j.pipeline_id == post) {
                std::memcpy(post_groups, j.dispatch, sizeof(post_groups));
            }
        }
        // The description left the output size at zero. Groups equal to the schedule for 128x64
        // show that the context's maximum was used in its place.
        FfxFsr4Dot4Schedule schedule{};
        ffxFsr4BuildDot4Schedule(128, 64, &schedule);
        std::printf("output-0x0 %d history %d post-groups %d\n", zero, m.ctx->history_index,
                    post_groups[0] == schedule.post_pass.x && post_groups[1] == schedule.post_pass.y);

        // One past the maximum of 64. The registration count tells whether the dispatch turned
        // back before touching the backend, and the history index whether it counted as a frame.
        d.render_width = 65;
        const int32_t large = m.Run(d);
        std::printf("render-above-max %d registered %zu history %d\n", large, g.registered.size(),
                    m.ctx->history_index);
        // A fresh description for each case, so that one wrong field is tested at a time.
        d = m.inputs.Desc();
        d.output_height = 65;
        const int32_t output_large = m.Run(d);
        std::printf("output-above-max %d registered %zu\n", output_large, g.registered.size());

        d = m.inputs.Desc();
        // Other than the size checks, this case also prints the unregistrations and jobs, to show
        // how a frame with a missing input is unwound.
        d.depth.handle = 0;
        const int32_t no_depth = m.Run(d);
        std::printf("null-depth %d registered %zu unregistered %d jobs %zu history %d\n", no_depth,
                    g.registered.size(), g.unregistered, g.jobs.size(), m.ctx->history_index);

        d = m.inputs.Desc();
        d.type = 0x10002;
        const int32_t no_record = m.Run(d);
        std::printf("no-record %d registered %zu\n", no_record, g.registered.size());
        // The record found further down the chain.
        FfxFsr4V07DispatchDesc head{};
        head.type = 0x10002;
        FfxFsr4V07DispatchDesc chained = m.inputs.Desc();
        head.next = &chained;
        // The head carries no images, only the link, so the command buffer goes into the chained
        // record.
        const int32_t chained_result = m.Run(head, &chained);
        std::printf("chained %d history %d\n", chained_result, m.ctx->history_index);

        // Forced off by hand and put back afterwards, because the cases below use the same
        // context.
        m.ctx->initialized = false;
        const int32_t uninitialized = m.Run(d);
        std::printf("uninitialized %d %d\n", uninitialized, ffxFsr4V07Dispatch(&m.ctx, nullptr));
        m.ctx->initialized = true;
        FfxFsr4Resource debug{};
        const bool previous = ffxFsr4GetDebugResource(&m.ctx, 0, &debug);
        std::printf("debug previous %d %u %u kind %u", previous, debug.width, debug.height, debug.kind);
        const bool prepass = ffxFsr4GetDebugResource(&m.ctx, 1, &debug);
        std::printf(" prepass %d %u %u which-2 %d\n", prepass, debug.width, debug.height,
                    ffxFsr4GetDebugResource(&m.ctx, 2, &debug));
        FfxFsr4V07Context* null_context = nullptr;
        // Both kinds of null: no handle at all, and a handle that holds no context.
        std::printf("null %d %d %d\n", ffxFsr4V07Dispatch(nullptr, &d), ffxFsr4V07Dispatch(&null_context, &d),
                    ffxFsr4V07DestroyContext(&null_context, nullptr));
        FfxFsr4V07Context** handle = &m.ctx;
        const int32_t destroyed = ffxFsr4V07DestroyContext(handle, nullptr);
        // Read in its own statement, ahead of the second destroy in the printf, whose arguments
        // have no fixed order of evaluation.
        const bool left = m.ctx != nullptr;
        std::printf("destroy %d handle %d again %d\n", destroyed, left, ffxFsr4V07DestroyContext(handle, nullptr));
    }

    // Creation's checks, with and without an interface set.
    FfxFsr4VkContextDesc vk_desc = rig.Desc();
    FfxFsr4BackendInterface real{};
    // The plain interface this time; these checks look at results and at the context, not at the
    // log.
    ffxFsr4VkCreateContext(&vk_desc, &real);
    FfxFsr4V07Context* ctx = nullptr;
    FfxFsr4V07ContextDesc d{FFX_FSR4_V07_CONTEXT_DESC_TYPE, nullptr, 33, 64, 32, 128, 64};
    // Has to come before the interface is set on the next line.
    const int32_t no_interface = ffxFsr4V07CreateContext(&ctx, &d, 0);
    ffxFsr4V07SetBackendInterface(&real);
    struct Case {
        const char* name;
        FfxFsr4V07ContextDesc desc;
    };
    // Each entry differs from the valid description `d` in one field. The two output cases lie one
    // past 7680 and 4320.
    const Case cases[] = {
        {"wrong-type", {0x10001, nullptr, 33, 64, 32, 128, 64}},
        {"render-0", {FFX_FSR4_V07_CONTEXT_DESC_TYPE, nullptr, 33, 0, 32, 128, 64}},
        {"output-7681", {FFX_FSR4_V07_CONTEXT_DESC_TYPE, nullptr, 33, 64, 32, 7681, 64}},
        {"output-height-4321", {FFX_FSR4_V07_CONTEXT_DESC_TYPE, nullptr, 33, 64, 32, 128, 4321}},
    };
    std::printf("create no-interface %d null %d %d", no_interface, ffxFsr4V07CreateContext(nullptr, &d, 0),
                ffxFsr4V07CreateContext(&ctx, nullptr, 0));
    for (const Case& k : cases) {
        std::printf(" %s %d", k.name, ffxFsr4V07CreateContext(&ctx, &k.desc, 0));
    }
    // Tells whether one of the refused creations left a context behind.
    std::printf(" context %d\n", ctx != nullptr);
    // A backend context that cannot be made: the Vulkan context's shaders
    // are gone, so no pipeline can be built.
    FfxFsr4VkShaderCopy pre = real.context->shaders[0];
    real.context->shaders[0] = {};
    std::printf("backend-fails %d context %d\n", ffxFsr4V07CreateContext(&ctx, &d, 0), ctx != nullptr);
    real.context->shaders[0] = pre;
    // The model's resources cannot be made without the initializers.
    const size_t initializers_size = real.context->initializers_size;
    real.context->initializers_size = 0;
    const int32_t no_initializers = ffxFsr4V07CreateContext(&ctx, &d, 0);
    std::printf("no-initializers %d context %d pipelines %d resources %u\n", no_initializers, ctx != nullptr,
                real.context->pipelines[0].pipeline != VK_NULL_HANDLE, real.context->resource_count);
    real.context->initializers_size = initializers_size;
    // Cleared while `real`, the local it was set from, still exists, and before its Vulkan context
    // goes.
    ffxFsr4V07SetBackendInterface(nullptr);
    ffxFsr4VkDestroyContext(rig.block.get());
    return 0;
}

int Jobs(Rig& rig, Vulkan::Scheduler& scheduler) {
    // One context for the whole sequence: what a frame schedules can depend on the frame before
    // it, so the order of the runs is part of the test.
    Model m(rig, scheduler, {64, 32}, {128, 64});
    FfxFsr4V07DispatchDesc d = m.inputs.Desc();
    std::printf("plain %d\n", m.Run(d));
    m.PrintJobs("plain");
    d.sharpen = true;
    d.sharpness = 0.5f;
    const int32_t sharpened = m.Run(d);
    std::printf("sharpen %d history %d\n", sharpened, m.ctx->history_index);
    m.PrintJobs("sharpen");
    // A failed frame leaves the history as it was.
    FfxFsr4V07DispatchDesc broken = d;
    // Only the copy loses its motion image; `d` is used again for the frames that follow.
    broken.motion.handle = 0;
    const int32_t failed = m.Run(broken);
    std::printf("failed %d history %d\n", failed, m.ctx->history_index);
    d.sharpen = false;
    d.auto_exposure = true;
    std::printf("exposure %d\n", m.Run(d));
    m.PrintJobs("exposure");
    d.auto_exposure = false;
    // Two frames without auto exposure in a row: this one makes the switch, the next one shows the
    // steady state to compare with.
    std::printf("exposure-off %d\n", m.Run(d));
    m.PrintJobs("exposure-off");
    std::printf("after %d\n", m.Run(d));
    m.PrintJobs("after");

    // A job refused halfway: the frame is unwound, its state kept, and only
    // the model's own clear stays queued for the next execution.
    d.auto_exposure = true;
    // Run for its effect on the context alone, so that the refused frame is again the one that
    // switches auto exposure off.
    m.Run(d);
    d.auto_exposure = false;
    // The post pass, as in Rules: passes ahead of it have been accepted by the time it is refused.
    g.refuse_pipeline = 14;
    const int32_t refused = m.Run(d);
    // Read from the Vulkan context's own queue; the log would not do, as it also lists jobs that
    // were refused or dropped.
    std::printf("refused %d executed %d unregistered %d history %d auto %d queued %u kind %u %s\n", refused,
                g.executed, g.unregistered, m.ctx->history_index, m.ctx->previous_auto_exposure,
                m.real.context->job_count, m.real.context->jobs[0].kind,
                m.Name(m.real.context->jobs[0].resource_id).c_str());
    // Log::Clear does not do this, and the next frame would be refused as well.
    g.refuse_pipeline = 0;
    // The same description again, now accepted: shows that the kept state lets the model carry on.
    const int32_t next = m.Run(d);
    std::printf("next %d history %d auto %d queued %u\n", next, m.ctx->history_index, m.ctx->previous_auto_exposure,
                m.real.context->job_count);
    return 0;
}

int Constants(Rig& rig, Vulkan::Scheduler& scheduler) {
    Model m(rig, scheduler, {1280, 720}, {1920, 1080});
    FfxFsr4V07DispatchDesc d = m.inputs.Desc();
    d.jitter_x = 0.25f;
    d.jitter_y = -0.125f;
    // A pre-exposure of zero on purpose; the value the context keeps from it is printed below.
    d.pre_exposure = 0.0f;
    const int32_t first = m.Run(d);
    std::printf("first %d blocks %zu sizes %zu %zu\n", first, g.staged.size(), g.staged[0].size(),
                g.staged[1].size());
    std::printf("main%s\n", Words(g.staged[0]).c_str());
    // Block 0 holds the main constants and block 1 the weights, compared byte for byte with those
    // of the rig.
    std::printf("weights-as-given %d\n", g.staged[1] == m.rig.weights);
    std::printf("previous-pre-exposure %g\n", m.ctx->previous_pre_exposure);

    d.pre_exposure = 2.0f;
    d.reset = true;
    d.sharpen = true;
    d.sharpness = 0.0f;
    const int32_t second = m.Run(d);
    std::printf("second %d blocks %zu\n", second, g.staged.size());
    // Skips the first 72 bytes, 18 words, and prints the rest of the main block.
    std::printf("second-main%s\n", Words(std::vector<uint8_t>(g.staged[0].begin() + 72, g.staged[0].end())).c_str());
    // Block 2 is the optional one: sharpening here, exposure further down once sharpening is off.
    // That is why the two are not switched on together.
    std::printf("sharpen-0%s\n", Words(g.staged[2]).c_str());
    // The other end from the 0 above, to see how sharpness is turned into constants.
    d.sharpness = 1.0f;
    m.Run(d);
    std::printf("sharpen-1%s\n", Words(g.staged[2]).c_str());
    d.sharpen = false;
    d.auto_exposure = true;
    m.Run(d);
    std::printf("exposure%s\n", Words(g.staged[2]).c_str());
    return 0;
}

// The test scene: rings, a grid of dots and a slanted edge, in UV.
float Scene(double u, double v) {
    // Centred coordinates, 16 by 9 units, so that the rings are round on a 16:9 image.
    const double x = u * 16.0 - 8.0, y = v * 9.0 - 4.5;
    const double r2 = x * x + y * y;
    // The sine runs over the squared radius, so the rings get finer outwards, down to detail a
    // small render cannot hold. Values stay within 0.1 and 0.9.
    double s = 0.5 + 0.4 * std::sin(r2 * 4.0);
    if (u > 0.55) {
        // Dots on a grid of 6 pixels at 1280x720, which is 3 pixels at the 640x360 render size.
        // The radius is the root of 3, about 1.7 output pixels.
        const double gx = std::fmod(u * 1280.0, 6.0) - 3.0, gy = std::fmod(v * 720.0, 6.0) - 3.0;
        s = gx * gx + gy * gy < 3.0 ? 0.9 : 0.1;
    }
    if (v > 0.7 && u < 0.55) {
        // The fractional part of a slanted ramp, cut at one half: stripes a third of the width
        // apart, with hard edges that lean because of the v term.
        s = (u * 3.0 + v * 0.4) - std::floor(u * 3.0 + v * 0.4) < 0.5 ? 0.85 : 0.15;
    }
    return static_cast<float>(s);
}

// One point sample a pixel, unfiltered, so fine detail aliases as in a real render. Jitter is in
// render pixels: with jx 0.25, pixel 0 samples u = 0.25 / width instead of 0.5 / width.
std::vector<float> Render(Size size, float jx, float jy) {
    std::vector<float> out(size_t{size.width} * size.height);
    for (uint32_t j = 0; j < size.height; ++j) {
        for (uint32_t i = 0; i < size.width; ++i) {
            // The scene point whose image lands on the pixel's centre.
            out[j * size.width + i] = Scene((i + 0.5 - jx) / size.width, (j + 0.5 - jy) / size.height);
        }
    }
    return out;
}

// The reference: the mean of 4x4 samples inside each pixel, at offsets 0.125, 0.375, 0.625 and
// 0.875, without jitter.
std::vector<float> Supersampled(Size size) {
    std::vector<float> out(size_t{size.width} * size.height);
    constexpr int n = 4;
    for (uint32_t j = 0; j < size.height; ++j) {
        for (uint32_t i = 0; i < size.width; ++i) {
            double sum = 0;
            for (int b = 0; b < n; ++b) {
                for (int a = 0; a < n; ++a) {
                    sum += Scene((i + (a + 0.5) / n) / size.width, (j + (b + 0.5) / n) / size.height);
                }
            }
            out[j * size.width + i] = static_cast<float>(sum / (n * n));
        }
    }
    return out;
}

std::vector<float> Bilinear(const std::vector<float>& src, Size from, Size to) {
    std::vector<float> out(size_t{to.width} * to.height);
    // Clamps to the border, so the callers below may ask for one pixel outside the image.
    auto at = [&](int x, int y) {
        x = std::clamp(x, 0, static_cast<int>(from.width) - 1);
        y = std::clamp(y, 0, static_cast<int>(from.height) - 1);
        return src[y * from.width + x];
    };
    for (uint32_t j = 0; j < to.height; ++j) {
        for (uint32_t i = 0; i < to.width; ++i) {
            // Maps pixel centres onto each other. From 640 to 1280, output pixel 0 lands at 0.5 *
            // 0.5 - 0.5 = -0.25 and pixel 1 at 0.25.
            const double x = (i + 0.5) * from.width / to.width - 0.5, y = (j + 0.5) * from.height / to.height - 0.5;
            // Floor before the cast, which alone would round -0.25 to 0 and leave a negative
            // weight. With floor, x0 is -1 and fx 0.75.
            const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
            const double fx = x - x0, fy = y - y0;
            out[j * to.width + i] = static_cast<float>(
                (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
                (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy);
        }
    }
    return out;
}

// In decibels for a peak of 1.0: a mean squared error of 0.01 gives 20. The floor of 1e-12 keeps
// equal images at 120 instead of dividing by zero. Both images must have the same, nonzero size.
double Psnr(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sum += (a[i] - b[i]) * double(a[i] - b[i]);
    }
    return 10.0 * std::log10(1.0 / std::max(sum / a.size(), 1e-12));
}

// Spreads each grey value over red, green and blue as a 16-bit half, with alpha at 0x3C00, which
// is 1.0.
std::vector<uint16_t> Halves(const std::vector<float>& grey) {
    std::vector<uint16_t> out(grey.size() * 4);
    for (size_t i = 0; i < grey.size(); ++i) {
        const uint16_t h = std::bit_cast<uint16_t>(static_cast<_Float16>(grey[i]));
        out[i * 4] = out[i * 4 + 1] = out[i * 4 + 2] = h;
        out[i * 4 + 3] = 0x3C00;
    }
    return out;
}

// Sixteen frames of the static scene, jittered along the model's own
// sequence or held at the centre; the output's PSNR against the reference.
int Upscale(Rig& rig, Vulkan::Scheduler& scheduler) {
    const Size render{640, 360}, out{1280, 720};
    const std::vector<float> reference = Supersampled(out);
    // The baseline for the printed gain: a single unjittered render, enlarged without the model.
    const double bilinear = Psnr(Bilinear(Render(render, 0, 0), render, out), reference);
    std::printf("bilinear %.2f\n", bilinear);
    int32_t phases = 0;
    // The query writes its answer through the pointer to `phases`; the jitter queries below need
    // it.
    const FfxFsr4V07QueryPhaseCount count{FFX_FSR4_V07_QUERY_PHASE_COUNT_TYPE, nullptr, out.width, render.width,
                                          &phases};
    ffxFsr4V07Query(nullptr, &count);
    for (const bool jittered : {true, false}) {
        // A new context for each mode, so the still run does not profit from the history the
        // jittered one built up.
        Model m(rig, scheduler, render, out);
        int failed = 0;
        for (int32_t frame = 0; frame < 16; ++frame) {
            float jx = 0, jy = 0;
            if (jittered) {
                const FfxFsr4V07QueryJitterOffset offset{FFX_FSR4_V07_QUERY_JITTER_OFFSET_TYPE, nullptr, frame, phases,
                                                         &jx, &jy};
                ffxFsr4V07Query(nullptr, &offset);
            }
            // Only colour changes between frames. The scene stands still, so depth and motion keep
            // the zeros they were created with.
            m.inputs.UploadColor(rig.instance, scheduler, Halves(Render(render, jx, jy)));
            FfxFsr4V07DispatchDesc d = m.inputs.Desc();
            // Must be the very offsets the frame was rendered with, or the model would line up its
            // history wrongly.
            d.jitter_x = jx;
            d.jitter_y = jy;
            // The first frame has no history to build on.
            d.reset = frame == 0;
            // Counts failures instead of stopping, so the line for this mode is printed in any
            // case.
            failed += m.Run(d) != 0;
        }
        const std::vector<uint8_t> bytes = kwtest::ReadBack(rig.instance, scheduler, m.inputs.output.image,
                                                            vk::ImageLayout::eShaderReadOnlyOptimal, out.width,
                                                            out.height, 8);
        std::vector<float> grey(size_t{out.width} * out.height);
        // The first half of each 8-byte texel, red, is enough, since the input was grey.
        for (size_t i = 0; i < grey.size(); ++i) {
            uint16_t h = 0;
            std::memcpy(&h, bytes.data() + i * 8, 2);
            grey[i] = static_cast<float>(std::bit_cast<_Float16>(h));
        }
        const double psnr = Psnr(grey, reference);
        std::printf("%s failed %d psnr %.2f gain %.2f\n", jittered ? "jittered" : "still", failed, psnr,
                    psnr - bilinear);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    Vulkan::Scheduler scheduler(instance, false);
    Rig rig{instance};
    // Stays 2 for a missing or unknown command. A command that runs returns 0 whatever its cases
    // print, so the verdict lies in the output, not in the exit status.
    int status = 2;
    if (command == "rules") {
        status = Rules(rig, scheduler);
    } else if (command == "jobs") {
        status = Jobs(rig, scheduler);
    } else if (command == "constants") {
        status = Constants(rig, scheduler);
    } else if (command == "upscale") {
        status = Upscale(rig, scheduler);
    } else {
        std::fprintf(stderr, "usage: fsr4_v07_probe rules|jobs|constants|upscale\n");
    }
    // Done before the rig, scheduler and instance are torn down on return, so the printed cases
    // survive a crash in there.
    std::fflush(stdout);
    return status;
}
