// The render thread's spin loops on GPU labels become sleeping waits: each
// loop found by signature is replaced by a call into a stub (one 64-byte slot
// of the label-wait page) that blocks in the GPU library until the label
// reaches the awaited value.
#pragma once

#include <vector>

#include "types.h"

struct kw_signature;
class kw_signature_hits;

constexpr u64 kLabelWaitSlotBytes = 64;
constexpr u64 kLabelWaitStubBytes = 63;
constexpr u64 kRedZoneBytes = 128;

// The signatures of the render thread's spin loops.
void runtime_label_wait_signatures(std::vector<const kw_signature*>* out);
// Patches the loops found by the signatures' hits (without hits they are
// searched over the whole image). Returns the number of loops patched;
// prints the "GPU waits: ..." line.
unsigned runtime_label_wait_install(u8* image, u64 length, u8* page, u64 page_size,
                                    const kw_signature_hits* hits = nullptr);

extern "C" {
// The 64-bit word at the label once its low 32 bits have reached value
// (signed 32-bit difference); returns at once when they already have.
u64 runtime_wait_label(const volatile void* label, u32 value);
// What the stubs call: runtime_wait_label with the caller's whole extended
// (x87/SSE/AVX/AVX-512) state saved and restored around it, since the game's
// loop keeps vector values live across the wait. Written in assembly.
u64 runtime_wait_label_preserving(const volatile void* label, u32 value);
}
