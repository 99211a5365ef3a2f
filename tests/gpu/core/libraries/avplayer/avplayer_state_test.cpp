// The state machine through the game's entry points: the events the game
// receives and on which thread, the transitions it refuses, the controller's
// stream probe, automatic start and end of file, and a game that calls the
// player back from inside its events.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/libraries/avplayer/avplayer_impl.h"
#include "core/libraries/avplayer/avplayer_state.h"
#include "source_fixture.h"

namespace {
namespace avplayer_state {

using namespace Libraries::AvPlayer;
using AvPlayerTest::Within20s;

constexpr s32 kFailed = static_cast<s32>(0x806A0002);
constexpr s32 kStop = 1, kReady = 2, kPlay = 3, kPause = 4, kBuffering = 5, kWarning = 0x20;

std::string Captured(const std::function<void()>& call) {
    testing::internal::CaptureStderr();
    call();
    return testing::internal::GetCapturedStderr();
}

bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// The game's event callback: every event with its warning code and thread.
struct GameEvents {
    struct Event {
        s32 id;
        u32 warning;
        std::thread::id thread;
    };

    static void Callback(void* object, s32 id, s32 source_id, void* data) {
        GameEvents& self = *static_cast<GameEvents*>(object);
        EXPECT_EQ(source_id, 0);
        std::function<void(s32)> on_event;
        {
            std::lock_guard lock(self.mutex);
            self.events.push_back({id, id == kWarning && data ? *static_cast<u32*>(data) : 0u,
                                   std::this_thread::get_id()});
            on_event = self.on_event;
        }
        if (on_event) {
            on_event(id);
        }
    }
    // What every later event runs, on the thread that delivers it (the
    // controller thread may be delivering one already).
    void OnEvent(std::function<void(s32)> run) {
        std::lock_guard lock(mutex);
        on_event = std::move(run);
    }

    std::vector<s32> Ids() {
        std::lock_guard lock(mutex);
        std::vector<s32> ids;
        for (const Event& e : events) {
            ids.push_back(e.id);
        }
        return ids;
    }
    int Count(s32 id) {
        const std::vector<s32> ids = Ids();
        return static_cast<int>(std::count(ids.begin(), ids.end(), id));
    }
    std::vector<Event> All() {
        std::lock_guard lock(mutex);
        return events;
    }
    // The ids of the events delivered on one thread.
    std::vector<s32> On(std::thread::id thread) {
        std::vector<s32> ids;
        for (const Event& e : All()) {
            if (e.thread == thread) {
                ids.push_back(e.id);
            }
        }
        return ids;
    }

private:
    std::function<void(s32)> on_event; // under mutex
    std::mutex mutex;
    std::vector<Event> events;
};

struct PlayerOptions {
    bool callback = true;
    bool auto_start = false;
    const char* language = nullptr;
    std::string name = "movie.mp4";
};

// A movie and a player over it through the game's file callbacks.
struct Player {
    explicit Player(const kwh264::MovieLayout& layout, const PlayerOptions& options = {}) {
        path = dir.file(options.name);
        kwh264::write_movie(path, layout);
        guest.file = AvPlayerTest::ReadFile(path);
        AvPlayerInitData data = guest.InitData(true);
        if (options.callback) {
            data.event_replacement = {&events, &GameEvents::Callback};
        }
        data.auto_start = options.auto_start ? 1 : 0;
        data.default_language = options.language;
        data.num_output_video_framebuffers = 2;
        handle = sceAvPlayerInit(&data);
    }
    ~Player() {
        events.OnEvent(nullptr);
        if (handle) {
            sceAvPlayerClose(handle);
        }
    }

    AvState State() const { return handle->State().State(); }
    bool Await(s32 id, int count = 1) {
        return Within20s([&] { return events.Count(id) >= count; });
    }
    // Added, probed (StateReady) and every stream enabled.
    bool Ready() {
        if (sceAvPlayerAddSource(handle, "/app0/movie.mp4") != 0 || !Await(kReady)) {
            return false;
        }
        for (s32 i = 0; i < sceAvPlayerStreamCount(handle); ++i) {
            sceAvPlayerEnableStream(handle, static_cast<u32>(i));
        }
        return true;
    }
    // Ready, then started with every decoded frame due at once.
    bool PlayUnsynced() {
        return Ready() && sceAvPlayerSetAvSyncMode(handle, AvPlayerAvSyncMode::None) == 0 &&
               sceAvPlayerStart(handle) == 0;
    }
    // Takes video frames as they come until done() holds.
    template <typename F>
    bool TakeVideoUntil(F&& done) {
        return Within20s([&] {
            AvPlayerFrameInfo frame{};
            sceAvPlayerGetVideoData(handle, &frame);
            return done();
        });
    }

    kwtest::TempDir dir;
    std::string path;
    AvPlayerTest::FakeGuest guest;
    GameEvents events;
    AvPlayerHandle handle = nullptr;
};

kwh264::MovieLayout Video(int frames, int fps = 30) {
    kwh264::MovieLayout layout;
    kwh264::MovieVideo v;
    v.frames = frames;
    v.fps = fps;
    layout.video.push_back(v);
    return layout;
}

// --- States -----------------------------------------------------------------

TEST(AvPlayerState, StartWhilePlayingStopsFirst) {
    Player p(Video(300));
    ASSERT_TRUE(p.Ready());
    EXPECT_EQ(p.State(), AvState::Ready);
    ASSERT_EQ(sceAvPlayerStart(p.handle), 0);
    // The controller may already have moved a started player to Buffering.
    const AvState started = p.State();
    EXPECT_TRUE(started == AvState::Play || started == AvState::Buffering) << static_cast<u32>(started);
    ASSERT_EQ(sceAvPlayerStart(p.handle), 0);
    // What the two starts delivered on the game's thread (the controller
    // reports buffering on its own meanwhile).
    EXPECT_EQ(p.events.On(std::this_thread::get_id()), (std::vector<s32>{kPlay, kStop, kPlay}));
    EXPECT_EQ(p.events.All()[0].id, kReady);
}

TEST(AvPlayerState, RefusedPausesResumesAndStops) {
    Player p(Video(300));
    ASSERT_TRUE(p.Ready());
    std::string log = Captured([&] { EXPECT_EQ(sceAvPlayerPause(p.handle), kFailed); });
    EXPECT_TRUE(Has(log, "<Error>") && Has(log, "Could not pause playback.")) << log;
    log = Captured([&] { EXPECT_EQ(sceAvPlayerResume(p.handle), kFailed); });
    EXPECT_TRUE(Has(log, "Could not resume playback.")) << log;

    ASSERT_EQ(sceAvPlayerStart(p.handle), 0);
    log = Captured([&] { EXPECT_EQ(sceAvPlayerResume(p.handle), kFailed); });
    EXPECT_TRUE(Has(log, "Could not resume playback.")) << log;
    // Until the demuxer has filled its queue the controller may have the
    // player buffering. A pause taken then resumes to Buffering, which the
    // transition rules refuse from Pause: the game hears StateBuffering and
    // the state stays Pause.
    ASSERT_EQ(sceAvPlayerPause(p.handle), 0);
    EXPECT_EQ(p.State(), AvState::Pause);
    ASSERT_EQ(sceAvPlayerResume(p.handle), 0);
    const AvState resumed = p.State();
    ASSERT_EQ(sceAvPlayerStop(p.handle), 0);
    EXPECT_EQ(sceAvPlayerStop(p.handle), kFailed);
    const std::vector<s32> ids = p.events.On(std::this_thread::get_id());
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], kPlay);
    EXPECT_EQ(ids[1], kPause);
    // After a resume to Play the controller may move it on to Buffering.
    EXPECT_TRUE((ids[2] == kPlay && (resumed == AvState::Play || resumed == AvState::Buffering)) ||
                (ids[2] == kBuffering && resumed == AvState::Pause))
        << ids[2] << " " << AvStateName(resumed);
    EXPECT_EQ(ids[3], kStop);

    // A pause refused in Stop changes nothing: playback starts unpaused.
    log = Captured([&] { EXPECT_EQ(sceAvPlayerPause(p.handle), kFailed); });
    EXPECT_TRUE(Has(log, "<Error>") && Has(log, "Invalid state transition: Stop -> Pause")) << log;
    EXPECT_EQ(p.State(), AvState::Stop);
    ASSERT_EQ(sceAvPlayerSetAvSyncMode(p.handle, AvPlayerAvSyncMode::None), 0);
    ASSERT_EQ(sceAvPlayerStart(p.handle), 0);
    AvPlayerFrameInfo frame{};
    EXPECT_TRUE(Within20s([&] { return sceAvPlayerGetVideoData(p.handle, &frame); }));
}

TEST(AvPlayerState, PauseAtTheEndOfTheFileSucceedsQuietly) {
    Player p(Video(5));
    ASSERT_TRUE(p.PlayUnsynced());
    ASSERT_TRUE(p.TakeVideoUntil([&] { return p.State() == AvState::EndOfFile; }));
    const std::size_t events = p.events.Ids().size();
    EXPECT_EQ(sceAvPlayerPause(p.handle), 0);
    EXPECT_EQ(p.State(), AvState::EndOfFile);
    const std::vector<s32> ids = p.events.Ids();
    EXPECT_TRUE(ids.size() == events || (ids.size() == events + 1 && ids.back() == kStop)); // no pause event
}

TEST(AvPlayerState, ASecondSourceIsRefusedAndTheFirstPlaysOn) {
    Player p(Video(60));
    ASSERT_TRUE(p.Ready());
    sceAvPlayerSetAvSyncMode(p.handle, AvPlayerAvSyncMode::None);
    ASSERT_EQ(sceAvPlayerStart(p.handle), 0);
    s32 result = 0;
    const std::string log = Captured([&] { result = sceAvPlayerAddSource(p.handle, "/app0/other.mp4"); });
    EXPECT_EQ(result, kFailed);
    EXPECT_TRUE(Has(log, "<Error>") && Has(log, "Only one source is supported.")) << log;
    EXPECT_EQ(p.guest.opens.load(), 1);
    int frames = 0;
    AvPlayerFrameInfo frame{};
    EXPECT_TRUE(Within20s([&] {
        frames += sceAvPlayerGetVideoData(p.handle, &frame) ? 1 : 0;
        return frames == 60;
    }));
}

// --- The controller thread --------------------------------------------------

TEST(AvPlayerController, AMovieWithoutUsableStreamsEndsInError) {
    kwh264::MovieLayout layout;
    kwh264::MovieVideo v;
    v.codec = kwh264::VideoCodec::Mpeg4;
    layout.video.push_back(v);
    Player p(layout);
    ASSERT_EQ(sceAvPlayerAddSource(p.handle, "/app0/movie.mp4"), 0);
    ASSERT_TRUE(p.Await(kWarning));
    const std::vector<GameEvents::Event> events = p.events.All();
    ASSERT_EQ(events.size(), 1u); // no StateReady
    EXPECT_EQ(events[0].warning, 0x806A0004u);
    EXPECT_NE(events[0].thread, std::this_thread::get_id());
    EXPECT_EQ(p.State(), AvState::Error);
}

TEST(AvPlayerController, AutomaticStartTakesTheDefaultLanguage) {
    const struct {
        const char* language;
        u16 channels; // of the audio stream it plays
    } cases[] = {{"jpn", 1}, {"fra", 2}, {nullptr, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language ? c.language : "none");
        kwh264::MovieLayout layout = Video(30);
        kwh264::MovieAudio eng, jpn;
        eng.language = "eng";
        jpn.language = "jpn";
        jpn.channels = 1;
        layout.audio = {eng, jpn};
        PlayerOptions options;
        options.auto_start = true;
        options.language = c.language;
        Player p(layout, options);
        ASSERT_EQ(sceAvPlayerAddSource(p.handle, "/app0/movie.mp4"), 0);
        ASSERT_TRUE(p.Await(kPlay));
        EXPECT_EQ(p.events.Count(kReady), 0); // taken by the automatic start
        EXPECT_NE(p.events.All()[0].thread, std::this_thread::get_id());
        AvPlayerFrameInfo audio{};
        ASSERT_TRUE(Within20s([&] { return sceAvPlayerGetAudioData(p.handle, &audio); }));
        EXPECT_EQ(audio.details.audio.channel_count, c.channels);
    }
}

TEST(AvPlayerController, WithoutAnEventCallbackThePlayerStartsByItself) {
    PlayerOptions options;
    options.callback = false;
    Player p(Video(30), options);
    ASSERT_EQ(sceAvPlayerAddSource(p.handle, "/app0/movie.mp4"), 0);
    EXPECT_TRUE(Within20s([&] { return p.State() == AvState::Play; }));
}

TEST(AvPlayerController, TheEndOfTheFileIsReportedOnce) {
    Player p(Video(10));
    ASSERT_TRUE(p.PlayUnsynced());
    ASSERT_TRUE(p.TakeVideoUntil([&] { return p.events.Count(kStop) > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // ten more checks
    EXPECT_EQ(p.events.Count(kStop), 1);
    EXPECT_EQ(p.State(), AvState::EndOfFile);
    EXPECT_FALSE(sceAvPlayerIsActive(p.handle));
}

TEST(AvPlayerController, LoopingIsReportedAsAWarning) {
    Player p(Video(5));
    ASSERT_TRUE(p.Ready());
    ASSERT_EQ(sceAvPlayerSetLooping(p.handle, true), 0);
    sceAvPlayerSetAvSyncMode(p.handle, AvPlayerAvSyncMode::None);
    ASSERT_EQ(sceAvPlayerStart(p.handle), 0);
    AvPlayerFrameInfo frame{};
    ASSERT_TRUE(Within20s([&] {
        sceAvPlayerGetVideoData(p.handle, &frame);
        return p.events.Count(kWarning) > 0;
    }));
    const std::vector<GameEvents::Event> events = p.events.All();
    const auto warning = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.id == kWarning; });
    EXPECT_EQ(warning->warning, 0x806A00A1u);
    EXPECT_NE(p.State(), AvState::EndOfFile);
}

// The game's loop: a video request every 16.7 ms, the audio it can get.
TEST(AvPlayerController, TwoSecondsPlayEveryFrameOnceInOrder) {
    kwh264::MovieLayout layout = Video(60);
    layout.audio.push_back({});
    layout.audio[0].frames = 94;
    Player p(layout);
    int reference_audio = 0;
    AvPlayerTest::DecodeDirectly(p.path, AVMEDIA_TYPE_AUDIO, [&](const AVFrame&) { ++reference_audio; });
    ASSERT_TRUE(p.Ready());
    ASSERT_EQ(sceAvPlayerStart(p.handle), 0);
    std::vector<u64> video, audio;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (p.events.Count(kStop) == 0 && std::chrono::steady_clock::now() < end) {
        AvPlayerFrameInfo frame{};
        if (sceAvPlayerGetVideoData(p.handle, &frame)) {
            video.push_back(frame.timestamp);
        }
        while (sceAvPlayerGetAudioData(p.handle, &frame)) {
            audio.push_back(frame.timestamp);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(16'700));
    }
    ASSERT_EQ(video.size(), 60u);
    for (std::size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(video[i], (i * 1000 + 15) / 30) << i;
    }
    EXPECT_EQ(static_cast<int>(audio.size()), reference_audio);
    EXPECT_TRUE(std::is_sorted(audio.begin(), audio.end()));
}

// --- A game that calls back from inside its events -------------------------

TEST(AvPlayerCallbacks, StopFromInsideTheStartsPlayEventReturns) {
    Player p(Video(300));
    ASSERT_TRUE(p.Ready());
    std::atomic<s32> stopped{-1};
    std::atomic<std::thread::id> starter{};
    p.events.OnEvent([&](s32 id) {
        // The controller may report a buffering start and its end meanwhile.
        if (id == kPlay && std::this_thread::get_id() == starter.load()) {
            stopped = sceAvPlayerStop(p.handle);
        }
    });
    auto start = std::async(std::launch::async, [&] {
        starter = std::this_thread::get_id();
        return sceAvPlayerStart(p.handle);
    });
    if (start.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "sceAvPlayerStart did not return";
        std::_Exit(1); // the player is deadlocked: nothing can be cleaned up
    }
    EXPECT_EQ(start.get(), 0);
    EXPECT_EQ(stopped.load(), 0);
    EXPECT_EQ(p.events.Ids().back(), kStop);
    EXPECT_EQ(p.State(), AvState::Stop);
}

TEST(AvPlayerCallbacks, CloseFromAnEventOnTheControllerThread) {
    Player p(Video(30));
    std::atomic<s32> closed{-1};
    p.events.OnEvent([&](s32 id) {
        if (id == kReady) {
            closed = sceAvPlayerClose(p.handle);
        }
    });
    ASSERT_EQ(sceAvPlayerAddSource(p.handle, "/app0/movie.mp4"), 0);
    // The source goes with the player, closing the game's file.
    ASSERT_TRUE(Within20s([&] { return p.guest.closes.load() == 1; }));
    EXPECT_EQ(closed.load(), 0);
    p.handle = nullptr;
    EXPECT_EQ(p.guest.Live(), 0u);
    // The controller thread leaves what it freed alone (AddressSanitizer
    // would see otherwise).
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

} // namespace avplayer_state
} // namespace
