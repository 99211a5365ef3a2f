// The console's font library on FreeType: libraries and renderers are tagged
// handles with no state beyond their validity; fonts are slots of up to four
// FreeType faces (the game's own file or memory image, or the host fonts that
// stand in for the console's system set) with a pixel scale and an
// emboldening weight; glyphs are drawn one at a time into the game's 8-bit or
// 32-bit surface. Results are 0 or the library's 0x8046xxxx codes.
#pragma once

#include "types.h"

extern "C" {
// The counters line printed at exit.
void runtime_font_report();

const void* runtime_font_resolve(const char* name);
}
