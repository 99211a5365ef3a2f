/*
 * Checks that the web API calls answer a game's requests locally and log them in bounded form.
 * Each test makes its calls inside run_in_child and hands a failed check back as the child's
 * status; logged lines are then looked for in the captured output. A request is created, sent,
 * then read or queried for status and headers, and may be deleted, with the id from create tying
 * these steps together. Requests live in a table of 16 slots that new ones overwrite, so an old id
 * can stop being known after a later create.
 */
#include "web_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "child_check.h"
#include "m2_state.h"
#include "process.h"
#include "room_state.h"

namespace {

constexpr s32 kBadArgument = static_cast<s32>(0x80552902);
// Answered for an id whose request was deleted or overwritten, and also when a header query on a
// live request is given no room for its result.
constexpr s32 kUnknown = static_cast<s32>(0x80552908);
constexpr s32 kPost = 1;

// Sets the room that session ids are built from: id 0x1234 comes back as the last group,
// 000000001234. The lock covers both writes, so no other holder of it sees in_room set beside an
// old id.
void enter_room(u64 id) {
    std::lock_guard guard(m2_lock);
    rooms().current.in_room = 1;
    rooms().current.id = id;
}

// The id starts at -1 and a failed call also gives -1, so callers have a single value to test for.
s64 create(s32 method, const char* path, const webapi_content* content = nullptr) {
    s64 id = -1;
    return webapi_create_request(1, "sessionInvitation", path, method, content, &id) == 0 ? id : -1;
}

// The whole answer of a sent request, read in pieces of `step` bytes.
std::string answer_of(s64 id, std::size_t step = 64) {
    std::string text;
    char piece[64];
    // A step above 64 would overrun piece. The loop stops at 0, the end of the answer, and equally
    // at a negative error, so a failed read shows up as a text that is too short or empty.
    for (s32 n; (n = webapi_read(id, piece, step)) > 0;) {
        text.append(piece, static_cast<std::size_t>(n));
    }
    return text;
}

std::string send_and_read(s32 method, const char* path) {
    const s64 id = create(method, path);
    if (id < 0 || webapi_send_request(id, nullptr, 0) != 0) {
        // This text matches neither the session pattern nor {}, so a failed call cannot pass for
        // an answer.
        return "(failed)";
    }
    return answer_of(id);
}

TEST(WebApi, AnswersLocally) {
    const kwtest::Result r = kwtest::run_in_child([] {
        enter_room(0x1234);
        // The captured digit counts the sessions made: 1, then 2. The first eight hex digits may
        // be anything, while the last twelve must spell the room id.
        const std::regex session(R"(\{"sessionId":"[0-9A-F]{8}-000([12])-4B57-8000-000000001234"\})");
        std::smatch match;
        const std::string first = send_and_read(kPost, "/v1/sessions");
        KW_CHILD_CHECK(std::regex_match(first, match, session) && match[1] == "1");
        const std::string second = send_and_read(kPost, "/v1/sessions");
        KW_CHILD_CHECK(std::regex_match(second, match, session) && match[1] == "2");
        // A longer path below /v1/sessions, or the same path with method 0, gets an empty object
        // and no session.
        KW_CHILD_CHECK(send_and_read(kPost, "/v1/sessions/abc/members") == "{}");
        KW_CHILD_CHECK(send_and_read(0, "/v1/sessions") == "{}");

        const s64 id = create(kPost, "/v1/sessions");
        // Four bytes more than the call may write: it must clear the first 16 and leave bytes 16
        // to 19 at 0xEE.
        u8 information[20];
        std::memset(information, 0xEE, sizeof information);
        KW_CHILD_CHECK(webapi_send_request2(id, "{}", 2, information) == 0);
        for (std::size_t i = 0; i < sizeof information; ++i) {
            KW_CHILD_CHECK(information[i] == (i < 16 ? 0 : 0xEE));
        }
        const std::string answer = answer_of(id);
        s32 status = 0;
        KW_CHILD_CHECK(webapi_status(id, &status) == 0 && status == 200);
        struct {
            const char* name;
            // What webapi_header_length must report, which need not be the length of the value:
            // Content-Length reports 8, although a session answer of 52 characters has the
            // two-digit value 52.
            std::size_t length;
            std::string value;
        } const headers[] = {
            {"Content-Length", 8, std::to_string(answer.size())},
            {"Content-Type", 16, "application/json"},
            {"Server", 0, ""},
            {nullptr, 0, ""},
        };
        for (const auto& h : headers) {
            // No row expects 99, so a call that reports success without writing the length is
            // caught.
            std::size_t length = 99;
            char value[32];
            std::memset(value, 'x', sizeof value);
            KW_CHILD_CHECK(webapi_header_length(id, h.name, &length) == 0 && length == h.length);
            KW_CHILD_CHECK(webapi_header(id, h.name, value, sizeof value) == 0 && value == h.value);
        }
        // A value longer than the game's buffer is cut and terminated.
        char small[5];
        // Five bytes hold four characters and the terminator, and a cut value still counts as
        // success.
        KW_CHILD_CHECK(webapi_header(id, "Content-Type", small, sizeof small) == 0 &&
                       std::string(small) == "appl");
        KW_CHILD_CHECK(webapi_delete_request(id) == 0);
        KW_CHILD_CHECK(webapi_status(id, &status) == kUnknown);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "Online: web API POST sessionInvitation /v1/sessions (no body, 0 bytes)"))
        << r.out;
    EXPECT_TRUE(kwtest::has_line(r.out, "Online: web API answer: {}")) << r.out;
}

TEST(WebApi, ReadsInStepsAndSlotZeroIsTakenOver) {
    const kwtest::Result r = kwtest::run_in_child([] {
        const s64 id = create(0, "/v1/users/me");
        KW_CHILD_CHECK(webapi_send_request(id, nullptr, 0) == 0);
        char byte = 0;
        KW_CHILD_CHECK(webapi_read(id, &byte, 1) == 1 && byte == '{');
        KW_CHILD_CHECK(webapi_read(id, &byte, 1) == 1 && byte == '}');
        KW_CHILD_CHECK(webapi_read(id, &byte, 1) == 0);
        // With the answer used up there is nothing to copy, so even a null buffer gives 0 and no
        // error.
        KW_CHILD_CHECK(webapi_read(id, nullptr, 1) == 0);

        // id fills slot 0; 15 more fill the table, and the 17th takes slot 0.
        for (int i = 0; i < 15; ++i) {
            KW_CHILD_CHECK(create(0, "/v1/x") > id);
        }
        const s64 taker = create(0, "/v1/x");
        // Ids rise by one per request: the fifteen after the first are id + 1 to id + 15, and this
        // one is id + 16.
        KW_CHILD_CHECK(taker == id + 16);
        s32 status = 0;
        std::size_t length = 0;
        char value[8];
        // The slot now holds another request. Finding the slot is not enough: the calls must also
        // compare the id, or the old one would read, send or delete the taker's request.
        KW_CHILD_CHECK(webapi_status(id, &status) == kUnknown);
        KW_CHILD_CHECK(webapi_read(id, value, sizeof value) == kUnknown);
        KW_CHILD_CHECK(webapi_send_request(id, nullptr, 0) == kUnknown);
        KW_CHILD_CHECK(webapi_header_length(id, "Content-Type", &length) == kUnknown);
        KW_CHILD_CHECK(webapi_delete_request(id) == kUnknown);
        // The refused delete just before must have left the new owner of the slot in place.
        KW_CHILD_CHECK(webapi_status(taker, &status) == 0);
        // Ids are never reused, even after a delete.
        KW_CHILD_CHECK(webapi_delete_request(taker) == 0 && create(0, "/v1/x") == taker + 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err << r.out;
}

TEST(WebApi, ArgumentErrors) {
    const kwtest::Result r = kwtest::run_in_child([] {
        s64 id = 0;
        KW_CHILD_CHECK(webapi_create_request(1, "g", nullptr, 0, nullptr, &id) == kBadArgument);
        KW_CHILD_CHECK(webapi_create_request(1, nullptr, "/p", 0, nullptr, &id) == kBadArgument);
        KW_CHILD_CHECK(webapi_create_request(1, "g", "/p", 0, nullptr, nullptr) == kBadArgument);
        // This request comes before the counter check below, which still starts at 1, so request
        // ids are not drawn from that counter.
        id = create(0, "/p");
        char value[8];
        // On a live request, a missing result pointer or a size of 0 is answered with kUnknown,
        // not with the kBadArgument that create uses.
        KW_CHILD_CHECK(webapi_header_length(id, "Content-Type", nullptr) == kUnknown);
        KW_CHILD_CHECK(webapi_header(id, "Content-Type", nullptr, sizeof value) == kUnknown);
        KW_CHILD_CHECK(webapi_header(id, "Content-Type", value, 0) == kUnknown);
        // Contexts, filters and callbacks count on one counter.
        KW_CHILD_CHECK(webapi_create_context(0, nullptr) == 1 && webapi_new_id() == 2 &&
                       webapi_create_context(0, nullptr) == 3);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err << r.out;
}

TEST(WebApi, LogsBoundedCopies) {
    const std::string group(100, 'g');
    const std::string path = "/" + std::string(400, 'p');
    std::string body(1000, 'b');
    body[3] = '\0';
    body[4] = '\t';
    body[5] = '\n';
    const kwtest::Result r = kwtest::run_in_child([&] {
        const webapi_content content{body.size(), "application/json"};
        s64 id = 0;
        // Method 7 has no name in the log and is printed as a question mark.
        KW_CHILD_CHECK(webapi_create_request(1, group.c_str(), path.c_str(), 7, &content, &id) == 0);
        KW_CHILD_CHECK(webapi_send_request(id, body.data(), body.size()) == 0);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    // The group is cut to 63 characters and the path to 255, which is the slash and 254 of the 400
    // letters.
    const std::string made = "Online: web API ? " + group.substr(0, 63) + " " + path.substr(0, 255) +
                             " (application/json, 1000 bytes)";
    EXPECT_TRUE(kwtest::has_line(r.out, made)) << r.out;
    // 700 characters, the NUL and tab as '.', the newline kept.
    const std::string shown = "bbb..\n" + std::string(694, 'b');
    // The kept newline spreads the body over two printed lines, so the whole output is searched
    // instead of single lines.
    EXPECT_NE(r.out.find("Online: web API body (1000 bytes): " + shown + "\n"), std::string::npos) << r.out;
}

// The queries and a creator that keeps overwriting and deleting slots run
// at once; the sanitizer builds see any unguarded read of the slots.
TEST(WebApi, QueriesRunBesideCreates) {
    const kwtest::Result r = kwtest::run_in_child([] {
        const s64 first = create(0, "/p");
        std::atomic<bool> done{false};
        std::thread churn([&] {
            for (int i = 0; i < 2000; ++i) {
                const s64 id = create(0, "/p");
                if (i % 3 == 0) {
                    webapi_delete_request(id);
                }
            }
            done = true;
        });
        s32 status = 0;
        std::size_t length = 0;
        char value[8];
        while (!done) {
            // Seventeen ids, one more than the table holds. The other thread moves on past them,
            // so early rounds can meet live requests and later ones find them overwritten.
            for (s64 id = first; id < first + 17; ++id) {
                const s32 a = webapi_status(id, &status);
                const s32 b = webapi_header_length(id, "Content-Length", &length);
                const s32 c = webapi_header(id, "Content-Length", value, sizeof value);
                // A slot can change hands between two queries, so a, b and c need not agree; only
                // a third kind of answer is wrong.
                KW_CHILD_CHECK((a == 0 || a == kUnknown) && (b == 0 || b == kUnknown) && (c == 0 || c == kUnknown));
            }
        }
        // A std::thread destroyed while still joinable ends the process, so the join is needed
        // even though done is already set.
        churn.join();
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
