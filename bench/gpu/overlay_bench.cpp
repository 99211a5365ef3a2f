// The overlay's cost per presented frame: one visible Render with the notice
// shown (recording only, on lavapipe without the validation layer) next to
// Dear ImGui's own NewFrame and Render of the same window in the same run.
// Goal: at most 1.5 times ImGui alone, and no heap allocation per frame
// after the first (the allocs_per_frame counter, from the hook below).
#include <benchmark/benchmark.h>

#include <atomic>

#include <imgui.h>

#include "overlay_harness.h"

namespace {
std::atomic<u64> heap_calls{0};
} // namespace

// Every heap allocation of the process, the library's and ImGui's included.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* malloc(size_t size) {
    heap_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    heap_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    heap_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
}

namespace {

constexpr const char* kNotice = "Resolution: 1920 x 1080";

overlay_test::Device& TheDevice() {
    static overlay_test::Device device(vk::Format::eB8G8R8A8Unorm, {1920, 1080}, false);
    return device;
}

void OverlayRender(benchmark::State& run) {
    overlay_test::Device& device = TheDevice();
    device.Init();
    KwOverlay::ShowNotice(kNotice, 3'600'000);
    device.Frame(); // the first frame uploads the font atlas
    u64 frames = 0;
    u64 allocations = 0;
    for (auto _ : run) {
        run.PauseTiming();
        const vk::CommandBuffer cmdbuf = device.scheduler.CommandBuffer();
        device.target.Clear(cmdbuf, {0.0f, 0.0f, 0.0f, 1.0f});
        const u64 before = heap_calls.load(std::memory_order_relaxed);
        run.ResumeTiming();
        KwOverlay::Render(cmdbuf, device.target.view, device.target.extent, device.target.format);
        run.PauseTiming();
        allocations += heap_calls.load(std::memory_order_relaxed) - before;
        ++frames;
        device.scheduler.Flush();
        run.ResumeTiming();
    }
    device.scheduler.Finish();
    run.counters["allocs_per_frame"] = frames ? static_cast<double>(allocations) / frames : 0.0;
}
BENCHMARK(OverlayRender)->Unit(benchmark::kMicrosecond);

// The same window in a context of ImGui's own, with its default font.
void ImGuiAlone(benchmark::State& run) {
    ImGuiContext* const previous = ImGui::GetCurrentContext();
    ImGuiContext* const context = ImGui::CreateContext();
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1920.0f, 1080.0f);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoInputs |
                                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
    for (auto _ : run) {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(1908.0f, 1068.0f), ImGuiCond_Always, ImVec2(1.0f, 1.0f));
        ImGui::SetNextWindowBgAlpha(0.6f);
        if (ImGui::Begin("##notice", nullptr, flags)) {
            ImGui::TextUnformatted(kNotice);
        }
        ImGui::End();
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData());
    }
    ImGui::DestroyContext(context);
    ImGui::SetCurrentContext(previous);
}
BENCHMARK(ImGuiAlone)->Unit(benchmark::kMicrosecond);

} // namespace
