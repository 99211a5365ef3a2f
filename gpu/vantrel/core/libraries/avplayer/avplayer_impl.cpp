/*
 * Sits between the game and the AvPlayerState: each operation goes to the state, and most bool
 * results come back as error codes. Two copies of the init data make this work. The state gets
 * init_data, whose callbacks are the static functions here with the player as their object; those
 * functions get the player back from the handle and call the game's own callbacks, kept in
 * game_init_data. File callbacks take the file mutex first, while memory callbacks take no lock. A
 * source's type is settled here, before the state sees the path.
 */
#include "core/libraries/avplayer/avplayer_impl.h"

#include <algorithm>
#include <cctype>

#include "common/logging/log.h"
#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_state.h"

namespace Libraries::AvPlayer {

namespace {

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has. The casts matter too: std::tolower is undefined for negative char values other than EOF.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// Judges by the extension alone and opens nothing. Only a path with "://" loses its query and
// fragment, so movie.MP4?id=7 at the end of a URL counts as .MP4, while in a plain path '?' and
// '#' stay part of the file name.
AvPlayerSourceType GetSourceType(std::string_view path) {
    if (path.empty()) {
        return AvPlayerSourceType::Unknown;
    }
    if (path.find("://") != std::string_view::npos) {
        // With neither character present, find_first_of gives npos and substr keeps the whole
        // path.
        path = path.substr(0, path.find_first_of("?#"));
        if (path.empty()) {
            return AvPlayerSourceType::Unknown;
        }
    }
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) {
        return AvPlayerSourceType::Unknown;
    }
    // The extension runs from the last dot to the next slash, if there is one: movie.mp4/part
    // gives ".mp4", and dir.v2/movie gives ".v2", which ends as Unknown.
    const std::size_t slash = path.find('/', dot);
    const std::string_view extension =
        path.substr(dot, slash == std::string_view::npos ? std::string_view::npos : slash - dot);
    for (const std::string_view mp4 : {".mp4", ".m4v", ".m3d", ".m4a", ".mov"}) {
        if (EqualsIgnoringCase(extension, mp4)) {
            return AvPlayerSourceType::FileMp4;
        }
    }
    if (EqualsIgnoringCase(extension, ".m3u8")) {
        return AvPlayerSourceType::Hls;
    }
    return AvPlayerSourceType::Unknown;
}

// The routed callbacks carry this player's address, so the player must stay where it was built;
// the header deletes copying. The state is created last because it is given the finished
// init_data.
AvPlayer::AvPlayer(const AvPlayerInitData& data) : init_data(data), game_init_data(data) {
    init_data.memory_replacement = {this, &AvPlayer::Allocate, &AvPlayer::Deallocate, &AvPlayer::AllocateTexture,
                                    &AvPlayer::DeallocateTexture};
    const AvPlayerFileReplacement& file = data.file_replacement;
    // The game's file group counts only when all four callbacks are set; with one missing, none of
    // them is used.
    if (file.open && file.close && file.read_offset && file.size) {
        init_data.file_replacement = {this, &AvPlayer::OpenFile, &AvPlayer::CloseFile, &AvPlayer::ReadOffsetFile,
                                      &AvPlayer::SizeFile};
    } else {
        // The source then reads the movie from a host file.
        init_data.file_replacement = {};
    }
    state = std::make_unique<AvPlayerState>(init_data);
}

// Defined here because AvPlayerState is incomplete in the header. The state is the last member and
// so is destroyed first, while the init data and the file mutex that the routed callbacks need
// still exist.
AvPlayer::~AvPlayer() = default;

// The state receives the deletion as a callback, so the player must have been created with new.
// After a true result the caller must not delete it or go on using it.
bool AvPlayer::CloseOnControllerThread() {
    return state->CloseOnControllerThread([this] { delete this; });
}

// Has to read game_init_data: the group in init_data points back to this function, and calling
// that would recurse without end.
void* AvPlayer::Allocate(void* handle, u32 alignment, u32 size) {
    const AvPlayerMemAllocator& game = static_cast<AvPlayer*>(handle)->game_init_data.memory_replacement;
    return game.allocate(game.object_ptr, alignment, size);
}

void AvPlayer::Deallocate(void* handle, void* memory) {
    const AvPlayerMemAllocator& game = static_cast<AvPlayer*>(handle)->game_init_data.memory_replacement;
    game.deallocate(game.object_ptr, memory);
}

void* AvPlayer::AllocateTexture(void* handle, u32 alignment, u32 size) {
    const AvPlayerMemAllocator& game = static_cast<AvPlayer*>(handle)->game_init_data.memory_replacement;
    return game.allocate_texture(game.object_ptr, alignment, size);
}

void AvPlayer::DeallocateTexture(void* handle, void* memory) {
    const AvPlayerMemAllocator& game = static_cast<AvPlayer*>(handle)->game_init_data.memory_replacement;
    game.deallocate_texture(game.object_ptr, memory);
}

// The game's callback runs with file_mutex held. The mutex is not recursive, so a callback that
// came back into a routed file function of the same player would deadlock.
s32 AvPlayer::OpenFile(void* handle, const char* path) {
    AvPlayer& player = *static_cast<AvPlayer*>(handle);
    std::lock_guard lock(player.file_mutex);
    const AvPlayerFileReplacement& game = player.game_init_data.file_replacement;
    return game.open(game.object_ptr, path);
}

s32 AvPlayer::CloseFile(void* handle) {
    AvPlayer& player = *static_cast<AvPlayer*>(handle);
    std::lock_guard lock(player.file_mutex);
    const AvPlayerFileReplacement& game = player.game_init_data.file_replacement;
    return game.close(game.object_ptr);
}

s32 AvPlayer::ReadOffsetFile(void* handle, u8* buffer, u64 position, u32 length) {
    AvPlayer& player = *static_cast<AvPlayer*>(handle);
    std::lock_guard lock(player.file_mutex);
    const AvPlayerFileReplacement& game = player.game_init_data.file_replacement;
    return game.read_offset(game.object_ptr, buffer, position, length);
}

u64 AvPlayer::SizeFile(void* handle) {
    AvPlayer& player = *static_cast<AvPlayer*>(handle);
    std::lock_guard lock(player.file_mutex);
    const AvPlayerFileReplacement& game = player.game_init_data.file_replacement;
    return game.size(game.object_ptr);
}

namespace {

// The state reports only success or failure, so every failure passed through here becomes the same
// error code.
s32 Result(bool ok) { return ok ? 0 : ORBIS_AVPLAYER_ERROR_OPERATION_FAILED; }

} // namespace

s32 AvPlayer::AddSource(std::string_view path) { return AddSourceEx(path, AvPlayerSourceType::Unknown); }

// A type given by the caller wins over the extension. If the extension says nothing either,
// Unknown is still passed on and the state decides. HLS is refused before the state is touched.
s32 AvPlayer::AddSourceEx(std::string_view path, AvPlayerSourceType source_type) {
    if (source_type == AvPlayerSourceType::Unknown) {
        source_type = GetSourceType(path);
    }
    if (source_type == AvPlayerSourceType::Hls) {
        LOG_ERROR(kAvPlayerLog, "HTTP Live Streaming is not implemented");
        return ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED;
    }
    return Result(state->AddSource(path, source_type));
}

s32 AvPlayer::PostInit(const AvPlayerPostInitData& data) {
    state->PostInit(data);
    return 0;
}

// Zero streams is a valid answer; only a negative count becomes an error.
s32 AvPlayer::GetStreamCount() {
    const s32 count = state->GetStreamCount();
    return count < 0 ? ORBIS_AVPLAYER_ERROR_OPERATION_FAILED : count;
}

s32 AvPlayer::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    return Result(state->GetStreamInfo(stream_index, info));
}

s32 AvPlayer::EnableStream(u32 stream_index) { return Result(state->EnableStream(stream_index)); }

s32 AvPlayer::Start() { return Result(state->Start()); }

s32 AvPlayer::Pause() { return Result(state->Pause()); }

s32 AvPlayer::Resume() { return Result(state->Resume()); }

s32 AvPlayer::Stop() { return Result(state->Stop()); }

s32 AvPlayer::SetAvSyncMode(AvPlayerAvSyncMode sync_mode) {
    state->SetAvSyncMode(sync_mode);
    return 0;
}

bool AvPlayer::SetLooping(bool is_looping) { return state->SetLooping(is_looping); }

bool AvPlayer::GetVideoData(AvPlayerFrameInfo& video_info) { return state->GetVideoData(video_info); }

bool AvPlayer::GetVideoData(AvPlayerFrameInfoEx& video_info) { return state->GetVideoData(video_info); }

bool AvPlayer::GetAudioData(AvPlayerFrameInfo& audio_info) { return state->GetAudioData(audio_info); }

bool AvPlayer::IsActive() { return state->IsActive(); }

u64 AvPlayer::CurrentTime() { return state->CurrentTime(); }

} // namespace Libraries::AvPlayer
