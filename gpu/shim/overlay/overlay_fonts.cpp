#include "overlay/overlay_fonts.h"

#include <cstdio>
#include <vector>

#include <imgui.h>

#include "overlay/kw_ui.h"
#include "overlay/overlay_internal.h"

extern "C" {
extern const unsigned char kw_dejavu_sans[];
extern const unsigned long long kw_dejavu_sans_size;
}

namespace KwOverlay::Detail {

namespace {

KwUi::ChineseFontFile cjk_font;
Texture* atlas_texture = nullptr;
std::vector<Texture*> retired_atlases;

ImFont* AddMain(ImFontAtlas* atlas, float size) {
    ImFontConfig config;
    // The bytes are the library's own: the atlas must not free them.
    config.FontDataOwnedByAtlas = false;
    return atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(kw_dejavu_sans),
                                       static_cast<int>(kw_dejavu_sans_size), size, &config);
}

// One size of the main font, with the CJK glyphs merged in while the
// Chinese texts are on.
ImFont* AddSize(ImFontAtlas* atlas, float size) {
    ImFont* font = AddMain(atlas, size);
    if (KwUi::chinese.load(std::memory_order_relaxed)) {
        KwUi::MergeChineseFont(atlas, cjk_font, size);
    }
    return font;
}

void AddOtherSizes(ImFontAtlas* atlas, float scale) {
    State& s = state();
    s.font19 = AddSize(atlas, 19.0f * scale);
    s.font22 = AddSize(atlas, 22.0f * scale);
    s.font40 = AddSize(atlas, 40.0f * scale);
}

} // namespace

void AddFirstFonts(ImFontAtlas* atlas, std::string_view language) {
    State& s = state();
    s.font18 = AddMain(atlas, 18.0f);
    // Only a Chinese menu reads and checks a system font.
    cjk_font = KwUi::WantsChinese(language) ? KwUi::FindChineseFont() : KwUi::ChineseFontFile{};
    if (!KwUi::ConfigureChineseFont(atlas, language, cjk_font) && KwUi::WantsChinese(language)) {
        std::printf("Overlay: no usable system CJK font; keeping English menu text\n");
    }
    AddOtherSizes(atlas, 1.0f);
}

void UploadFonts() {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
    KwPng::Image image;
    image.width = static_cast<u32>(width);
    image.height = static_cast<u32>(height);
    image.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    if (atlas_texture) {
        RetireTexture(atlas_texture);
        // The atlas of Init, rebuilt for the first frame's scale before it
        // was ever drawn, goes at once and keeps nothing visible.
        if (TextureDestroyed(atlas_texture)) {
            FreeTexture(atlas_texture);
        } else {
            retired_atlases.push_back(atlas_texture);
        }
    }
    atlas_texture = CreateTexture(image);
    atlas->SetTexID(Id(atlas_texture));
    // The texture holds its own copy, and the fonts are built: the font
    // files read for them go. ClearInputData would also drop the rectangles
    // of the mouse cursors that ImGui draws while the menu is open.
    atlas->ClearTexData();
    for (ImFontConfig& config : atlas->ConfigData) {
        if (config.FontDataOwnedByAtlas && config.FontData) {
            IM_FREE(config.FontData);
        }
        config.FontData = nullptr;
        config.FontDataSize = 0;
        config.FontDataOwnedByAtlas = false;
    }
}

void BuildFonts(float scale) {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    atlas->Clear();
    State& s = state();
    s.font18 = AddSize(atlas, 18.0f * scale);
    AddOtherSizes(atlas, scale);
    UploadFonts();
}

void FreeRetiredFonts() {
    std::erase_if(retired_atlases, [](Texture* texture) {
        if (!TextureDestroyed(texture)) {
            return false;
        }
        FreeTexture(texture);
        return true;
    });
}

} // namespace KwOverlay::Detail
