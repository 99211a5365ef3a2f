// The console's media player library as the game sees it: its records, the
// 26 entry points and their registration by NID.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "common/types.h"

namespace Core::Loader {
// A forward declaration is enough because only a pointer is passed, which spares includers the
// resolver's header.
class SymbolsResolver;
}

namespace Libraries::AvPlayer {

// Left incomplete here, so includers can hold and pass a handle but cannot look inside it.
class AvPlayer;
using AvPlayerHandle = AvPlayer*;

// Results to the game.
constexpr s32 ORBIS_AVPLAYER_ERROR_INVALID_PARAMS = static_cast<s32>(0x806A0001);
// Tells a failed operation from bad arguments: a refused SetLooping or an exception out of Stop
// ends up here.
constexpr s32 ORBIS_AVPLAYER_ERROR_OPERATION_FAILED = static_cast<s32>(0x806A0002);
constexpr s32 ORBIS_AVPLAYER_ERROR_NOT_SUPPORTED = static_cast<s32>(0x806A0004);
// Reported as a warning when a looping source starts over.
constexpr u32 ORBIS_AVPLAYER_ERROR_WAR_LOOPING_BACK = 0x806A00A1;

// The game's callbacks, called directly with the platform's calling convention.
using AvPlayerAllocate = void* (*)(void* object, u32 alignment, u32 size);
using AvPlayerDeallocate = void (*)(void* object, void* memory);
using AvPlayerOpenFile = s32 (*)(void* object, const char* path);
using AvPlayerCloseFile = s32 (*)(void* object);
// The count of bytes read, negative on failure.
using AvPlayerReadOffsetFile = s32 (*)(void* object, u8* buffer, u64 position, u32 length);
using AvPlayerSizeFile = u64 (*)(void* object);
using AvPlayerEventCallback = void (*)(void* object, s32 event_id, s32 source_id, void* event_data);
using AvPlayerLogCallback = s32 (*)(void* user_data, const char* format, va_list args);

// All four functions must be set or both init calls fail, while a null object_ptr passes their
// check.
struct AvPlayerMemAllocator {
    void* object_ptr;
    AvPlayerAllocate allocate;
    AvPlayerDeallocate deallocate;
    AvPlayerAllocate allocate_texture;
    AvPlayerDeallocate deallocate_texture;
};
// Five 8-byte pointers. The game fills these records itself, so the asserts stop a build whose
// layout has drifted from its view.
static_assert(sizeof(AvPlayerMemAllocator) == 40);

// Init does not check these functions, so code that uses them has to expect null.
struct AvPlayerFileReplacement {
    void* object_ptr;
    AvPlayerOpenFile open;
    AvPlayerCloseFile close;
    AvPlayerReadOffsetFile read_offset;
    AvPlayerSizeFile size;
};
static_assert(sizeof(AvPlayerFileReplacement) == 40);

struct AvPlayerEventReplacement {
    void* object_ptr;
    AvPlayerEventCallback event_callback;
};
static_assert(sizeof(AvPlayerEventReplacement) == 16);

struct AvPlayerInitData {
    AvPlayerMemAllocator memory_replacement;
    AvPlayerFileReplacement file_replacement;
    AvPlayerEventReplacement event_replacement;
    // These two words keep the next field at its offset: 40 + 40 + 16 + 4 + 4 = 104.
    u32 unused0;
    u32 unused1;
    s32 num_output_video_framebuffers;
    u8 auto_start; // nonzero: play by itself once the source is ready
    // Fills bytes 109 to 111, so the pointer after it starts at 112, a multiple of 8.
    u8 reserved[3];
    const char* default_language; // its first four bytes are used
};
static_assert(sizeof(AvPlayerInitData) == 120);
static_assert(offsetof(AvPlayerInitData, file_replacement) == 40);
static_assert(offsetof(AvPlayerInitData, event_replacement) == 80);
static_assert(offsetof(AvPlayerInitData, num_output_video_framebuffers) == 104);
static_assert(offsetof(AvPlayerInitData, auto_start) == 108);
static_assert(offsetof(AvPlayerInitData, default_language) == 112);

// The extended record; only the fields named here are read.
struct AvPlayerInitDataEx {
    // Shifts the callback records 8 bytes from their places in AvPlayerInitData, so one record
    // cannot be cast to the other; sceAvPlayerInitEx copies field by field.
    u64 this_size;
    AvPlayerMemAllocator memory_replacement;
    AvPlayerFileReplacement file_replacement;
    AvPlayerEventReplacement event_replacement;
    const char* default_language;
    // Covers offsets 112 to 163, which puts the next field at 164.
    u8 not_read0[52];
    s32 num_output_video_framebuffers;
    u8 auto_start;
    u8 not_read1[7];
};
static_assert(offsetof(AvPlayerInitDataEx, memory_replacement) == 8);
static_assert(offsetof(AvPlayerInitDataEx, file_replacement) == 48);
static_assert(offsetof(AvPlayerInitDataEx, event_replacement) == 88);
static_assert(offsetof(AvPlayerInitDataEx, default_language) == 104);
static_assert(offsetof(AvPlayerInitDataEx, num_output_video_framebuffers) == 164);
static_assert(offsetof(AvPlayerInitDataEx, auto_start) == 168);

// The game supplies the raw number, so a value without a name here can arrive and needs handling
// wherever the type is tested.
enum class AvPlayerSourceType : u32 {
    Unknown = 0,
    FileMp4 = 1,
    Hls = 8,
};

struct AvPlayerSourceDetails {
    const char* path;
    u32 length; // bytes of path
    // Covers offsets 12 to 79, which puts source_type at 80.
    u8 not_read[68];
    AvPlayerSourceType source_type;
    u8 reserved[4];
};
static_assert(offsetof(AvPlayerSourceDetails, length) == 8);
static_assert(offsetof(AvPlayerSourceDetails, source_type) == 80);

// Read by the state machine: its first 132 bytes are kept.
struct AvPlayerPostInitData {
    u8 bytes[132];
};

enum class AvPlayerAvSyncMode : u32 {
    Default = 0, // video frames wait for their due time
    None = 1,
};

enum class AvPlayerStreamType : u32 {
    Video = 0,
    Audio = 1,
    TimedText = 2,
};

struct AvPlayerAudio {
    u16 channel_count;
    u8 reserved[2];
    u32 sample_rate;
    u32 size;
    u8 language_code[4];
};
static_assert(sizeof(AvPlayerAudio) == 16);

struct AvPlayerVideo {
    u32 width;
    u32 height;
    f32 aspect_ratio;
    u8 language_code[4];
};
static_assert(sizeof(AvPlayerVideo) == 16);

struct AvPlayerTimedText {
    u8 language_code[4];
    u16 text_size;
    u16 font_size;
    u16 position[4]; // top, left, bottom, right
};
static_assert(sizeof(AvPlayerTimedText) == 16);

// Carries no tag of its own: the type field beside it in AvPlayerStreamInfo tells which member
// applies.
union AvPlayerStreamDetails {
    u8 reserved[16];
    AvPlayerAudio audio;
    AvPlayerVideo video;
    AvPlayerTimedText subs;
};

struct AvPlayerStreamInfo {
    AvPlayerStreamType type;
    // Needed explicitly: the union aligns to only 4 bytes, so without this details would start at
    // 4 instead of 8.
    u8 reserved[4];
    AvPlayerStreamDetails details;
    u64 duration; // milliseconds
    u64 start_time;
};
static_assert(sizeof(AvPlayerStreamInfo) == 40);
static_assert(offsetof(AvPlayerStreamInfo, details) == 8);
static_assert(offsetof(AvPlayerStreamInfo, duration) == 24);

struct AvPlayerAudioFrame {
    u16 channel_count;
    u8 reserved[2];
    u32 sample_rate;
    u32 size; // bytes of PCM
    u8 reserved2[4];
};

struct AvPlayerVideoFrame {
    u32 width;
    u32 height;
    f32 aspect_ratio;
    u8 reserved[4];
};

// Also untagged: the call that filled the record decides, audio for sceAvPlayerGetAudioData and
// video for sceAvPlayerGetVideoData.
union AvPlayerFrameDetails {
    u8 reserved[16];
    AvPlayerAudioFrame audio;
    AvPlayerVideoFrame video;
};

struct AvPlayerFrameInfo {
    // Points into a buffer the source reuses. Picture buffers go round in turn, and an audio
    // buffer is handed back when a later audio request finds a frame waiting, so data needed
    // longer must be copied.
    u8* data;
    u8 reserved[8];
    u64 timestamp; // milliseconds
    AvPlayerFrameDetails details;
};
static_assert(sizeof(AvPlayerFrameInfo) == 40);
static_assert(offsetof(AvPlayerFrameInfo, details) == 24);

struct AvPlayerVideoFrameEx {
    // A width of 1920 is already a multiple of 16 and stays, while a height of 1080 becomes 1088.
    u32 width;  // rounded up to 16
    u32 height; // rounded up to 16
    f32 aspect_ratio;
    u8 language_code[4];
    u32 framerate;
    u32 crop_left;
    u32 crop_right;
    u32 crop_top;
    u32 crop_bottom;
    u32 pitch; // bytes
    u8 luma_bit_depth;
    u8 chroma_bit_depth;
    // Completes the 80 bytes: ten 4-byte fields, two depth bytes and these 38.
    u8 reserved[38];
};
static_assert(sizeof(AvPlayerVideoFrameEx) == 80);

union AvPlayerFrameDetailsEx {
    u8 reserved[80];
    AvPlayerAudioFrame audio;
    AvPlayerVideoFrameEx video;
};

// Plain video requests go through this record too: the source fills it, then copies the data
// pointer, timestamp, size and aspect ratio into AvPlayerFrameInfo.
struct AvPlayerFrameInfoEx {
    void* data;
    u8 reserved[8];
    u64 timestamp; // milliseconds
    AvPlayerFrameDetailsEx details;
};
static_assert(sizeof(AvPlayerFrameInfoEx) == 104);
// Offsets are checked from the start of the whole record: 24 for details plus 20 for crop_left
// gives 44.
static_assert(offsetof(AvPlayerFrameInfoEx, details) + offsetof(AvPlayerVideoFrameEx, crop_left) == 44);
static_assert(offsetof(AvPlayerFrameInfoEx, details) + offsetof(AvPlayerVideoFrameEx, pitch) == 60);
static_assert(offsetof(AvPlayerFrameInfoEx, details) + offsetof(AvPlayerVideoFrameEx, luma_bit_depth) == 64);

s32 sceAvPlayerAddSource(AvPlayerHandle handle, const char* filename);
s32 sceAvPlayerAddSourceEx(AvPlayerHandle handle, u32 uri_type, AvPlayerSourceDetails* source_details);
s32 sceAvPlayerChangeStream();
s32 sceAvPlayerClose(AvPlayerHandle handle);
u64 sceAvPlayerCurrentTime(AvPlayerHandle handle);
s32 sceAvPlayerDisableStream(AvPlayerHandle handle, u32 stream_id);
s32 sceAvPlayerEnableStream(AvPlayerHandle handle, u32 stream_id);
bool sceAvPlayerGetAudioData(AvPlayerHandle handle, AvPlayerFrameInfo* p_info);
s32 sceAvPlayerGetStreamInfo(AvPlayerHandle handle, u32 stream_id, AvPlayerStreamInfo* p_info);
bool sceAvPlayerGetVideoData(AvPlayerHandle handle, AvPlayerFrameInfo* video_info);
bool sceAvPlayerGetVideoDataEx(AvPlayerHandle handle, AvPlayerFrameInfoEx* video_info);
// Failure shows as a null handle here, whereas sceAvPlayerInitEx returns a code and hands the
// player back through p_player.
AvPlayerHandle sceAvPlayerInit(AvPlayerInitData* data);
s32 sceAvPlayerInitEx(const AvPlayerInitDataEx* p_data, AvPlayerHandle* p_player);
bool sceAvPlayerIsActive(AvPlayerHandle handle);
// Time is in milliseconds, but the call only logs it and does not seek.
s32 sceAvPlayerJumpToTime(AvPlayerHandle handle, u64 time);
s32 sceAvPlayerPause(AvPlayerHandle handle);
s32 sceAvPlayerPostInit(AvPlayerHandle handle, AvPlayerPostInitData* data);
s32 sceAvPlayerResume(AvPlayerHandle handle);
s32 sceAvPlayerSetAvSyncMode(AvPlayerHandle handle, AvPlayerAvSyncMode sync_mode);
s32 sceAvPlayerSetLogCallback(AvPlayerLogCallback log_cb, void* user_data);
s32 sceAvPlayerSetLooping(AvPlayerHandle handle, bool loop_flag);
s32 sceAvPlayerSetTrickSpeed(AvPlayerHandle handle, s32 trick_speed);
s32 sceAvPlayerStart(AvPlayerHandle handle);
s32 sceAvPlayerStop(AvPlayerHandle handle);
s32 sceAvPlayerStreamCount(AvPlayerHandle handle);
s32 sceAvPlayerVprintf(const char* format, va_list args);

// The 26 entries under "libSceAvPlayer", in NID table order.
void RegisterLib(Core::Loader::SymbolsResolver* sym);

} // namespace Libraries::AvPlayer
