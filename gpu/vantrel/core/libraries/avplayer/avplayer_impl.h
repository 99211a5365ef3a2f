// One media player: the handle the game passes to every call. It keeps the
// game's initialisation data, routes the game's memory and file callbacks
// through itself and forwards every operation to its state machine.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "core/libraries/avplayer/avplayer.h"

namespace Libraries::AvPlayer {

class AvPlayerState;

class AvPlayer {
public:
    explicit AvPlayer(const AvPlayerInitData& data);
    ~AvPlayer();

    AvPlayer(const AvPlayer&) = delete;
    AvPlayer& operator=(const AvPlayer&) = delete;

    s32 AddSource(std::string_view path);
    s32 AddSourceEx(std::string_view path, AvPlayerSourceType source_type);
    s32 PostInit(const AvPlayerPostInitData& data);
    s32 GetStreamCount();
    s32 GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    s32 EnableStream(u32 stream_index);
    s32 Start();
    s32 Pause();
    s32 Resume();
    s32 Stop();
    s32 SetAvSyncMode(AvPlayerAvSyncMode sync_mode);
    bool SetLooping(bool is_looping);
    bool GetVideoData(AvPlayerFrameInfo& video_info);
    bool GetVideoData(AvPlayerFrameInfoEx& video_info);
    bool GetAudioData(AvPlayerFrameInfo& audio_info);
    bool IsActive();
    u64 CurrentTime();

    // True when the player frees itself later: the game closed it from an
    // event on the state machine's controller thread.
    bool CloseOnControllerThread();

    // What the state machine and the source work with.
    const AvPlayerInitData& RoutedInitData() const { return init_data; }
    const AvPlayerState& State() const { return *state; }

private:
    // The routed memory group: the game's callbacks with its own object.
    static void* Allocate(void* handle, u32 alignment, u32 size);
    static void Deallocate(void* handle, void* memory);
    static void* AllocateTexture(void* handle, u32 alignment, u32 size);
    static void DeallocateTexture(void* handle, void* memory);
    // The routed file group: one call at a time under the file mutex.
    static s32 OpenFile(void* handle, const char* path);
    static s32 CloseFile(void* handle);
    static s32 ReadOffsetFile(void* handle, u8* buffer, u64 position, u32 length);
    static u64 SizeFile(void* handle);

    AvPlayerInitData init_data{};
    AvPlayerInitData game_init_data{};
    std::mutex file_mutex;
    std::unique_ptr<AvPlayerState> state;
};

} // namespace Libraries::AvPlayer
