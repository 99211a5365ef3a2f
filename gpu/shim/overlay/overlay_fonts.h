// The overlay's fonts: DejaVu Sans (carried in the library) baked at the
// sizes the windows use times the UI scale, with the CJK font merged into
// each size while the Chinese texts are on, and the atlas' texture.
#pragma once

#include <string_view>

struct ImFontAtlas;

namespace KwOverlay::Detail {

// The main font at 18 px, the Chinese merge, then the other sizes, at
// scale 1; prints the missing-font line when Chinese was asked for.
void AddFirstFonts(ImFontAtlas* atlas, std::string_view language);
// Builds the atlas and makes its texture, retiring the previous one.
void UploadFonts();
// Bakes every size again at the scale.
void BuildFonts(float scale);
// Frees atlas textures that the renderer has destroyed.
void FreeRetiredFonts();

} // namespace KwOverlay::Detail
