/*
 * Checks who the runtime says the player is, what the np state calls answer, and which table a
 * game's imports are bound to. Environment variables choose the name and the mode, so the cases
 * set or unset them in a child process before the first call that depends on them. The child
 * checks return codes and output bytes on the spot, and the parent looks at its exit status. The
 * binding cases start the runtime and compare bound addresses with the functions expected there.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bound_import.h"
#include "child_check.h"
#include "guest_libc.h"
#include "faults.h"
#include "np.h"
#include "offline_answers.h"
#include "process.h"
#include "web_api.h"

namespace {

using kwtest::address_of;
using kwtest::bound;
using kwtest::import_of;

// Reads up to the first zero byte, so the record must contain one; a name of 16 characters leaves
// four bytes for it.
std::string id_of(const u8 (&record)[20]) { return std::string(reinterpret_cast<const char*>(record)); }

struct NameCase {
    const char* name; // null: unset
    const char* id;
};

TEST(NpIdentity, OnlineIdKeepsOnlyAllowedCharacters) {
    // Spaces and exclamation marks are dropped, while letters, '-' and '_' stay. The third name
    // has 20 characters and is cut to 16. Where nothing is left, or nothing was set, the fallback
    // name stands in.
    const NameCase cases[] = {
        {"Ann Lee!", "AnnLee"},
        {"!!!", "KilnWard"},
        {"ABCDEFGHIJ-_klmnopqr", "ABCDEFGHIJ-_klmn"},
        {nullptr, "KilnWard"},
        {"", "KilnWard"},
    };
    for (const NameCase& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            // With a server set, the name would come from KW_VANTNET_USER instead, as the next
            // test shows.
            unsetenv("KW_VANTNET_SERVER");
            if (c.name) {
                setenv("KW_ONLINE_NAME", c.name, 1);
            } else {
                unsetenv("KW_ONLINE_NAME");
            }
            u8 record[20];
            // Filled with a byte other than zero, so that the zeros found after the name must have
            // been written by the call.
            std::memset(record, 0xEE, sizeof record);
            KW_CHILD_CHECK(np_get_online_id(0, record) == 0);
            KW_CHILD_CHECK(id_of(record) == c.id);
            // Zeros after the text, up to all 20 bytes.
            for (std::size_t i = std::strlen(c.id); i < sizeof record; ++i) {
                KW_CHILD_CHECK(record[i] == 0);
            }
            // Four bytes longer than what the call fills, so that a write past byte 35 shows up in
            // this buffer.
            u8 npid[40];
            std::memset(npid, 0xEE, sizeof npid);
            KW_CHILD_CHECK(np_get_np_id(0, npid) == 0);
            KW_CHILD_CHECK(std::memcmp(npid, record, 20) == 0);
            for (std::size_t i = 20; i < 36; ++i) {
                KW_CHILD_CHECK(npid[i] == 0);
            }
            KW_CHILD_CHECK(npid[36] == 0xEE); // 36 bytes, no more
            return 0;
        });
        EXPECT_EQ(r.status, 0) << (c.name ? c.name : "(unset)") << "\n" << r.err;
    }
}

TEST(NpIdentity, ServerModeTakesTheServerNameSanitised) {
    const kwtest::Result r = kwtest::run_in_child([] {
        setenv("KW_VANTNET_SERVER", "127.0.0.1:1", 1);
        setenv("KW_VANTNET_USER", "Ann Lee-Smith_Jones", 1); // the first 16: "Ann Lee-Smith_Jo"
        setenv("KW_ONLINE_NAME", "Other", 1);
        u8 record[20];
        KW_CHILD_CHECK(np_get_online_id(0, record) == 0);
        // The cut comes before the cleaning: 16 characters with the space in them leave 15.
        // Cleaning first would have given "AnnLee-Smith_Jon". KW_ONLINE_NAME has no say in this
        // mode.
        KW_CHILD_CHECK(id_of(record) == "AnnLee-Smith_Jo");
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(NpIdentity, StateAnswersAndArgumentErrors) {
    const kwtest::Result r = kwtest::run_in_child([] {
        unsetenv("KW_VANTNET_SERVER");
        // Shared by the next four calls, whose answers 2, 3, 0 and 1 each differ from what the
        // variable held before, so a call that wrote nothing would be noticed.
        s32 value = -1;
        KW_CHILD_CHECK(np_get_state(0, &value) == 0 && value == 2);
        KW_CHILD_CHECK(netctl_get_state(&value) == 0 && value == 3);
        KW_CHILD_CHECK(np_poll(0, &value) == 0 && value == 0);
        const int a = 1;
        KW_CHILD_CHECK(np_get_game_presence_status(&a, &value) == 0 && value == 1);
        KW_CHILD_CHECK(np_check_availability(0, &a) == 0);
        u8 age = 0;
        u8 info[4] = {9, 9, 9, 9};
        KW_CHILD_CHECK(np_get_parental_control_info(0, &a, &age, info) == 0);
        // Three bytes of info are written and the fourth must keep its 9.
        KW_CHILD_CHECK(age == 30 && info[0] == 0 && info[1] == 0 && info[2] == 0 && info[3] == 9);

        // The np calls share this one code for a null argument, in or out; netctl_get_state has a
        // code of its own, checked last.
        const s32 bad = static_cast<s32>(0x80550003);
        KW_CHILD_CHECK(np_get_state(0, nullptr) == bad);
        KW_CHILD_CHECK(np_get_online_id(0, nullptr) == bad);
        KW_CHILD_CHECK(np_get_np_id(0, nullptr) == bad);
        KW_CHILD_CHECK(np_poll(0, nullptr) == bad);
        KW_CHILD_CHECK(np_check_availability(0, nullptr) == bad);
        KW_CHILD_CHECK(np_get_game_presence_status(nullptr, &value) == bad);
        KW_CHILD_CHECK(np_get_game_presence_status(&a, nullptr) == bad);
        KW_CHILD_CHECK(np_get_parental_control_info(0, nullptr, &age, info) == bad);
        KW_CHILD_CHECK(np_get_parental_control_info(0, &a, nullptr, info) == bad);
        KW_CHILD_CHECK(np_get_parental_control_info(0, &a, &age, nullptr) == bad);
        KW_CHILD_CHECK(netctl_get_state(nullptr) == static_cast<s32>(0x80412104));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Out pointers that are not null but cannot be written are the game's
// error, not a crash of the host.
TEST(NpIdentity, UnwritableOutPointersAnswerTheKernelsError) {
    const kwtest::Result r = kwtest::run_in_child([] {
        unsetenv("KW_VANTNET_SERVER");
        faults_install(); // the runtime's handler answers the probes
        // Readable but not writable: the pointer passes a null check, so only an attempt to write,
        // or a probe for it, can find the error.
        void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        KW_CHILD_CHECK(page != MAP_FAILED);
        auto* ro = static_cast<u8*>(page);
        const s32 efault = static_cast<s32>(0x8002000E);
        const int a = 1;
        KW_CHILD_CHECK(np_get_state(0, reinterpret_cast<s32*>(ro)) == efault);
        KW_CHILD_CHECK(np_get_online_id(0, ro) == efault);
        KW_CHILD_CHECK(np_get_np_id(0, ro) == efault);
        KW_CHILD_CHECK(np_poll(0, reinterpret_cast<s32*>(ro)) == efault);
        KW_CHILD_CHECK(netctl_get_state(reinterpret_cast<s32*>(ro)) == efault);
        KW_CHILD_CHECK(np_get_game_presence_status(&a, reinterpret_cast<s32*>(ro)) == efault);
        u8 age = 0;
        // Here the age pointer is good and only info is bad, so the error must come from the
        // second output; the next call has both bad.
        KW_CHILD_CHECK(np_get_parental_control_info(0, &a, &age, ro) == efault);
        KW_CHILD_CHECK(np_get_parental_control_info(0, &a, ro, ro) == efault);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// With online play on, the np table answers ahead of the services table's
// signed-out rows; names it lacks stay with the services table.
TEST(NpBinding, OnlinePlayBindsTheNpTable) {
    const kwtest::Result r = kwtest::run_in_child([] {
        unsetenv("KW_VANTNET_SERVER");
        setenv("KW_ONLINE", "1", 1);
        // Both variables are settled before the start, because the choice of table holds for the
        // rest of the process.
        runtime_start(1);
        KW_CHILD_CHECK(bound("sceNpGetState") == address_of(np_get_state));
        KW_CHILD_CHECK(bound("sceNpMatching2CreateContext") == address_of(m2_create_context));
        KW_CHILD_CHECK(bound("sceNpCheckPlus") == address_of(np_signed_out));
        KW_CHILD_CHECK(bound("sceNpWebApiCreateRequest") == address_of(webapi_create_request));
        // Leaderboards need the server.
        KW_CHILD_CHECK(bound("sceNpScoreRecordScore") == address_of(np_signed_out));
        using state_fn = s32 (*)(s32, s32*);
        s32 state = -1;
        // Comparing addresses does not run anything, so the bound function is also called, through
        // a cast that has to match the signature of np_get_state.
        KW_CHILD_CHECK(reinterpret_cast<state_fn>(const_cast<void*>(bound("sceNpGetState")))(0, &state) == 0 && state == 2);
        // Decided once for the process.
        unsetenv("KW_ONLINE");
        KW_CHILD_CHECK(bound("sceNpGetState") == address_of(np_get_state));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(NpBinding, WithoutOnlinePlayTheServicesAnswerSignedOut) {
    const kwtest::Result r = kwtest::run_in_child([] {
        unsetenv("KW_VANTNET_SERVER");
        // The child may inherit this variable from the environment of the test run, so it is
        // removed rather than assumed absent.
        unsetenv("KW_ONLINE");
        runtime_start(1);
        KW_CHILD_CHECK(bound("sceNpGetState") == address_of(np_state));
        KW_CHILD_CHECK(bound("sceNpGetOnlineId") == address_of(np_signed_out));
        KW_CHILD_CHECK(bound("sceNpWebApiCreateRequest") == address_of(np_signed_out));
        // The np resolver itself declines the name when online play is off, and that null is what
        // leaves the answer to the services table.
        KW_CHILD_CHECK(runtime_np_resolve(import_of("sceNpGetState").c_str()) == nullptr);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
