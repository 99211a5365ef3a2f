// The service table's working answers: the user service, the login event,
// system parameters, PlayGo without a chunk file and the shared id counter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "binding_table.h"
#include "guest_files.h"
#include "offline_answers.h"
#include "process.h"
#include "services.h"

namespace {

// "Player" and its terminator take 7 bytes, so a size of 6 is refused and the buffer keeps its
// 'x'. User 1 is the one that exists in this test; user 2 is a bad argument.
TEST(UserService, NameNeedsSevenBytesAndTheLoginEventComesOnce) {
    const kwtest::Result r = kwtest::run_in_child([] {
        char name[8];
        std::memset(name, 'x', sizeof name);
        if (user_service_user_name(1, name, 6) != kUserServiceBufferTooSmall || name[0] != 'x') {
            return 1;
        }
        if (user_service_user_name(1, name, 7) != 0 || std::memcmp(name, "Player", 7) != 0) {
            return 2;
        }
        if (user_service_user_name(2, name, 8) != kUserServiceBadArgument ||
            user_service_user_name(1, nullptr, 8) != kUserServiceBadArgument) {
            return 3;
        }
        u32 event[2] = {9, 9};
        // The null call comes first and must not use up the event, since the next call still has
        // to deliver it. Both words change from 9, to 0 and 1.
        if (user_service_event(nullptr) != kUserServiceBadArgument || user_service_event(event) != 0 ||
            event[0] != 0 || event[1] != 1) {
            return 4;
        }
        return user_service_event(event) == kUserServiceNoEvent ? 0 : 5;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(SystemService, ParametersAndTheStopForOthers) {
    const kwtest::Result r = kwtest::run_in_child([] {
        s32 value = -1;
        const struct {
            s32 parameter, value;
        } rows[] = {{1, 1}, {2, 1}, {3, 1}, {1000, 1}, {5, 0}, {7, 0}};
        for (const auto& row : rows) {
            if (system_service_param(row.parameter, &value) != 0 || value != row.value) {
                return 1;
            }
        }
        if (system_service_param(1, nullptr) != kSystemServiceBadArgument) {
            return 2;
        }
        // Parameter 6 ends the process inside the call with status 21. If it returned, the child
        // would end with 3 and the test would fail.
        system_service_param(6, &value);
        return 3;
    });
    EXPECT_EQ(r.status, 21) << r.out << r.err;
    EXPECT_EQ(r.err, "STOP: unsupported system parameter 6\n");
}

TEST(PlayGo, WithoutAChunkFileThereIsOneChunk) {
    const kwtest::TempDir dir;
    mkdir(dir.file("app0").c_str(), 0755);
    const kwtest::Result r = kwtest::run_in_child([&] {
        if (runtime_file_configure(dir.file("app0").c_str(), dir.file("user").c_str()) != 0) {
            return 1;
        }
        u32 handle = 0, count = 0;
        u16 ids[8] = {7, 7};
        // Handle 1 is refused because nothing has been initialized or opened yet.
        if (playgo_chunk_ids(1, ids, 8, &count) != kPlayGoBadHandle) {
            return 2;
        }
        // There is room for 8 ids but one chunk, so ids[0] becomes 0 and ids[1] keeps its 7.
        if (playgo_initialize() != 0 || playgo_open(&handle) != 0 || playgo_chunk_ids(handle, ids, 8, &count) != 0 ||
            count != 1 || ids[0] != 0 || ids[1] != 7) {
            return 3;
        }
        if (playgo_chunk_ids(handle, ids, 0, &count) != kPlayGoBadSize) {
            return 4;
        }
        // Chunk 0 exists and chunk 1 does not. The call fails, yet the answer for chunk 0 has
        // already been written as 3.
        const u16 asked[] = {0, 1};
        u8 loci[2] = {};
        if (playgo_locus(handle, asked, 2, loci) != kPlayGoBadChunk || loci[0] != 3) {
            return 5;
        }
        // The same question about chunk 0 alone is refused once the handle is closed.
        return playgo_close(handle) == 0 && playgo_locus(handle, asked, 1, loci) == kPlayGoBadHandle ? 0 : 6;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Runtime: PlayGo initialized; 1 chunks, all installed locally\n"), std::string::npos) << r.out;
}

TEST(OfflineAnswers, OneCounterServesEveryId) {
    const kwtest::Result r = kwtest::run_in_child([] {
        // These calls must keep their order and start in a new child: answer_id takes 1, so the
        // voice port gets 2 and the callback 3.
        answer_id();
        u32 port = 0;
        voice_create_port(0, &port);
        s32 callback = 0;
        netctl_register_callback(nullptr, nullptr, &callback);
        u64 epoll = 0;
        if (port != 2 || callback != 3 || http_create_epoll(0, &epoll) != 0 || epoll != 260) {
            return 1;
        }
        // The swap turns 1234 into 3412 and leaves the upper half ABCD alone. net_unreachable has
        // to run before the error number is read; 51 is 0x33, the low byte of its result.
        return net_swap16(0xABCD1234u) == 0xABCD3412u && net_unreachable() == static_cast<s32>(0x80410133) &&
                       *net_errno_location() == 51
                   ? 0
                   : 2;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

} // namespace
