// The fake matching server's leaderboard side: scripted entries written as
// the record and ranking answers, with the fake's own proto3 codec.
#include "fake_vantnet.h"

namespace kwtest {

// Replaces the whole script under lock_, which the loop thread also holds while it answers, so no
// reply mixes old and new entries.
void FakeVantnet::enable_scores(std::string communication_id, std::uint32_t record_rank,
                                std::vector<FakeRank> entries, std::uint64_t last_sort_date, std::uint64_t total) {
    std::lock_guard guard(lock_);
    scores_ = true;
    comid_ = std::move(communication_id);
    record_rank_ = record_rank;
    ranks_ = std::move(entries);
    sort_date_ = last_sort_date;
    rank_total_ = total;
}

// Writes parallel lists: all entries, then all comments, then all game infos. A reader pairs them
// by position.
std::string FakeVantnet::rank_list(const std::vector<FakeRank>& entries, std::uint64_t last_sort_date,
                                   std::uint64_t total) {
    bool comments = false;
    bool infos = false;
    std::string list;
    for (const FakeRank& e : entries) {
        const std::string entry = pb::bytes_field(1, e.online_id) + pb::uint_field(2, e.value2) +
                                  pb::uint_field(3, e.value3) + pb::uint_field(4, e.value4) +
                                  pb::uint_field(5, e.flag) + pb::uint_field(6, e.value6) +
                                  pb::uint_field(8, e.value8);
        // msg_field keeps an entry whose fields are all zero or empty, where bytes_field would
        // drop it and shift the later ones.
        list += pb::msg_field(1, entry);
        // One non-empty text turns the list on for every entry: comments "", "hi", "" give three
        // fields numbered 2.
        comments = comments || !e.comment.empty();
        infos = infos || !e.game_info.empty();
    }
    // Repeated texts are written even when empty, so that each keeps its
    // entry's place.
    for (const FakeRank& e : entries) {
        if (comments) {
            list += pb::msg_field(2, e.comment);
        }
    }
    for (const FakeRank& e : entries) {
        if (infos) {
            list += pb::msg_field(3, pb::bytes_field(1, e.game_info));
        }
    }
    return list + pb::uint_field(4, last_sort_date) + pb::uint_field(5, total);
}

// Fills body rather than message, so handle() adds no length and each branch must supply its
// complete layout.
FakeReply FakeVantnet::score(const FakeRequest& r) const {
    FakeReply out;
    if (r.prefix != comid_) {
        out.result = 3;
        return out;
    }
    const auto le32 = [](std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); };
    // This answer is the bare four-byte rank, with no length in front.
    if (r.command == 31) {
        out.body = le32(record_rank_);
        return out;
    }
    const std::string list = rank_list(ranks_, sort_date_, rank_total_);
    out.body = le32(static_cast<std::uint32_t>(list.size())) + list;
    return out;
}

} // namespace kwtest
