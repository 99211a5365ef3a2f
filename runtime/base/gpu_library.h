// Whether the GPU library is in use in this process: start-up sets it right
// before it initialises the library; the fault handler, the exit report and
// the patches read it.
#pragma once

void runtime_set_gpu_enabled(bool enabled);
bool runtime_gpu_enabled();
