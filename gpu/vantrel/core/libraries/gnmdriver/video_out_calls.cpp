// This build of the library has no video output: no port exists, so every
// handle is unknown (0x8029000B) and no flip can be queued.
#include "core/libraries/gnmdriver/video_out_calls.h"

namespace Libraries::GnmDriver {

namespace {

constexpr s32 kErrorInvalidHandle = static_cast<s32>(0x8029000Bu);

s32 SubmitEopFlip(s32, u32, u32, s64, void*) {
    return kErrorInvalidHandle;
}

s32 GetBufferLabelAddress(s32, std::uintptr_t*) {
    return kErrorInvalidHandle;
}

} // namespace

VideoOutCalls SystemVideoOut() {
    return {&SubmitEopFlip, &GetBufferLabelAddress};
}

} // namespace Libraries::GnmDriver
