// The one way the GPU library includes Vulkan-Hpp: every call goes through
// the default dynamic dispatcher, and failures come back as results (no
// exceptions), so each caller picks between a logged fallback and a fatal
// stop. The build sets the same switches for every unit; they are repeated
// here so that a unit built some other way cannot see a different layout.
#pragma once

#ifndef VULKAN_HPP_DISPATCH_LOADER_DYNAMIC
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#endif
#ifndef VULKAN_HPP_NO_EXCEPTIONS
#define VULKAN_HPP_NO_EXCEPTIONS
#endif

#include <vulkan/vulkan.hpp>
