// The state machine of one media player, which the player forwards every
// operation to. This one holds no source: every query answers as a player
// without one, and adding a source fails.
#pragma once

#include <string_view>

#include "core/libraries/avplayer/avplayer.h"

namespace Libraries::AvPlayer {

class AvPlayerState {
public:
    explicit AvPlayerState(const AvPlayerInitData& init_data);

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

private:
    AvPlayerInitData init_data;
    AvPlayerPostInitData post_init_data{};
    AvPlayerAvSyncMode sync_mode = AvPlayerAvSyncMode::Default;
};

} // namespace Libraries::AvPlayer
