// The state machine of one media player: it owns the source, refuses
// transitions that make no sense, delivers state and warning events to the
// game, and runs a controller thread that probes the streams of an added
// source, passes warnings on, watches buffering and the end of the file, and
// in auto-start mode starts playback by itself.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/kernel/thread.h"

namespace Libraries::AvPlayer {

class AvPlayerSource;

enum class AvState : u32 {
    Unknown = 0,
    Initial = 1,
    AddingSource = 2,
    Ready = 3,
    Play = 4,
    Stop = 5,
    EndOfFile = 6,
    Pause = 7,
    C0x08 = 8,
    Jump = 9,
    TrickMode = 10,
    C0x0B = 11,
    Buffering = 12,
    Starting = 13,
    Error = 14,
};
// The state's name; empty outside 0 to 14.
std::string_view AvStateName(AvState state);

enum class AvPlayerEvents : u32 {
    StateStop = 0x01,
    StateReady = 0x02,
    StatePlay = 0x03,
    StatePause = 0x04,
    StateBuffering = 0x05,
    TimedTextDelivery = 0x10,
    WarningId = 0x20,
    Encryption = 0x30,
    DrmError = 0x40,
};
// The event's name; empty for an id without one.
std::string_view AvPlayerEventName(AvPlayerEvents event);

// One entry of the controller's queue.
struct AvPlayerEvent {
    enum Kind : u32 {
        Warning = 22,     // payload: the warning code
        SourceAdded = 40, // the streams are to be probed
    };
    u32 kind;
    u32 payload;
};

class AvPlayerState : public AvPlayerStateCallback {
public:
    // Starts the controller thread.
    explicit AvPlayerState(const AvPlayerInitData& init_data, AvPlayerClock clock = {});
    // Destroys the source with its threads, then stops the controller.
    ~AvPlayerState() override;

    AvPlayerState(const AvPlayerState&) = delete;
    AvPlayerState& operator=(const AvPlayerState&) = delete;

    void PostInit(const AvPlayerPostInitData& post_init_data);
    void SetAvSyncMode(AvPlayerAvSyncMode sync_mode);
    bool AddSource(std::string_view path, AvPlayerSourceType source_type);
    s32 GetStreamCount();
    bool GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    bool EnableStream(u32 stream_index);
    bool Start();
    bool Stop();
    bool Pause();
    bool Resume();
    bool SetLooping(bool is_looping);
    bool GetVideoData(AvPlayerFrameInfo& video_info);
    bool GetVideoData(AvPlayerFrameInfoEx& video_info);
    bool GetAudioData(AvPlayerFrameInfo& audio_info);
    bool IsActive();
    u64 CurrentTime();

    AvState State() const { return current_state.load(); }

    // On the controller thread (the game closing the player from an event
    // it delivers) the state cannot go away under that thread: it stores
    // free_player, which the thread runs as its last step, and answers true.
    // Elsewhere it answers false and the caller frees the player itself.
    bool CloseOnControllerThread(std::function<void()> free_player);

    // AvPlayerStateCallback, for the source's threads.
    AvPlayerAvSyncMode GetSyncMode() override { return sync_mode.load(); }
    void OnWarning(u32 id) override;
    void OnError() override;
    void OnEOF() override;

private:
    using Events = std::vector<AvState>;

    static void DefaultEventCallback(void* handle, s32 event_id, s32 source_id, void* event_data);
    static void AutoPlayEventCallback(void* handle, s32 event_id, s32 source_id, void* event_data);
    void StartAutomatically();

    bool SetState(AvState state);
    bool IsStateTransitionValid(AvState state) const;
    void OnPlaybackStateChanged(AvState state);
    void EmitEvent(AvPlayerEvents event, void* event_data = nullptr);
    void Deliver(const Events& states);
    void AddEvent(AvPlayerEvent event);

    // Stop's steps with the source lock held; the state to report is added.
    bool StopLocked(Events& events);

    void ControllerThread(std::stop_token stop);
    void ProcessEvent();
    void UpdateBufferingState();

    std::unique_ptr<AvPlayerSource> up_source;
    AvPlayerInitData init_data{};
    AvPlayerPostInitData post_init_data{};
    AvPlayerEventReplacement event_replacement{};
    char default_language[4]{};
    AvPlayerClock clock;
    std::atomic<AvPlayerAvSyncMode> sync_mode{AvPlayerAvSyncMode::Default};
    std::atomic<AvState> current_state{AvState::Unknown};
    std::atomic<AvState> previous_state{AvState::Unknown};
    // Set once StateStop went out for this playback (or a stop was made).
    std::atomic<bool> has_stop_event{false};

    // Lock order: event mutex, then source lock or queue mutex, then state mutex.
    std::shared_mutex source_mutex;
    std::mutex state_mutex;
    std::mutex event_handler_mutex;

    std::atomic<std::thread::id> controller_id{};
    std::atomic<bool> closing{false};
    std::function<void()> free_player;
    Kernel::Thread controller_thread;
    std::mutex event_queue_mutex;
    std::queue<AvPlayerEvent> event_queue;
};

} // namespace Libraries::AvPlayer
