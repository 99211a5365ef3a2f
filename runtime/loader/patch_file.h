// The patch file ("Q7PATCH2"): byte ranges written over the loaded image after
// the relocation pass; 64-bit pointers in them that land on image-relative
// relocation slots are rebased from the file's assumed base to the image.
#pragma once

#include "boot_file.h"

struct patch_counts {
    u64 writes = 0;
    u64 bytes = 0;
    u64 rebased = 0;
};

constexpr u64 kMaxPatchBytes = 4096;

// Applies every entry in file order. Returns null, or the error's message;
// entries applied before a failing one stay applied.
const char* patch_file_apply(const char* path, const boot_file& boot, patch_counts* counts);

// Start-up: applies the file and prints the "Patches: ..." line; any error is
// a load error (exit 1).
void runtime_apply_patches(const char* path, const boot_file& boot);
