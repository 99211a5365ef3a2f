// The shader profile of the device the pipeline cache compiles for.
#include "video_core/renderer_vulkan/device/vk_diagnostic_switches.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"

namespace Vulkan {

namespace {

constexpr vk::DriverId kDriverNvidia = vk::DriverId(4);
constexpr vk::DriverId kDriver28 = vk::DriverId(28);

} // namespace

// Hands on the driver id the instance reports. The overload below takes the id as an argument, so
// the driver-dependent fields can be worked out for a given id while limits and features still
// come from the instance.
Shader::Profile MakeShaderProfile(const Instance& instance, u32 page_bits, const char* interp_int_fix) {
    return MakeShaderProfile(instance, page_bits, interp_int_fix, instance.GetDriverID());
}

// The driver id decides needs_lds_barriers and is_nvidia, and interpolated_int_fix when
// interp_int_fix is null. A non-null interp_int_fix overrides the driver by its first character
// alone: "1" and "10" turn the fix on, "0" and an empty string turn it off.
Shader::Profile MakeShaderProfile(const Instance& instance, u32 page_bits, const char* interp_int_fix,
                                  vk::DriverId driver) {
    const vk::PhysicalDeviceLimits& limits = instance.GetProperties().limits;
    const vk::PhysicalDeviceFeatures& features = instance.GetFeatures();
    const vk::PhysicalDeviceVulkan12Features& vk12 = instance.GetVk12Features();
    const vk::PhysicalDeviceVulkan12Properties& vk12_props = instance.GetVk12Properties();
    const ExtensionFlags& ext = instance.GetExtensionFlags();

    Shader::Profile p{};
    p.supported_spirv = 0x00010600;
    p.subgroup_size = instance.GetVk11Properties().subgroupSize;
    // Asks whether a compute stage can be made to run at size 64, which subgroup_size does not
    // tell: that is the device's default, and a device with a default of 32 may still accept 64.
    p.supports_compute_wave64 = instance.CanRequireSubgroupSize(vk::ShaderStageFlagBits::eCompute, 64);
    p.max_viewport_width = limits.maxViewportDimensions[0];
    p.max_viewport_height = limits.maxViewportDimensions[1];
    p.min_storage_buffer_alignment = u32(limits.minStorageBufferOffsetAlignment);
    p.max_shared_memory_size = limits.maxComputeSharedMemorySize;
    p.page_bits = page_bits;

    u16 controls = 0;
    // Ors one bit into controls, or zero when the device lacks the behaviour. The two independence
    // bits are set for anything but eNone, so a device that separates only the 32-bit setting from
    // the others counts too.
    const auto set = [&](bool on, Shader::FloatControl bit) { controls |= on ? u16(bit) : u16(0); };
    set(vk12_props.denormBehaviorIndependence != vk::ShaderFloatControlsIndependence::eNone,
        Shader::SeparateDenormBehavior);
    set(vk12_props.roundingModeIndependence != vk::ShaderFloatControlsIndependence::eNone,
        Shader::SeparateRoundingMode);
    set(vk12_props.shaderDenormFlushToZeroFloat16, Shader::Fp16DenormFlush);
    set(vk12_props.shaderDenormFlushToZeroFloat64, Shader::Fp64DenormFlush);
    set(vk12_props.shaderDenormPreserveFloat16, Shader::Fp16DenormPreserve);
    set(vk12_props.shaderDenormPreserveFloat64, Shader::Fp64DenormPreserve);
    set(vk12_props.shaderRoundingModeRTZFloat16, Shader::Fp16RoundToZero);
    set(vk12_props.shaderRoundingModeRTZFloat64, Shader::Fp64RoundToZero);
    set(vk12_props.shaderSignedZeroInfNanPreserveFloat16, Shader::Fp16SignedZeroInfNanPreserve);
    set(vk12_props.shaderSignedZeroInfNanPreserveFloat32, Shader::Fp32SignedZeroInfNanPreserve);
    set(vk12_props.shaderSignedZeroInfNanPreserveFloat64, Shader::Fp64SignedZeroInfNanPreserve);
    // The mask has no bits for 32-bit denormals or 32-bit round-to-zero. Those travel in the
    // support_fp32 fields below, so a change to float controls has to look at both places.
    p.float_controls = controls;

    p.support_int8 = vk12.shaderInt8;
    p.support_int16 = features.shaderInt16;
    p.support_int64 = features.shaderInt64;
    p.support_float64 = features.shaderFloat64;
    p.support_float16 = vk12.shaderFloat16;
    p.support_fp32_denorm_preserve = vk12_props.shaderDenormPreserveFloat32;
    p.support_fp32_denorm_flush = vk12_props.shaderDenormFlushToZeroFloat32;
    p.support_fp32_round_to_zero = vk12_props.shaderRoundingModeRTZFloat32;
    const auto& float2 = instance.GetShaderAtomicFloat2Features();
    // An extension can be present without every feature it defines, so the extension flag and the
    // feature bit must both hold. The 64-bit atomics below are core Vulkan 1.2 features and need
    // no extension flag.
    p.supports_buffer_fp32_atomic_min_max = ext.shader_atomic_float2 && float2.shaderBufferFloat32AtomicMinMax;
    p.supports_image_fp32_atomic_min_max = ext.shader_atomic_float2 && float2.shaderImageFloat32AtomicMinMax;
    p.supports_buffer_int64_atomics = vk12.shaderBufferInt64Atomics;
    p.supports_shared_int64_atomics = vk12.shaderSharedInt64Atomics;
    p.supports_image_load_store_lod = ext.image_load_store_lod;
    p.supports_workgroup_explicit_memory_layout =
        ext.workgroup_memory_explicit_layout &&
        instance.GetWorkgroupMemoryExplicitLayoutFeatures().workgroupMemoryExplicitLayout16BitAccess;
    p.supports_fragment_shader_barycentric = ext.fragment_shader_barycentric;
    p.supports_amd_shader_explicit_vertex_parameter = ext.amd_shader_explicit_vertex_parameter;
    p.supports_trinary_minmax = ext.amd_trinary_minmax;
    // Read at every construction: the switch is a driver workaround.
    p.interpolated_int_fix = interp_int_fix != nullptr
                                 ? interp_int_fix[0] == '1'
                                 : driver == kDriverNvidia && !ext.fragment_shader_barycentric;
    p.needs_lds_barriers = driver == kDriverNvidia || driver == kDriver28;
    // Vulkan wants a storage buffer's descriptor offset to be a multiple of this limit. With a
    // limit of 4 any dword-aligned start can be bound as it is; with 16, data at byte 20 has to be
    // bound from byte 16 with the remaining 4 bytes carried separately.
    p.needs_buffer_offsets = limits.minStorageBufferOffsetAlignment > 4;
    p.is_nvidia = driver == kDriverNvidia;
    p.supports_stencil_export = ext.shader_stencil_export;
    p.supports_shader_clock = ext.shader_clock && instance.GetShaderClockFeatures().shaderSubgroupClock;
    (void)LightingTest::Current();
    return p;
}

} // namespace Vulkan
