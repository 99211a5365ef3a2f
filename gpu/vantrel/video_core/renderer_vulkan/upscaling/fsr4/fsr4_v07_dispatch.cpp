// One frame of the v07 model: the caller's images registered, the constant
// blocks staged, one job per pass scheduled with its bindings, the jobs
// executed into the caller's command buffer and the images returned.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_assets.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_v07.h"

namespace {

// Turns one dispatch record into a series of backend jobs. A Frame lives for a single call and
// carries the registered image ids, the pass schedule and the staged constant blocks from step to
// step. The order is fixed: registration supplies the ids the jobs bind, StageMain the blocks the
// passes share, then come exposure, the model passes and sharpening. Scheduling only queues work;
// ExecuteGpuJobs takes the command buffer at the end. The history index and the previous-frame
// values in the context move on only after the whole frame succeeds.
constexpr uint32_t kNone = FFX_FSR4_NO_RESOURCE;

// Staged byte for byte, so field order and size are part of the contract with the shader. `render`
// follows `reset` directly at offset 76 with no padding, which puts pre_exposure at 84; the
// asserts hold this in place.
struct MainConstants {
    float inverse_output[2];
    float output_over_render[2];
    float render_over_output[2];
    float jitter[2];
    float motion_scale[2];
    float max_output[2];
    float max_render[2];
    // Stays zero through the value initialisation in StageMain, and keeps output8 at offset 64.
    uint32_t zero0[2];
    uint32_t output8[2];
    uint32_t reset;
    uint32_t render[2];
    float pre_exposure;
    float previous_pre_exposure;
    uint32_t sharpen;
    float sharpness;
    uint32_t zero1;
};
static_assert(sizeof(MainConstants) == 104);
static_assert(offsetof(MainConstants, output8) == 64);
static_assert(offsetof(MainConstants, pre_exposure) == 84);

struct ExposureConstants {
    uint32_t mips;
    uint32_t total_groups;
    uint32_t zero[2];
    float inverse_render[2];
    float pre_exposure;
    uint32_t zero1;
};
static_assert(sizeof(ExposureConstants) == 32);

struct SharpenConstants {
    float attenuation;
    // The attenuation again as a 16-bit float, stored in both halves of the word.
    uint32_t attenuation_half2;
    uint32_t zero[2];
    float pre_exposure;
    uint32_t zero1[3];
};
static_assert(sizeof(SharpenConstants) == 32);

// A finite non-negative value as a 16-bit float, mantissa truncated.
uint32_t HalfTruncated(float value) {
    // Works on the bits and rebases the exponent from bias 127 to 15. For 0.25 the stored exponent
    // is 125, so 125 - 127 + 15 = 13, and 13 << 10 gives 0x3400.
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFF) - 127 + 15;
    const uint32_t sign = (bits >> 16) & 0x8000u;
    // Values below 2^-14 become zero; no subnormal halves are produced.
    if (exponent <= 0) {
        return sign;
    }
    // 65536 and above become infinity.
    if (exponent >= 31) {
        return sign | 0x7C00u;
    }
    return sign | (static_cast<uint32_t>(exponent) << 10) | ((bits >> 13) & 0x3FFu);
}

// Fills the image and buffer slots with 0xFF bytes so that a pass sets only the slots it uses. The
// gaps the passes leave, such as sampled slot 5 of the pre-pass, keep that fill.
FfxFsr4GpuJob ComputeJob(uint64_t pipeline, const FfxFsr4DispatchSize& size) {
    FfxFsr4GpuJob job{};
    job.kind = FFX_FSR4_JOB_COMPUTE;
    job.pipeline_id = pipeline;
    job.dispatch[0] = size.x;
    job.dispatch[1] = size.y;
    job.dispatch[2] = size.z;
    std::memset(job.sampled_images, 0xFF, sizeof(job.sampled_images));
    std::memset(job.read_buffers, 0xFF, sizeof(job.read_buffers));
    std::memset(job.storage_images, 0xFF, sizeof(job.storage_images));
    std::memset(job.write_buffers, 0xFF, sizeof(job.write_buffers));
    job.write_buffer_identifier = 0;
    return job;
}

struct Frame {
    FfxFsr4V07Context& c;
    const FfxFsr4V07DispatchDesc& d;
    FfxFsr4Dot4Schedule schedule{};
    uint32_t output_width = 0, output_height = 0;
    float pre_exposure = 1.0f;
    uint32_t color = kNone, depth = kNone, motion = kNone, output = kNone;
    // Staged once per frame. `main` is shared by the pre-pass and the post-pass; `weights` goes to
    // the pre-pass alone.
    FfxFsr4ConstantBlock main{}, weights{};

    FfxFsr4BackendInterface* B() { return &c.backend; }
    uint32_t R(uint32_t which) const { return c.resources[which]; }

    // All four images are required. A failure may leave some of them registered, which is why the
    // caller then goes through Fail.
    bool Register() {
        const FfxFsr4Resource* images[] = {&d.color, &d.depth, &d.motion, &d.output};
        uint32_t* ids[] = {&color, &depth, &motion, &output};
        for (int i = 0; i < 4; ++i) {
            if (images[i]->handle == 0 || c.backend.RegisterResource(B(), images[i], c.effect_context, ids[i]) != 0 ||
                *ids[i] == kNone) {
                return false;
            }
        }
        return true;
    }

    // Divides by the render and output sizes, which dispatch has already checked to be nonzero.
    // Rendering 1280 wide for an output of 2560 gives output_over_render 2.0 and
    // render_over_output 0.5.
    bool StageMain() {
        MainConstants k{};
        const float ow = static_cast<float>(output_width), oh = static_cast<float>(output_height);
        const float rw = static_cast<float>(d.render_width), rh = static_cast<float>(d.render_height);
        k.inverse_output[0] = 1.0f / ow;
        k.inverse_output[1] = 1.0f / oh;
        k.output_over_render[0] = ow / rw;
        k.output_over_render[1] = oh / rh;
        k.render_over_output[0] = rw / ow;
        k.render_over_output[1] = rh / oh;
        k.jitter[0] = d.jitter_x;
        k.jitter[1] = d.jitter_y;
        // Expresses the scale as a fraction of the render size: a scale of 1280 at a render width
        // of 1280 becomes 1.0.
        k.motion_scale[0] = d.motion_scale_x / rw;
        k.motion_scale[1] = d.motion_scale_y / rh;
        k.max_output[0] = static_cast<float>(c.max_output_width);
        k.max_output[1] = static_cast<float>(c.max_output_height);
        k.max_render[0] = static_cast<float>(c.max_render_width);
        k.max_render[1] = static_cast<float>(c.max_render_height);
        k.output8[0] = schedule.width8;
        k.output8[1] = schedule.height8;
        k.reset = d.reset ? 1u : 0u;
        k.render[0] = d.render_width;
        k.render[1] = d.render_height;
        k.pre_exposure = pre_exposure;
        // The value of the last frame that succeeded, or 1.0 on the first.
        k.previous_pre_exposure = c.previous_pre_exposure;
        k.sharpen = d.sharpen ? 1u : 0u;
        k.sharpness = d.sharpness;
        if (c.backend.StageConstantBufferData(B(), &k, sizeof(k), &main) != 0) {
            return false;
        }
        size_t size = 0;
        const void* w = ffxFsr4VkGetPrePassWeights(B(), &size);
        // The size must match exactly, since a fixed number of bytes is staged from this pointer.
        return w && size == FFX_FSR4_PRE_PASS_WEIGHTS_SIZE &&
               c.backend.StageConstantBufferData(B(), w, FFX_FSR4_PRE_PASS_WEIGHTS_SIZE, &weights) == 0;
    }

    bool Schedule(const FfxFsr4GpuJob& job) { return c.backend.ScheduleGpuJob(B(), &job) == 0; }

    // With auto exposure on, a compute job writes the exposure image. With it off, the image must
    // hold 1.0, which takes a clear only on the first frame after auto exposure was in use.
    bool Exposure() {
        if (!d.auto_exposure) {
            // The image still holds 1.0 from creation or from an earlier clear.
            if (!c.previous_auto_exposure) {
                return true;
            }
            FfxFsr4GpuJob clear{};
            clear.kind = FFX_FSR4_JOB_CLEAR;
            clear.resource_id = R(FFX_FSR4_V07_EXPOSURE);
            clear.color[0] = 1.0f;
            return Schedule(clear);
        }
        FfxFsr4SpdSchedule spd{};
        if (!ffxFsr4BuildSpdSchedule(d.render_width, d.render_height, &spd)) {
            return false;
        }
        ExposureConstants k{};
        k.mips = spd.mips;
        k.total_groups = spd.total_groups;
        k.inverse_render[0] = 1.0f / static_cast<float>(d.render_width);
        k.inverse_render[1] = 1.0f / static_cast<float>(d.render_height);
        k.pre_exposure = pre_exposure;
        FfxFsr4GpuJob job = ComputeJob(16, {spd.groups_x, spd.groups_y, 1});
        job.sampled_image_count = 1;
        job.sampled_images[0] = color;
        job.storage_image_count = 3;
        job.storage_images[0] = R(FFX_FSR4_V07_EXPOSURE_COUNTER);
        job.storage_images[1] = R(FFX_FSR4_V07_EXPOSURE_LUMINANCE);
        job.storage_images[2] = R(FFX_FSR4_V07_EXPOSURE);
        job.constant_block_count = 1;
        return c.backend.StageConstantBufferData(B(), &k, sizeof(k), &job.constant_blocks[0]) == 0 && Schedule(job);
    }

    // The job order matters because the passes hand their data on through the one scratch buffer,
    // and the post-pass samples the image the pre-pass wrote.
    bool Passes() {
        const uint32_t scratch = R(FFX_FSR4_V07_SCRATCH);
        // The two history images swap roles: index 0 reads history 0 and writes history 1, index 1
        // the reverse. One image is never both read and written in a frame.
        const uint32_t read_history = R(c.history_index ? FFX_FSR4_V07_HISTORY_1 : FFX_FSR4_V07_HISTORY_0);
        const uint32_t write_history = R(c.history_index ? FFX_FSR4_V07_HISTORY_0 : FFX_FSR4_V07_HISTORY_1);

        FfxFsr4GpuJob pre = ComputeJob(1, schedule.pre_pass);
        // A count is the highest used slot plus one, not the number of slots set. Here 7 covers
        // slots 0 to 6 with slot 5 unset, and the storage count of 4 covers slot 3 alone.
        pre.sampled_image_count = 7;
        pre.sampled_images[0] = R(FFX_FSR4_V07_PREVIOUS_OUTPUT);
        pre.sampled_images[1] = motion;
        pre.sampled_images[2] = depth;
        pre.sampled_images[3] = color;
        pre.sampled_images[4] = read_history;
        pre.sampled_images[6] = R(FFX_FSR4_V07_EXPOSURE);
        pre.storage_image_count = 4;
        pre.storage_images[3] = R(FFX_FSR4_V07_PRE_PASS_OUTPUT);
        pre.write_buffer_count = 1;
        pre.write_buffers[0] = scratch;
        pre.write_buffer_identifier = FFX_FSR4_SCRATCH_BUFFER_IDENTIFIER;
        pre.constant_block_count = 2;
        pre.constant_blocks[0] = main;
        pre.constant_blocks[1] = weights;
        if (!Schedule(pre)) {
            return false;
        }
        for (uint32_t n = 1; n <= FFX_FSR4_MODEL_PASS_COUNT; ++n) {
            // Pipeline ids run one ahead of n and the schedule array one behind: n = 1 uses
            // pipeline 2 and passes[0].
            FfxFsr4GpuJob pass = ComputeJob(n + 1, schedule.passes[n - 1]);
            pass.read_buffer_count = 2;
            pass.read_buffers[0] = scratch;
            pass.read_buffers[1] = R(FFX_FSR4_V07_INITIALIZERS);
            pass.write_buffer_count = 2;
            // The same scratch buffer is bound for reading and in both write slots, so the model
            // works in place.
            pass.write_buffers[0] = scratch;
            pass.write_buffers[1] = scratch;
            if (!Schedule(pass)) {
                return false;
            }
        }
        FfxFsr4GpuJob post = ComputeJob(14, schedule.post_pass);
        post.sampled_image_count = 10;
        post.sampled_images[3] = color;
        post.sampled_images[6] = R(FFX_FSR4_V07_EXPOSURE);
        post.sampled_images[9] = R(FFX_FSR4_V07_PRE_PASS_OUTPUT);
        post.storage_image_count = 7;
        // Written here and sampled by the pre-pass of the next frame.
        post.storage_images[1] = R(FFX_FSR4_V07_PREVIOUS_OUTPUT);
        // With sharpening on, the result goes to an intermediate image that Sharpen reads;
        // otherwise it goes straight to the caller's output.
        post.storage_images[2] = d.sharpen ? R(FFX_FSR4_V07_POST_PASS_OUTPUT) : output;
        post.storage_images[6] = write_history;
        post.write_buffer_count = 1;
        post.write_buffers[0] = scratch;
        post.write_buffer_identifier = FFX_FSR4_SCRATCH_BUFFER_IDENTIFIER;
        post.constant_block_count = 1;
        post.constant_blocks[0] = main;
        return Schedule(post);
    }

    bool Sharpen() {
        if (!d.sharpen) {
            return true;
        }
        // Clamps to 0 to 1, and a NaN becomes 0 because fmax returns its other argument. The main
        // constants carry the unclamped value.
        const float s = std::fmin(std::fmax(d.sharpness, 0.0f), 1.0f);
        SharpenConstants k{};
        // Maps sharpness to 2^-(2 - 2s): 0 gives 0.25, 0.5 gives 0.5 and 1 gives 1.0.
        k.attenuation = std::exp2(-(2.0f - 2.0f * s));
        const uint32_t half = HalfTruncated(k.attenuation);
        // An attenuation of 0.5 is 0x3800 as a half, so the word becomes 0x38003800.
        k.attenuation_half2 = half | (half << 16);
        k.pre_exposure = pre_exposure;
        FfxFsr4GpuJob job = ComputeJob(15, schedule.sharpen_pass);
        job.sampled_image_count = 19;
        job.sampled_images[6] = R(FFX_FSR4_V07_EXPOSURE);
        job.sampled_images[18] = R(FFX_FSR4_V07_POST_PASS_OUTPUT);
        job.storage_image_count = 12;
        job.storage_images[11] = output;
        job.constant_block_count = 1;
        return c.backend.StageConstantBufferData(B(), &k, sizeof(k), &job.constant_blocks[0]) == 0 && Schedule(job);
    }

    // Gives the registered images back and reports the error. The context's history and previous
    // values stay as they were, so the next frame reads the same history image.
    int32_t Fail() {
        c.backend.UnregisterResources(B(), d.command_buffer, c.effect_context);
        return FFX_FSR4_V07_ERROR;
    }
};

} // namespace

extern "C" int32_t ffxFsr4V07Dispatch(FfxFsr4V07Context** handle, const FfxFsr4V07DispatchDesc* chain) {
    if (!handle || !*handle || !chain) {
        return FFX_FSR4_V07_INVALID;
    }
    FfxFsr4V07Context& c = **handle;
    if (!c.backend_ready || !c.initialized) {
        return FFX_FSR4_V07_ERROR;
    }
    const auto* d = static_cast<const FfxFsr4V07DispatchDesc*>(
        Vulkan::Fsr4::FindRecord(chain, FFX_FSR4_V07_DISPATCH_DESC_TYPE));
    if (!d || !d->command_buffer) {
        return FFX_FSR4_V07_INVALID;
    }
    Frame f{c, *d};
    // Each axis falls back to its maximum on its own, so a record may set just one of them.
    f.output_width = d->output_width ? d->output_width : c.max_output_width;
    f.output_height = d->output_height ? d->output_height : c.max_output_height;
    // Checked before anything is registered, so this return needs no Fail.
    if (d->render_width == 0 || d->render_height == 0 || d->render_width > c.max_render_width ||
        d->render_height > c.max_render_height || f.output_width > c.max_output_width ||
        f.output_height > c.max_output_height ||
        !ffxFsr4BuildDot4Schedule(f.output_width, f.output_height, &f.schedule)) {
        return FFX_FSR4_V07_INVALID;
    }
    // A NaN fails the comparison and also becomes 1.0.
    f.pre_exposure = d->pre_exposure > 0.0f ? d->pre_exposure : 1.0f;
    if (!f.Register() || !f.StageMain() || !f.Exposure() || !f.Passes() || !f.Sharpen()) {
        return f.Fail();
    }
    if (c.backend.ExecuteGpuJobs(f.B(), d->command_buffer, c.effect_context) != 0) {
        return f.Fail();
    }
    // Comes after execution because the recorded jobs use these images. A failure here returns
    // directly, without a second attempt to unregister.
    if (c.backend.UnregisterResources(f.B(), d->command_buffer, c.effect_context) != 0) {
        return FFX_FSR4_V07_ERROR;
    }
    // Swaps the history images, so what this frame wrote is what the next one reads.
    c.history_index = 1 - c.history_index;
    c.previous_auto_exposure = d->auto_exposure;
    c.previous_pre_exposure = f.pre_exposure;
    return FFX_FSR4_V07_OK;
}
