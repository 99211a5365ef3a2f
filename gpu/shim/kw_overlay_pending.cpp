// The stand-in for the overlay while the library has none. It is not Ready(),
// so the dialog exports open no choice; it is never Visible, draws nothing
// and shows no notice; the input hooks take nothing; it decodes no picture
// and reads no file.
#include <atomic>
#include <mutex>

#include "kw_overlay.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace KwPng {

bool LoadRgba(const char*, Image&) { return false; }
bool DecodeRgba(const unsigned char*, size_t, Image&) { return false; }

} // namespace KwPng

namespace KwOverlay {

namespace {
// No choice has opened yet: reads as cancelled.
std::atomic<int> choice_result{-2};
std::mutex last_mutex;
ChoiceRequest last;
TextEntryState last_entry;
// done in the high half, total in the low: one store keeps the pair whole.
std::atomic<u64> shader_prefetch{0};
std::atomic<u64> background_loading{0};
} // namespace

void SetShaderPrefetch(u32 done, u32 total) {
    shader_prefetch.store((u64{done} << 32) | total, std::memory_order_relaxed);
}
Progress ShaderPrefetch() {
    const u64 value = shader_prefetch.load(std::memory_order_relaxed);
    return {static_cast<u32>(value >> 32), static_cast<u32>(value)};
}

void SetBackgroundLoading(u32 done, u32 total) {
    background_loading.store((u64{done} << 32) | total, std::memory_order_relaxed);
}
Progress BackgroundLoading() {
    const u64 value = background_loading.load(std::memory_order_relaxed);
    return {static_cast<u32>(value >> 32), static_cast<u32>(value)};
}

namespace {
std::mutex compile_note_mutex;
CompileNote compile_note;
} // namespace

void NoteShaderCompiles(u32 pending, u32 new_compiles) {
    std::scoped_lock lock{compile_note_mutex};
    ++compile_note.calls;
    compile_note.pending = pending;
    compile_note.compiles += new_compiles;
}
CompileNote ShaderCompiles() {
    std::scoped_lock lock{compile_note_mutex};
    return compile_note;
}

void Init(const Vulkan::Instance&, vk::Format, u32) {}
void SetLoading(bool, u32, u32) {}
bool Visible() { return false; }
void Render(vk::CommandBuffer, vk::ImageView, vk::Extent2D) {}
void ShowNotice(const std::string&, int) {}

bool Ready() { return false; }
void UpdateTextInput(SDL_Window*) {}
bool HandleEvent(const SDL_Event&) { return false; }
bool CapturesInput() { return false; }
void SetTextEntry(bool active, const std::string& prompt, const std::string& text) {
    std::lock_guard lock(last_mutex);
    last_entry = {active, prompt, text};
}

void BeginChoice(const std::string& title, const std::vector<std::string>& items, std::vector<KwPng::Image> pictures,
                 int default_index, const std::string& message, KwPng::Image picture) {
    std::lock_guard lock(last_mutex);
    last = {title, items, pictures.size(), default_index, message, !picture.empty()};
    choice_result.store(-1);
}

ChoiceRequest LastChoice() {
    std::lock_guard lock(last_mutex);
    return last;
}

int PollChoice() { return choice_result.load(); }

} // namespace KwOverlay

namespace KwOverlay {

TextEntryState LastTextEntry() {
    std::lock_guard lock(last_mutex);
    return last_entry;
}

} // namespace KwOverlay
