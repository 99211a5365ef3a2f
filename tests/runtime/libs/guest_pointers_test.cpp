// Game pointers that cannot be read or written, handed to the bound entries
// of the libraries: each call answers the code a null pointer of the same
// argument answers, changes nothing, and the process lives on.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "audio.h"
#include "bound_entry.h"
#include "child_check.h"
#include "console_error.h"
#include "faults.h"
#include "guest_files.h"
#include "pad.h"
#include "process.h"
#include "savedata.h"
#include "savedata/savedata_records.h"
#include "services.h"
#include "trophy.h"

namespace {

using kwtest::bound_entry;

// The s32 casts turn codes above INT_MAX into the negative values the entries return. Which code
// is expected depends on the argument: a bad request, result or data pointer gives the first, a
// mount point that cannot be read gives the second from set-param and save-icon and the third from
// unmount.
constexpr s32 kSaveBad = static_cast<s32>(0x809F0000);
constexpr s32 kSaveNoSlot = static_cast<s32>(0x809F0004);
constexpr s32 kSaveNotFound = static_cast<s32>(0x809F0008);

// A virtual gamepad whose rumble calls are counted.
int rumbles = 0;
// False means that either the gamepad subsystem did not start or SDL gave no joystick id, since
// SDL_AttachVirtualJoystick returns 0 on failure.
bool attach_gamepad() {
    if (!SDL_InitSubSystem(SDL_INIT_GAMEPAD)) {
        return false;
    }
    SDL_VirtualJoystickDesc desc;
    // Clears the description and stores its size as the version, which SDL checks on attach, so it
    // must come before the fields are filled in.
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
    desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
    desc.name = "Virtual Pad";
    // SDL takes a plain function pointer here, so the lambda can capture nothing and the counter
    // has to live at file scope.
    desc.Rumble = [](void*, Uint16, Uint16) {
        ++rumbles;
        return true;
    };
    return SDL_AttachVirtualJoystick(&desc) != 0;
}

using savetest::mount2_request;

// The body runs in a child process, so a fault on a bad pointer ends the child and shows up as a
// status the parent can report. It goes in three stages: calls that must fail, checks that those
// calls left no trace, then the cases that need a mounted save or save memory first.
TEST(GuestPointers, UnreadableAndReadOnlyPointersAnswerTheNullCode) {
    const kwtest::TempDir dir;
    mkdir(dir.file("app0").c_str(), 0755);
    const std::string dump = dir.file("dump");
    const kwtest::Result r = kwtest::run_in_child([&] {
        // Set in the child, so the parent's environment stays as it was. The dump path is a
        // prefix: the size check further down looks for it with the port and format appended.
        setenv("KW_AUDIO", "none", 1);
        setenv("KW_AUDIO_DUMP", dump.c_str(), 1);
        faults_install();
        KW_CHILD_CHECK(runtime_file_configure(dir.file("app0").c_str(), dir.file("user").c_str()) == 0);
        // Two pages with different faults. Touching `none` in either direction traps; `read_only`
        // can be read, as zeros, and traps on a write. The second catches an entry that tests an
        // output pointer by reading it and then writes.
        void* const none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        void* const read_only = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure as MAP_FAILED, which is not null, so a null check would miss it.
        KW_CHILD_CHECK(none != MAP_FAILED && read_only != MAP_FAILED);
        KW_CHILD_CHECK(attach_gamepad());

        // Each entry is looked up by name in its library's resolver and called with the signature
        // written here, so a wrong signature would pass arguments wrongly without a lookup
        // failure.
        auto* audio_init = bound_entry<s32()>(runtime_audio_resolve, "sceAudioOutInit");
        auto* audio_open = bound_entry<s32(s32, s32, s32, u32, u32, u32)>(runtime_audio_resolve, "sceAudioOutOpen");
        auto* audio_output = bound_entry<s32(u32, const void*)>(runtime_audio_resolve, "sceAudioOutOutput");
        auto* audio_outputs = bound_entry<s32(const void*, u32)>(runtime_audio_resolve, "sceAudioOutOutputs");
        auto* audio_volume = bound_entry<s32(u32, u32, const s32*)>(runtime_audio_resolve, "sceAudioOutSetVolume");
        auto* pad_init = bound_entry<s32()>(runtime_pad_resolve, "scePadInit");
        auto* pad_open = bound_entry<s32(s32, s32, s32, const void*)>(runtime_pad_resolve, "scePadOpen");
        auto* vibrate = bound_entry<s32(s32, const u8*)>(runtime_pad_resolve, "scePadSetVibration");
        auto* save_init = bound_entry<s32()>(runtime_savedata_resolve, "sceSaveDataInitialize3");
        auto* mount = bound_entry<s32(const void*, void*)>(runtime_savedata_resolve, "sceSaveDataMount");
        auto* mount2 = bound_entry<s32(const void*, void*)>(runtime_savedata_resolve, "sceSaveDataMount2");
        auto* umount = bound_entry<s32(const char*)>(runtime_savedata_resolve, "sceSaveDataUmount");
        auto* remove = bound_entry<s32(const void*)>(runtime_savedata_resolve, "sceSaveDataDelete");
        auto* search = bound_entry<s32(const void*, void*)>(runtime_savedata_resolve, "sceSaveDataDirNameSearch");
        auto* set_param = bound_entry<s32(const char*, u32, const void*, u64)>(runtime_savedata_resolve, "sceSaveDataSetParam");
        auto* save_icon = bound_entry<s32(const char*, const void*)>(runtime_savedata_resolve, "sceSaveDataSaveIcon");
        auto* setup = bound_entry<s32(s32, u64, const void*)>(runtime_savedata_resolve, "sceSaveDataSetupSaveDataMemory");
        auto* memory_get = bound_entry<s32(s32, void*, u64, s64)>(runtime_savedata_resolve, "sceSaveDataGetSaveDataMemory");
        auto* memory_set = bound_entry<s32(s32, const void*, u64, s64)>(runtime_savedata_resolve, "sceSaveDataSetSaveDataMemory");
        auto* create_context = bound_entry<s32(s32*, s32, u64, u64)>(runtime_trophy_resolve, "sceNpTrophyCreateContext");
        auto* create_handle = bound_entry<s32(s32*)>(runtime_trophy_resolve, "sceNpTrophyCreateHandle");
        auto* unlock = bound_entry<s32(s32, s32, s32, s32*)>(runtime_trophy_resolve, "sceNpTrophyUnlockTrophy");
        auto* unlock_state = bound_entry<s32(s32, s32, u32*, u32*)>(runtime_trophy_resolve, "sceNpTrophyGetTrophyUnlockState");
        auto* game_info = bound_entry<s32(s32, s32, void*, void*)>(runtime_trophy_resolve, "sceNpTrophyGetGameInfo");
        auto* initial_user = bound_entry<s32(s32*)>(runtime_services_resolve, "sceUserServiceGetInitialUser");
        auto* login_list = bound_entry<s32(s32*)>(runtime_services_resolve, "sceUserServiceGetLoginUserIdList");
        auto* user_name = bound_entry<s32(s32, char*, u64)>(runtime_services_resolve, "sceUserServiceGetUserName");
        auto* user_event = bound_entry<s32(u32*)>(runtime_services_resolve, "sceUserServiceGetEvent");
        auto* user_color = bound_entry<s32(s32, u32*)>(runtime_services_resolve, "sceUserServiceGetUserColor");
        // The casts to void* let pointers of different function types share one list. An entry
        // added above belongs here too; otherwise a failed lookup would first show as a call
        // through null.
        for (const void* entry : {(void*)audio_init, (void*)audio_open, (void*)audio_output, (void*)audio_outputs,
                                  (void*)audio_volume, (void*)pad_init, (void*)pad_open, (void*)vibrate,
                                  (void*)save_init, (void*)mount, (void*)mount2, (void*)umount, (void*)remove,
                                  (void*)search, (void*)set_param, (void*)save_icon, (void*)setup, (void*)memory_get,
                                  (void*)memory_set, (void*)create_context, (void*)create_handle, (void*)unlock,
                                  (void*)unlock_state, (void*)game_info, (void*)initial_user, (void*)login_list,
                                  (void*)user_name, (void*)user_event, (void*)user_color}) {
            KW_CHILD_CHECK(entry != nullptr);
        }
        // Captureless callbacks that do nothing, the first answering true, so the trophy calls
        // have an overlay that draws nothing.
        trophy_set_overlay({[] { return true; }, [](const char*, const char*, const void*, std::size_t) {},
                            [](const char* const*, const trophy_info*, int, const uint32_t*) {}});

        // The libraries have to be up before the bad calls, or a row could get an error for a
        // missing init instead of for its pointer. The pad handle must be 1 because the vibration
        // calls pass 1 as a literal.
        KW_CHILD_CHECK(audio_init() == 0 && pad_init() == 0 && pad_open(1, 0, 0, nullptr) == 1 && save_init() == 0);
        const s32 port = audio_open(1, 0, 0, 256, 48000, 1);
        KW_CHILD_CHECK(port > 0);
        // The record itself can be read and holds a valid port handle, so the data pointer inside
        // it is the one thing wrong. It tests the pointer behind the pointer, where the "audio
        // entries" row tests the outer one.
        const struct {
            u32 handle, reserved;
            const void* data;
        } bad_data_entry{static_cast<u32>(port), 0, none};
        const char* const bad_text = static_cast<const char*>(none);
        // bad_name and good differ in the name pointer alone. When good is paired with a bad
        // result pointer, the error can therefore come from the result and not from the request.
        const mount2_request bad_name{1, 0, bad_text, 0, 0x20, {}};
        const mount2_request good{1, 0, "SAVE", 0, 0x20, {}};
        // The older request is built as raw bytes: zeros, with the name pointer at offset 16.
        // memcpy puts it there without an aliased write through a cast.
        u8 mount_request[48] = {};
        std::memcpy(mount_request + 16, &bad_text, sizeof bad_text);
        u8 condition[32] = {1}; // user 1, the game's own title, every save
        // The result record can be written, but the name array it points to at offset 8 cannot,
        // and the capacity of 4 at offset 16 leaves room for names. It is used after the mount has
        // succeeded, when a save is there to be found.
        u8 result_with_read_only_names[40] = {};
        const u32 capacity = 4;
        std::memcpy(result_with_read_only_names + 8, &read_only, sizeof read_only);
        std::memcpy(result_with_read_only_names + 16, &capacity, sizeof capacity);
        u8 result[64];
        u32 flags[4], count = 0;
        // An icon record of one readable byte.
        static const u8 png[1] = {0x89};
        const u8* png_bytes = png;
        // A valid icon record, with the data pointer at offset 0 and the size at offset 16.
        // Setting one byte is enough for a size of 1 on a little-endian machine. With the icon in
        // order, the "icon point" row can fail on its mount point alone.
        u8 good_icon[24] = {};
        std::memcpy(good_icon, &png_bytes, sizeof png_bytes);
        good_icon[16] = 1;
        auto* read_only_u32 = static_cast<u32*>(read_only);
        auto* read_only_s32 = static_cast<s32*>(read_only);
        // Each row holds a label, a call and the code it must answer. The lambdas capture by
        // reference and run later, in table order, so the buffers above must stay alive until the
        // loop ends. The trophy rows pass context 1 and handle 2 as literals, because both create
        // calls in the table are meant to fail.
        const struct {
            const char* what;
            std::function<s32()> call;
            s32 expected;
        } rows[] = {
            {"audio data", [&] { return audio_output(port, none); }, audio_out_error::null_pointer},
            {"audio entries", [&] { return audio_outputs(none, 1); }, audio_out_error::null_pointer},
            {"audio entry data", [&] { return audio_outputs(&bad_data_entry, 1); }, audio_out_error::null_pointer},
            {"audio volume values", [&] { return audio_volume(port, 0x3, static_cast<const s32*>(none)); },
             audio_out_error::null_pointer},
            {"pad vibration bytes", [&] { return vibrate(1, static_cast<const u8*>(none)); }, kPadBadArgument},
            {"mount request", [&] { return mount(none, result); }, kSaveBad},
            {"mount name", [&] { return mount(mount_request, result); }, kSaveBad},
            {"mount2 request", [&] { return mount2(none, result); }, kSaveBad},
            {"mount2 name", [&] { return mount2(&bad_name, result); }, kSaveBad},
            {"mount result", [&] { return mount2(&good, none); }, kSaveBad},
            {"mount result read-only", [&] { return mount2(&good, read_only); }, kSaveBad},
            {"unmount point", [&] { return umount(bad_text); }, kSaveNotFound},
            {"set-param point", [&] { return set_param(bad_text, 1, "t", 1); }, kSaveNoSlot},
            {"icon point", [&] { return save_icon(bad_text, good_icon); }, kSaveNoSlot},
            {"delete request", [&] { return remove(none); }, kSaveBad},
            {"search condition", [&] { return search(none, result); }, kSaveBad},
            {"search result", [&] { return search(condition, none); }, kSaveBad},
            {"memory parameters", [&] { return setup(1, 4096, none); }, kSaveBad},
            {"trophy context out", [&] { return create_context(read_only_s32, 1, 0, 0); }, kTrophyBadArgument},
            {"trophy handle out", [&] { return create_handle(static_cast<s32*>(none)); }, kTrophyBadArgument},
            {"trophy platinum out", [&] { return unlock(1, 2, 5, read_only_s32); }, kTrophyBadArgument},
            {"trophy flags out", [&] { return unlock_state(1, 2, read_only_u32, &count); }, kTrophyBadArgument},
            {"trophy count out", [&] { return unlock_state(1, 2, flags, static_cast<u32*>(none)); },
             kTrophyBadArgument},
            {"trophy record", [&] { return game_info(1, 2, none, nullptr); }, kTrophyBadArgument},
            {"initial user out", [&] { return initial_user(read_only_s32); }, kUserServiceBadArgument},
            {"login list out", [&] { return login_list(static_cast<s32*>(none)); }, kUserServiceBadArgument},
            {"user name out", [&] { return user_name(1, static_cast<char*>(read_only), 16); },
             kUserServiceBadArgument},
            {"user event out", [&] { return user_event(read_only_u32); }, kUserServiceBadArgument},
            {"user colour out", [&] { return user_color(1, static_cast<u32*>(none)); }, kUserServiceBadArgument},
        };
        // Stops at the first mismatch and names the row. The code is printed unsigned, so a wrong
        // 0x809F0000 reads as 0x809f0000 and not as a negative number.
        for (const auto& row : rows) {
            const s32 got = row.call();
            if (got != row.expected) {
                std::fprintf(stderr, "%s: 0x%x\n", row.what, static_cast<unsigned>(got));
                return 1;
            }
        }

        // Nothing changed: no slot taken, nothing unlocked, nothing played
        // or dumped, no rumble, the login event still there.
        std::memset(result, 0, sizeof result);
        // Getting /savedata0 shows that the failed mounts above, including those with a good
        // request and a bad result, did not keep the first slot.
        KW_CHILD_CHECK(mount2(&good, result) == 0 && std::strcmp(reinterpret_cast<char*>(result), "/savedata0") == 0);
        // The failed unlock of trophy 5 must have left no bit behind in the four flag words.
        KW_CHILD_CHECK(unlock_state(1, 2, flags, &count) == 0);
        KW_CHILD_CHECK(flags[0] == 0 && flags[1] == 0 && flags[2] == 0 && flags[3] == 0);
        // Filled with nines first, so the expected 0 and 1 must have been written by this call.
        // The earlier call with a read-only pointer must not have used up the event.
        u32 event[2] = {9, 9};
        KW_CHILD_CHECK(user_event(event) == 0 && event[0] == 0 && event[1] == 1);
        KW_CHILD_CHECK(rumbles == 0);
        struct stat st{};
        // Opening the port creates the dump file, so it must exist, and a size of zero shows that
        // the rejected outputs wrote no samples.
        KW_CHILD_CHECK(stat((dump + ".port0.2ch.s16").c_str(), &st) == 0 && st.st_size == 0);

        // With a slot and save memory: what is read from or written to the game.
        const u8* bad_bytes = static_cast<const u8*>(none);
        // The counterpart of good_icon: a readable record that claims 16 bytes at an address that
        // cannot be read.
        u8 icon[24] = {};
        std::memcpy(icon, &bad_bytes, sizeof bad_bytes);
        const u64 icon_size = 16;
        std::memcpy(icon + 16, &icon_size, sizeof icon_size);
        // The mount point is valid now, so the answer changes from kSaveNoSlot to kSaveBad: the
        // data pointer is at fault. Two parameter kinds are tried, one with 8 bytes and one with
        // the full parameter block.
        KW_CHILD_CHECK(set_param("/savedata0", 1, none, 8) == kSaveBad);
        KW_CHILD_CHECK(set_param("/savedata0", 0, none, kSaveParamBytes) == kSaveBad);
        KW_CHILD_CHECK(save_icon("/savedata0", none) == kSaveBad);
        KW_CHILD_CHECK(save_icon("/savedata0", icon) == kSaveBad);
        KW_CHILD_CHECK(search(condition, result_with_read_only_names) == kSaveBad);
        // Null is accepted here as no parameters given, while the unreadable pointer in the table
        // was refused. The 4096 bytes must be set up before the get and set calls below can reach
        // their pointer checks.
        KW_CHILD_CHECK(setup(1, 4096, nullptr) == 0);
        KW_CHILD_CHECK(memory_set(1, none, 64, 0) == kSaveBad);
        KW_CHILD_CHECK(memory_get(1, read_only, 64, 0) == kSaveBad);
        u8 memory[64];
        // The local array starts uninitialised, so the zeros come from the save memory. Checking
        // both ends shows that the refused set changed neither the first nor the last of its 64
        // bytes.
        KW_CHILD_CHECK(memory_get(1, memory, 64, 0) == 0 && memory[0] == 0 && memory[63] == 0);
        // A refused icon must not leave a file behind, not even an empty one. The path holds user
        // 1 and the directory name SAVE from the mount request.
        KW_CHILD_CHECK(stat((dir.file("user/savedata/1/UNKNOWN/SAVE.sce_sys/icon0.png")).c_str(), &st) != 0);

        // The doubles see calls that are whole.
        const u8 motors[2] = {255, 255};
        // Proves that the rumble counter works: without a valid call that reaches it, the earlier
        // check for zero would pass even with a gamepad that was not connected.
        KW_CHILD_CHECK(vibrate(1, motors) == 0 && rumbles == 1);
        return 0;
    });
    // The child's output becomes the failure message, which is how the label printed by the row
    // loop reaches the test log.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

} // namespace
