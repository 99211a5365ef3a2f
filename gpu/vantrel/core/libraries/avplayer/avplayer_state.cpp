#include "core/libraries/avplayer/avplayer_state.h"

#include "common/logging/log.h"
#include "core/libraries/avplayer/avplayer_common.h"

namespace Libraries::AvPlayer {

AvPlayerState::AvPlayerState(const AvPlayerInitData& init_data_) : init_data(init_data_) {}

void AvPlayerState::PostInit(const AvPlayerPostInitData& data) { post_init_data = data; }

void AvPlayerState::SetAvSyncMode(AvPlayerAvSyncMode mode) { sync_mode = mode; }

bool AvPlayerState::AddSource(std::string_view path, AvPlayerSourceType) {
    if (path.empty()) {
        LOG_ERROR(kAvPlayerLog, "File path is empty.");
        return false;
    }
    LOG_ERROR(kAvPlayerLog, "Cannot play {}: this player has no demuxer.", path);
    return false;
}

s32 AvPlayerState::GetStreamCount() {
    LOG_ERROR(kAvPlayerLog, "Could not get stream count. No source.");
    return -1;
}

bool AvPlayerState::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo&) {
    LOG_ERROR(kAvPlayerLog, "Could not get stream {} info. No source.", stream_index);
    return false;
}

bool AvPlayerState::EnableStream(u32) { return false; }

bool AvPlayerState::Start() {
    LOG_ERROR(kAvPlayerLog, "Could not start playback.");
    return false;
}

bool AvPlayerState::Stop() { return false; }

bool AvPlayerState::Pause() {
    LOG_ERROR(kAvPlayerLog, "Could not pause playback.");
    return false;
}

bool AvPlayerState::Resume() {
    LOG_ERROR(kAvPlayerLog, "Could not resume playback.");
    return false;
}

bool AvPlayerState::SetLooping(bool) {
    LOG_ERROR(kAvPlayerLog, "Could not set loop flag. No source.");
    return false;
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfo&) { return false; }

bool AvPlayerState::GetVideoData(AvPlayerFrameInfoEx&) { return false; }

bool AvPlayerState::GetAudioData(AvPlayerFrameInfo&) { return false; }

bool AvPlayerState::IsActive() { return false; }

u64 AvPlayerState::CurrentTime() {
    LOG_ERROR(kAvPlayerLog, "Could not get current time. No source.");
    return 0;
}

} // namespace Libraries::AvPlayer
