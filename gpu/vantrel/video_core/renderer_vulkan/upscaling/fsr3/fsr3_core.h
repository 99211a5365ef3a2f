// What the portable FSR 3.1 layer needs of an upscaler core: five
// operations over a context that lives in memory the layer provides, and the
// error kinds they answer. The temporal core serves by default; another core
// (a vendor's) can be put behind the layer with SetCore.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan_core.h>

namespace Vulkan::Fsr3 {

enum class CoreError : int32_t {
    Ok = 0,
    InvalidPointer,
    InvalidAlignment,
    InvalidSize,
    EndOfFile,
    InvalidPath,
    MalformedData,
    OutOfMemory,
    IncompleteInterface,
    InvalidEnum,
    InvalidArgument,
    OutOfRange,
    NullDevice,
    BackendApiError,
    InsufficientMemory,
    InvalidVersion,
};

// Resource states as the core knows them.
namespace State {
constexpr uint32_t Common = 1;
constexpr uint32_t UnorderedAccess = 2;
constexpr uint32_t ComputeRead = 4;
constexpr uint32_t PixelRead = 8;
constexpr uint32_t CopySource = 16;
constexpr uint32_t CopyDestination = 32;
constexpr uint32_t GenericRead = ComputeRead | CopySource;
constexpr uint32_t IndirectArgument = 64;
constexpr uint32_t Present = 128;
constexpr uint32_t RenderTarget = 256;
constexpr uint32_t DepthAttachment = 512;
} // namespace State

// Surface formats of the shared resources the layer can make.
namespace Surface {
constexpr uint32_t R32Uint = 8;
constexpr uint32_t R16G16Float = 18;
constexpr uint32_t R16G16Sint = 20;
constexpr uint32_t R32Float = 28;
} // namespace Surface

// Context flags: the layer's bits 0 to 6 unchanged, and debug checking.
constexpr uint32_t kCoreDebugChecking = 0x100;

// Message types of the debug callback.
constexpr uint32_t kMessageError = 0;
constexpr uint32_t kMessageWarning = 1;
using MessageCallback = void (*)(uint32_t type, const wchar_t* message);

// The device the core works on, as the caller described it.
struct DeviceContext {
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    PFN_vkGetDeviceProcAddr get_device_proc_addr = nullptr;
    uint32_t switches[9] = {};
};

// An image handed to the core for one dispatch.
struct Resource {
    VkImage image = VK_NULL_HANDLE; // null: absent
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t mip_levels = 0;
    uint32_t array_layers = 0;
    VkImageUsageFlags usage = 0;
    uint32_t sample_count = 0;
    uint32_t state = State::Common;
    bool undefined = false; // the contents may be discarded
    const wchar_t* name = L"";
};

// A resource the core keeps from one frame to the next, which the layer
// allocates.
struct SharedResourceDescription {
    uint32_t surface_format = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 1;
    uint32_t mip_count = 1;
    bool render_target = false;
    uint32_t initial_state = State::UnorderedAccess;
};

constexpr std::size_t kSharedResources = 3;

struct CreateDescription {
    DeviceContext device;
    uint32_t flags = 0;
    uint32_t max_render_width = 0;
    uint32_t max_render_height = 0;
    uint32_t max_output_width = 0;
    uint32_t max_output_height = 0;
    MessageCallback message = nullptr; // only with kCoreDebugChecking
    void* scratch = nullptr;           // ScratchSize() bytes, 32-byte aligned
    std::size_t scratch_size = 0;
};

struct CreateResult {
    // Whether the core's backend context was made, even when creation then
    // failed: such a context is handed to Destroy.
    bool backend_created = false;
    SharedResourceDescription shared[kSharedResources];
};

struct DispatchDescription {
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    Resource color, depth, motion_vectors, exposure, reactive_mask, transparency_and_composition_mask, output;
    // Dilated depth, dilated motion vectors, reconstructed previous depth.
    Resource shared[kSharedResources];
    float jitter_x = 0, jitter_y = 0;
    float motion_vector_scale_x = 0, motion_vector_scale_y = 0;
    uint32_t render_width = 0, render_height = 0;
    uint32_t upscale_width = 0, upscale_height = 0;
    bool enable_sharpening = false;
    float sharpness = 0;
    float frame_time_delta = 0;
    float pre_exposure = 1;
    bool reset = false;
    float camera_near = 0, camera_far = 0;
    float camera_fov_vertical = 0;
    float view_space_to_meters = 1;
};

struct MemoryUsage {
    uint64_t total_bytes = 0;
    uint64_t aliasable_bytes = 0;
};

class Core {
public:
    // The most a context of any core may take.
    static constexpr std::size_t kContextBytes = 1u << 20;

    virtual ~Core() = default;
    // Scratch bytes for one context's backend.
    virtual std::size_t ScratchSize() const = 0;
    // Builds a context in `context` (kContextBytes, 16-byte aligned).
    virtual CoreError Create(void* context, const CreateDescription& description, CreateResult& result) const = 0;
    virtual CoreError Dispatch(void* context, const DispatchDescription& description) const = 0;
    // Everything the context uses on the GPU, the shared images included.
    virtual CoreError GetMemoryUsage(void* context, const Resource (&shared)[kSharedResources],
                                     MemoryUsage& usage) const = 0;
    // Also takes a context whose creation failed after its backend was made.
    virtual CoreError Destroy(void* context) const = 0;
};

// The core new contexts are made with; each context keeps the one it was
// made with.
const Core& ActiveCore();
// Null restores the temporal core. Returns the previous one.
const Core* SetCore(const Core* core);

// The temporal core, which new contexts use unless another is set: the
// current samples accumulated into a reprojected history.
const Core& TemporalCore();

} // namespace Vulkan::Fsr3
