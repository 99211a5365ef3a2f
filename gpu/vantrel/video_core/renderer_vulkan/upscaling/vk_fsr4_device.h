// What the FSR 4 back end needs of the device, as read from the instance.
#pragma once

namespace Vulkan {

class Instance;

struct Fsr4DeviceFeatures {
    bool float16 = false;
    bool int8 = false;
    bool int16 = false;
    bool integer_dot_product = false;
    bool derivatives = false; // VK_KHR_compute_shader_derivatives enabled
    bool derivative_group_linear = false;
    bool storage_image_extended_formats = false;
    bool mixed_float_dot_product = false; // VK_VALVE_shader_mixed_float_dot_product enabled

    // The v07 model's needs; the 4.1.1 replay needs the mixed-float
    // extension besides.
    bool Model() const {
        return float16 && int8 && int16 && integer_dot_product && derivatives && derivative_group_linear &&
               storage_image_extended_formats;
    }
};

Fsr4DeviceFeatures ReadFsr4DeviceFeatures(const Instance& instance);

} // namespace Vulkan
