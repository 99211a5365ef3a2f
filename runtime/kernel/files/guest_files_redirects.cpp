// The file system's redirects: language-neutral voice files in place of
// English ones when Japanese voices are chosen, and the save file's stored
// language corrected to the language the game runs in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "guest_files_internal.h"
#include "kwgpu.h"

// The cheat holder's save block and the game-state tracker. Weak, so that
// the file system also works while they are absent from the program (no
// save block, no tracker).
extern "C" {
[[gnu::weak]] const void* runtime_save_block();
[[gnu::weak]] void runtime_state_file(const char* guest_path);
}

namespace guest_files {
namespace {

// A save must have exactly this size, both on disk and in its own size field at byte 12, or
// save_language_patch leaves it alone.
constexpr std::size_t kSaveFileBytes = 878432;
// The 16-bit language sits at this offset both in the save file and in the live save block, so one
// constant serves both loads.
constexpr std::size_t kLanguageOffset = 42;
constexpr char kEnglishVoice[] = "_EN.at9";

bool default_japanese_voices() { return kwgpu_japanese_voices(); }
// A weak function that is not linked in has a null address, so it is tested before the call. The
// null returned then makes save_language_patch give up early.
const void* default_save_block() { return runtime_save_block ? runtime_save_block() : nullptr; }
void default_state_file(const char* guest_path) {
    if (runtime_state_file) {
        runtime_state_file(guest_path);
    }
}

// These three pointers are never null: set_neighbours puts the default back for a null link, so
// callers call what they load without a test. They are atomic because they can be replaced while
// other threads open files.
std::atomic<bool (*)()> japanese_voices{default_japanese_voices};
std::atomic<const void* (*)()> save_block{default_save_block};
std::atomic<void (*)(const char*)> state_file{default_state_file};
std::atomic<bool> voices_announced{false};

const char* last_component(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// length must be the string length of s. It is compared first so that s + length - n cannot point
// before the start of a short string.
bool ends_with(const char* s, std::size_t length, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return length >= n && std::strcmp(s + length - n, suffix) == 0;
}

u32 load_u32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

u16 load_u16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}

// pread leaves the descriptor's file position where it was, so the game's next read is not
// disturbed. Short reads are continued; end of file before the vector is full counts as failure.
bool read_whole(int fd, std::vector<u8>* bytes) {
    std::size_t done = 0;
    while (done < bytes->size()) {
        const ssize_t n = pread(fd, bytes->data() + done, bytes->size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Only the first character counts: "1" and "10" are on, while "true", an empty value and an unset
// variable are off.
bool switch_on(const char* name) {
    const char* v = std::getenv(name);
    return v && v[0] == '1';
}

file_switches from_environment() {
    file_switches read;
    read.file_trace = switch_on("KW_FILE_TRACE");
    read.audio_trace = switch_on("KW_AUDIO_TRACE");
    read.mod_trace = switch_on("KW_MOD_TRACE");
    if (const char* mods = std::getenv("KW_MODS_DIR")) {
        read.mods_dir = mods;
    }
    const char* keep = std::getenv("KW_SAVE_LANGUAGE");
    // This switch is turned round: a value starting with '0' sets the flag and stops the language
    // patch; unset leaves patching on.
    read.keep_save_language = keep && keep[0] == '0';
    if (const char* language = std::getenv("KW_LANGUAGE")) {
        read.language = language;
    }
    return read;
}

// The static is filled on first use, so switches() works even before read_switches has run.
file_switches& switch_state() {
    static file_switches state = from_environment();
    return state;
}

} // namespace

const file_switches& switches() { return switch_state(); }

// Replaces the whole state in place without a lock, strings included, so it belongs in setup,
// before other threads use references from switches().
void read_switches() { switch_state() = from_environment(); }

void set_neighbours(const neighbours& links) {
    japanese_voices.store(links.japanese_voices ? links.japanese_voices : default_japanese_voices);
    save_block.store(links.save_block ? links.save_block : default_save_block);
    state_file.store(links.state_file ? links.state_file : default_state_file);
}

void report_state_file(const char* guest_path) { state_file.load()(guest_path); }

// Called by translate with an absolute path. It goes to mount_path directly, which takes the table
// mutex, so the caller must not hold it. On false, out is untouched and the English path is
// translated as usual.
bool voice_redirect(const char* guest, host_target* out) {
    const std::size_t length = std::strlen(guest);
    if (length <= 6 || !ends_with(guest, length, kEnglishVoice) ||
        std::strncmp(last_component(guest), "VOICE_", 6) != 0 || !std::strstr(guest, "/sound/") ||
        !japanese_voices.load()()) {
        return false;
    }
    // The array size counts the terminator, so seven characters are cut:
    // /app0/sound/VOICE_01_EN.at9 becomes /app0/sound/VOICE_01 and then /app0/sound/VOICE_01.at9.
    std::string alternative(guest, length - (sizeof kEnglishVoice - 1));
    alternative += ".at9";
    host_target target;
    if (mount_path(alternative.c_str(), &target) != 0) {
        return false;
    }
    // Opening with O_PATH only proves that the neutral file can be reached under the mount's link
    // rules; without it the game would lose the line instead of hearing English.
    const int fd = open_beneath(target, O_PATH, 0);
    if (fd < 0) {
        return false;
    }
    close(fd);
    // exchange returns the old value, so only the first thread to get here prints.
    if (!voices_announced.exchange(true)) {
        std::printf("Voices: Japanese (%s for %s)\n", last_component(alternative.c_str()), last_component(guest));
    }
    if (switches().audio_trace) {
        std::printf("Audio trace: Japanese voice %s\n", alternative.c_str());
    }
    *out = std::move(target);
    return true;
}

// Works out the six bytes to change in what the game reads; the file on disk stays as it is. Any
// check that fails returns a default patch without active set to 1.
language_patch save_language_patch(const char* guest, int host_descriptor) {
    if (!guest || std::strncmp(guest, "/savedata", 9) != 0 || std::strcmp(last_component(guest), "DATA.BIN") != 0 ||
        switches().keep_save_language) {
        return {};
    }
    const u8* live = static_cast<const u8*>(save_block.load()());
    struct stat st{};
    if (!live || fstat(host_descriptor, &st) != 0 || st.st_size != static_cast<off_t>(kSaveFileBytes)) {
        return {};
    }
    std::vector<u8> bytes(kSaveFileBytes);
    if (!read_whole(host_descriptor, &bytes)) {
        return {};
    }
    const u8* b = bytes.data();
    u32 sum = 0;
    // The checksum adds bytes 4 to the end as signed values, so 0xFF adds -1, and wraps at 32
    // bits. Bytes 0 to 3 hold the sum itself and are left out.
    for (std::size_t i = 4; i < kSaveFileBytes; ++i) {
        sum += static_cast<u32>(static_cast<s32>(static_cast<signed char>(b[i])));
    }
    const u32 version = load_u32(b + 8);
    const u16 saved = load_u16(b + kLanguageOffset);
    const u16 game = load_u16(live + kLanguageOffset);
    // Both languages must be at most 127: the high byte is then zero and the low byte counts as
    // positive in the signed sum, so the checksum moves by exactly game - saved.
    if (load_u32(b + 4) != 1 || (version != 1 && version != 2) || load_u32(b + 12) != kSaveFileBytes ||
        load_u32(b) != sum || saved == game || game < 1 || game > 127 || saved > 127) {
        return {};
    }
    std::printf("Language: the save was made in the game's language %u; it is read with %u, the one the game "
                "started in (KW_LANGUAGE %s; KW_SAVE_LANGUAGE=0 keeps the save's)\n",
                saved, game, switches().language.c_str());
    language_patch patch;
    patch.active = 1;
    // With a stored sum of 1000, saved 1 and game 5, the new sum is 1004; no second pass over the
    // file is needed.
    patch.checksum = static_cast<s32>(load_u32(b) + game - saved);
    patch.language = game;
    return patch;
}

// buffer holds count bytes of the file starting at position, which must not be negative. Each
// patched byte is placed on its own, so a read may begin or end inside a field: position 40 with
// count 4 changes only buffer[2] and buffer[3].
void apply_language_patch(const language_patch& patch, s64 position, u8* buffer, u64 count) {
    u8 head[4];
    u8 language[2];
    std::memcpy(head, &patch.checksum, 4);
    std::memcpy(language, &patch.language, 2);
    const auto put = [&](u64 file_offset, u8 value) {
        // The first test keeps the unsigned subtraction from wrapping; comparing the difference
        // with count avoids an overflow in position + count.
        if (file_offset >= static_cast<u64>(position) && file_offset - static_cast<u64>(position) < count) {
            buffer[file_offset - static_cast<u64>(position)] = value;
        }
    };
    for (u64 i = 0; i < 4; ++i) {
        put(i, head[i]);
    }
    put(kLanguageOffset, language[0]);
    put(kLanguageOffset + 1, language[1]);
}

} // namespace guest_files
