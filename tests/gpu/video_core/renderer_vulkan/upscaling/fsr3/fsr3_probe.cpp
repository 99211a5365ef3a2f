// The FSR 3.1 layer on the device, in a fresh process with the validation
// layer on. "caps" prints the capability record and the query's refusals;
// "create" the answers of creation to devices and create infos it must
// refuse; "context" runs the minimal core and prints what its output holds;
// "recording" puts a core behind the layer that notes what it is handed;
// "debug" runs the default core with debug checking on a jitter it warns of.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "frame_image.h"
#include "fsr3_minimal_core.h"
#include "fsr3_probe_device.h"
#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_context.h"

namespace {

using namespace Vulkan::Fsr3;

// Drives the layer through its public calls and prints each result as a line starting with the
// command's name, which the test process compares. One run handles one command: main makes the
// instance and scheduler and passes them to the matching function. The helpers build a valid
// device, create info and dispatch, and each scenario then spoils or varies single fields of them.
// The core and the capability query are process-wide settings, so they are installed before the
// creation they are meant for and reset afterwards.
ffxVkPortableDevice DeviceOf(const Vulkan::Instance& instance) {
    return kwtest::Fsr3DeviceOf(instance);
}

// Renders up to 8x8 and outputs up to 16x16. The dispatches below use 4x4 and 8x8, so these are
// seen to be limits and not the sizes in use.
ffxVkPortableUpscaleCreateInfo CreateInfo(uint32_t flags = 0) {
    return {sizeof(ffxVkPortableUpscaleCreateInfo), flags, 8, 8, 16, 16};
}

// The usage must be the one the image was created with, as the layer is told of it only through
// this description.
ffxVkPortableResource Describe(const kwtest::OwnedImage& image, vk::ImageUsageFlags usage, uint32_t state) {
    return kwtest::Fsr3Resource(image.image, image.format, image.width, image.height, usage, state);
}

// The transfer bit is for the upload that fills the image.
constexpr vk::ImageUsageFlags kInput = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst;
// Storage is for the shader's writes and the transfer bit for reading the result back.
constexpr vk::ImageUsageFlags kOutput = vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferSrc |
                                        vk::ImageUsageFlagBits::eSampled;

// The caller's images of one dispatch: colour 8x8 (the render area its
// top-left 4x4), depth and motion vectors 4x4, output 8x8.
struct Inputs {
    // The colour is made larger than the render area, so a pass that stretched the whole image
    // instead of its 4x4 corner would give a wrong result.
    explicit Inputs(const Vulkan::Instance& instance)
        : color{instance, vk::Format::eR8G8B8A8Unorm, 8, 8, kInput},
          depth{instance, vk::Format::eR32Sfloat, 4, 4, kInput},
          motion{instance, vk::Format::eR16G16Sfloat, 4, 4, kInput},
          output{instance, vk::Format::eR8G8B8A8Unorm, 8, 8, kOutput} {}

    // Fills in a dispatch that the layer accepts. With output_state 0 the output counts as
    // undefined, which suits its first use; later dispatches name the state it was left in.
    ffxVkPortableUpscaleDispatchInfo Dispatch(vk::CommandBuffer cmdbuf, uint32_t output_state) const {
        // Starts from zero, so jitter, reset and sharpness are off unless a scenario sets them.
        ffxVkPortableUpscaleDispatchInfo d{};
        d.size = sizeof(d);
        d.command_buffer = static_cast<VkCommandBuffer>(cmdbuf);
        d.color = Describe(color, kInput, 2);
        d.depth = Describe(depth, kInput, 1);
        d.motion_vectors = Describe(motion, kInput, 2);
        // These three inputs are optional: they carry a valid size but no image.
        d.exposure.size = d.reactive_mask.size = d.transparency_and_composition_mask.size =
            sizeof(ffxVkPortableResource);
        d.output = Describe(output, kOutput, output_state);
        d.motion_vector_scale_x = 4.0f;
        d.motion_vector_scale_y = 4.0f;
        d.render_width = 4;
        d.render_height = 4;
        d.upscale_width = 8;
        d.upscale_height = 8;
        d.frame_time_delta = 16.0f;
        d.pre_exposure = 1.0f;
        d.camera_near = 0.1f;
        d.camera_far = 100.0f;
        d.camera_fov_angle_vertical = 1.0f;
        d.view_space_to_meters_factor = 1.0f;
        return d;
    }

    kwtest::OwnedImage color, depth, motion, output;
};

// The colour's texel (x, y), channel k, as bytes.
uint8_t ColorByte(uint32_t x, uint32_t y, uint32_t k) {
    // The factors make neighbouring texels and channels differ, so a wrong offset shows. Texel (1,
    // 2), channel 1 is 37 + 122 + 83 = 242, and (7, 7), channel 2 is 852 % 256 = 84. Alpha is
    // opaque throughout.
    return static_cast<uint8_t>(k == 3 ? 255 : (x * 37 + y * 61 + k * 83) % 256);
}

std::vector<uint8_t> ColorBytes() {
    std::vector<uint8_t> bytes(8 * 8 * 4);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            for (uint32_t k = 0; k < 4; ++k) {
                // Rows are tightly packed at 32 bytes, so texel (1, 2), channel 1 lies at (2 * 8 +
                // 1) * 4 + 1 = 69.
                bytes[(y * 8 + x) * 4 + k] = ColorByte(x, y, k);
            }
        }
    }
    return bytes;
}

// The bilinear sample of the colour at the centre of output texel (x, y),
// the render area (4x4) stretched over the output (8x8), edges clamped.
float Expected(uint32_t x, uint32_t y, uint32_t k) {
    // Maps the output texel's centre into the colour's texels at half scale, then takes off half a
    // texel so that whole numbers fall on texel centres. Output 3 gives 3.5 * 0.5 - 0.5 = 1.25, a
    // quarter of the way from texel 1 to texel 2.
    const float u = (static_cast<float>(x) + 0.5f) * 0.5f - 0.5f;
    const float v = (static_cast<float>(y) + 0.5f) * 0.5f - 0.5f;
    const auto at = [k](int tx, int ty) {
        // Clamps to the image's edge at 7, not to the render area's at 3. Output texel 7 maps to
        // 3.25, so it blends in a quarter of texel 4, outside the render area, as the sampler
        // does.
        return static_cast<float>(ColorByte(static_cast<uint32_t>(std::clamp(tx, 0, 7)),
                                            static_cast<uint32_t>(std::clamp(ty, 0, 7)), k));
    };
    // Rounds down and not towards zero, which matters at the left and top edges. Output 0 gives
    // -0.25, so x0 is -1 with fx 0.75, and both neighbours clamp to texel 0.
    const int x0 = static_cast<int>(std::floor(u)), y0 = static_cast<int>(std::floor(v));
    const float fx = u - static_cast<float>(x0), fy = v - static_cast<float>(y0);
    const float top = at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx;
    const float bottom = at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx;
    return top * (1 - fy) + bottom * fy;
}

int Caps(const Vulkan::Instance& instance) {
    const auto physical = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice());
    ffxVkPortableCapabilities caps{};
    caps.size = sizeof(caps);
    std::printf("caps result %d\n", ffxVkPortableQueryDeviceCapabilities(physical, &caps));
    const uint32_t* words = reinterpret_cast<const uint32_t*>(&caps);
    // Prints the record as raw words by byte offset, so the test pins the position of the fields
    // and not just their names.
    for (uint32_t offset = 0; offset < sizeof(caps); offset += 4) {
        std::printf("caps %u %u\n", offset, words[offset / 4]);
    }
    std::printf("caps api_matches %d\n", caps.api_version == instance.GetApiVersion() ? 1 : 0);
    std::printf("caps vendor_matches %d\n", caps.vendor_id == instance.GetProperties().vendorID ? 1 : 0);
    ffxVkPortableCapabilities small{};
    // One byte less than the record's size of 96.
    small.size = 95;
    std::printf("caps size95 %d\n", ffxVkPortableQueryDeviceCapabilities(physical, &small));
    std::printf("caps null %d\n", ffxVkPortableQueryDeviceCapabilities(physical, nullptr));
    return 0;
}

// The device's record as one without storage writes without format gives it.
int32_t WithoutFormatlessWrites(VkPhysicalDevice physical_device, ffxVkPortableCapabilities* caps) {
    // Asks the real device first and then derives the support fields again as if the feature were
    // absent, so the rest of the record stays true.
    const int32_t result = QueryDeviceCapabilities(physical_device, caps);
    DeriveSupport(*caps, false);
    return result;
}

int Create(const Vulkan::Instance& instance) {
    const ffxVkPortableUpscaleCreateInfo create = CreateInfo();
    struct Case {
        const char* name;
        ffxVkPortableDevice device;
        ffxVkPortableUpscaleCreateInfo create;
    };
    // Each case is a valid set of arguments with one field changed, so the code it gets can only
    // come from that field.
    ffxVkPortableDevice version2 = DeviceOf(instance);
    version2.version = 2;
    ffxVkPortableDevice no_device = DeviceOf(instance);
    no_device.device = VK_NULL_HANDLE;
    ffxVkPortableUpscaleCreateInfo flags256 = create;
    flags256.flags = 256;
    ffxVkPortableUpscaleCreateInfo narrow = create;
    // Below the maximum render width of 8; an output narrower than its input is refused.
    narrow.max_output_width = 4;
    ffxVkPortableUpscaleCreateInfo small = create;
    small.size = 23;
    const Case cases[] = {
        {"version2", version2, create},
        {"no_device", no_device, create},
        {"flags256", DeviceOf(instance), flags256},
        {"narrow", DeviceOf(instance), narrow},
        {"small", DeviceOf(instance), small},
    };
    for (const Case& c : cases) {
        // Starts as null in each round, so the printed word shows whether a refused creation wrote
        // a context.
        ffxVkPortableUpscaleContext* context = nullptr;
        const int32_t result = ffxVkPortableUpscaleContextCreate(&c.device, &c.create, &context);
        std::printf("create %s %d %s\n", c.name, result, context ? "context" : "null");
    }
    // Replaces the query for the whole process, so it comes after the other cases and is taken out
    // again before returning.
    SetCapabilityQuery(WithoutFormatlessWrites);
    const ffxVkPortableDevice device = DeviceOf(instance);
    ffxVkPortableUpscaleContext* context = nullptr;
    const int32_t result = ffxVkPortableUpscaleContextCreate(&device, &create, &context);
    std::printf("create no_formatless_writes %d %s\n", result, context ? "context" : "null");
    SetCapabilityQuery(nullptr);
    return 0;
}

int Context(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    // Must come before the creation, so that the context is made with the minimal core.
    SetCore(&MinimalCore());
    const ffxVkPortableDevice device = DeviceOf(instance);
    const ffxVkPortableUpscaleCreateInfo create = CreateInfo();
    ffxVkPortableUpscaleContext* context = nullptr;
    std::printf("context create %d\n", ffxVkPortableUpscaleContextCreate(&device, &create, &context));
    if (context == nullptr) {
        return 1;
    }
    ffxVkPortableMemoryUsage usage{sizeof(usage)};
    std::printf("context memory %d\n", ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage));
    std::printf("context memory_above_zero %d\n", usage.total_bytes > 0 ? 1 : 0);
    ffxVkPortableMemoryUsage small_usage{23};
    std::printf("context memory_small %d\n", ffxVkPortableUpscaleContextGetMemoryUsage(context, &small_usage));

    const Inputs inputs(instance);
    // Leaves the colour in the shader-read layout, which is what its state 2 in Dispatch declares.
    // Depth and motion vectors are not filled, because the minimal core does not read them.
    kwtest::Upload(instance, scheduler, inputs.color, ColorBytes(), vk::ImageLayout::eShaderReadOnlyOptimal);
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    // The first finds the output undefined; the second resets the history.
    ffxVkPortableUpscaleDispatchInfo first = inputs.Dispatch(cmdbuf, 0);
    ffxVkPortableUpscaleDispatchInfo second = inputs.Dispatch(cmdbuf, 3);
    second.reset = 1;
    std::printf("context dispatch1 %d\n", ffxVkPortableUpscaleContextRecordDispatch(context, &first));
    // More dispatches than the views of one once lived for, all pending.
    int failed = 0;
    for (int i = 0; i < 9; ++i) {
        const ffxVkPortableUpscaleDispatchInfo again = inputs.Dispatch(cmdbuf, 3);
        // Adds one for each refused dispatch, so a single printed number covers all nine. None has
        // been submitted yet, so their image views must all stay alive.
        failed += ffxVkPortableUpscaleContextRecordDispatch(context, &again) != 0;
    }
    std::printf("context dispatch_pending_failures %d\n", failed);
    std::printf("context dispatch2 %d\n", ffxVkPortableUpscaleContextRecordDispatch(context, &second));
    // The recorded work has to be complete before the output is read, and before the context is
    // destroyed further down.
    scheduler.Finish();
    // The core puts the output back into the layout of the state it was given, and state 3 stands
    // for the general layout.
    const std::vector<uint8_t> texels =
        kwtest::ReadBack(instance, scheduler, inputs.output.image, vk::ImageLayout::eGeneral, 8, 8, 4);
    float worst = 0.0f;
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            for (uint32_t k = 0; k < 4; ++k) {
                // Keeps the largest difference over all 256 bytes, alpha included.
                worst = std::max(worst, std::abs(static_cast<float>(texels[(y * 8 + x) * 4 + k]) - Expected(x, y, k)));
            }
        }
    }
    std::printf("context deviation %.3f\n", worst);
    // Allows one step of an 8-bit channel, for rounding and the limited precision of the sampler's
    // filter weights.
    std::printf("context bilinear %d\n", worst <= 1.0f ? 1 : 0);

    // Copies a dispatch that was accepted, so that the changed size is the one reason for a
    // refusal. The sharpness case below works the same way.
    ffxVkPortableUpscaleDispatchInfo short_info = second;
    short_info.size = 431;
    std::printf("context dispatch_431 %d\n", ffxVkPortableUpscaleContextRecordDispatch(context, &short_info));
    ffxVkPortableUpscaleDispatchInfo invalid = second;
    invalid.sharpness = 1.5f;
    std::printf("context dispatch_invalid %d\n", ffxVkPortableUpscaleContextRecordDispatch(context, &invalid));

    // The context as a stray write leaves it.
    const uint64_t magic = context->magic;
    // Flipping one bit is certain to give a different value, whatever the magic is.
    context->magic = magic ^ 1;
    std::printf("context changed_dispatch %d\n", ffxVkPortableUpscaleContextRecordDispatch(context, &second));
    std::printf("context changed_memory %d\n", ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage));
    std::printf("context changed_destroy %d\n", ffxVkPortableUpscaleContextDestroy(context));
    // The refused destroy must not have written to the context, so the altered value has to be
    // there still.
    std::printf("context left_alone %d\n", context->magic == (magic ^ 1) ? 1 : 0);
    // Without the right magic the next destroy would be refused too and the context would leak.
    context->magic = magic;
    std::printf("context destroy %d\n", ffxVkPortableUpscaleContextDestroy(context));
    std::printf("context destroy_null %d\n", ffxVkPortableUpscaleContextDestroy(nullptr));

    // Valid sizes and formats, so the refusal the test expects is about frame generation itself.
    const ffxVkPortableFrameGenerationCreateInfo fg{sizeof(fg), 0, 8, 8, 16, 16, VK_FORMAT_R8G8B8A8_UNORM,
                                                    VK_FORMAT_R8G8B8A8_UNORM};
    ffxVkPortableFrameGenerationContext* fg_context = nullptr;
    std::printf("context frame_generation %d\n", ffxVkPortableFrameGenerationContextCreate(&device, &fg, &fg_context));
    SetCore(nullptr);
    return 0;
}

// A core that touches no GPU state and notes what the layer hands it.
class RecordingCore final : public Core {
public:
    // These fields are set from outside between calls and steer the next answer. The layer sees
    // the core only through const methods.
    CoreError fail_create = CoreError::Ok;
    // Says whether a failing Create claims to have made its backend, which decides whether the
    // layer must call Destroy.
    bool backend_before_failure = false;
    uint32_t shared_format = Surface::R32Float;
    CoreError fail_dispatch = CoreError::Ok;
    // Mutable because Destroy is const, yet has to count its calls.
    mutable int destroyed = 0;

    std::size_t ScratchSize() const override {
        // Not a multiple of the 32-byte alignment checked below, so the layer's rounding shows:
        // the test expects 128.
        return 100;
    }

    CoreError Create(void*, const CreateDescription& d, CreateResult& result) const override {
        // Runs before any failure is returned, so refused creations are recorded too.
        std::printf("core create flags %X scratch %zu aligned %d message %d sizes %ux%u %ux%u switch0 %u\n", d.flags,
                    d.scratch_size, reinterpret_cast<uintptr_t>(d.scratch) % 32 == 0 ? 1 : 0,
                    d.message ? 1 : 0, d.max_render_width, d.max_render_height, d.max_output_width,
                    d.max_output_height, d.device.switches[0]);
        // A successful creation reports a backend whatever backend_before_failure says.
        result.backend_created = backend_before_failure || fail_create == CoreError::Ok;
        if (fail_create != CoreError::Ok) {
            return fail_create;
        }
        // The format is a field so that a scenario can hand back one the layer does not know. The
        // other two images are always valid.
        result.shared[0] = {shared_format, d.max_render_width, d.max_render_height};
        result.shared[1] = {Surface::R16G16Float, d.max_render_width, d.max_render_height};
        result.shared[2] = {Surface::R16G16Sint, d.max_render_width, d.max_render_height, 1, 1, true};
        return CoreError::Ok;
    }

    CoreError Dispatch(void*, const DispatchDescription& d) const override {
        // The order is part of the output that the test compares: the caller's seven resources
        // first, then the three shared images.
        const Resource* resources[] = {&d.color,  &d.depth,         &d.motion_vectors, &d.exposure,
                                       &d.reactive_mask, &d.transparency_and_composition_mask, &d.output,
                                       &d.shared[0], &d.shared[1], &d.shared[2]};
        for (const Resource* r : resources) {
            // Resource names are wide strings, hence the %ls.
            std::printf("core dispatch %ls|state %u|undefined %d|image %d\n", r->name, r->state, r->undefined ? 1 : 0,
                        r->image != VK_NULL_HANDLE ? 1 : 0);
        }
        std::printf("core dispatch sizes %ux%u %ux%u reset %d\n", d.render_width, d.render_height, d.upscale_width,
                    d.upscale_height, d.reset ? 1 : 0);
        return fail_dispatch;
    }

    CoreError GetMemoryUsage(void*, const Resource (&)[kSharedResources], MemoryUsage& usage) const override {
        // Two distinct constants, so the test sees that the layer passes both on and does not swap
        // them.
        usage = {123, 45};
        return CoreError::Ok;
    }

    CoreError Destroy(void*) const override {
        ++destroyed;
        return CoreError::Ok;
    }
};

int Recording(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    RecordingCore core;
    SetCore(&core);
    ffxVkPortableDevice device = DeviceOf(instance);
    // Three separate flags, 0x91 together, to show how each creation flag reaches the core; the
    // test expects 0x111 there.
    const ffxVkPortableUpscaleCreateInfo create = CreateInfo(0x80 | 0x10 | 0x1);

    // Failed creations: the core's context is destroyed only when its
    // backend was made; the shared images' formats must be known.
    struct Failure {
        const char* name;
        CoreError error;
        bool backend;
        uint32_t shared_format;
    };
    // In the last row the core succeeds, so it reports a backend although the field says false,
    // and the layer itself must refuse format 99 and destroy the core's context.
    const Failure failures[] = {
        {"enum", CoreError::InvalidEnum, false, Surface::R32Float},
        {"null_device", CoreError::NullDevice, true, Surface::R32Float},
        {"memory", CoreError::InsufficientMemory, true, Surface::R32Float},
        {"backend", CoreError::BackendApiError, false, Surface::R32Float},
        {"surface", CoreError::Ok, false, 99},
    };
    for (const Failure& f : failures) {
        core.fail_create = f.error;
        core.backend_before_failure = f.backend;
        core.shared_format = f.shared_format;
        // Counted anew in each round, so the printed number belongs to that case alone.
        core.destroyed = 0;
        ffxVkPortableUpscaleContext* context = nullptr;
        const int32_t result = ffxVkPortableUpscaleContextCreate(&device, &create, &context);
        std::printf("failure %s %d destroyed %d\n", f.name, result, core.destroyed);
    }
    // Puts the core back in working order, since the loop leaves the unknown format of its last
    // case behind.
    core.fail_create = CoreError::Ok;
    core.shared_format = Surface::R32Float;
    core.destroyed = 0;

    // Set only now, so the core's creation line shows 1 here against 0 in the failures, proving
    // that the switches are passed through.
    device.switches[0] = 1;
    ffxVkPortableUpscaleContext* context = nullptr;
    std::printf("recording create %d\n", ffxVkPortableUpscaleContextCreate(&device, &create, &context));
    if (context == nullptr) {
        return 1;
    }
    ffxVkPortableMemoryUsage usage{sizeof(usage)};
    const int32_t measured = ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage);
    std::printf("recording memory %d %llu %llu\n", measured,
                static_cast<unsigned long long>(usage.total_bytes),
                static_cast<unsigned long long>(usage.aliasable_bytes));
    const Inputs inputs(instance);
    const kwtest::OwnedImage exposure(instance, vk::Format::eR32Sfloat, 1, 1, kInput);
    const kwtest::OwnedImage reactive(instance, vk::Format::eR8Unorm, 4, 4, kInput);
    ffxVkPortableUpscaleDispatchInfo d = inputs.Dispatch(scheduler.CommandBuffer(), 0);
    // Exposure and reactive mask are given while the transparency mask stays empty, so one
    // dispatch shows both present and absent optional inputs.
    d.exposure = Describe(exposure, kInput, 8);
    d.reactive_mask = Describe(reactive, kInput, 5);
    // The first is refused by the core, the second is its first success.
    core.fail_dispatch = CoreError::OutOfMemory;
    std::printf("recording dispatch1 %d\n", ffxVkPortableUpscaleContextRecordDispatch(context, &d));
    core.fail_dispatch = CoreError::Ok;
    std::printf("recording dispatch2 %d\n", ffxVkPortableUpscaleContextRecordDispatch(context, &d));
    // Changes states the first two dispatches did not use, so their translation is seen as well.
    // The output is no longer undefined, and the reset must reach the core.
    d.reset = 1;
    d.color.state = 4;
    d.depth.state = 6;
    d.motion_vectors.state = 7;
    d.output.state = 3;
    std::printf("recording dispatch3 %d\n", ffxVkPortableUpscaleContextRecordDispatch(context, &d));
    const int32_t destroyed = ffxVkPortableUpscaleContextDestroy(context);
    // The layer's result and the core's own count are both printed, since a destroy could return 0
    // without having reached the core.
    std::printf("recording destroy %d destroyed %d\n", destroyed, core.destroyed);
    SetCore(nullptr);
    scheduler.Finish();
    return 0;
}

int Debug(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler) {
    const ffxVkPortableDevice device = DeviceOf(instance);
    // Turns on debug checking, without which the jitter below would pass unremarked.
    const ffxVkPortableUpscaleCreateInfo create = CreateInfo(0x80);
    ffxVkPortableUpscaleContext* context = nullptr;
    std::printf("debug create %d\n", ffxVkPortableUpscaleContextCreate(&device, &create, &context));
    if (context == nullptr) {
        return 1;
    }
    const Inputs inputs(instance);
    // The temporal core reads every input in the general layout.
    kwtest::Upload(instance, scheduler, inputs.color, ColorBytes(), vk::ImageLayout::eGeneral);
    // Sixteen texels of four bytes each: one 32-bit float for the depth, and two 16-bit floats for
    // the motion vectors on the next line.
    kwtest::Upload(instance, scheduler, inputs.depth, std::vector<uint8_t>(4 * 4 * 4, 0), vk::ImageLayout::eGeneral);
    kwtest::Upload(instance, scheduler, inputs.motion, std::vector<uint8_t>(4 * 4 * 4, 0), vk::ImageLayout::eGeneral);
    ffxVkPortableUpscaleDispatchInfo d = inputs.Dispatch(scheduler.CommandBuffer(), 0);
    // More than one render pixel, the limit named in the warning. It is a warning only, so the
    // dispatch must still return 0.
    d.jitter_offset_x = 1.5f;
    std::printf("debug dispatch %d\n", ffxVkPortableUpscaleContextRecordDispatch(context, &d));
    // The dispatch must have run to its end before the context whose objects it uses is destroyed.
    scheduler.Finish();
    std::fflush(stderr);
    std::printf("debug destroy %d\n", ffxVkPortableUpscaleContextDestroy(context));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Without an argument this is empty, matches no command and ends at the usage text.
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    Vulkan::Scheduler scheduler(instance, false);
    // The exit status for an unknown command. A scenario returns 1 when it gets no context to work
    // with, and 0 when it ran through, whatever results it printed.
    int status = 2;
    if (command == "caps") {
        status = Caps(instance);
    } else if (command == "create") {
        status = Create(instance);
    } else if (command == "context") {
        status = Context(instance, scheduler);
    } else if (command == "recording") {
        status = Recording(instance, scheduler);
    } else if (command == "debug") {
        status = Debug(instance, scheduler);
    } else {
        std::fprintf(stderr, "usage: fsr3_probe caps|create|context|recording|debug\n");
    }
    // Sends out the printed lines before the scheduler and the instance are torn down, so that
    // they are not lost if that goes wrong.
    std::fflush(stdout);
    return status;
}
