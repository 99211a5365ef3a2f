// The in-game overlay: Dear ImGui windows drawn over every presented frame
// (menu, notices, status badges, choice dialogs, text entry, toasts and the
// trophy list), the input it takes from the window thread first, and the PNG
// decoder of the pictures it shows. One process-wide object of static
// functions; every operation may be called before Init and then shows and
// consumes nothing.
#pragma once

#include <string>
#include <vector>

#include <SDL3/SDL_events.h>

#include "common/types.h"
#include "kw_load_status.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace KwPng {

struct Image {
    u32 width = 0;
    u32 height = 0;
    std::vector<u8> rgba; // width * height * 4 bytes, rows from the top
    bool empty() const { return rgba.empty(); }
};

// Files and buffers above 64 MiB and pictures above 4096 x 4096 (or
// max_side) fail, the size read from the header before anything is decoded;
// only a regular file is read. A failure leaves the image empty.
bool LoadRgba(const char* path, Image& out);
bool DecodeRgba(const unsigned char* bytes, size_t size, Image& out, u32 max_side = 4096);
// The width and height in a PNG's header; false when bytes do not begin
// with a PNG signature and header chunk.
bool ReadSize(const unsigned char* bytes, size_t size, u32& width, u32& height);

} // namespace KwPng

namespace KwOverlay {

// Once: the ImGui context, fonts, theme and the renderer on the device; once
// they are made, the window's input hooks. The overlay records into the
// present scheduler's command buffers, and reuses its memory once the
// scheduler's tick that used it has completed.
void Init(const Vulkan::Instance& instance, vk::Format surface_format, u32 image_count,
          Vulkan::Scheduler& present_scheduler);
// Before the device goes: the window's input hooks are removed, the
// renderer's device objects are destroyed once the GPU is done with them,
// and the overlay draws nothing more in this process.
void Shutdown();
// Something of the overlay must be drawn this frame.
bool Visible();
// Draws one overlay frame over the image (in colour-attachment layout) and
// records nothing while Visible is false. format is the view's format;
// undefined stands for the surface format given to Init. A frame shown
// again (`new_frame` false: a redraw between the game's flips) leaves the
// frame time, and so the performance line's frame rate, to the game's
// frames.
void Render(vk::CommandBuffer cmdbuf, vk::ImageView view, vk::Extent2D extent,
            vk::Format format = vk::Format::eUndefined, bool new_frame = true);
// A frame reached the window without the overlay (Visible was false).
void NoteFrameWithoutOverlay();
// The window's picture misses something of the overlay: it has a change to
// show or to take away since the last frame that reached the window, or it
// moves by itself (toasts). Without a flip, the presenter shows the last
// frame again for it; when false, nothing needs drawing.
bool NeedsRedraw();
// Shows text in the bottom-right corner for duration_ms.
void ShowNotice(const std::string& text, int duration_ms);

// True once Init succeeded: the overlay draws and answers choice dialogs.
bool Ready();
// True while the menu wants the window's text input events.
bool WantsTextInput();
// True when the overlay consumed the event and the window must drop it.
bool HandleEvent(const SDL_Event& event);
bool CapturesInput();
void SetTextEntry(bool active, const std::string& prompt, const std::string& text);
void BeginChoice(const std::string& title, const std::vector<std::string>& items, std::vector<KwPng::Image> pictures,
                 int default_index, const std::string& message, KwPng::Image picture);
// -1 pending, -2 cancelled, else the chosen item's index.
int PollChoice();

// What the choice dialog and the text-entry box hold now, for tests.
struct ChoiceView {
    bool open = false;
    std::string title;
    std::string text;
    std::vector<std::string> items;
    int selected = 0;
    size_t pending_pictures = 0; // decoded, waiting for the next frame
    bool extra_picture = false;  // the picture beside the text has pixels
    size_t textures = 0;
    size_t retired = 0; // textures waiting for the renderer to destroy them
};
ChoiceView ChoiceState();
struct TextEntryView {
    bool shown = false;
    std::string title;
    std::string text;
};
TextEntryView TextEntryState();

// The load status the overlay shows, by the names its callers know.
using KwLoadStatus::BackgroundLoading;
using KwLoadStatus::CompileNote;
using KwLoadStatus::NoteShaderCompiles;
using KwLoadStatus::Progress;
using KwLoadStatus::SetBackgroundLoading;
using KwLoadStatus::SetLoading;
using KwLoadStatus::SetShaderPrefetch;
using KwLoadStatus::ShaderCompiles;
using KwLoadStatus::ShaderPrefetch;

} // namespace KwOverlay
