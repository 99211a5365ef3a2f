// The --vulkan-only probe: proves that the first Vulkan device can record,
// submit and read back work.
#pragma once

// Fills a 4096-byte host-coherent buffer on the GPU and checks it on the host.
// Prints the device and PASS/FAIL on standard output, failures of Vulkan calls
// on standard error; returns the exit status (0 pass, 1 fail).
int vulkan_smoke();
