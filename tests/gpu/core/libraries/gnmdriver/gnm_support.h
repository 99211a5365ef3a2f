// What the graphics driver's tests share: a command processor that records
// the submissions and raises GpuIdle on demand, a video output that answers
// as the test sets it, and a driver installed over both.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "common/singleton.h"
#include "core/libraries/gnmdriver/command_processor.h"
#include "core/libraries/gnmdriver/gnm_driver.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/loader/symbols_resolver.h"
#include "core/platform/irq_controller.h"
#include "video_core/amdgpu/liverpool.h"

namespace GnmTest {

struct Submission {
    const u32* dcb;
    std::size_t dcb_dwords;
    const u32* ccb;
    std::size_t ccb_dwords;
    std::vector<u32> dcb_copy; // what the DCB held when submitted
    bool carries_flip = false;
};

struct AscSlice {
    u32 vqid;
    const u32* dwords;
    std::size_t size;
};

// Its compute-queue table is the command processor's kind, reserved as the
// command processor reserves it.
class FakeProcessor final : public Libraries::GnmDriver::CommandProcessor {
public:
    FakeProcessor() { asc_queues.Reserve(2048); }
    void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb, bool carries_flip) override {
        std::scoped_lock lock{mutex};
        submissions.push_back(
            {dcb.data(), dcb.size(), ccb.data(), ccb.size(), {dcb.begin(), dcb.end()}, carries_flip});
    }
    void SubmitDone() override { ++submit_dones; }
    bool IsGpuIdle() const override { return idle.load(); }
    Common::SlotVector<Libraries::GnmDriver::AscQueueInfo>& AscQueues() override { return asc_queues; }
    void SubmitAsc(u32 vqid, std::span<const u32> acb) override {
        std::scoped_lock lock{mutex};
        asc_slices.push_back({vqid, acb.data(), acb.size()});
    }
    std::vector<AscSlice> TakeAscSlices() {
        std::scoped_lock lock{mutex};
        return std::exchange(asc_slices, {});
    }

    std::vector<Submission> Submissions() {
        std::scoped_lock lock{mutex};
        return submissions;
    }
    std::size_t Count() {
        std::scoped_lock lock{mutex};
        return submissions.size();
    }
    // What the command processor's thread does at the end of a pass.
    void RaiseGpuIdle() { driver->OnGpuIdle(); }

    std::atomic<bool> idle{true};
    std::atomic<int> submit_dones{0};
    Libraries::GnmDriver::Driver* driver = nullptr;

private:
    std::mutex mutex;
    std::vector<Submission> submissions;
    std::vector<AscSlice> asc_slices;
    Common::SlotVector<Libraries::GnmDriver::AscQueueInfo> asc_queues;
};

// One video output per process: its functions are plain function pointers.
struct FakeVideoOut {
    struct Flip {
        s32 handle;
        u32 buffer;
        u32 mode;
        s64 arg;
        void* extra;
    };
    static inline s32 flip_result = 0;
    static inline s32 label_result = 16;
    static inline std::uintptr_t labels = 0;
    static inline std::vector<Flip> flips;
    static inline std::vector<s32> label_handles;

    static void Reset() {
        flip_result = 0;
        label_result = 16;
        labels = 0;
        flips.clear();
        label_handles.clear();
    }
    static Libraries::GnmDriver::VideoOutCalls Calls() {
        return {[](s32 handle, u32 buffer, u32 mode, s64 arg, void* extra) {
                    flips.push_back({handle, buffer, mode, arg, extra});
                    return flip_result;
                },
                [](s32 handle, std::uintptr_t* out) {
                    label_handles.push_back(handle);
                    *out = labels;
                    return label_result;
                }};
    }
};

// A driver over a FakeProcessor, installed for the entry points while alive.
struct InstalledDriver {
    explicit InstalledDriver(u32 sdk_version = 0, bool neo = false)
        : driver(fake, {sdk_version, neo, (FakeVideoOut::Reset(), FakeVideoOut::Calls())}) {
        fake.driver = &driver;
        Libraries::GnmDriver::InstallDriver(&driver);
    }
    ~InstalledDriver() { Libraries::GnmDriver::InstallDriver(nullptr); }
    InstalledDriver(const InstalledDriver&) = delete;
    InstalledDriver& operator=(const InstalledDriver&) = delete;

    FakeProcessor fake;
    Libraries::GnmDriver::Driver driver;
};

// The kernel's SDK-version answer, as the test sets it.
struct RecordedSdk {
    static inline s32 result = 0;
    static inline s32 version = 0;
    static s32 Query(s32* out) {
        *out = version;
        return result;
    }
};

// The system's registration with a recorded SDK query and the fake video
// output: a real command processor, no presenter.
struct Registered {
    explicit Registered(s32 sdk_result = 0, s32 sdk_version = 0x4508101) {
        RecordedSdk::result = sdk_result;
        RecordedSdk::version = sdk_version;
        Libraries::GnmDriver::HostServices host;
        host.get_compiled_sdk_version = &RecordedSdk::Query;
        host.is_neo_mode = [] { return 0; };
        FakeVideoOut::Reset();
        host.video_out = FakeVideoOut::Calls();
        Libraries::GnmDriver::RegisterLibWith(&sym, host);
    }
    // The command processor's thread signals the process's interrupt
    // controller: it stops, and the handler goes, before the test's statics.
    ~Registered() {
        Libraries::GnmDriver::liverpool.reset();
        Common::Singleton<Platform::IrqController>::Instance()->Unregister(Platform::InterruptId::GpuIdle, nullptr);
        Libraries::GnmDriver::InstallDriver(nullptr);
    }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;
    Core::Loader::SymbolsResolver sym;
};

} // namespace GnmTest
