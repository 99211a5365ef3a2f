// The pad library: the console's controller input, served from SDL3's
// gamepad, keyboard and mouse.
#pragma once

extern "C" {

// Starts SDL's gamepad subsystem, looks for a gamepad for about 300 ms and
// prints "Gamepad: type=... south=... east=... west=... north=... name=..."
// for the first one (result 1) or "Gamepad: none" (result 0); stops the
// subsystem again.
int runtime_pad_describe();
}
