// A presenter as video out sees it, recording what the driver asks of it:
// the frames it prepares (from which buffer, on which kind of request) and
// presents, and the HDR and gamma settings. Its frames are tokens that the
// driver only passes on.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "core/libraries/videoout/video_out_records.h"
#include "video_core/renderer_vulkan/presenter/presenter_link.h"

namespace VoTest {

enum class Prepared { Buffer, BlankFlip, BlankFrame, LastFrame };

struct Preparation {
    Prepared kind;
    u64 address; // Buffer: the flipped buffer
    u32 width;   // Buffer: its group's width
};

struct Presentation {
    const Vulkan::Frame* frame;
    bool reused;
    u64 vblank_count; // what `on_present` answered
};

class RecordingPresenter : public Libraries::VideoOut::PresenterLink {
public:
    VideoCore::TextureCache* GetTextureCache() override { return nullptr; }
    void AddVideoOutAddress(u64 address) override {
        std::scoped_lock lock{mutex};
        addresses.push_back(address);
    }
    Vulkan::Frame* PrepareFrame(const Libraries::VideoOut::BufferAttributeGroup& group, u64 address) override {
        return Prepare({Prepared::Buffer, address, group.attrib.width});
    }
    Vulkan::Frame* PrepareBlankFrame(bool present_thread) override {
        return Prepare({present_thread ? Prepared::BlankFrame : Prepared::BlankFlip, 0, 0});
    }
    Vulkan::Frame* PrepareLastFrame() override {
        std::scoped_lock lock{mutex};
        if (presented.empty()) {
            return nullptr;
        }
        preparations.push_back({Prepared::LastFrame, 0, 0});
        return const_cast<Vulkan::Frame*>(presented.back().frame);
    }
    void Present(Vulkan::Frame* frame, bool reused) override {
        std::function<u64()> ask;
        {
            std::scoped_lock lock{mutex};
            ask = on_present;
        }
        const u64 vblank = ask ? ask() : 0;
        std::scoped_lock lock{mutex};
        presented.push_back({frame, reused, vblank});
    }
    // What every later presentation asks, on the presenting thread (which
    // may be presenting already).
    void OnPresent(std::function<u64()> ask) {
        std::scoped_lock lock{mutex};
        on_present = std::move(ask);
    }
    bool NeedsRedraw() override {
        redraw_asks.fetch_add(1);
        return needs_redraw.load();
    }
    u64 FrameTraceId(const Vulkan::Frame& frame) const override { return Index(&frame) + 100; }
    bool FrameReady(const Vulkan::Frame&) const override { return frames_ready.load(); }
    bool IsHdrAvailable() const override { return hdr_available.load(); }
    void SetHdr(bool on) override {
        std::scoped_lock lock{mutex};
        hdr_calls.push_back(on);
    }
    void SetGamma(f32 value) override {
        std::scoped_lock lock{mutex};
        gammas.push_back(value);
    }

    std::vector<Preparation> Preparations() {
        std::scoped_lock lock{mutex};
        return preparations;
    }
    std::vector<Presentation> Presented() {
        std::scoped_lock lock{mutex};
        return presented;
    }
    // The presentations of frames prepared as `kind`.
    std::vector<Presentation> Presented(Prepared kind) {
        std::scoped_lock lock{mutex};
        std::vector<Presentation> of_kind;
        for (const Presentation& p : presented) {
            // A frame prepared before a Clear is no longer known.
            const std::size_t index = Index(p.frame);
            if (index < preparations.size() && preparations[index].kind == kind) {
                of_kind.push_back(p);
            }
        }
        return of_kind;
    }
    std::vector<Preparation> Preparations(Prepared kind) {
        std::scoped_lock lock{mutex};
        std::vector<Preparation> of_kind;
        for (const Preparation& p : preparations) {
            if (p.kind == kind) {
                of_kind.push_back(p);
            }
        }
        return of_kind;
    }
    std::size_t Count(Prepared kind) {
        std::scoped_lock lock{mutex};
        std::size_t n = 0;
        for (const Preparation& p : preparations) {
            n += p.kind == kind ? 1 : 0;
        }
        return n;
    }
    void Clear() {
        std::scoped_lock lock{mutex};
        preparations.clear();
        presented.clear();
        hdr_calls.clear();
        gammas.clear();
    }
    // The preparation a frame token stands for.
    std::size_t Index(const Vulkan::Frame* frame) const {
        return static_cast<std::size_t>(reinterpret_cast<const char*>(frame) - tokens.data());
    }

    std::atomic<bool> hdr_available{false};
    // What NeedsRedraw answers, and how often the driver asked.
    std::atomic<bool> needs_redraw{false};
    std::atomic<u64> redraw_asks{0};
    // Whether the GPU has finished the frames prepared so far.
    std::atomic<bool> frames_ready{true};
    std::mutex mutex;
    std::vector<u64> addresses;
    std::vector<bool> hdr_calls;
    std::vector<f32> gammas;

private:
    std::function<u64()> on_present; // under mutex
    Vulkan::Frame* Prepare(const Preparation& preparation) {
        std::scoped_lock lock{mutex};
        preparations.push_back(preparation);
        return reinterpret_cast<Vulkan::Frame*>(&tokens[(preparations.size() - 1) % tokens.size()]);
    }

    std::array<char, 4096> tokens{};
    std::vector<Preparation> preparations;
    std::vector<Presentation> presented;
};

} // namespace VoTest
