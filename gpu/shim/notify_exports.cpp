// The overlay's notifications. There is no overlay to show them, so they
// show nothing; nothing waits on them and none reports a result.
#include "kwgpu.h"

extern "C" void kwgpu_toast(const char*) {}
extern "C" void kwgpu_toast_icon(const char*, const void*, size_t) {}
extern "C" void kwgpu_toast_trophy(const char*, const char*, const void*, size_t) {}
extern "C" void kwgpu_trophy_setup(const char* const[9], const trophy_info*, int, const uint32_t[4]) {}
