// The layer's tables: resource states, shared surface formats and the core's
// error kinds as results.
#include <iterator>

#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_layer.h"

namespace Vulkan::Fsr3 {

// The caller's number is a position in this table, so reordering the entries would change what its
// states mean. An index past the nine entries reads as Common and does not run off the array: 8
// gives Present, 9 gives the same as 0.
uint32_t CoreState(uint32_t state_index) {
    static constexpr uint32_t kStates[] = {
        State::Common,          State::GenericRead,  State::ComputeRead,     State::UnorderedAccess, State::CopySource,
        State::CopyDestination, State::RenderTarget, State::DepthAttachment, State::Present,
    };
    return state_index < std::size(kStates) ? kStates[state_index] : State::Common;
}

VkFormat SurfaceFormat(uint32_t surface_format) {
    switch (surface_format) {
    case Surface::R32Uint:
        return VK_FORMAT_R32_UINT;
    case Surface::R16G16Float:
        return VK_FORMAT_R16G16_SFLOAT;
    case Surface::R16G16Sint:
        return VK_FORMAT_R16G16_SINT;
    case Surface::R32Float:
        return VK_FORMAT_R32_SFLOAT;
    // An unlisted surface format is reported as undefined, not as an error, so it is for the
    // caller to notice it.
    default:
        return VK_FORMAT_UNDEFINED;
    }
}

// Several core errors share one result, so the exact kind is lost here. Kinds without a case, such
// as BackendApiError or IncompleteInterface, come out as the general core error.
int32_t ResultOf(CoreError error) {
    switch (error) {
    case CoreError::Ok:
        return FFX_VK_PORTABLE_OK;
    case CoreError::InvalidSize:
    case CoreError::InvalidEnum:
    case CoreError::InvalidArgument:
    case CoreError::OutOfRange:
        return FFX_VK_PORTABLE_ERROR_INVALID;
    case CoreError::InvalidPointer:
    case CoreError::NullDevice:
        return FFX_VK_PORTABLE_ERROR_NULL;
    case CoreError::OutOfMemory:
    case CoreError::InsufficientMemory:
        return FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY;
    default:
        return FFX_VK_PORTABLE_ERROR_CORE;
    }
}

} // namespace Vulkan::Fsr3
