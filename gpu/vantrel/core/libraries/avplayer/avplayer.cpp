// The entry points: null checks, then the player's operation.
#include "core/libraries/avplayer/avplayer.h"

#include <exception>
#include <string_view>

#include "common/logging/log.h"
#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_impl.h"
#include "core/loader/symbols_resolver.h"

namespace Libraries::AvPlayer {

namespace {

// Both init calls refuse a game that leaves out one of the four memory callbacks. The file and
// event callbacks and object_ptr are not checked here.
bool HasAllAllocators(const AvPlayerMemAllocator& memory) {
    if (memory.allocate && memory.deallocate && memory.allocate_texture && memory.deallocate_texture) {
        return true;
    }
    LOG_ERROR(kAvPlayerLog, "All allocators are required for AvPlayer Initialisation.");
    return false;
}

// The player's operation, or the invalid-argument code for a null handle.
s32 OnPlayer(AvPlayerHandle handle, s32 (AvPlayer::*operation)()) {
    // Calling through a member pointer lets the operations without arguments share this one null
    // check.
    return handle ? (handle->*operation)() : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

} // namespace

s32 sceAvPlayerAddSource(AvPlayerHandle handle, const char* filename) {
    // The trace runs before the null check, so a null filename is replaced here to keep it away
    // from the formatter.
    LOG_TRACE(kAvPlayerLog, "filename = {}", filename ? filename : "(null)");
    if (!handle || !filename) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return handle->AddSource(filename);
}

s32 sceAvPlayerAddSourceEx(AvPlayerHandle handle, u32 uri_type, AvPlayerSourceDetails* source_details) {
    LOG_TRACE(kAvPlayerLog, "called");
    // Only uri_type 0 gets through. The source type inside the record is passed on without a
    // check.
    if (!handle || uri_type != 0 || !source_details || !source_details->path) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // The path is taken with its explicit length, so it needs no terminating null, and bytes after
    // that length are left out.
    return handle->AddSourceEx(std::string_view(source_details->path, source_details->length),
                               source_details->source_type);
}

// Has no handle to check, so it answers success whatever the state of a player.
s32 sceAvPlayerChangeStream() {
    LOG_ERROR(kAvPlayerLog, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerClose(AvPlayerHandle handle) {
    LOG_TRACE(kAvPlayerLog, "called");
    if (!handle) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // The player is deleted here only when CloseOnControllerThread answers false. After a true
    // answer the object must be left alone, so nothing below may touch the handle.
    if (!handle->CloseOnControllerThread()) {
        delete handle;
    }
    return 0;
}

// A null handle gives 0xFFFFFFFF806A0001, which a caller has to tell apart from a time.
u64 sceAvPlayerCurrentTime(AvPlayerHandle handle) {
    LOG_TRACE(kAvPlayerLog, "called");
    if (!handle) {
        // The error code, sign-extended to the 64-bit result.
        return static_cast<u64>(static_cast<s64>(ORBIS_AVPLAYER_ERROR_INVALID_PARAMS));
    }
    return handle->CurrentTime();
}

// The stream number is ignored and no stream changes; a non-null handle simply gets success.
s32 sceAvPlayerDisableStream(AvPlayerHandle handle, u32) {
    LOG_ERROR(kAvPlayerLog, "(STUBBED) called");
    return handle ? 0 : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerEnableStream(AvPlayerHandle handle, u32 stream_id) {
    LOG_TRACE(kAvPlayerLog, "stream_id = {}", stream_id);
    if (!handle) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return handle->EnableStream(stream_id);
}

// A bool has no room for an error code, so bad arguments give the same false as a player that
// delivers nothing.
bool sceAvPlayerGetAudioData(AvPlayerHandle handle, AvPlayerFrameInfo* p_info) {
    LOG_TRACE(kAvPlayerLog, "called");
    if (!handle || !p_info) {
        return false;
    }
    return handle->GetAudioData(*p_info);
}

s32 sceAvPlayerGetStreamInfo(AvPlayerHandle handle, u32 stream_id, AvPlayerStreamInfo* p_info) {
    LOG_TRACE(kAvPlayerLog, "stream_id = {}", stream_id);
    if (!handle || !p_info) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // The pointer becomes a reference only after the check above, so the player's method need not
    // test it again.
    return handle->GetStreamInfo(stream_id, *p_info);
}

bool sceAvPlayerGetVideoData(AvPlayerHandle handle, AvPlayerFrameInfo* video_info) {
    LOG_TRACE(kAvPlayerLog, "called");
    if (!handle || !video_info) {
        return false;
    }
    return handle->GetVideoData(*video_info);
}

bool sceAvPlayerGetVideoDataEx(AvPlayerHandle handle, AvPlayerFrameInfoEx* video_info) {
    LOG_TRACE(kAvPlayerLog, "called");
    if (!handle || !video_info) {
        return false;
    }
    // The argument's type picks the overload for the extended record; sceAvPlayerGetVideoData
    // reaches the plain one under the same name.
    return handle->GetVideoData(*video_info);
}

// The game holds the returned player until it passes it to sceAvPlayerClose. Null is the only
// failure signal and does not tell a null record from a missing allocator.
AvPlayerHandle sceAvPlayerInit(AvPlayerInitData* data) {
    LOG_TRACE(kAvPlayerLog, "called");
    if (!data || !HasAllAllocators(data->memory_replacement)) {
        return nullptr;
    }
    return new AvPlayer(*data);
}

// Rebuilds the extended record as a plain AvPlayerInitData, so both init calls construct the
// player from the same type. On invalid arguments *p_player is left unwritten.
s32 sceAvPlayerInitEx(const AvPlayerInitDataEx* p_data, AvPlayerHandle* p_player) {
    LOG_TRACE(kAvPlayerLog, "called");
    if (!p_data || !p_player || !HasAllAllocators(p_data->memory_replacement)) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // Value initialization zeroes the unused and reserved fields, which the copies below do not
    // set.
    AvPlayerInitData data{};
    data.memory_replacement = p_data->memory_replacement;
    data.file_replacement = p_data->file_replacement;
    data.event_replacement = p_data->event_replacement;
    // Only the pointer is copied, so the constructor sees the game's own string.
    data.default_language = p_data->default_language;
    data.num_output_video_framebuffers = p_data->num_output_video_framebuffers;
    data.auto_start = p_data->auto_start;
    *p_player = new AvPlayer(data);
    return 0;
}

// Null counts as inactive, which ends a game loop that polls this call.
bool sceAvPlayerIsActive(AvPlayerHandle handle) {
    LOG_TRACE(kAvPlayerLog, "called");
    if (!handle) {
        return false;
    }
    return handle->IsActive();
}

// The time is logged and dropped: playback goes on from where it was although the game is told 0.
s32 sceAvPlayerJumpToTime(AvPlayerHandle handle, u64 time) {
    LOG_ERROR(kAvPlayerLog, "(STUBBED) called, time (msec) = {}", time);
    return handle ? 0 : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerPause(AvPlayerHandle handle) {
    LOG_TRACE(kAvPlayerLog, "called");
    return OnPlayer(handle, &AvPlayer::Pause);
}

s32 sceAvPlayerPostInit(AvPlayerHandle handle, AvPlayerPostInitData* data) {
    LOG_TRACE(kAvPlayerLog, "called");
    if (!handle || !data) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return handle->PostInit(*data);
}

s32 sceAvPlayerResume(AvPlayerHandle handle) {
    LOG_TRACE(kAvPlayerLog, "called");
    return OnPlayer(handle, &AvPlayer::Resume);
}

// The mode is forwarded without a range check. In GetVideoData of avplayer_clock.cpp a frame is
// held back for its due time only when the mode equals Default.
s32 sceAvPlayerSetAvSyncMode(AvPlayerHandle handle, AvPlayerAvSyncMode sync_mode) {
    LOG_TRACE(kAvPlayerLog, "called");
    if (!handle) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    return handle->SetAvSyncMode(sync_mode);
}

// Neither argument is kept, so the game's log callback is not called as a result of this.
s32 sceAvPlayerSetLogCallback(AvPlayerLogCallback, void*) {
    LOG_ERROR(kAvPlayerLog, "(STUBBED) called");
    return 0;
}

s32 sceAvPlayerSetLooping(AvPlayerHandle handle, bool loop_flag) {
    LOG_TRACE(kAvPlayerLog, "called, looping = {}", loop_flag);
    if (!handle) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // SetLooping answers with a bool, where true is success, so it is mapped to the library's
    // result codes here.
    return handle->SetLooping(loop_flag) ? 0 : ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
}

// The speed is logged and has no effect on playback.
s32 sceAvPlayerSetTrickSpeed(AvPlayerHandle handle, s32 trick_speed) {
    LOG_ERROR(kAvPlayerLog, "(STUBBED) called speed = {}", trick_speed);
    return handle ? 0 : ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
}

s32 sceAvPlayerStart(AvPlayerHandle handle) {
    LOG_TRACE(kAvPlayerLog, "called");
    return OnPlayer(handle, &AvPlayer::Start);
}

s32 sceAvPlayerStop(AvPlayerHandle handle) {
    LOG_TRACE(kAvPlayerLog, "called");
    if (!handle) {
        return ORBIS_AVPLAYER_ERROR_INVALID_PARAMS;
    }
    // The caller is game code that reached this function by its registered address, so a standard
    // exception is turned into a result code here instead of unwinding into it.
    try {
        return handle->Stop();
    } catch (const std::exception& error) {
        LOG_ERROR(kAvPlayerLog, "Stop failed: {}", error.what());
        return ORBIS_AVPLAYER_ERROR_OPERATION_FAILED;
    }
}

// A count and an error share the result: the error code is negative as an s32, so a result below
// zero means the handle was null or the operation failed.
s32 sceAvPlayerStreamCount(AvPlayerHandle handle) {
    LOG_TRACE(kAvPlayerLog, "called");
    return OnPlayer(handle, &AvPlayer::GetStreamCount);
}

s32 sceAvPlayerVprintf(const char*, va_list) {
    LOG_ERROR(kAvPlayerLog, "(STUBBED) called");
    return 0;
}

// Gives the resolver one function symbol per row, with the same two name strings for each. A new
// entry point needs a row here as well as its declaration, or it is not registered.
void RegisterLib(Core::Loader::SymbolsResolver* sym) {
    const struct {
        const char* nid;
        // Entry points with different signatures share one table as plain integers. The cast drops
        // the type, so the compiler cannot notice a row that pairs a NID with the wrong function.
        u64 function;
    } entries[] = {
        {"KMcEa+rHsIo", reinterpret_cast<u64>(&sceAvPlayerAddSource)},
        {"x8uvuFOPZhU", reinterpret_cast<u64>(&sceAvPlayerAddSourceEx)},
        {"buMCiJftcfw", reinterpret_cast<u64>(&sceAvPlayerChangeStream)},
        {"NkJwDzKmIlw", reinterpret_cast<u64>(&sceAvPlayerClose)},
        {"wwM99gjFf1Y", reinterpret_cast<u64>(&sceAvPlayerCurrentTime)},
        {"BOVKAzRmuTQ", reinterpret_cast<u64>(&sceAvPlayerDisableStream)},
        {"ODJK2sn9w4A", reinterpret_cast<u64>(&sceAvPlayerEnableStream)},
        {"Wnp1OVcrZgk", reinterpret_cast<u64>(&sceAvPlayerGetAudioData)},
        {"d8FcbzfAdQw", reinterpret_cast<u64>(&sceAvPlayerGetStreamInfo)},
        {"o3+RWnHViSg", reinterpret_cast<u64>(&sceAvPlayerGetVideoData)},
        {"JdksQu8pNdQ", reinterpret_cast<u64>(&sceAvPlayerGetVideoDataEx)},
        {"aS66RI0gGgo", reinterpret_cast<u64>(&sceAvPlayerInit)},
        {"o9eWRkSL+M4", reinterpret_cast<u64>(&sceAvPlayerInitEx)},
        {"UbQoYawOsfY", reinterpret_cast<u64>(&sceAvPlayerIsActive)},
        {"XC9wM+xULz8", reinterpret_cast<u64>(&sceAvPlayerJumpToTime)},
        {"9y5v+fGN4Wk", reinterpret_cast<u64>(&sceAvPlayerPause)},
        {"HD1YKVU26-M", reinterpret_cast<u64>(&sceAvPlayerPostInit)},
        {"w5moABNwnRY", reinterpret_cast<u64>(&sceAvPlayerResume)},
        {"k-q+xOxdc3E", reinterpret_cast<u64>(&sceAvPlayerSetAvSyncMode)},
        {"eBTreZ84JFY", reinterpret_cast<u64>(&sceAvPlayerSetLogCallback)},
        {"OVths0xGfho", reinterpret_cast<u64>(&sceAvPlayerSetLooping)},
        {"av8Z++94rs0", reinterpret_cast<u64>(&sceAvPlayerSetTrickSpeed)},
        {"ET4Gr-Uu07s", reinterpret_cast<u64>(&sceAvPlayerStart)},
        {"ZC17w3vB5Lo", reinterpret_cast<u64>(&sceAvPlayerStop)},
        {"hdTyRzCXQeQ", reinterpret_cast<u64>(&sceAvPlayerStreamCount)},
        {"yN7Jhuv8g24", reinterpret_cast<u64>(&sceAvPlayerVprintf)},
    };
    for (const auto& entry : entries) {
        sym->AddSymbol(entry.nid, "libSceAvPlayer", "libSceAvPlayer", Core::Loader::SymbolType::Function,
                       entry.function);
    }
}

} // namespace Libraries::AvPlayer
