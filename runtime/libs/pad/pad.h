// The console's pad library for one user and one controller: the first SDL3
// gamepad, the keyboard and the mouse, with button maps, touch-pad
// emulation, mouse aim, rumble, and recorded, replayed or scripted input.
// Results are 0, a count or handle, or one of the library's 0x8092xxxx codes.
#pragma once

extern "C" {
// "Runtime: pad reads=..., gamepad=..." for the exit report.
void runtime_pad_report();

const void* runtime_pad_resolve(const char* name);
}
