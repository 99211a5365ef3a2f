// The allocator's implementation. The loader is opened at run time, so the
// allocator fetches every entry point through the two procedure-address
// functions the instance hands it, never by linking them.
#define VMA_STATIC_VULKAN_FUNCTIONS 0
#define VMA_DYNAMIC_VULKAN_FUNCTIONS 1
#define VMA_IMPLEMENTATION
#include <vk_mem_alloc.h>
