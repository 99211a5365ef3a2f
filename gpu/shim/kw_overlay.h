// What the window and the dialog exports ask of the overlay and its PNG
// decoder. Without the overlay, kw_overlay_pending.cpp stands in: it shows
// nothing, answers nothing and says so through Ready().
#pragma once

#include <string>
#include <vector>

#include <SDL3/SDL_events.h>
#include <SDL3/SDL_video.h>

#include "common/types.h"

namespace KwPng {

struct Image {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> rgba;
    bool empty() const { return rgba.empty(); }
};

bool LoadRgba(const char* path, Image& out);
bool DecodeRgba(const unsigned char* bytes, size_t size, Image& out);

} // namespace KwPng

namespace Vulkan {
class Instance;
}
// Vulkan-Hpp's types as the presenter's calls take them, declared here so
// that the window's units need not parse Vulkan-Hpp.
namespace vk {
enum class Format;
class CommandBuffer;
class ImageView;
struct Extent2D;
} // namespace vk

namespace KwOverlay {

// The presenter's calls: initialisation with the swapchain's format and
// image count, the blocking warm-up's loading state, whether anything is to
// be drawn, the drawing into the swapchain image, and a notice shown for a
// while.
void Init(const Vulkan::Instance& instance, vk::Format format, u32 image_count);
void SetLoading(bool active, u32 done, u32 total);
bool Visible();
void Render(vk::CommandBuffer cmdbuf, vk::ImageView image, vk::Extent2D extent);
void ShowNotice(const std::string& text, int duration_ms);

// True once the overlay draws and can answer choice dialogs.
bool Ready();
void UpdateTextInput(SDL_Window* window);
bool HandleEvent(const SDL_Event& event);
bool CapturesInput();
void SetTextEntry(bool active, const std::string& prompt, const std::string& text);
void BeginChoice(const std::string& title, const std::vector<std::string>& items, std::vector<KwPng::Image> pictures,
                 int default_index, const std::string& message, KwPng::Image picture);
// -1 pending, -2 cancelled, else the chosen item's index.
int PollChoice();

// What the stand-in was last asked to show, for tests of the requests.
struct ChoiceRequest {
    std::string title;
    std::vector<std::string> items;
    size_t pictures = 0;
    int default_index = 0;
    std::string message;
    bool has_picture = false;
};
ChoiceRequest LastChoice();
struct TextEntryState {
    bool active = false;
    std::string prompt;
    std::string text;
};
TextEntryState LastTextEntry();

// Progress of the disk-shader prefetch for the overlay's badge; (0, 0)
// hides it.
void SetShaderPrefetch(u32 done, u32 total);
struct Progress {
    u32 done = 0;
    u32 total = 0;
};
Progress ShaderPrefetch();
// Progress of the background pipeline warm-up for the overlay's badge; (0, 0)
// hides it.
void SetBackgroundLoading(u32 done, u32 total);
Progress BackgroundLoading();

// Shader jobs pending and newly compiled shaders for the compile indicator.
void NoteShaderCompiles(u32 pending, u32 new_compiles);
struct CompileNote {
    u32 calls = 0;
    u32 pending = 0;
    u64 compiles = 0;
};
CompileNote ShaderCompiles();

} // namespace KwOverlay
