// The FSR 4 model's Vulkan context on the device, in a fresh process with the
// validation layer on: creation over the stand-in model and its failures
// (some shown through a replaced table of instance functions), the frame
// slots, the caller's images and the pipelines. Prints one line per case.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "context_rig.h"
#include "spirv_fixture.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_vk_context.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

// What the replaced instance functions hide.
struct Hidden {
    // Each flag is read by one of the three functions below. Their order matters, as the cases in
    // Create fill them by position: {true, false, false} hides the extension.
    bool derivatives_extension = false;
    bool derivative_group_linear = false;
    bool r32_linear_filter = false;
} g_hidden;

// The functions in force before main installs the replacements. The replacements forward to these
// and then alter the answer.
FfxFsr4VkInstanceFunctions g_loader{};

// Follows Vulkan's two-call pattern over a filtered list: a null array asks for the count, a
// second call fetches the entries. The count has to be that of the filtered list, or the caller
// would expect one entry more than it gets.
VkResult EnumerateExtensions(VkPhysicalDevice physical, const char* layer, uint32_t* count,
                             VkExtensionProperties* properties) {
    // The full list is fetched on both kinds of call, whatever room the caller has, because
    // filtering must come before counting and cutting.
    uint32_t all = 0;
    g_loader.enumerate_device_extension_properties(physical, layer, &all, nullptr);
    std::vector<VkExtensionProperties> list(all);
    g_loader.enumerate_device_extension_properties(physical, layer, &all, list.data());
    std::vector<VkExtensionProperties> kept;
    for (const VkExtensionProperties& e : list) {
        // An entry is dropped only when the flag is set and the name matches. With the flag clear
        // the list passes through whole.
        if (!g_hidden.derivatives_extension ||
            std::strcmp(e.extensionName, VK_KHR_COMPUTE_SHADER_DERIVATIVES_EXTENSION_NAME) != 0) {
            kept.push_back(e);
        }
    }
    if (!properties) {
        *count = static_cast<uint32_t>(kept.size());
        return VK_SUCCESS;
    }
    // On entry *count is the room in the caller's array, on return the number written. With room
    // for 10 and 50 entries kept, 10 are copied and the result is VK_INCOMPLETE, as Vulkan
    // prescribes.
    const uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(kept.size()));
    std::memcpy(properties, kept.data(), n * sizeof(VkExtensionProperties));
    *count = n;
    return n < kept.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

// The real query has to run first, since it fills the same structures and would overwrite a change
// made before it.
void Features(VkPhysicalDevice physical, VkPhysicalDeviceFeatures2* features) {
    g_loader.get_physical_device_features2(physical, features);
    // Structures in a pNext chain all begin with sType and pNext, so the walk can use the base
    // type and cast once the type is known. If the caller did not chain the derivatives structure,
    // nothing is changed.
    for (auto* s = static_cast<VkBaseOutStructure*>(features->pNext); s; s = s->pNext) {
        if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_KHR &&
            g_hidden.derivative_group_linear) {
            reinterpret_cast<VkPhysicalDeviceComputeShaderDerivativesFeaturesKHR*>(s)->computeDerivativeGroupLinear =
                VK_FALSE;
        }
    }
}

// Takes away one bit, for one format and for optimal tiling. Linear tiling, buffers and the other
// formats keep the device's answer.
void FormatProperties(VkPhysicalDevice physical, VkFormat format, VkFormatProperties* properties) {
    g_loader.get_physical_device_format_properties(physical, format, properties);
    if (format == VK_FORMAT_R32_SFLOAT && g_hidden.r32_linear_filter) {
        properties->optimalTilingFeatures &= ~VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    }
}

// Reads the start of the interface as 21 pointers and counts those that are set. It depends on the
// layout: the interface must be at least that long and begin with pointer-sized members, so a
// member added in that range changes the printed count.
int FilledSlots(const FfxFsr4BackendInterface& backend) {
    void* slots[21];
    std::memcpy(slots, &backend, sizeof(slots));
    int filled = 0;
    for (void* slot : slots) {
        filled += slot != nullptr;
    }
    return filled;
}

// Compares raw bytes, so each member must be zero or null for the result to be true.
bool AllZero(const FfxFsr4BackendInterface& backend) {
    const FfxFsr4BackendInterface zero{};
    return std::memcmp(&backend, &zero, sizeof(zero)) == 0;
}

// First creates a context that should succeed and prints what it holds, then runs the table of
// changed descriptions. Only a failure of the first creation gives status 1; the results of the
// cases are printed for the calling test to judge.
int Create(Rig& rig) {
    {
        FfxFsr4VkContextDesc desc = rig.Desc();
        FfxFsr4BackendInterface backend{};
        const int32_t r = ffxFsr4VkCreateContext(&desc, &backend);
        if (r != 0) {
            std::printf("standin %d\n", r);
            return 1;
        }
        FfxFsr4VkContext* c = backend.context;
        FfxFsr4DeviceCapabilities caps{};
        FfxFsr4EffectMemoryUsage usage{};
        backend.GetDeviceCapabilities(&backend, &caps);
        backend.GetEffectGpuMemoryUsage(&backend, 0, &usage);
        size_t init_size = 0, weights_size = 0;
        const void* init = ffxFsr4VkGetModelInitializer(&backend, &init_size);
        ffxFsr4VkGetPrePassWeights(&backend, &weights_size);
        // The last value is 1 when the context sits at the very start of the caller's block. The
        // case loop below depends on that when it reads the context straight from the block.
        std::printf("standin %d slots %d current %d block %d\n", r, FilledSlots(backend), c->current_slot,
                    backend.scratch == rig.block.get() && backend.context == static_cast<void*>(rig.block.get()));
        std::printf("standin version %#x capabilities %u %u %d %d\n", backend.GetSDKVersion(&backend),
                    caps.shader_model, caps.reserved, caps.float16, caps.int8_dot_product);
        // The allocation may be larger than the ring, so its size is compared with "at least". The
        // last value is 1 when the initializers have the caller's bytes at another address, that
        // is, when the context holds a copy.
        std::printf("standin ring %d memory %d weights %zu %zu %d\n",
                    c->ring_mapped != nullptr && c->ring_memory_size >= FFX_FSR4_VK_RING_SIZE,
                    usage.total == c->ring_memory_size && usage.second == 0, init_size, weights_size,
                    init != rig.initializers.data() && std::memcmp(init, rig.initializers.data(), init_size) == 0);
        uint32_t id = 0;
        std::printf("standin missing %d %d %d static %d\n", backend.CreateResource(&backend, nullptr, 0, &id),
                    backend.ExecuteGpuJobs(&backend, VK_NULL_HANDLE, 0), backend.DestroyBackendContext(nullptr, 0),
                    backend.RegisterStaticResource(&backend));
        ffxFsr4VkDestroyContext(rig.block.get());
    }

    // One way to spoil a creation: a change to the description, something hidden from the device
    // queries, or both. A null change leaves the description as it is. The change is a plain
    // function pointer, so the lambdas cannot capture and work on their arguments alone.
    struct Case {
        const char* name;
        void (*change)(FfxFsr4VkContextDesc&, Rig&);
        Hidden hidden;
    };
    // Static, because a lambda without captures may still name static variables. The module has
    // words but no resources.
    static std::vector<uint32_t> empty_module = fsr4test::Spirv().Words();
    // Room for 8 bytes, of which the case passes 6: a size that is not a whole number of 32-bit
    // SPIR-V words.
    static const unsigned char six[8] = {};
    const Case cases[] = {
        {"small-block", [](FfxFsr4VkContextDesc& d, Rig&) { d.scratch_size = FFX_FSR4_VK_SCRATCH_SIZE - 1; }, {}},
        // Refused before anything is built in it.
        {"misaligned-block",
         [](FfxFsr4VkContextDesc& d, Rig&) { d.scratch = static_cast<unsigned char*>(d.scratch) + 4; }, {}},
        {"no-device", [](FfxFsr4VkContextDesc& d, Rig&) { d.device = VK_NULL_HANDLE; }, {}},
        {"no-extension", nullptr, {true, false, false}},
        {"no-linear-group", nullptr, {false, true, false}},
        {"no-r32-filter", nullptr, {false, false, true}},
        {"slot15-empty", [](FfxFsr4VkContextDesc& d, Rig&) { d.shaders[15] = {}; }, {}},
        {"slot3-six-bytes", [](FfxFsr4VkContextDesc& d, Rig&) { d.shaders[3] = {six, 6, nullptr}; }, {}},
        {"slot3-size-only", [](FfxFsr4VkContextDesc& d, Rig&) { d.shaders[3] = {nullptr, 8, nullptr}; }, {}},
        {"model-in-pre-slot", [](FfxFsr4VkContextDesc& d, Rig&) { d.shaders[0] = d.shaders[1]; }, {}},
        {"slot5-no-resources",
         [](FfxFsr4VkContextDesc& d, Rig&) { d.shaders[5] = {empty_module.data(), empty_module.size() * 4, nullptr}; },
         {}},
        {"weights-size-0", [](FfxFsr4VkContextDesc& d, Rig&) { d.pre_pass_weights_size = 0; }, {}},
        {"weights-null", [](FfxFsr4VkContextDesc& d, Rig&) { d.initializers = nullptr; }, {}},
        {"no-weights",
         [](FfxFsr4VkContextDesc& d, Rig&) {
             d.initializers = d.pre_pass_weights = nullptr;
             d.initializers_size = d.pre_pass_weights_size = 0;
         },
         {}},
    };
    for (const Case& c : cases) {
        FfxFsr4VkContextDesc desc = rig.Desc();
        if (c.change) {
            c.change(desc, rig);
        }
        // Has to be set before the creation, as the replaced functions read the global at the time
        // they are called. Assigning the whole struct also clears what the last case hid.
        g_hidden = c.hidden;
        // Clears what the last context left, so the derivatives and float16 printed below come
        // from this creation. If it is refused before reaching them, they read 0.
        std::memset(rig.block.get(), 0, FFX_FSR4_VK_SCRATCH_SIZE);
        FfxFsr4BackendInterface backend{};
        // Filled with a non-zero byte, so "zeroed 1" can only mean that the call cleared the
        // interface.
        std::memset(&backend, 0xAB, sizeof(backend));
        const int32_t r = ffxFsr4VkCreateContext(&desc, &backend);
        // Taken from the block and not from the interface, because a refused creation may leave
        // the interface without a context pointer.
        const auto* context = reinterpret_cast<const FfxFsr4VkContext*>(rig.block.get());
        std::printf("%s %d zeroed %d derivatives %u float16 %u\n", c.name, r, AllZero(backend),
                    context->derivatives, context->float16);
        // A case that succeeds has to give its context back before the next one clears and reuses
        // the same block.
        if (r == 0) {
            ffxFsr4VkDestroyContext(rig.block.get());
        }
    }
    g_hidden = {};
    // Two results: a null description, then a good one whose block is null. The lambda is called
    // on the spot to build the second.
    std::printf("null %d %d\n", ffxFsr4VkCreateContext(nullptr, nullptr), [&] {
        FfxFsr4VkContextDesc desc = rig.Desc();
        desc.scratch = nullptr;
        FfxFsr4BackendInterface backend{};
        return ffxFsr4VkCreateContext(&desc, &backend);
    }());
    // Prints nothing; a crash here would show in the exit status of the process.
    ffxFsr4VkDestroyContext(nullptr);
    return 0;
}

// Ends the open frame by hand, as the probe submits no jobs. The frame keeps its slot and stays
// active until it is retired; only the mark of the open slot goes.
void Close(FfxFsr4BackendInterface& backend) {
    // What the job execution does at its end.
    backend.context->current_slot = -1;
}

// One entry for each slot, the frame number or "-" when free. With no frame open and frames 10 and
// 11 in the outer two of three slots it gives "current -1 10 - 11".
std::string Slots(const FfxFsr4VkContext& c) {
    std::string s = "current " + std::to_string(c.current_slot);
    for (const FfxFsr4VkFrameSlot& slot : c.slots) {
        s += slot.active ? " " + std::to_string(slot.frame_id) : " -";
    }
    return s;
}

// The result first, then the slots it left.
void Print(const char* name, int32_t result, const FfxFsr4VkContext& c) {
    std::printf("%s %d %s\n", name, result, Slots(c).c_str());
}

// One context runs through all the steps, so each printed line depends on the calls before it.
// Adding or dropping a begin, close or retire changes the lines that follow.
int Frames(Rig& rig) {
    FfxFsr4VkContextDesc desc = rig.Desc();
    FfxFsr4BackendInterface backend{};
    if (ffxFsr4VkCreateContext(&desc, &backend) != 0) {
        return 1;
    }
    const FfxFsr4VkContext& c = *backend.context;
    std::printf("begin %d\n", ffxFsr4VkBeginFrame(&backend, 1));
    // Frame 1 is still open here, so this shows a second begin without a close between. The result
    // is worked out before Print runs and c refers to the live context, so the slots printed are
    // those after the call.
    Print("begin-again", ffxFsr4VkBeginFrame(&backend, 2), c);
    Close(backend);
    Print("retire-all", ffxFsr4VkRetireFrame(&backend, 100), c);

    // Frames 10 and 11 stay in slots 0 and 2 while frame 2 in slot 1 retires.
    ffxFsr4VkBeginFrame(&backend, 10);
    Close(backend);
    ffxFsr4VkBeginFrame(&backend, 2);
    Close(backend);
    ffxFsr4VkBeginFrame(&backend, 11);
    Close(backend);
    Print("retire-2", ffxFsr4VkRetireFrame(&backend, 2), c);
    // Frame 12 arrives while slot 1 is the only one given up, between the two that are still held.
    Print("gap", ffxFsr4VkBeginFrame(&backend, 12), c);
    Close(backend);
    // Frames 10, 12 and 11 have all been closed but not retired. Closing does not free a slot, so
    // frame 13 finds them occupied.
    Print("full", ffxFsr4VkBeginFrame(&backend, 13), c);
    // 100 is above all the frame numbers used so far, which empties the slots for the next steps.
    ffxFsr4VkRetireFrame(&backend, 100);

    ffxFsr4VkBeginFrame(&backend, 3);
    Close(backend);
    ffxFsr4VkBeginFrame(&backend, 7);
    // Frame 3 is closed and frame 7 open when 5 is retired, so the line shows which of the two is
    // given up. The next call names the open frame itself.
    Print("retire-older", ffxFsr4VkRetireFrame(&backend, 5), c);
    Print("retire-open", ffxFsr4VkRetireFrame(&backend, 7), c);
    std::printf("no-context %d %d\n", ffxFsr4VkBeginFrame(nullptr, 1), ffxFsr4VkRetireFrame(nullptr, 1));
    ffxFsr4VkDestroyContext(rig.block.get());
    return 0;
}

// Describes an image in a form the context accepts, with handles that are plain numbers: view 4
// goes with image 0x1004. They belong to no device object, so they must not reach a Vulkan call.
// The same view number gives the same pair again, which lets a test describe one image twice.
FfxFsr4VkExternalImageState State(uint64_t view, uint32_t layout = VK_IMAGE_LAYOUT_GENERAL) {
    FfxFsr4VkExternalImageState s{};
    s.size = sizeof(s);
    s.image = reinterpret_cast<VkImage>(view + 0x1000);
    s.view = reinterpret_cast<VkImageView>(view);
    s.layout = layout;
    s.stage = s.final_stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    s.access = s.final_access = VK_ACCESS_SHADER_READ_BIT;
    s.final_layout = VK_IMAGE_LAYOUT_GENERAL;
    return s;
}

int Images(Rig& rig) {
    FfxFsr4VkContextDesc desc = rig.Desc();
    FfxFsr4BackendInterface backend{};
    if (ffxFsr4VkCreateContext(&desc, &backend) != 0) {
        return 1;
    }
    FfxFsr4VkContext& c = *backend.context;
    ffxFsr4VkBeginFrame(&backend, 1);
    int32_t r = 0;
    // Stops at the first failure, so r keeps that result and is 0 only if all eight were taken.
    for (uint64_t view = 1; view <= 8 && r == 0; ++view) {
        const FfxFsr4VkExternalImageState s = State(view);
        r = ffxFsr4VkSetExternalImageState(&backend, &s);
    }
    const FfxFsr4VkExternalImageState ninth = State(9);
    // View 4 again, with the same image but another layout. The table is full by then, so it can
    // only succeed by updating the entry it has, which is index 3 because the views started at 1.
    const FfxFsr4VkExternalImageState again = State(4, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    const int32_t ninth_result = ffxFsr4VkSetExternalImageState(&backend, &ninth);
    std::printf("eight %d ninth %d", r, ninth_result);
    const int32_t known = ffxFsr4VkSetExternalImageState(&backend, &again);
    std::printf(" known %d layout %u count %u\n", known, c.external_images[3].layout, c.external_count);

    Close(backend);
    ffxFsr4VkRetireFrame(&backend, 1);
    ffxFsr4VkBeginFrame(&backend, 2);
    r = 0;
    // Eight views not used before. They fit only if the new frame starts with an empty table, as
    // the eight of frame 1 would leave no room.
    for (uint64_t view = 21; view <= 28 && r == 0; ++view) {
        const FfxFsr4VkExternalImageState s = State(view);
        r = ffxFsr4VkSetExternalImageState(&backend, &s);
    }
    std::printf("next-frame %d count %u\n", r, c.external_count);

    struct Bad {
        const char* name;
        void (*change)(FfxFsr4VkExternalImageState&);
    };
    // Each entry spoils one field of a state that is otherwise accepted. The view is 21, already
    // known in this frame, so a full table cannot be the reason for a refusal.
    const Bad bad[] = {
        {"size", [](FfxFsr4VkExternalImageState& s) { s.size = 40; }},
        {"image", [](FfxFsr4VkExternalImageState& s) { s.image = VK_NULL_HANDLE; }},
        {"stage", [](FfxFsr4VkExternalImageState& s) { s.stage = 0; }},
        {"final-stage", [](FfxFsr4VkExternalImageState& s) { s.final_stage = 0; }},
        {"final-undefined", [](FfxFsr4VkExternalImageState& s) { s.final_layout = VK_IMAGE_LAYOUT_UNDEFINED; }},
        {"final-preinitialized",
         [](FfxFsr4VkExternalImageState& s) { s.final_layout = VK_IMAGE_LAYOUT_PREINITIALIZED; }},
    };
    for (const Bad& b : bad) {
        FfxFsr4VkExternalImageState s = State(21);
        b.change(s);
        std::printf("bad-%s %d\n", b.name, ffxFsr4VkSetExternalImageState(&backend, &s));
    }
    std::printf("no-context %d\n", ffxFsr4VkSetExternalImageState(nullptr, &ninth));

    // One buffer and one image record, as resource creation leaves them.
    c.resources[0].kind = 1;
    // The records are written by hand, as no resource is created here. Record 0 is the buffer, for
    // which the image getter should find nothing.
    c.resources[1].kind = 2;
    c.resources[1].image = reinterpret_cast<VkImage>(uint64_t{0x2000});
    c.resources[1].width = 64;
    c.resources[1].height = 32;
    c.resources[1].external = 1;
    // Makes 0 and 1 the valid ids. The lookups of 2, 5 and 0xFFFFFFFF below are all past the
    // count, the first of them by one.
    c.resource_count = 2;
    std::printf("buffer image %d width %u\n", ffxFsr4VkGetImage(&backend, 0) == VK_NULL_HANDLE,
                ffxFsr4VkGetWidth(&backend, 0));
    std::printf("image %d %u %u\n", ffxFsr4VkGetImage(&backend, 1) == c.resources[1].image,
                ffxFsr4VkGetWidth(&backend, 1), ffxFsr4VkGetHeight(&backend, 1));
    std::printf("past-count %u %u %d %u\n", ffxFsr4VkGetWidth(&backend, 2), ffxFsr4VkGetHeight(&backend, 5),
                ffxFsr4VkGetImage(&backend, 0xFFFFFFFFu) == VK_NULL_HANDLE, ffxFsr4VkGetWidth(nullptr, 1));
    // Starts at 7, so the printed size shows whether the call wrote to it without a context.
    size_t size = 7;
    const bool none = ffxFsr4VkGetModelInitializer(nullptr, &size) == nullptr;
    std::printf("no-context-weights %d %zu\n", none, size);
    Close(backend);
    ffxFsr4VkDestroyContext(rig.block.get());
    return 0;
}

int Pipelines(Rig& rig) {
    FfxFsr4VkContextDesc desc = rig.Desc();
    FfxFsr4BackendInterface backend{};
    if (ffxFsr4VkCreateContext(&desc, &backend) != 0) {
        return 1;
    }
    const FfxFsr4VkContext& c = *backend.context;
    // Starts at a value other than 0, so an id of 0 in the "backend" line must have been written
    // by a call.
    uint32_t id = 9;
    std::printf("wrong-effect %d\n", backend.CreateBackendContext(&backend, 21, nullptr, &id));
    const int32_t made = backend.CreateBackendContext(&backend, FFX_FSR4_EFFECT, nullptr, &id);
    std::printf("backend %d id %u\n", made, id);
    std::string writers, built, plan;
    // Builds three strings with one entry for each of the 16 slots, so the position of a wrong
    // digit tells which pipeline is off.
    for (uint32_t slot = 0; slot < 16; ++slot) {
        const FfxFsr4Pipeline& p = c.pipelines[slot];
        const StandinPass expected = ExpectedPass(slot);
        bool same = true;
        for (uint32_t b = 0; b < FFX_FSR4_BINDING_COUNT; ++b) {
            // Compares in both directions: a binding used but not expected spoils the slot, and so
            // does one expected but not used.
            same = same && (p.used_bindings[b] != 0) == (expected.bindings.count(b) != 0);
        }
        plan += same ? "1" : "0";
        built += p.pipeline && p.pipeline_layout && p.set_layout ? "1" : "0";
        writers += std::to_string(p.writer);
    }
    std::printf("built %s writers %s bindings %s\n", built.c_str(), writers.c_str(), plan.c_str());

    struct Name {
        const wchar_t* name;
        uint32_t index;
        bool counts;
    };
    // The number in a name differs from the index beside it, as in pass 7 with index 2, so the
    // printed id shows which of the two chose the pipeline. Only one entry passes binding counts;
    // the others pass null.
    const Name names[] = {{L"FSR4_MODEL_PASS_7", 2, false}, {L"FSR4_MODEL_PASS_16", 2, false},
                          {L"FSR4_MODEL_PASS", 4, false},   {L"FSR4_PRE_PASS_12", 3, true},
                          {L"FSR4_POST", 3, false},        {L"FSR4_RCAS", 3, false},
                          {L"FSR4_SPD_AUTO", 3, false},    {nullptr, 6, false}};
    for (const Name& n : names) {
        const FfxFsr4PassDescription pass{n.index, n.name};
        // Five different numbers, so two counts that were swapped on the way into the state would
        // show.
        const FfxFsr4PipelineBindingCounts counts{1, 2, 3, 4, 5};
        FfxFsr4PipelineState state{};
        const int32_t r = backend.CreatePipeline(&backend, n.counts ? &counts : nullptr, &pass, nullptr, &state);
        std::printf("name %ls %d id %llu counts %u %u %u %u %u\n", n.name ? n.name : L"(null)", r,
                    static_cast<unsigned long long>(state.pipeline_id), state.constant_block_count,
                    state.sampled_image_count, state.storage_image_count, state.read_buffer_count,
                    state.write_buffer_count);
        // Only a pipeline that was made is handed back. The id is printed again afterwards to show
        // what the call left in the state.
        if (r == 0) {
            const int32_t destroyed = backend.DestroyPipeline(&backend, &state);
            std::printf("destroyed %d id %llu\n", destroyed, static_cast<unsigned long long>(state.pipeline_id));
        }
    }
    ffxFsr4VkDestroyContext(rig.block.get());

    // A module without resources passes creation but builds no pipeline.
    static std::vector<uint32_t> empty_module = fsr4test::Spirv().Words();
    desc = rig.Desc();
    desc.shaders[5] = {empty_module.data(), empty_module.size() * 4, nullptr};
    std::printf("empty-module create %d", ffxFsr4VkCreateContext(&desc, &backend));
    int left = 0;
    std::printf(" backend %d", backend.CreateBackendContext(&backend, FFX_FSR4_EFFECT, nullptr, &id));
    // Counted after the backend has been asked for and before the context is destroyed, so
    // anything found was left behind by the failed build itself.
    for (const FfxFsr4Pipeline& p : backend.context->pipelines) {
        left += p.pipeline != VK_NULL_HANDLE || p.set_layout != VK_NULL_HANDLE;
    }
    std::printf(" left %d\n", left);
    ffxFsr4VkDestroyContext(rig.block.get());

    desc = rig.Desc();
    // Empties slot 13 alone. The other shaders are kept, so the printed result comes from that one
    // gap.
    desc.shaders[13] = {};
    ffxFsr4VkCreateContext(&desc, &backend);
    std::printf("no-post backend %d\n", backend.CreateBackendContext(&backend, FFX_FSR4_EFFECT, nullptr, &id));
    ffxFsr4VkDestroyContext(rig.block.get());
    return 0;
}

// Frames of two timed passes (pre and sharpening), their timestamps written
// as the job execution writes them, each retired once the GPU is done.
int Profile(Rig& rig, Vulkan::Scheduler& scheduler, int frames) {
    FfxFsr4VkContextDesc desc = rig.Desc();
    FfxFsr4BackendInterface backend{};
    if (ffxFsr4VkCreateContext(&desc, &backend) != 0) {
        return 1;
    }
    FfxFsr4VkContext& c = *backend.context;
    std::printf("query-pool %d\n", c.query_pool != VK_NULL_HANDLE);
    for (int frame = 1; frame <= frames && c.query_pool; ++frame) {
        ffxFsr4VkBeginFrame(&backend, static_cast<uint64_t>(frame));
        // Has to be read while the frame is open; after Close it is -1, which would turn into a
        // huge index.
        const uint32_t slot = static_cast<uint32_t>(c.current_slot);
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        // Each slot has its own range of queries, starting at the slot times the queries per slot.
        // Vulkan wants queries reset before they are written again, and slots come round again
        // after a few frames.
        cmdbuf.resetQueryPool(c.query_pool, slot * FFX_FSR4_VK_QUERIES_PER_SLOT, 3);
        // Three timestamps for two passes: the first pass lies between 0 and 1, the second between
        // 1 and 2.
        for (uint32_t q = 0; q < 3; ++q) {
            cmdbuf.writeTimestamp(vk::PipelineStageFlagBits::eAllCommands, c.query_pool,
                                  slot * FFX_FSR4_VK_QUERIES_PER_SLOT + q);
        }
        // Counts the passes, not the timestamps, so it is one less than the queries written. The
        // two entries below say which pass each interval belongs to.
        c.timestamps_written[slot] = 2;
        c.timestamp_pass[slot][0] = 0;
        c.timestamp_pass[slot][1] = 14;
        Close(backend);
        // Must come before the retire, which reads the timestamps back: the GPU has to have
        // written them by then.
        scheduler.Finish();
        ffxFsr4VkRetireFrame(&backend, static_cast<uint64_t>(frame));
    }
    std::printf("profiled %llu\n", static_cast<unsigned long long>(c.profiled_frames));
    ffxFsr4VkDestroyContext(rig.block.get());
    return 0;
}

} // namespace

// Exit status 0 means the command ran to its end, 1 that its context could not be created, 2 that
// the command was unknown. A case with an unexpected result does not change the status, so the
// caller has to read the lines.
int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    Vulkan::Scheduler scheduler(instance, false);
    // Must be read before the replacements go in, so that g_loader holds functions that do not
    // call back through it.
    ffxFsr4VkGetInstanceFunctions(&g_loader);
    // Three functions are replaced; the last two, for the device and memory properties, are passed
    // on unchanged. With nothing hidden the replaced ones give the device's own answers as well,
    // so commands other than create run on what the device reports.
    const FfxFsr4VkInstanceFunctions replaced{EnumerateExtensions, Features, FormatProperties,
                                              g_loader.get_physical_device_properties,
                                              g_loader.get_physical_device_memory_properties};
    ffxFsr4VkSetInstanceFunctions(&replaced);
    Rig rig{instance};
    int status = 2;
    if (command == "create") {
        status = Create(rig);
    } else if (command == "frames") {
        status = Frames(rig);
    } else if (command == "images") {
        status = Images(rig);
    } else if (command == "pipelines") {
        status = Pipelines(rig);
    } else if (command == "profile") {
        // 300 frames when no number is given. Text that is not a number becomes 0, and then no
        // frame is run.
        status = Profile(rig, scheduler, argc > 2 ? std::atoi(argv[2]) : 300);
    } else {
        std::fprintf(stderr, "usage: fsr4_context_probe create|frames|images|pipelines|profile [frames]\n");
    }
    ffxFsr4VkSetInstanceFunctions(nullptr);
    std::fflush(stdout);
    return status;
}
