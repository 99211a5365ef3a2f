// Recording a score and the three rankings. Every call checks its request
// and its arguments before anything is sent, zeroes the game's outputs, and
// builds the answer in host copies that reach the game's arrays only once
// the whole answer was read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest_access.h"
#include "message_walk.h"
#include "online_debug.h"
#include "score.h"
#include "score_state.h"
#include "vantnet.h"
#include "vantnet.pb.h"

namespace {

// Sends the game's score commands to the matching server and turns the answers into the console's
// record layouts. The three rankings share one path: each builds a ranking_call, has prepare check
// and zero the outputs, fills its own protobuf message and passes both to run_ranking. That sends
// the command, lets fill_ranks decode the answer into the host copies and has copy_out store them.
// Recording a score takes a shorter path of its own, with a single optional rank as its answer.
// The working state lives in the ranking_call on the caller's stack.
enum class ranking { range, friends, by_id };

const char* ranking_name(ranking kind) {
    switch (kind) {
    case ranking::range:
        return "ranking by range";
    case ranking::friends:
        return "friends ranking";
    case ranking::by_id:
        return "ranking by player";
    }
    return "";
}

// One ranking call's outputs: the game's arrays (null when not wanted) and
// the host copies the answer is read into.
struct ranking_call {
    ranking kind;
    u32 board;
    // Entries the game has room for; prepare holds it between 1 and kMaxEntries, and every copy is
    // sized from it.
    std::size_t n;
    u8* ranks;
    u8* comments;
    u8* game_info;
    u64* last_sort_date;
    u32* total;
    // prepare sizes the copies and fills them with zeros. Those for comments and game info stay
    // empty when the game passed no array, so nothing may be written into them then.
    std::vector<u8> rank_copy;
    std::vector<u8> comment_copy;
    std::vector<u8> info_copy;
    // Both stay zero unless the answer carries fields 4 and 5.
    u64 date = 0;
    u32 count_total = 0;

    // A record of the by-player ranking wraps the plain rank record behind a leading marker, so
    // its stride differs.
    std::size_t rank_size() const { return kind == ranking::by_id ? kPlayerRankBytes : kRankBytes; }
};

bool sized(const void* array, std::size_t size, std::size_t n, std::size_t element) {
    // The size must match exactly; a larger array is refused too. The product is meaningful only
    // for a bounded n, which prepare checks as well.
    return array && size == n * element;
}

bool optional_sized(const void* array, std::size_t size, std::size_t n, std::size_t element) {
    // A null array passes whatever size came with it.
    return !array || size == n * element;
}

// The game's arrays and outs as the copies hold them (zeros before sending).
bool copy_out(const ranking_call& c) {
    // Runs twice in a successful call: from prepare with zeros, then from run_ranking with the
    // answer. ranks needs no null check because prepare requires it. The first failure ends the
    // copying, and what was stored before it stays.
    const bool arrays = guest_copy_out(c.ranks, c.rank_copy.data(), c.rank_copy.size()) &&
                        (!c.comments || guest_copy_out(c.comments, c.comment_copy.data(), c.comment_copy.size())) &&
                        (!c.game_info || guest_copy_out(c.game_info, c.info_copy.data(), c.info_copy.size()));
    return arrays && (!c.last_sort_date || guest_store(c.last_sort_date, c.date)) &&
           (!c.total || guest_store(c.total, c.count_total));
}

void put_u32(u8* at, u32 value) { std::memcpy(at, &value, sizeof value); }
void put_u64(u8* at, u64 value) { std::memcpy(at, &value, sizeof value); }

// A rank entry of the answer into a 128-byte rank record.
void fill_rank(u8* record, const vantnet::RankEntry& entry) {
    const std::string& id = entry.online_id();
    // The id is cut at kOnlineIdChars and gets no terminator here. A shorter one is padded by the
    // zeros already in the record, so the record must be zeroed beforehand.
    std::memcpy(record, id.data(), id.size() < kOnlineIdChars ? id.size() : kOnlineIdChars);
    // value8 wins unless it is zero. With value3 = 7 and value8 = 0, offsets 92, 96 and 100 all
    // hold 7; with value8 = 5, offset 92 keeps 7 while 96 and 100 hold 5.
    const u32 rank = static_cast<u32>(entry.value8() ? entry.value8() : entry.value3());
    put_u32(record + 88, static_cast<u32>(entry.value2()));
    put_u32(record + 92, static_cast<u32>(entry.value3()));
    put_u32(record + 96, rank);
    put_u32(record + 100, rank);
    put_u32(record + 104, entry.flag() != 0 ? 1 : 0);
    // Bytes 108 to 111 are skipped and stay zero, which puts the 64-bit values on multiples of
    // eight. The last one ends at byte 128, the end of the record.
    put_u64(record + 112, entry.value4());
    put_u64(record + 120, entry.value6());
}

// The raw answer (a u32 length and a rank list) into the copies: the number
// of rank records filled, or score_error::bad_answer for an answer that is not one.
s32 fill_ranks(ranking_call& c, const u8* raw, u32 raw_length) {
    u32 length = 0;
    // Must come before the subtraction below, which would wrap for an answer shorter than its
    // length word.
    if (raw_length < sizeof length) {
        return score_error::bad_answer;
    }
    std::memcpy(&length, raw, sizeof length);
    // Subtracting here avoids the overflow that adding 4 to a huge length could cause. A 10-byte
    // answer may announce at most 6 bytes; 7 is refused, while bytes beyond a smaller length are
    // ignored.
    if (length > raw_length - sizeof length) {
        return score_error::bad_answer;
    }
    // entries counts the record slots used and filled the records that hold a player. They differ
    // only in the by-player ranking, where an unnamed entry still uses up its slot.
    std::size_t entries = 0;
    std::size_t filled = 0;
    std::size_t comments = 0;
    std::size_t infos = 0;
    // Carries a parse failure out of the callback, so that the answer is refused below.
    bool sound = true;
    const bool walked = walk_message(
        raw + sizeof length, length,
        [&](u32 field, const u8* data, std::size_t size) {
            // Entries beyond the n the game has room for are dropped, which keeps the writes
            // inside rank_copy.
            if (field == 1 && entries < c.n) {
                vantnet::RankEntry entry;
                if (!entry.ParseFromArray(data, static_cast<int>(size))) {
                    sound = false;
                    return false;
                }
                const bool named = !entry.online_id().empty();
                if (c.kind == ranking::by_id) {
                    u8* record = c.rank_copy.data() + entries * kPlayerRankBytes;
                    // The slot advances even without a name, so records keep the order of the
                    // answer's entries. If the second of three is unnamed, records 0 and 2 are
                    // filled, record 1 stays zero and the result is 2.
                    ++entries;
                    if (named) {
                        // Marks the record as holding a player; it stays 0 for an unnamed entry.
                        put_u32(record, 1);
                        fill_rank(record + kPlayerRankAt, entry);
                        ++filled;
                    }
                } else if (named) {
                    fill_rank(c.rank_copy.data() + entries * kRankBytes, entry);
                    ++entries;
                    ++filled;
                }
            } else if (field == 2 && c.comments && comments < c.n) {
                std::memcpy(c.comment_copy.data() + comments * kCommentBytes, data,
                            size < kCommentChars ? size : kCommentChars);
                ++comments;
            } else if (field == 3 && c.game_info && infos < c.n) {
                vantnet::GameInfo info;
                if (!info.ParseFromArray(data, static_cast<int>(size))) {
                    sound = false;
                    return false;
                }
                u8* record = c.info_copy.data() + infos * kGameInfoBytes;
                // The stored size is the length after the cut, so it matches the bytes that follow
                // at kGameInfoAt.
                const std::size_t bytes = info.data().size() < kGameInfoData ? info.data().size() : kGameInfoData;
                put_u64(record, bytes);
                std::memcpy(record + kGameInfoAt, info.data().data(), bytes);
                ++infos;
            }
            return true;
        },
        [&](u32 field, u64 value) {
            if (field == 4) {
                c.date = value;
            } else if (field == 5) {
                c.count_total = static_cast<u32>(value);
            }
            return true;
        });
    // The copies may be half filled at this point. run_ranking does not store them after an error,
    // so the game keeps the zeros from prepare.
    if (!walked || !sound) {
        return score_error::bad_answer;
    }
    return static_cast<s32>(filled);
}

// The request, the call's own argument check (`arguments_ok`) and the
// outputs' checks, then the outputs zeroed: 0, or the console's code.
s32 prepare(s32 request, ranking_call& c, bool arguments_ok, std::size_t ranks_size, std::size_t comments_size,
            std::size_t info_size) {
    // The request is checked first, so its code takes precedence over a bad argument.
    if (const s32 checked = check_request(request); checked != kConsoleOk) {
        return checked;
    }
    // The range check on n stands before the size checks, so their products are computed for an n
    // within bounds.
    if (!arguments_ok || c.n < 1 || c.n > kMaxEntries || !sized(c.ranks, ranks_size, c.n, c.rank_size()) ||
        !optional_sized(c.comments, comments_size, c.n, kCommentBytes) ||
        !optional_sized(c.game_info, info_size, c.n, kGameInfoBytes)) {
        return score_error::bad_argument;
    }
    c.rank_copy.assign(c.n * c.rank_size(), 0);
    c.comment_copy.assign(c.comments ? c.n * kCommentBytes : 0, 0);
    c.info_copy.assign(c.game_info ? c.n * kGameInfoBytes : 0, 0);
    // Storing the zeros also shows, before anything is sent, that the game's outputs can be
    // written.
    return copy_out(c) ? kConsoleOk : kernel_error::efault;
}

s32 run_ranking(ranking_call& c, u16 command, const google::protobuf::MessageLite& message) {
    // The answer buffer belongs to this function once score_command returns. It is freed whatever
    // the result, and free accepts the null left when no buffer was set.
    u8* raw = nullptr;
    u32 raw_length = 0;
    s32 result = score_command(command, message, &raw, &raw_length);
    if (result == kConsoleOk) {
        result = fill_ranks(c, raw, raw_length);
    }
    std::free(raw);
    // A readable answer without a named player becomes an error code. The copies are then not
    // stored, so the date and total the game sees remain zero.
    if (result == 0) {
        result = score_error::no_entries;
    }
    // A positive result is the number of records filled, and the only case in which the game's
    // arrays are written again.
    if (result > 0 && !copy_out(c)) {
        result = kernel_error::efault;
    }
    online_print("Score: %s on board %u: %d%s\n", ranking_name(c.kind), c.board, result > 0 ? result : 0,
                 result > 0 ? " entries" : " (none or error)");
    return result;
}

ranking_call call_of(ranking kind, u32 board, std::size_t n, u8* ranks, u8* comments, u8* game_info, u64* date,
                     u32* total) {
    // The values are matched to the members by position, so this list has to follow the order of
    // the fields in ranking_call. date and count_total take their default of zero.
    return ranking_call{kind, board, n, ranks, comments, game_info, date, total, {}, {}, {}};
}

} // namespace

s32 score_record(s32 request, u32 board, s64 score, const u8* comment, const u8* game_info, u32* temporary_rank) {
    if (const s32 checked = check_request(request); checked != kConsoleOk) {
        return checked;
    }
    vantnet::RecordScoreRequest message;
    message.set_board(board);
    message.set_score(score);
    // A null comment or game info leaves its field of the message unset.
    if (comment) {
        std::size_t length = 0;
        if (!guest_string_length(reinterpret_cast<const char*>(comment), kCommentChars, &length)) {
            return kernel_error::efault;
        }
        message.set_comment(comment, length);
    }
    if (game_info) {
        u64 size = 0;
        if (!guest_copy_out(&size, game_info, sizeof size)) {
            return kernel_error::efault;
        }
        // The size comes from the game's memory, so it is bounded before a string of that length
        // is allocated.
        if (size > kGameInfoData) {
            return score_error::bad_argument;
        }
        std::string data(static_cast<std::size_t>(size), '\0');
        if (!guest_copy_out(data.data(), game_info + kGameInfoAt, data.size())) {
            return kernel_error::efault;
        }
        message.set_game_info(std::move(data));
    }
    // Clears the rank and tests the pointer before the score is sent, so a bad pointer fails the
    // call with nothing recorded.
    if (temporary_rank && !guest_store(temporary_rank, u32{0})) {
        return kernel_error::efault;
    }
    u8* raw = nullptr;
    u32 raw_length = 0;
    s32 result = score_command(kVantnetRecordScore, message, &raw, &raw_length);
    u32 rank = 0;
    // An accepted score whose answer is too short to hold a rank reports rank 0.
    if (result == kConsoleOk && raw_length >= sizeof rank) {
        std::memcpy(&rank, raw, sizeof rank);
    }
    std::free(raw);
    if (result == kConsoleOk && temporary_rank && !guest_store(temporary_rank, rank)) {
        result = kernel_error::efault;
    }
    online_print("Score: board %u, score %lld recorded: %s (rank %u)\n", board, static_cast<long long>(score),
                 result == kConsoleOk ? "ok" : "refused", rank);
    return result;
}

s32 score_ranking_by_range(s32 request, u32 board, u32 first_rank, u8* ranks, std::size_t ranks_size, u8* comments,
                           std::size_t comments_size, u8* game_info, std::size_t game_info_size, std::size_t n,
                           u64* last_sort_date, u32* total) {
    ranking_call c = call_of(ranking::range, board, n, ranks, comments, game_info, last_sort_date, total);
    // Ranks count from 1, so a first rank of 0 is a bad argument.
    if (const s32 prepared = prepare(request, c, first_rank != 0, ranks_size, comments_size, game_info_size);
        prepared != kConsoleOk) {
        return prepared;
    }
    vantnet::RankingByRangeRequest message;
    message.set_board(board);
    message.set_first_rank(first_rank);
    message.set_count(n);
    // The flags follow the arrays the game passed, the same condition under which fill_ranks keeps
    // comments and game info.
    message.set_comments(comments ? 1 : 0);
    message.set_game_info(game_info ? 1 : 0);
    return run_ranking(c, kVantnetRankingByRange, message);
}

s32 score_friends_ranking(s32 request, u32 board, s32 include_self, u8* ranks, std::size_t ranks_size, u8* comments,
                          std::size_t comments_size, u8* game_info, std::size_t game_info_size, std::size_t n,
                          u64* last_sort_date, u32* total) {
    ranking_call c = call_of(ranking::friends, board, n, ranks, comments, game_info, last_sort_date, total);
    // There is no argument of its own to check here, hence the plain true.
    if (const s32 prepared = prepare(request, c, true, ranks_size, comments_size, game_info_size);
        prepared != kConsoleOk) {
        return prepared;
    }
    vantnet::FriendsRankingRequest message;
    message.set_board(board);
    // Any non-zero value from the game is sent as 1.
    message.set_include_self(include_self ? 1 : 0);
    message.set_count(n);
    message.set_comments(comments ? 1 : 0);
    message.set_game_info(game_info ? 1 : 0);
    return run_ranking(c, kVantnetFriendsRanking, message);
}

s32 score_ranking_by_id(s32 request, u32 board, const u8* ids, std::size_t ids_size, u8* ranks,
                        std::size_t ranks_size, u8* comments, std::size_t comments_size, u8* game_info,
                        std::size_t game_info_size, std::size_t n, u64* last_sort_date, u32* total) {
    ranking_call c = call_of(ranking::by_id, board, n, ranks, comments, game_info, last_sort_date, total);
    // sized runs here before prepare has bounded n. Even if the product wrapped and happened to
    // match, prepare would still refuse such an n.
    if (const s32 prepared = prepare(request, c, sized(ids, ids_size, n, kIdEntryBytes), ranks_size, comments_size,
                                     game_info_size);
        prepared != kConsoleOk) {
        return prepared;
    }
    // Allocated after prepare, when n is known to be within kMaxEntries.
    std::vector<u8> list(n * kIdEntryBytes);
    if (!guest_copy_out(list.data(), ids, list.size())) {
        return kernel_error::efault;
    }
    vantnet::RankingByIdRequest message;
    message.set_board(board);
    for (std::size_t i = 0; i < n; ++i) {
        const char* id = reinterpret_cast<const char*>(list.data() + i * kIdEntryBytes);
        // An id may fill all its characters without a terminator, so the length is capped. An
        // empty id still adds a player, which keeps the list at n entries in the game's order; the
        // message carries no separate count.
        message.add_players()->set_online_id(id, strnlen(id, kOnlineIdChars));
    }
    message.set_comments(comments ? 1 : 0);
    message.set_game_info(game_info ? 1 : 0);
    return run_ranking(c, kVantnetRankingById, message);
}
