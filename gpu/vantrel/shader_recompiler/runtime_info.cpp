/*
 * Decides whether two fragment-stage records describe the same permutation: scalar input state
 * first, then the inputs in use, then the remaining flags and the colour exports, leaving at the
 * first difference.
 */
#include <algorithm>

#include "shader_recompiler/runtime_info.h"

namespace Shader {

namespace {

// Compared field by field because a byte-wise compare would also see _unused and _unused_byte, and
// records differing only there would stop matching.
bool SameExport(const HwFragmentRuntimeInfo::PsColorBuffer& a, const HwFragmentRuntimeInfo::PsColorBuffer& b) {
    return a.data_format == b.data_format && a.num_format == b.num_format && a.num_conversion == b.num_conversion &&
           a.export_format == b.export_format && a.needs_unorm_fixup == b.needs_unorm_fixup &&
           a.swizzle_r == b.swizzle_r && a.swizzle_g == b.swizzle_g && a.swizzle_b == b.swizzle_b &&
           a.swizzle_a == b.swizzle_a;
}

bool SameInput(const HwFragmentRuntimeInfo::PsInput& a, const HwFragmentRuntimeInfo::PsInput& b) {
    return a.param_index == b.param_index && a.is_default == b.is_default && a.is_flat == b.is_flat &&
           a.default_value == b.default_value;
}

} // namespace

bool HwFragmentRuntimeInfo::operator==(const HwFragmentRuntimeInfo& other) const noexcept {
    // num_inputs has to match here, because the count below is taken from this record alone and
    // applied to both. Register values 0x10002 and 0x2 compare equal.
    if ((ps_input_ena & 0xFFFF) != (other.ps_input_ena & 0xFFFF) ||
        (ps_input_addr & 0xFFFF) != (other.ps_input_addr & 0xFFFF) || num_inputs != other.num_inputs) {
        return false;
    }
    // A count beyond the records (read from outside) compares them all.
    const std::size_t count = std::min<std::size_t>(num_inputs, inputs.size());
    if (!std::equal(inputs.begin(), inputs.begin() + count, other.inputs.begin(), SameInput)) {
        return false;
    }
    if (z_export_format != other.z_export_format || num_samples != other.num_samples ||
        export_flags != other.export_flags || int_front_face != other.int_front_face ||
        dual_source_blend != other.dual_source_blend || clip_distance_emulation != other.clip_distance_emulation ||
        object_motion != other.object_motion) {
        return false;
    }
    // All eight slots are compared; no count limits them.
    return std::ranges::equal(color_buffers, other.color_buffers, SameExport);
}

} // namespace Shader
