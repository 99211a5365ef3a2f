/*
 * Drives the score calls through child processes: each case runs in its own child, which ends with
 * status 0 when its checks hold, and the parent compares that status. Most children hold an
 * OnlineChild, whose fake server is given scores, a result or a raw reply before the call and is
 * asked afterwards what it received. Arrays plays the game's output buffers and new_request
 * supplies the context and request they are used with. The id tables belong to the process, so the
 * tests can rely on a new child starting at id 1.
 */
#include "score.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bound_import.h"
#include "child_check.h"
#include "guest_libc.h"
#include "online_child.h"
#include "offline_answers.h"

namespace {

using kwtest::FakeRank;
using kwtest::OnlineChild;

// The hex literals do not fit a signed 32-bit value, so each is cast; 0x80550704 becomes
// -2141911292. The calls return errors as negative numbers and entry counts as positive ones, in
// the same s32.
constexpr s32 kBadArgument = static_cast<s32>(0x80550704);
constexpr s32 kTooMany = static_cast<s32>(0x80550706);
constexpr s32 kAborted = static_cast<s32>(0x80550707);
constexpr s32 kBadAnswer = static_cast<s32>(0x80550708);
constexpr s32 kNoTransport = static_cast<s32>(0x8055070A);
constexpr s32 kUnknown = static_cast<s32>(0x8055070E);
constexpr s32 kNoEntries = static_cast<s32>(0x80550812);
constexpr u32 kBoard = 1;

// Copies the bytes instead of casting the pointer, because a field inside a byte vector has no
// guaranteed alignment and a cast would break the aliasing rules. The value is read in the host's
// byte order.
u32 u32_at(const u8* at) {
    u32 value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

u64 u64_at(const u8* at) {
    u64 value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The game's arrays of one ranking call, sized for n entries.
struct Arrays {
    // The 0xEE filling makes it visible which bytes a call wrote or cleared, while ids start as
    // empty strings. A range record takes 128 bytes and a player record 136, so Arrays(3, 136)
    // holds 408 rank bytes, 192 comment bytes, 600 info bytes and 108 id bytes.
    explicit Arrays(std::size_t entries, std::size_t rank_bytes = 128)
        : n(entries), ranks(entries * rank_bytes, 0xEE), comments(entries * 64, 0xEE), infos(entries * 200, 0xEE),
          ids(entries * 36, 0) {}
    // Passed to the calls as the entry count and kept apart from the vectors, so a test can resize
    // one array and leave the count as it was.
    std::size_t n;
    std::vector<u8> ranks, comments, infos, ids;
    // date and total start at 99 so that a call that leaves them alone can be told from one that
    // clears them.
    u64 date = 99;
    u32 total = 99;

    // The byte sizes are taken from the vectors at the moment of the call, so a pop_back or resize
    // done before it reaches the library as a wrong size. Ranks count from 1.
    s32 range(s32 request, u32 first = 1) {
        return score_ranking_by_range(request, kBoard, first, ranks.data(), ranks.size(), comments.data(),
                                      comments.size(), infos.data(), infos.size(), n, &date, &total);
    }
    s32 by_id(s32 request) {
        return score_ranking_by_id(request, kBoard, ids.data(), ids.size(), ranks.data(), ranks.size(),
                                   comments.data(), comments.size(), infos.data(), infos.size(), n, &date, &total);
    }
    // Reads up to the first zero byte, so the offset has to point at the id itself: the start of a
    // 128-byte range record, or 8 bytes into a 136-byte player record.
    std::string id_at(std::size_t offset) const { return reinterpret_cast<const char*>(ranks.data() + offset); }
};

// A title context and a request of it.
s32 new_request() { return score_create_request(score_create_title_ctx()); }

struct ArgumentCase {
    const char* name;
    // Receives a valid new request; the cases about bad request ids ignore it and use their own.
    std::function<s32(s32 request)> call;
    s32 expected;
};

TEST(ScoreArguments, RefusedBeforeAnythingIsSent) {
    const ArgumentCase cases[] = {
        {"n = 102", [](s32 q) { return Arrays(102).range(q); }, kBadArgument},
        {"n = 0", [](s32 q) { return Arrays(0).range(q); }, kBadArgument},
        {"rank array one byte short",
         [](s32 q) {
             // Three records need 384 bytes, and pop_back leaves 383.
             Arrays a(3);
             a.ranks.pop_back();
             return a.range(q);
         },
         kBadArgument},
        {"comments of another size",
         [](s32 q) {
             // The comment size has to match the count exactly: 193 bytes are refused where 192
             // are due, although they would be enough.
             Arrays a(3);
             a.comments.resize(3 * 64 + 1);
             return a.range(q);
         },
         kBadArgument},
        {"first rank 0", [](s32 q) { return Arrays(3).range(q, 0); }, kBadArgument},
        {"player ranks of 128 bytes", [](s32 q) { return Arrays(3).by_id(q); }, kBadArgument},
        {"id list one byte short",
         [](s32 q) {
             // The rank records have the right 136 bytes here, so the id list of 107 instead of
             // 108 bytes is the one thing wrong.
             Arrays a(3, 136);
             a.ids.pop_back();
             return a.by_id(q);
         },
         kBadArgument},
        {"record with game information of 190 bytes",
         [](s32 q) {
             // The first 8 bytes of the record hold the length of the information. 190 is one more
             // than the 189 that RecordGivesTheTemporaryRank sends successfully.
             u8 info[200] = {};
             const u64 size = 190;
             std::memcpy(info, &size, sizeof size);
             return score_record(q, kBoard, 5, nullptr, info, nullptr);
         },
         kBadArgument},
        {"request 33", [](s32) { return Arrays(3).range(33); }, kUnknown},
        {"request 0", [](s32) { return Arrays(3).range(0); }, kUnknown},
        {"a deleted request",
         [](s32 q) {
             score_delete_request(q);
             return Arrays(3).range(q);
         },
         kUnknown},
        {"a request of a deleted context",
         [](s32) {
             // Makes a context of its own, since the context behind the request handed in is not
             // known here and could not be deleted.
             const s32 context = score_create_title_ctx();
             const s32 q = score_create_request(context);
             score_delete_title_ctx(context);
             return score_record(q, kBoard, 5, nullptr, nullptr, nullptr);
         },
         kUnknown},
        // The aborted mark is checked ahead of the arguments.
        {"an aborted request",
         [](s32 q) {
             // Arrays(0) alone gives kBadArgument, as the second case shows, so getting kAborted
             // proves which check comes first.
             score_abort_request(q);
             return Arrays(0).range(q);
         },
         kAborted},
    };
    for (const ArgumentCase& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            OnlineChild child;
            const s32 got = c.call(new_request());
            ONLINE_CHECK(child, got == c.expected);
            // No accepted connection means the call was refused locally and not by an answer of
            // the server.
            ONLINE_CHECK(child, child.fake.accepted() == 0);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    }
}

TEST(ScoreArguments, ThirtyTwoContextsAndRequests) {
    const kwtest::Result r = kwtest::run_in_child([] {
        // Ids are handed out from 1 upwards, and the 33rd context is refused.
        for (s32 i = 1; i <= 32; ++i) {
            KW_CHILD_CHECK(score_create_title_ctx() == i);
        }
        KW_CHILD_CHECK(score_create_title_ctx() == kTooMany);
        // Context 1 takes all 32 requests. The next one is asked of context 2, which has none, so
        // the refusal shows that the limit is shared by all contexts.
        for (s32 i = 1; i <= 32; ++i) {
            KW_CHILD_CHECK(score_create_request(1) == i);
        }
        KW_CHILD_CHECK(score_create_request(2) == kTooMany);
        // The request table is still full here, yet the answer is kUnknown and not kTooMany: the
        // context is checked before a free place is looked for.
        KW_CHILD_CHECK(score_create_request(33) == kUnknown);
        // Deleting the context frees its requests for the others.
        KW_CHILD_CHECK(score_delete_title_ctx(1) == 0 && score_delete_title_ctx(1) == kUnknown);
        // Request 1 was freed together with context 1 and is now given out again, this time to
        // context 2. Request 2 was freed as well but not reissued, so aborting it finds nothing.
        KW_CHILD_CHECK(score_create_request(2) == 1);
        KW_CHILD_CHECK(score_abort_request(2) == kUnknown && score_delete_request(1) == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ScoreAnswers, RangeSkipsEmptyIdsAndCutsTexts) {
    const kwtest::Result r = kwtest::run_in_child([] {
        OnlineChild child;
        // Both texts are longer than the 63 and 189 bytes that fit, which forces the cut checked
        // below.
        const std::string long_comment(80, 'c');
        const std::string long_info(250, 'i');
        child.fake.enable_scores("COMM12345_00", 0,
                                 {{"Ann", 11, 1, 500, 1, 7, 0, long_comment, long_info},
                                  {"", 12, 2, 400},
                                  {"Bob", 13, 3, 300, 0, 0, 9, "hi", "x"},
                                  {"Cid", 14, 4},
                                  {"Dee", 15, 5}},
                                 1234, 77);
        // Eight places for five entries, so that some records stay unused and can be checked for
        // clearing.
        Arrays a(8);
        const s32 got = a.range(new_request());
        // The return value counts the entries that were stored: five in the answer minus the one
        // with an empty id.
        ONLINE_CHECK(child, got == 4);
        // The rank records are packed: Ann, Bob, Cid and Dee lie at 0, 128, 256 and 384, with no
        // gap for the skipped entry.
        ONLINE_CHECK(child, a.id_at(0) == "Ann" && a.id_at(128) == "Bob" && a.id_at(384) == "Dee");
        // Ann: fields 2, 3, 3 again for a missing field 8, flag, 4 and 6.
        const u8* ann = a.ranks.data();
        // Ann's seventh initializer is 0, so her rank 1 from the third one is repeated at offsets
        // 96 and 100.
        ONLINE_CHECK(child, u32_at(ann + 88) == 11 && u32_at(ann + 92) == 1 && u32_at(ann + 96) == 1 &&
                                u32_at(ann + 100) == 1 && u32_at(ann + 104) == 1 && u32_at(ann + 108) == 0 &&
                                u64_at(ann + 112) == 500 && u64_at(ann + 120) == 7);
        const u8* bob = a.ranks.data() + 128;
        // Bob has a 9 in that place, and it goes to both offsets instead of his rank 3.
        ONLINE_CHECK(child, u32_at(bob + 96) == 9 && u32_at(bob + 100) == 9 && u32_at(bob + 104) == 0);
        // Byte 512 begins the first record after the four used ones. Any byte the call had not
        // cleared would still read 0xEE.
        ONLINE_CHECK(child, a.ranks[16] == 0 && a.ranks[87] == 0 && a.ranks[4 * 128] == 0); // unused stays zeroed
        // Texts in the answer's order, cut to 63 and 189 bytes.
        ONLINE_CHECK(child, std::string(reinterpret_cast<const char*>(a.comments.data())) == long_comment.substr(0, 63));
        // An info record is an 8-byte length followed by the data, so the 189 kept bytes fill
        // offsets 8 to 196 and offset 197 is zero.
        ONLINE_CHECK(child, u64_at(a.infos.data()) == 189 && a.infos[8 + 188] == 'i' && a.infos[8 + 189] == 0);
        // Bob's comment is in slot 2 (2 * 64 = 128) while his rank record is number 1: the entry
        // with the empty id keeps its text slot. Code that pairs ranks with comments by index has
        // to allow for this.
        ONLINE_CHECK(child, std::string(reinterpret_cast<const char*>(a.comments.data() + 128)) == "hi");
        ONLINE_CHECK(child, a.date == 1234 && a.total == 77);
        ONLINE_CHECK(child, child.printed_line("Score: ranking by range on board 1: 4 entries"));
        // A range call arrives as request 34. Its field 3 carries the 8 entries asked for, not the
        // 4 that came back.
        const auto sent = child.fake.requests(34);
        ONLINE_CHECK(child, sent.size() == 1 && kwtest::pb::number(sent[0].fields, 2) == 1 &&
                                kwtest::pb::number(sent[0].fields, 3) == 8 &&
                                kwtest::pb::number(sent[0].fields, 4) == 1 && kwtest::pb::number(sent[0].fields, 5) == 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ScoreAnswers, ByIdMarksWhoHasData) {
    const kwtest::Result r = kwtest::run_in_child([] {
        OnlineChild child;
        child.fake.enable_scores("COMM12345_00", 0, {{"Ann", 1, 1}, {""}, {"Cid", 3, 3}});
        Arrays a(3, 136);
        for (std::size_t i = 0; i < 3; ++i) {
            // Copies two bytes, the letter and its terminator, to the start of each 36-byte id:
            // "A", "B" and "C".
            std::memcpy(a.ids.data() + i * 36, std::string(1, static_cast<char>('A' + i)).c_str(), 2);
        }
        // Counts the players with data, unlike the number of records, which stays at three.
        ONLINE_CHECK(child, a.by_id(new_request()) == 2);
        // Each 136-byte record begins with a flag. Here a player without data keeps his place with
        // flag 0, so the results line up with the ids asked for; the range call drops such an
        // entry.
        ONLINE_CHECK(child, u32_at(a.ranks.data()) == 1 && u32_at(a.ranks.data() + 136) == 0 &&
                                u32_at(a.ranks.data() + 272) == 1);
        ONLINE_CHECK(child, a.id_at(8) == "Ann" && a.id_at(136 + 8).empty() && a.id_at(272 + 8) == "Cid");
        ONLINE_CHECK(child, child.printed_line("Score: ranking by player on board 1: 2 entries"));
        // One player field per id, with its text.
        const auto sent = child.fake.requests(36);
        ONLINE_CHECK(child, sent.size() == 1);
        std::string players;
        // Field 2 repeats once per player and is itself a message with the id in field 1. Joining
        // the ids checks their number and order together.
        for (const kwtest::pb::Field& f : sent[0].fields) {
            if (f.number == 2) {
                players += kwtest::pb::text(*kwtest::pb::parse(f.data), 1);
            }
        }
        ONLINE_CHECK(child, players == "ABC");
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

struct AnswerCase {
    const char* name;
    // Runs inside the child, on that child's fake server, before the ranking call.
    std::function<void(kwtest::FakeVantnet&)> setup;
    s32 expected;
};

TEST(ScoreAnswers, ServerResultsAndBadAnswers) {
    // Builds a setup function from raw bytes: it installs a handler for request 34 that replies
    // with them. The bytes are captured by copy because the handler runs after both lambdas have
    // returned.
    const auto body = [](std::string bytes) {
        return [bytes](kwtest::FakeVantnet& f) {
            f.set_handler(34, [bytes](const kwtest::FakeRequest&) {
                kwtest::FakeReply reply;
                reply.body = bytes;
                return reply;
            });
        };
    };
    const std::string list = kwtest::FakeVantnet::rank_list({{"Ann", 1, 1}}, 0, 0);
    // The view is a 4-byte length, lowest byte first, and then the message. This prefix claims
    // list.size() + 1 bytes while list.size() follow, one too many; the sum has to fit in the
    // single byte set here.
    std::string past(4, '\0');
    past[0] = static_cast<char>(list.size() + 1);
    // Results 26, 29 and 30 have error codes of their own, while result 2 ends as kBadAnswer. The
    // list that is not a message has a correct length of 2, so it passes the length check and
    // fails in the parser; its explicit size of 6 keeps the zero bytes in the string.
    const AnswerCase cases[] = {
        {"no usable entry", [](kwtest::FakeVantnet& f) { f.enable_scores("COMM12345_00", 0, {{""}, {""}}); },
         kNoEntries},
        {"result 26", [](kwtest::FakeVantnet& f) { f.set_result(34, 26); }, static_cast<s32>(0x80550817)},
        {"result 30", [](kwtest::FakeVantnet& f) { f.set_result(34, 30); }, static_cast<s32>(0x80550807)},
        {"result 2", [](kwtest::FakeVantnet& f) { f.set_result(34, 2); }, kBadAnswer},
        {"result 29", [](kwtest::FakeVantnet& f) { f.set_result(34, 29); }, static_cast<s32>(0x80550815)},
        {"a raw view of 3 bytes", body("abc"), kBadAnswer},
        {"a length past the view", body(past + list), kBadAnswer},
        {"a list that is not a message", body(std::string("\x02\0\0\0\x0A\x05", 6)), kBadAnswer},
        {"another communication id", [](kwtest::FakeVantnet& f) { f.enable_scores("OTHER1234_00", 0, {{"Ann"}}); },
         static_cast<s32>(0x80550708)},
        {"no server", [](kwtest::FakeVantnet& f) { f.stop(); }, kNoTransport},
    };
    for (const AnswerCase& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            OnlineChild child;
            // The fake is already running at this point, which is why the last case can take the
            // server away with stop().
            c.setup(child.fake);
            Arrays a(2);
            ONLINE_CHECK(child, a.range(new_request()) == c.expected);
            // A failed call leaves the outputs zeroed.
            ONLINE_CHECK(child, a.ranks[0] == 0 && a.date == 0 && a.total == 0);
            // Every failure prints this same line with 0; the error code is seen in the return
            // value alone.
            ONLINE_CHECK(child, child.printed_line("Score: ranking by range on board 1: 0 (none or error)"));
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    }
}

TEST(ScoreAnswers, RecordGivesTheTemporaryRank) {
    const kwtest::Result r = kwtest::run_in_child([] {
        OnlineChild child;
        // The 7 is the rank the fake gives to a recorded score; the ranking list is empty.
        child.fake.enable_scores("COMM12345_00", 7, {});
        u8 comment[64] = {};
        std::memset(comment, 'c', sizeof comment); // no terminator: 63 are sent
        u8 info[200] = {};
        // The largest length accepted; all 189 bytes must arrive in field 5.
        const u64 size = 189;
        std::memcpy(info, &size, sizeof size);
        u32 rank = 0;
        ONLINE_CHECK(child, score_record(new_request(), kBoard, -5, comment, info, &rank) == 0 && rank == 7);
        ONLINE_CHECK(child, child.printed_line("Score: board 1, score -5 recorded: ok (rank 7)"));
        const auto sent = child.fake.requests(31);
        // A negative score travels sign-extended to 64 bits, so -5 arrives as
        // 18446744073709551611.
        ONLINE_CHECK(child, sent.size() == 1 && kwtest::pb::number(sent[0].fields, 3) == static_cast<u64>(-5));
        ONLINE_CHECK(child, kwtest::pb::text(sent[0].fields, 4) == std::string(63, 'c') &&
                                kwtest::pb::text(sent[0].fields, 5).size() == 189);
        child.fake.set_result(31, 30);
        // Set to 99 so that the check sees the refused call write 0 over it.
        rank = 99;
        ONLINE_CHECK(child, score_record(new_request(), kBoard, 3, nullptr, nullptr, &rank) ==
                                static_cast<s32>(0x80550807) && rank == 0);
        ONLINE_CHECK(child, child.printed_line("Score: board 1, score 3 recorded: refused (rank 0)"));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ScoreAnswers, CommunicationIdPrefix) {
    const struct {
        const char* comid;
        const char* sent;
    } cases[] = {{"ABCD00001_01", "ABCD00001_01"}, {"ABCD00001_0", "COMM12345_00"}};
    for (const auto& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            // Set before OnlineChild is built, so the value is in place for whatever start-up
            // reads.
            setenv("KW_VANTNET_COMID", c.comid, 1);
            OnlineChild child;
            child.fake.enable_scores(c.sent, 1, {});
            ONLINE_CHECK(child, score_record(new_request(), kBoard, 1, nullptr, nullptr, nullptr) == 0);
            const auto sent = child.fake.requests(31);
            ONLINE_CHECK(child, sent.size() == 1 && sent[0].prefix == c.sent);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.comid << "\n" << r.err;
    }
}

TEST(ScoreBinding, OnlyInServerMode) {
    const kwtest::Result server = kwtest::run_in_child([] {
        // Nothing is sent to this address: the child looks up two bindings and calls no score
        // function.
        setenv("KW_VANTNET_SERVER", "127.0.0.1:1", 1);
        runtime_start(1);
        // The comparison is turned into an exit status, 0 when both names lead to the real
        // functions.
        return kwtest::bound("sceNpScoreRecordScore") == kwtest::address_of(score_record) &&
                       kwtest::bound("sceNpScoreGetRankingByNpId") == kwtest::address_of(score_ranking_by_id)
                   ? 0
                   : 1;
    });
    EXPECT_EQ(server.status, 0) << server.err;
    const kwtest::Result direct = kwtest::run_in_child([] {
        // The child inherits the environment of the test run, so the variable is removed
        // explicitly. KW_ONLINE without a server still binds the call to np_signed_out.
        unsetenv("KW_VANTNET_SERVER");
        setenv("KW_ONLINE", "1", 1);
        runtime_start(1);
        return kwtest::bound("sceNpScoreRecordScore") == kwtest::address_of(np_signed_out) ? 0 : 1;
    });
    EXPECT_EQ(direct.status, 0) << direct.err;
}

} // namespace
