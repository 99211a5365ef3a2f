// The start of the runtime: command line, probes, CPU check, loading.
#pragma once

#include "kwgpu.h"
#include "options.h"
#include "types.h"

// gpu_init_params with the buffers its strings point into.
struct gpu_params_storage {
    char title[128];
    char title_id[16];
    gpu_init_params params;
};

// Title and title id from <app0 or .>/sce_sys/param.sfo (defaults "BRONTAGE"
// and "UNKNOWN"), the user directory (default "user"), the image's SDK
// version, the ATTRIBUTE word and the 1920x1080 output size.
void fill_gpu_init_params(const runtime_options& options, u32 sdk_version, gpu_params_storage* out);

// Which instruction kinds the rewrite handles (bit 0 MOVBE, 1 BMI1, 2 LZCNT,
// 3 F16C, 4 exact reciprocals for online play; -1 every kind), from the
// missing sets, KW_ISA_REWRITE and whether online play is configured. Prints
// the STOP line and returns false when missing sets cannot be rewritten.
bool choose_rewrite_mode(int missing_sets, const char* missing_names, bool have_table, int* mode);

// Online play is configured: KW_ONLINE begins with '1' or a matchmaking server is named.
bool online_configured();

// main: everything up to entering the game; returns the exit status of a
// probe or of a refusal.
int runtime_main(int argc, char** argv);
