/*
 * Player calls take source_mutex, check the current state, act on the source and collect the
 * states to report, which go out as events once the lock is released. Probing an added source and
 * passing on a warning are queued instead, and the controller thread drains that queue. When the
 * queue is empty, the thread polls the state for starvation, refilled buffers and the end of the
 * file. Events leave through the callback that the constructor puts into init_data; it forwards
 * them to the game or, in auto-start mode, turns StateReady into a start.
 */
#include "core/libraries/avplayer/avplayer_state.h"

#include <chrono>
#include <cstring>
#include <optional>

#include "common/logging/log.h"
#include "common/thread.h"
#include "core/libraries/avplayer/avplayer_source.h"

namespace Libraries::AvPlayer {

namespace {

// The controller's pause when it has nothing queued.
constexpr auto kIdleSleep = std::chrono::milliseconds(5);
// Buffering ends above this many demuxed video packets.
constexpr u32 kBufferedPackets = 10;

// A code may fill all four bytes without a terminator, so the length is bounded: "eng" with a zero
// byte gives three characters. The view points into the array, which must outlive it.
std::string_view LanguageOf(const char (&code)[4]) { return std::string_view(code, strnlen(code, 4)); }

} // namespace

// The names stand in the order of the enum's numbers, Unknown at 0 up to Error at 14. A state
// added to the enum needs its name at the same position.
std::string_view AvStateName(AvState state) {
    constexpr std::string_view names[] = {"Unknown", "Initial",   "AddingSource", "Ready",     "Play",
                                          "Stop",    "EndOfFile", "Pause",        "C0x08",     "Jump",
                                          "TrickMode", "C0x0B",   "Buffering",    "Starting",  "Error"};
    const u32 index = static_cast<u32>(state);
    return index < std::size(names) ? names[index] : std::string_view{};
}

std::string_view AvPlayerEventName(AvPlayerEvents event) {
    switch (event) {
    case AvPlayerEvents::StateStop:
        return "StateStop";
    case AvPlayerEvents::StateReady:
        return "StateReady";
    case AvPlayerEvents::StatePlay:
        return "StatePlay";
    case AvPlayerEvents::StatePause:
        return "StatePause";
    case AvPlayerEvents::StateBuffering:
        return "StateBuffering";
    case AvPlayerEvents::TimedTextDelivery:
        return "TimedTextDelivery";
    case AvPlayerEvents::WarningId:
        return "WarningId";
    case AvPlayerEvents::Encryption:
        return "Encryption";
    case AvPlayerEvents::DrmError:
        return "DrmError";
    }
    return {};
}

// The game's callbacks stay in event_replacement, while init_data, which AddSource also hands to
// the source, gets this object and one of its own two callbacks.
AvPlayerState::AvPlayerState(const AvPlayerInitData& init_data_, AvPlayerClock clock_)
    : init_data(init_data_), event_replacement(init_data_.event_replacement), clock(std::move(clock_)) {
    // Without a game callback nobody would hear StateReady and answer it with Start, so auto-start
    // is then on whatever the flag says.
    const bool auto_start = !event_replacement.event_callback || init_data_.auto_start != 0;
    init_data.event_replacement = {this, auto_start ? &AvPlayerState::AutoPlayEventCallback
                                                    : &AvPlayerState::DefaultEventCallback};
    if (init_data_.default_language) {
        // Copies at most four bytes and no terminator. The array starts zeroed, so "en" leaves two
        // zero bytes behind it, and LanguageOf copes with a full one.
        std::memcpy(default_language, init_data_.default_language, strnlen(init_data_.default_language, 4));
    }
    SetState(AvState::Initial);
    // Comes last: the thread at once reads the state, the queue and the closing flag.
    controller_thread.Run([this](std::stop_token stop) { ControllerThread(stop); });
}

AvPlayerState::~AvPlayerState() {
    {
        std::unique_lock lock(source_mutex);
        // Waits for calls that still hold the lock. The source's callbacks OnWarning, OnError and
        // OnEOF take only the queue or the state mutex, so a source thread can finish one while
        // this lock is held.
        up_source.reset();
    }
    // Until this returns the controller may still handle an event; its uses of up_source check for
    // null under the source lock.
    controller_thread.Stop();
    std::lock_guard lock(event_queue_mutex);
    event_queue = {};
}

// Past the id check this runs on the controller thread, which is also the one that later reads
// free_player, so that member needs no lock. The loop sees closing only after the current event's
// callback has returned.
bool AvPlayerState::CloseOnControllerThread(std::function<void()> free) {
    if (std::this_thread::get_id() != controller_id.load()) {
        return false;
    }
    free_player = std::move(free);
    closing.store(true);
    return true;
}

void AvPlayerState::PostInit(const AvPlayerPostInitData& data) { post_init_data = data; }

void AvPlayerState::SetAvSyncMode(AvPlayerAvSyncMode mode) { sync_mode.store(mode); }

// The handle is the AvPlayerState given to EmitEvent, not the game's object; the game gets its own
// object_ptr back. The source id passed on is 0 in every case.
void AvPlayerState::DefaultEventCallback(void* handle, s32 event_id, s32, void* event_data) {
    const AvPlayerEventReplacement& game = static_cast<AvPlayerState*>(handle)->event_replacement;
    if (game.event_callback) {
        game.event_callback(game.object_ptr, event_id, 0, event_data);
    }
}

// StateReady ends here in auto-start mode: the game gets no such event, and its first news of a
// successful start is StatePlay.
void AvPlayerState::AutoPlayEventCallback(void* handle, s32 event_id, s32 source_id, void* event_data) {
    if (event_id == static_cast<s32>(AvPlayerEvents::StateReady)) {
        static_cast<AvPlayerState*>(handle)->StartAutomatically();
        return;
    }
    DefaultEventCallback(handle, event_id, source_id, event_data);
}

// Picks at most one stream of each type, enables them and starts playback. The methods it calls
// take the source lock themselves, so it must run without that lock, as ProcessEvent sees to.
void AvPlayerState::StartAutomatically() {
    const s32 count = GetStreamCount();
    // Covers both a source without streams (0) and no source at all (-1).
    if (count < 1) {
        Stop();
        return;
    }
    constexpr u32 kTypes = 3; // video, audio, timed text
    std::optional<u32> chosen[kTypes];
    const std::string_view wanted = LanguageOf(default_language);
    // With "fra" wanted, the streams video, audio "eng", audio "fra" give 0 for video and 2 for
    // audio; another "fra" audio stream after them would replace 2. With no wanted language the
    // first of each type stays.
    for (u32 i = 0; i < static_cast<u32>(count); ++i) {
        AvPlayerStreamInfo info{};
        if (!GetStreamInfo(i, info)) {
            Stop();
            return;
        }
        const u32 type = static_cast<u32>(info.type);
        if (type >= kTypes) {
            continue;
        }
        char code[4];
        std::memcpy(code, type == static_cast<u32>(AvPlayerStreamType::TimedText) ? info.details.subs.language_code
                                                                                   : info.details.video.language_code,
                    sizeof code);
        // The first stream of its type, or a later one in the wanted language.
        if (!chosen[type] || (!wanted.empty() && LanguageOf(code) == wanted)) {
            chosen[type] = i;
        }
    }
    for (const std::optional<u32>& stream : chosen) {
        if (stream) {
            EnableStream(*stream);
        }
    }
    // ProcessEvent has set Ready before it reports StateReady, so Start normally goes ahead
    // without stopping anything first.
    Start();
}

// Only the five targets listed have forbidden origins; a change to another state, such as Ready or
// Error, is accepted from everywhere. SetState calls this under state_mutex, so the state cannot
// change between the check and the store.
bool AvPlayerState::IsStateTransitionValid(AvState state) const {
    const AvState from = current_state.load();
    // True when the current state is one of those listed, which means the transition is refused.
    auto refused = [from](std::initializer_list<AvState> states) {
        for (const AvState s : states) {
            if (s == from) {
                return true;
            }
        }
        return false;
    };
    switch (state) {
    case AvState::Play:
        return !refused({AvState::Stop, AvState::EndOfFile, AvState::Error});
    case AvState::Pause:
        return !refused({AvState::Stop, AvState::EndOfFile, AvState::Starting, AvState::Error});
    case AvState::Jump:
        return !refused({AvState::Stop, AvState::EndOfFile, AvState::TrickMode, AvState::Starting, AvState::Error});
    case AvState::TrickMode:
        return !refused({AvState::Stop, AvState::EndOfFile, AvState::Jump, AvState::Starting, AvState::Error});
    case AvState::Buffering:
        // Pause is listed because the controller may have seen Play and a dry source just before
        // the game paused; its late change to Buffering would undo the pause.
        return !refused({AvState::Stop, AvState::EndOfFile, AvState::Pause, AvState::Starting, AvState::Error});
    default:
        return true;
    }
}

// The only writer of both state fields. A repeated state is accepted and makes previous_state
// equal to current_state, which matters to callers that go back to the previous one.
bool AvPlayerState::SetState(AvState state) {
    std::lock_guard lock(state_mutex);
    if (!IsStateTransitionValid(state)) {
        LOG_ERROR(kAvPlayerLog, "Invalid state transition: {} -> {}", AvStateName(current_state.load()),
                  AvStateName(state));
        return false;
    }
    previous_state.store(current_state.load());
    current_state.store(state);
    return true;
}

// States without an event of their own, such as Starting, EndOfFile and Error, pass silently.
void AvPlayerState::OnPlaybackStateChanged(AvState state) {
    switch (state) {
    case AvState::Ready:
        EmitEvent(AvPlayerEvents::StateReady);
        break;
    case AvState::Play:
        EmitEvent(AvPlayerEvents::StatePlay);
        break;
    case AvState::Stop:
        EmitEvent(AvPlayerEvents::StateStop);
        break;
    case AvState::Pause:
        EmitEvent(AvPlayerEvents::StatePause);
        break;
    case AvState::Buffering:
        EmitEvent(AvPlayerEvents::StateBuffering);
        break;
    default:
        break;
    }
}

// The callback gets this object as its handle, since both internal callbacks cast it back to
// AvPlayerState. The event data is only lent for the duration of the call.
void AvPlayerState::EmitEvent(AvPlayerEvents event, void* event_data) {
    LOG_INFO(kAvPlayerLog, "Sending event to the game: id = {}", AvPlayerEventName(event));
    init_data.event_replacement.event_callback(this, static_cast<s32>(event), 0, event_data);
}

// Reports in the order of the changes: a Start during Play gives StateStop, then StatePlay.
// Callers must have released source_mutex.
void AvPlayerState::Deliver(const Events& states) {
    for (const AvState state : states) {
        OnPlaybackStateChanged(state);
    }
}

// Nothing wakes the controller: an event added while it sleeps waits for the end of that idle
// pause.
void AvPlayerState::AddEvent(AvPlayerEvent event) {
    std::lock_guard lock(event_queue_mutex);
    event_queue.push(event);
}

bool AvPlayerState::AddSource(std::string_view path, AvPlayerSourceType) {
    if (path.empty()) {
        LOG_ERROR(kAvPlayerLog, "File path is empty.");
        return false;
    }
    {
        // Exclusive, because up_source itself is replaced here while other calls may be reading
        // it.
        std::unique_lock lock(source_mutex);
        if (up_source) {
            LOG_ERROR(kAvPlayerLog, "Only one source is supported.");
            return false;
        }
        up_source = std::make_unique<AvPlayerSource>(*this, clock);
        if (!up_source->Init(init_data, path)) {
            SetState(AvState::Error);
            // With the failed source gone, a later AddSource is not turned away as a second one.
            up_source.reset();
            return false;
        }
    }
    // The state changes before the event is queued. The other way round, the controller could
    // probe the source and set Ready first, and AddingSource would then overwrite it.
    SetState(AvState::AddingSource);
    AddEvent({AvPlayerEvent::SourceAdded, 0});
    return true;
}

s32 AvPlayerState::GetStreamCount() {
    std::shared_lock lock(source_mutex);
    if (!up_source) {
        LOG_ERROR(kAvPlayerLog, "Could not get stream count. No source.");
        return -1;
    }
    return static_cast<s32>(up_source->GetStreamCount());
}

bool AvPlayerState::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    std::shared_lock lock(source_mutex);
    if (!up_source) {
        LOG_ERROR(kAvPlayerLog, "Could not get stream {} info. No source.", stream_index);
        return false;
    }
    return up_source->GetStreamInfo(stream_index, info);
}

bool AvPlayerState::EnableStream(u32 stream_index) {
    std::shared_lock lock(source_mutex);
    return up_source && up_source->EnableStream(stream_index);
}

// The caller holds source_mutex, shared or exclusive, and delivers the events after releasing it.
// False means no source, already stopped, or a source that refused; the state is then unchanged.
bool AvPlayerState::StopLocked(Events& events) {
    if (!up_source || current_state.load() == AvState::Stop) {
        return false;
    }
    if (!up_source->Stop()) {
        return false;
    }
    if (!SetState(AvState::Stop)) {
        return false;
    }
    // Keeps UpdateBufferingState from sending a second StateStop for this playback.
    has_stop_event.store(true);
    events.push_back(AvState::Stop);
    return true;
}

// Ready and Stop start directly; in another state the running playback must first stop, so a call
// during Play collects Stop and then Play. If that stop fails, as it does without a source, the
// state stays as it was.
bool AvPlayerState::Start() {
    Events events;
    bool started = false;
    {
        std::unique_lock lock(source_mutex);
        const AvState state = current_state.load();
        if (state != AvState::Ready && state != AvState::Stop && !StopLocked(events)) {
            LOG_ERROR(kAvPlayerLog, "Could not start playback.");
        } else {
            // A new playback may report its own end again.
            has_stop_event.store(false);
            // While Starting holds, a Buffering change from the controller, which sets states
            // without the source lock, is refused.
            SetState(AvState::Starting);
            started = up_source && up_source->Start();
            if (started) {
                SetState(AvState::Play);
                events.push_back(AvState::Play);
            } else {
                LOG_ERROR(kAvPlayerLog, "Could not start playback.");
                SetState(AvState::Error);
            }
        }
    }
    // With the lock released: the game may call this player from its callback.
    Deliver(events);
    return started;
}

bool AvPlayerState::Stop() {
    Events events;
    bool stopped = false;
    {
        std::shared_lock lock(source_mutex);
        stopped = StopLocked(events);
    }
    Deliver(events);
    return stopped;
}

bool AvPlayerState::Pause() {
    Events events;
    bool paused = false;
    {
        std::shared_lock lock(source_mutex);
        const AvState state = current_state.load();
        // At the end of the file there is nothing to pause: the call succeeds, but neither the
        // state nor the game's events change.
        if (state == AvState::EndOfFile) {
            return true;
        }
        // A second pause must not reach SetState: previous_state would become Pause, and Resume
        // would then lead back to Pause.
        const bool can_pause = up_source && state != AvState::Unknown && state != AvState::Initial &&
                               state != AvState::AddingSource && state != AvState::Ready && state != AvState::Pause;
        if (!can_pause) {
            LOG_ERROR(kAvPlayerLog, "Could not pause playback.");
            return false;
        }
        // The source pauses only with the state: a refused pause changes nothing.
        paused = SetState(AvState::Pause);
        if (paused) {
            up_source->Pause();
            events.push_back(AvState::Pause);
        }
    }
    Deliver(events);
    return paused;
}

bool AvPlayerState::Resume() {
    Events events;
    {
        std::shared_lock lock(source_mutex);
        if (!up_source || current_state.load() != AvState::Pause) {
            LOG_ERROR(kAvPlayerLog, "Could not resume playback.");
            return false;
        }
        up_source->Resume();
        // The state that Pause left, Play for example. It has to be read before SetState, which
        // overwrites previous_state with Pause.
        const AvState resumed = previous_state.load();
        SetState(resumed);
        events.push_back(resumed);
    }
    Deliver(events);
    return true;
}

bool AvPlayerState::SetLooping(bool is_looping) {
    std::shared_lock lock(source_mutex);
    if (!up_source) {
        LOG_ERROR(kAvPlayerLog, "Could not set loop flag. No source.");
        return false;
    }
    up_source->SetLooping(is_looping);
    return true;
}

// The shared lock lets different threads fetch video and audio at the same time. Having no source
// counts as having no frame and is not logged.
bool AvPlayerState::GetVideoData(AvPlayerFrameInfo& video_info) {
    std::shared_lock lock(source_mutex);
    return up_source && up_source->GetVideoData(video_info);
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfoEx& video_info) {
    std::shared_lock lock(source_mutex);
    return up_source && up_source->GetVideoData(video_info);
}

bool AvPlayerState::GetAudioData(AvPlayerFrameInfo& audio_info) {
    std::shared_lock lock(source_mutex);
    return up_source && up_source->GetAudioData(audio_info);
}

// Stop and Error answer false without asking the source. EndOfFile does ask it, so the player can
// stay active after the end of the file was reported.
bool AvPlayerState::IsActive() {
    std::shared_lock lock(source_mutex);
    const AvState state = current_state.load();
    if (!up_source || state == AvState::Stop || state == AvState::Error) {
        return false;
    }
    return up_source->IsActive();
}

u64 AvPlayerState::CurrentTime() {
    std::shared_lock lock(source_mutex);
    if (!up_source) {
        LOG_ERROR(kAvPlayerLog, "Could not get current time. No source.");
        return 0;
    }
    return up_source->CurrentTime();
}

// Queued, so that the game's callback runs on the controller thread and not on the source's.
void AvPlayerState::OnWarning(u32 id) { AddEvent({AvPlayerEvent::Warning, id}); }

// The game gets no event for this; it shows in State() and IsActive().
void AvPlayerState::OnError() { SetState(AvState::Error); }

// Only marks the state. StateStop follows from UpdateBufferingState once the source is no longer
// active.
void AvPlayerState::OnEOF() { SetState(AvState::EndOfFile); }

void AvPlayerState::ControllerThread(std::stop_token stop) {
    Common::SetCurrentThreadName("Vantrel:AvController");
    // Stored before the first event is handled, so that CloseOnControllerThread recognises a call
    // made from a callback.
    controller_id.store(std::this_thread::get_id());
    while (!stop.stop_requested() && !closing.load()) {
        bool idle = false;
        {
            std::lock_guard lock(event_queue_mutex);
            idle = event_queue.empty();
        }
        if (idle) {
            Common::AccurateSleep(kIdleSleep);
            // Reached only with an empty queue, so pending events go ahead of the buffering
            // checks.
            UpdateBufferingState();
        } else {
            ProcessEvent();
        }
    }
    if (closing.load()) {
        // The game closed the player from an event on this thread: the
        // player (and this state with it) goes only now, nothing of it is
        // touched afterwards.
        const std::function<void()> free = std::move(free_player);
        // Runs from the local copy, because the member free_player is destroyed together with the
        // state during this call.
        free();
    }
}

// Handles one event at most. The handler mutex stays locked during the game's callback; no other
// method takes it, so the callback can call the player.
void AvPlayerState::ProcessEvent() {
    std::lock_guard handling(event_handler_mutex);
    AvPlayerEvent event{};
    {
        // Held only to take the event out: the handling below may call AddEvent, which locks the
        // same mutex again.
        std::lock_guard lock(event_queue_mutex);
        if (event_queue.empty()) {
            return;
        }
        event = event_queue.front();
        event_queue.pop();
    }
    switch (event.kind) {
    case AvPlayerEvent::Warning: {
        u32 code = event.payload; // valid while the game's callback runs
        EmitEvent(AvPlayerEvents::WarningId, &code);
        break;
    }
    case AvPlayerEvent::SourceAdded: {
        bool found = false;
        {
            // Probing holds the lock exclusively, so calls that need the source wait until its
            // streams are known. It is released before the event, whose callback may call back
            // into the player.
            std::unique_lock lock(source_mutex);
            found = up_source && up_source->FindStreams();
        }
        if (found) {
            SetState(AvState::Ready);
            OnPlaybackStateChanged(AvState::Ready);
        } else {
            // Queued rather than sent here: the warning goes out on a later pass, when the state
            // is already Error.
            AddEvent({AvPlayerEvent::Warning, static_cast<u32>(ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED)});
            SetState(AvState::Error);
        }
        break;
    }
    default:
        break;
    }
}

// One polling step. Source queries run under the shared lock and events go out after it is
// released.
void AvPlayerState::UpdateBufferingState() {
    switch (current_state.load()) {
    case AvState::EndOfFile: {
        bool ended = false;
        {
            std::shared_lock lock(source_mutex);
            bool expected = false;
            // The flag is claimed last, only once the source is inactive; claimed earlier, it
            // would suppress the event for good. As it goes from false to true once, repeated
            // passes at the end of the file send a single StateStop.
            ended = up_source && !up_source->IsActive() && has_stop_event.compare_exchange_strong(expected, true);
        }
        if (ended) {
            EmitEvent(AvPlayerEvents::StateStop);
        }
        break;
    }
    case AvState::Buffering: {
        bool buffered = false;
        {
            std::shared_lock lock(source_mutex);
            buffered = up_source && up_source->HasFrames(kBufferedPackets);
        }
        if (buffered) {
            const AvState previous = previous_state.load();
            // Only a previous state numbered above TrickMode (10) is returned to. Buffering
            // entered from Play (4) therefore goes back to Play.
            const AvState next = static_cast<u32>(previous) > static_cast<u32>(AvState::TrickMode) ? previous
                                                                                                   : AvState::Play;
            if (SetState(next)) {
                OnPlaybackStateChanged(next);
            }
        }
        break;
    }
    case AvState::Play: {
        bool starved = false;
        {
            std::shared_lock lock(source_mutex);
            // Buffering begins with no packets left but ends only above kBufferedPackets. With 3
            // packets, a playing player goes on and a buffering one keeps waiting, so the state
            // does not flicker.
            starved = up_source && !up_source->HasFrames(0);
        }
        // SetState may refuse if the player was stopped or paused since the state was read; then
        // no event goes out either.
        if (starved && SetState(AvState::Buffering)) {
            OnPlaybackStateChanged(AvState::Buffering);
        }
        break;
    }
    default:
        break;
    }
}

} // namespace Libraries::AvPlayer
