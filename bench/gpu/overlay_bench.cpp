// The overlay's cost per presented frame: one visible Render with the notice
// shown (recording only, on lavapipe without the validation layer) next to
// Dear ImGui's own NewFrame and Render of the same window in the same run.
// Goal: at most 1.5 times ImGui alone, and no heap allocation per frame
// after the first (the counters from the hook below: allocs_per_frame counts
// the whole process, overlay_allocs_per_frame leaves out the allocations the
// Vulkan driver makes itself, which lavapipe does for every recorded command).
#include <benchmark/benchmark.h>

#include <link.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include <imgui.h>

#include "overlay_harness.h"

namespace {
std::atomic<u64> heap_calls{0};
std::atomic<u64> driver_heap_calls{0};
// The address ranges of the loaded Vulkan drivers' code, found once the
// device exists; read by the hook without a lock.
struct Range {
    uintptr_t begin;
    uintptr_t end;
};
constexpr int kMaxRanges = 16;
Range driver_ranges[kMaxRanges];
std::atomic<int> driver_range_count{0};

void Count(const void* caller) {
    heap_calls.fetch_add(1, std::memory_order_relaxed);
    const auto address = reinterpret_cast<uintptr_t>(caller);
    const int count = driver_range_count.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        if (address >= driver_ranges[i].begin && address < driver_ranges[i].end) {
            driver_heap_calls.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

void FindDriverRanges() {
    int count = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            int& n = *static_cast<int*>(data);
            if (!info->dlpi_name || !std::strstr(info->dlpi_name, "libvulkan_")) {
                return 0;
            }
            for (int i = 0; i < info->dlpi_phnum && n < kMaxRanges; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type == PT_LOAD && (header.p_flags & PF_X)) {
                    const uintptr_t begin = info->dlpi_addr + header.p_vaddr;
                    driver_ranges[n++] = {begin, begin + header.p_memsz};
                }
            }
            return 0;
        },
        &count);
    driver_range_count.store(count, std::memory_order_release);
}
} // namespace

// Every heap allocation of the process, the library's and ImGui's included;
// the caller's address tells the driver's own.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* malloc(size_t size) {
    Count(__builtin_return_address(0));
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    Count(__builtin_return_address(0));
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    Count(__builtin_return_address(0));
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
    FindDriverRanges();
    u64 frames = 0;
    u64 allocations = 0;
    u64 driver_allocations = 0;
    for (auto _ : run) {
        run.PauseTiming();
        const vk::CommandBuffer cmdbuf = device.scheduler.CommandBuffer();
        device.target.Clear(cmdbuf, {0.0f, 0.0f, 0.0f, 1.0f});
        const u64 before = heap_calls.load(std::memory_order_relaxed);
        const u64 driver_before = driver_heap_calls.load(std::memory_order_relaxed);
        run.ResumeTiming();
        KwOverlay::Render(cmdbuf, device.target.view, device.target.extent, device.target.format);
        run.PauseTiming();
        allocations += heap_calls.load(std::memory_order_relaxed) - before;
        driver_allocations += driver_heap_calls.load(std::memory_order_relaxed) - driver_before;
        ++frames;
        device.scheduler.Flush();
        run.ResumeTiming();
    }
    device.scheduler.Finish();
    run.counters["allocs_per_frame"] = frames ? static_cast<double>(allocations) / frames : 0.0;
    run.counters["overlay_allocs_per_frame"] =
        frames ? static_cast<double>(allocations - driver_allocations) / frames : 0.0;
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
