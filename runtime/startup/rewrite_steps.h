// The instruction rewrite's steps in start-up: keeping a matching table and
// applying it in one or two passes.
#pragma once

#include "boot_file.h"

// After the boot file is read: the table the loader loaded stays in force
// only when it matches the image as read. False after the STOP line when
// sets are missing and no table is in force (the caller exits 20).
bool isa_rewrite_adopt(const boot_file& boot, int missing_sets, const char* missing_names);

// Applies the table in force for mode (the reciprocal bit 0x10 in a second
// pass), prints the result lines and makes the block's stub area
// read+execute. Sites that cannot be emulated end the process with status
// 20. Returns whether this process computes exact reciprocals (for online
// play).
int isa_rewrite_run(const boot_file& boot, int mode, const char* missing_names, u64 page_size);
