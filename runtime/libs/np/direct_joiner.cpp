// The joining player of direct mode: its one link to the host, the join and
// search threads, and the host's messages. Every room record from the host
// is checked before it replaces or qualifies anything.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "direct_link.h"
#include "console_error.h"
#include "online_debug.h"
#include "online_io.h"
#include "online_state.h"
#include "online_time.h"
#include "room_requests.h"
#include "room_state.h"
#include "vantnet.h"

namespace {

constexpr u64 kJoinWaitMs = 10000;
constexpr u64 kConnectLimitMs = 10000;
// One search asks up to 60 times, with a pause between attempts. A connected host that stays
// silent costs 60 * 3 s of waiting and 59 * 1 s of pauses, 239 s before online_ms is applied.
constexpr u64 kSearchWaitMs = 3000;
constexpr u64 kSearchGapMs = 1000;
constexpr int kSearchAttempts = 60;
constexpr std::size_t kOneRoomResult = 1868;
constexpr std::size_t kOneRoomData = 308; // record offset of the three entries' data

void refused(const char* rule) { online_print("Online: refused a room record from the host (%s)\n", rule); }

// The room of a received record, when it passes the checks; its free
// slots are zeroed, so that what a host left in them goes no further.
bool checked_room(const u8* bytes, room* out) {
    // Copies sizeof(room) bytes unasked, so the caller must have checked the payload's length. The
    // output is written before the check and must not be used when the result is false.
    std::memcpy(out, bytes, sizeof *out);
    if (const char* rule = room_record_problem(*out)) {
        refused(rule);
        return false;
    }
    for (room_member_slot& m : out->members) {
        if (!m.in_use) {
            m = {};
        }
    }
    return true;
}

// Thread of the link to the host. After link_run returns it reports the lost room, wakes a waiting
// join, and gives peer 0 back, in one hold of m2_lock.
void host_link_main(int socket, std::array<u8, kNpIdBytes> hello) {
    online_thread_attach("NpLinkHost");
    u8 id[kNpIdBytes];
    std::memcpy(id, hello.data(), sizeof id);
    link_run(0, socket, id, joiner_handle);
    online_print("Online: the connection to the host closed\n");
    std::lock_guard guard(m2_lock);
    room_state& s = rooms();
    // When the host closed the room first, joiner_handle has already cleared it, and the loss is
    // not posted twice.
    if (s.current.in_room) {
        post_room_event(kRoomLost, room_gone(7, 0));
        room_clear();
    }
    direct_state& d = direct();
    // Poses as a refusal without data, so that a waiting join fails at once instead of running to
    // its time limit. apply_join_reply turns the empty payload into room_unavailable. A search
    // waits for another type and still runs to its own limit.
    d.reply_full = true;
    d.reply_type = kLinkJoinRefused;
    d.reply_data.clear();
    d.reply_cond.notify_all();
    // Peer 0 is closed just when it still carries this thread's socket; a newer link that took its
    // place is left alone.
    if (d.peers[0].socket == socket) {
        link_close(0);
    }
}

// The link to the host, opened when there is none (m2_lock held through
// `guard`, released while connecting): 0, or -1.
int host_link(std::unique_lock<std::mutex>& guard, const u8 (&npid)[kNpIdBytes]) {
    direct_state& d = direct();
    // Joins and searches share one link, so a search that connected leaves the link ready for the
    // join that follows.
    if (d.peers[0].in_use) {
        return 0;
    }
    std::string host = online_join_target();
    if (host.empty()) {
        return -1;
    }
    std::string port = std::to_string(vantnet_port_setting("KW_ONLINE_PORT", kDefaultLinkPort));
    // A port in the target wins over the setting: "myhost:4000" becomes host "myhost" and port
    // "4000". Without a colon the setting stays.
    if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host.resize(colon);
    }
    // Name lookup and connecting can block for seconds, so the lock is dropped for both. What was
    // read from the shared state before this point has to be checked again afterwards.
    guard.unlock();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int socket = -1;
    u32 address = 0;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0 && found) {
        sockaddr_in to{};
        // The first address found is the one tried; the others in the list are not used.
        std::memcpy(&to, found->ai_addr, std::min<std::size_t>(sizeof to, found->ai_addrlen));
        ::freeaddrinfo(found);
        // A host that does not answer costs this long, not the system's
        // two minutes of retries.
        socket = online_connect(to, online_ms(kConnectLimitMs));
        address = to.sin_addr.s_addr;
    }
    guard.lock();
    // Covers a failed lookup as well as a failed connection, since the socket starts as -1.
    if (socket < 0) {
        return -1;
    }
    if (d.peers[0].in_use) {
        // Another request connected meanwhile: its link serves.
        ::close(socket);
        return 0;
    }
    if (!link_open(0, socket)) {
        ::close(socket);
        return -1;
    }
    link_peer& link = d.peers[0];
    // Clears the host id and other values of an earlier link before the new one is entered.
    link = {};
    link.in_use = true;
    link.socket = socket;
    link.address = address;
    // The first message on the link: the host takes the player's id from it and copies that into
    // the room when the join arrives.
    link_send(0, kLinkHello, npid, kNpIdBytes);
    online_print("Online: connected to the host at %s:%s\n", host.c_str(), port.c_str());
    // The link thread gets its own copy, because the id passed in belongs to a job that is freed
    // long before the link ends.
    std::array<u8, kNpIdBytes> hello;
    std::memcpy(hello.data(), npid, hello.size());
    try {
        std::thread(host_link_main, socket, hello).detach();
    } catch (const std::system_error&) {
        // Without its thread nobody would read the link, so it is closed and the request fails.
        link_close(0);
        return -1;
    }
    return 0;
}

// A reply that nobody claimed is not the answer to the next request.
bool forget_reply() {
    // Call it before sending the request, with m2_lock held from here until the wait; clearing
    // later could throw away the real answer. The constant true lets it sit in the callers' chains
    // of conditions.
    direct_state& d = direct();
    d.reply_full = false;
    d.reply_data.clear();
    return true;
}

// Waits (m2_lock held through `guard`) for a reply of either type: true
// with its type and payload, which leave the slot.
bool await_reply(std::unique_lock<std::mutex>& guard, u16 type1, u16 type2, u64 ms, u16* type,
                 std::vector<u8>* payload) {
    direct_state& d = direct();
    // The deadline is fixed once on the steady clock, so neither wakeups for other replies nor a
    // change of the system time stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(online_ms(ms));
    // The wait releases m2_lock, which lets the link's thread deliver the reply. An answer that is
    // already in the slot returns at once; one of another type leaves the wait running.
    const bool got = d.reply_cond.wait_until(guard, deadline, [&] {
        return d.reply_full && (d.reply_type == type1 || d.reply_type == type2);
    });
    if (!got) {
        return false;
    }
    *type = d.reply_type;
    payload->swap(d.reply_data);
    d.reply_data.clear();
    d.reply_full = false;
    return true;
}

// Owns the job and frees it at the end. Connecting, sending and waiting all lead to the single
// post_result below, so the game's request gets its answer on failure too.
void join_main(new_job* job) {
    online_thread_attach("NpLinkJoin");
    std::unique_lock guard(m2_lock);
    // The result when there is no link, the send fails or no reply comes in time; apply_join_reply
    // replaces it once there is an answer.
    s32 error = np_error::room_unavailable;
    room_snapshot* snapshot = nullptr;
    if (host_link(guard, job->npid) == 0 && forget_reply() && link_send(0, kLinkJoin, job->join_body, sizeof job->join_body) == 0) {
        u16 type = 0;
        std::vector<u8> payload;
        if (await_reply(guard, kLinkJoinAccepted, kLinkJoinRefused, kJoinWaitMs, &type, &payload)) {
            error = apply_join_reply(type, payload, job->context, &snapshot);
        }
    }
    // Released before the result is posted, so the lock is not held during that call.
    guard.unlock();
    post_result(job->context, job->request_id, job->callback, job->argument, kM2JoinRoom, error, snapshot);
    std::free(job);
}

// A successful search with zero rooms, which is different from an error. Returns null when memory
// runs out.
void* empty_search_result() {
    auto* r = static_cast<search_result*>(std::calloc(1, sizeof(search_result)));
    if (r) {
        r->first_index = 1;
    }
    return r;
}

// Asks the host for its room again and again until one matches or the attempts run out. A host
// that has not started, has no room yet or is full at first can thus still be found.
void search_main(new_job* job) {
    online_thread_attach("NpLinkSearch");
    void* result = nullptr;
    for (int attempt = 0; attempt < kSearchAttempts && !result; ++attempt) {
        if (attempt) {
            // Sleeps before the lock is taken, so other requests can run between two attempts.
            std::this_thread::sleep_for(std::chrono::milliseconds(online_ms(kSearchGapMs)));
        }
        std::unique_lock guard(m2_lock);
        if (host_link(guard, job->npid) != 0 || !forget_reply() || link_send(0, kLinkRoomQuery, nullptr, 0) != 0) {
            continue;
        }
        u16 type = 0;
        std::vector<u8> payload;
        // The same type is given twice because a query has one kind of answer, while await_reply
        // takes two.
        if (await_reply(guard, kLinkRoomCopy, kLinkRoomCopy, kSearchWaitMs, &type, &payload)) {
            result = search_match(payload, *job);
        }
    }
    // Finding nothing is reported as success with an empty list, not as an error.
    if (!result) {
        online_print("Online: no room from the host; this player creates one\n");
        result = empty_search_result();
    }
    post_result(job->context, job->request_id, job->callback, job->argument, kM2SearchRoom, kConsoleOk, result);
    std::free(job);
}

// True when the room meets the job's filters together; one failing filter rejects it. With no
// filters the room passes.
bool filters_pass(const room& r, const new_job& job) {
    const u32 ints = std::min<u32>(r.int_count, kRoomInts);
    const u64 filters = std::min<u64>(job.filter_count, 8);
    // A room without attributes fails as soon as there is a filter, even one whose operator the
    // loop below would skip.
    if (filters && ints == 0) {
        return false;
    }
    for (u64 i = 0; i < filters; ++i) {
        const m2_int_filter& f = job.filters[i];
        // An operator outside 1 to 6 is ignored and does not reject the room.
        if (f.op == 0 || f.op > 6) {
            continue;
        }
        const room_int_attr* found = nullptr;
        for (u32 k = 0; k < ints; ++k) {
            if (r.ints[k].id == f.id) {
                found = &r.ints[k]; // the last one counts
            }
        }
        // A missing attribute rejects the room for each of the six operators, "not equal"
        // included.
        if (!found) {
            return false;
        }
        const u32 a = found->value;
        const u32 v = f.value;
        // The room's value stands on the left and both sides are unsigned. Operator 3 with filter
        // value 10 accepts a room value of 9 but not 10; operator 4 accepts both.
        const bool pass = (f.op == 1 && a == v) || (f.op == 2 && a != v) || (f.op == 3 && a < v) ||
                          (f.op == 4 && a <= v) || (f.op == 5 && a > v) || (f.op == 6 && a >= v);
        if (!pass) {
            return false;
        }
    }
    return true;
}

// The record of a one-room result ends with the data of its three entries:
// its fields are reached by offset, as the block is shorter than a record.
search_bin_entry& entry_of(search_room_record* record, std::size_t entry) {
    return *field_at<search_bin_entry>(record, offsetof(search_room_record, bins) + entry * sizeof(search_bin_entry));
}

// An attribute into the one-room result's entry and its data block.
bool put_entry(search_room_record* record, std::size_t entry, const room_bin_slot& slot) {
    // Id 0 marks an unused attribute. The entry then keeps its zeros, and the false result tells
    // search_match to leave it out of the lists.
    if (slot.id == 0) {
        return false;
    }
    // Data blocks lie one after another from offset 308: entry 0 at 308, entry 1 at 308 +
    // kBinBytes, entry 2 at 308 + 2 * kBinBytes.
    u8* data = reinterpret_cast<u8*>(record) + kOneRoomData + entry * kBinBytes;
    const u32 size = std::min<u32>(slot.size, kBinBytes);
    std::memcpy(data, slot.data, size);
    search_bin_entry& e = entry_of(record, entry);
    e.id = slot.id;
    // An absolute address inside the same allocation, so the block must not be moved by a plain
    // copy of its bytes.
    e.data = data;
    e.size = size;
    return true;
}

} // namespace

s32 apply_join_reply(u16 type, const std::vector<u8>& payload, u16 context, room_snapshot** snapshot) {
    *snapshot = nullptr;
    if (type != kLinkJoinAccepted) {
        u32 error = 0;
        // The error sits in bytes 4 to 7. The refusal made up by host_link_main has no bytes and
        // keeps error 0.
        if (payload.size() >= 8) {
            std::memcpy(&error, payload.data() + 4, sizeof error);
        }
        // A refusal that names no error is still a refusal.
        return error ? static_cast<s32>(error) : np_error::room_unavailable;
    }
    if (payload.size() < sizeof(link_join_reply)) {
        return np_error::room_unavailable;
    }
    u16 member;
    std::memcpy(&member, payload.data(), sizeof member);
    room copy;
    if (!checked_room(payload.data() + offsetof(link_join_reply, current), &copy)) {
        return np_error::room_unavailable;
    }
    // Everything after this relies on the player having a slot of its own in the copy.
    if (!find_member(copy, member)) {
        refused("the new member is not in it");
        return np_error::room_unavailable;
    }
    room_state& s = rooms();
    // The live room is replaced after the last check, so a bad reply leaves the former state
    // untouched.
    s.current = copy;
    s.my_member = member;
    s.context = context;
    *snapshot = room_snapshot_new(member);
    online_print("Online: joined the room %#llx as member %u\n", static_cast<unsigned long long>(copy.id), member);
    // Reports a connection to each member already in the room, the player itself left out. Members
    // who join later are reported by joiner_handle.
    for (const room_member_slot& m : s.current.members) {
        if (m.in_use && m.member != member) {
            post_signaling(m.member, kSignalingEstablished);
        }
    }
    return *snapshot ? kConsoleOk : np_error::m2_bad_argument;
}

// Turns a room copy into a search result with one room, or null when it does not fit the search.
// The result is one zeroed block holding header, record and data, with its pointers leading back
// into itself.
search_result* search_match(const std::vector<u8>& payload, const new_job& job) {
    room r;
    if (payload.size() < sizeof r || !checked_room(payload.data(), &r)) {
        return nullptr;
    }
    // A full room counts as no match, so search_main keeps asking and may find it once a member
    // has left.
    if (!r.in_room || members_in_use(r) >= r.max_slots || !filters_pass(r, job)) {
        return nullptr;
    }
    online_print("Online: found the host's room %#llx\n", static_cast<unsigned long long>(r.id));
    // The console's block is shorter than the record type, whose data tail
    // is not written here; the allocation covers the whole type, so that
    // the record is an object the compiler may address.
    constexpr std::size_t kBlock = std::max(kOneRoomResult, sizeof(search_result) + sizeof(search_room_record));
    auto* block = static_cast<u8*>(std::calloc(1, kBlock));
    if (!block) {
        return nullptr;
    }
    auto* result = reinterpret_cast<search_result*>(block);
    // Only the fields before the data (offset 308) lie inside the block.
    auto* record = reinterpret_cast<search_room_record*>(block + sizeof(search_result));
    result->first_index = 1;
    result->total = 1;
    result->count = 1;
    result->rooms = record;
    record->max_slots = r.max_slots;
    record->max_slots_again = r.max_slots;
    const u32 used = members_in_use(r);
    record->members = static_cast<u16>(used);
    // Cannot go below zero, because a full room was turned away above: 4 slots with 3 members give
    // 1.
    record->open_slots = static_cast<u16>(r.max_slots - used);
    record->flags = r.flags;
    record->value4 = 1;
    record->value5 = 1;
    record->room_id = r.id;
    for (const room_member_slot& m : r.members) {
        if (m.in_use) {
            record->member_mask |= member_bit(m.member);
        }
    }
    // If the owner's number is not among the members, the owner's id stays zero.
    if (const room_member_slot* owner = find_member(r, r.owner)) {
        std::memcpy(record->owner, owner->npid, sizeof record->owner);
    }
    record->owner_npid = field_at<u8>(record, offsetof(search_room_record, owner));
    record->int_count = r.int_count;
    for (u32 i = 0; i < r.int_count; ++i) {
        record->int_attrs[i] = r.ints[i];
    }
    // A null pointer goes with a count of zero, so an empty list does not point at unused space.
    record->ints = r.int_count ? field_at<room_int_attr>(record, offsetof(search_room_record, int_attrs)) : nullptr;
    // Entry 0 holds the single external attribute and entries 1 and 2 the pair; a fixed place for
    // each keeps the pair adjacent.
    const bool a = put_entry(record, 0, r.external_one);
    const bool b1 = put_entry(record, 1, r.external_pair[0]);
    const bool b2 = put_entry(record, 2, r.external_pair[1]);
    if (a) {
        record->list_a = &entry_of(record, 0);
        record->list_a_count = 1;
    }
    // The pair is one array when both are set: it starts at entry 1 with count 2. If just the
    // first is set the count is 1; if just the second is set, the list starts at entry 2 with
    // count 1.
    if (b1) {
        record->list_b = &entry_of(record, 1);
        record->list_b_count = b2 ? 2 : 1;
    } else if (b2) {
        record->list_b = &entry_of(record, 2);
        record->list_b_count = 1;
    }
    return result;
}

// Handles the host's messages on the link's thread. Replies go into the one reply slot for a
// waiting join or search; updates and the closing of the room act on the live state at once. The
// peer index is unused, as there is a single link.
void joiner_handle(std::size_t, u16 type, std::vector<u8>& payload) {
    direct_state& d = direct();
    room_state& s = rooms();
    switch (type) {
    case kLinkHello:
        if (payload.size() >= kNpIdBytes) {
            link_keep_npid(d.peers[0].npid, payload);
        }
        break;
    case kLinkRoomCopy:
    case kLinkJoinAccepted:
    case kLinkJoinRefused:
        // A new reply overwrites one that nobody has taken. The swap hands over the bytes without
        // copying them.
        d.reply_full = true;
        d.reply_type = type;
        d.reply_data.swap(payload);
        d.reply_cond.notify_all();
        break;
    case kLinkRoomUpdate: {
        link_update update;
        if (payload.size() < sizeof update || !s.current.in_room) {
            break;
        }
        std::memcpy(&update, payload.data(), sizeof update);
        // An update about another room, such as one the player was in before, is ignored.
        if (update.current.id != s.current.id) {
            break;
        }
        room copy;
        if (!checked_room(payload.data() + offsetof(link_update, current), &copy)) {
            break;
        }
        const u16 member = update.member;
        const u16 event = update.event;
        if ((event == kRoomMemberJoined || event == kRoomMemberDataChanged) && !find_member(copy, member)) {
            refused("the event's member is not in it");
            break;
        }
        // A member that left is described as this player knew it: the
        // host's copy has its slot free, and a free slot is not read.
        member_event_data* left =
            event == kRoomMemberLeft ? member_event(member, static_cast<u8>(update.value2)) : nullptr;
        // Replaced between the two kinds of event: a leaving member had to be described from the
        // old record, while one that joined or changed is described from the new.
        s.current = copy;
        if (event == kRoomMemberJoined) {
            post_room_event(kRoomMemberJoined, member_event(member, 0));
            post_signaling(member, kSignalingEstablished);
        } else if (event == kRoomMemberLeft) {
            post_room_event(kRoomMemberLeft, left);
            post_signaling(member, kSignalingDead);
        } else if (event == kRoomDataChanged) {
            post_room_event(kRoomDataChanged, room_data_event(update.value));
        } else if (event == kRoomMemberDataChanged) {
            post_room_event(kRoomMemberDataChanged, member_data_event(member, update.value));
        }
        break;
    }
    case kLinkRoomClosed:
        if (s.current.in_room) {
            online_print("Online: the host closed the room\n");
            post_room_event(kRoomLost, room_gone(1, 0));
            // The owner's number is read before room_clear wipes the record. With the room
            // cleared, the end of the link posts no second loss.
            post_signaling(s.current.owner, kSignalingDead);
            room_clear();
        }
        break;
    default:
        break;
    }
}

// Copies what the join needs into a job and returns at once. kConsoleOk means the thread started;
// whether the join succeeded comes through the callback.
s32 direct_join_room(room_call& call) {
    const game_request& q = call.request;
    new_job* job = new_job_new(call.context, call.option, call.request_id);
    if (!job) {
        return np_error::m2_bad_argument;
    }
    link_join body{};
    body.room_id = q.at<u64>(0);
    body.team = q.at<u8>(64);
    body.flags = q.at<u32>(68);
    const game_bin_attr* bins;
    const std::size_t n = q.array(24, &bins);
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 2); ++i) {
        store_bin(body.bins[i], bin_at(bins, i), 0);
    }
    // join_main sends these bytes as they are, and accept_join on the host reads them back as the
    // same struct.
    std::memcpy(job->join_body, &body, sizeof body);
    online_print("Online: joining the room %#llx\n", static_cast<unsigned long long>(body.room_id));
    try {
        std::thread(join_main, job).detach();
    } catch (const std::system_error&) {
        // The thread did not start, so the job still belongs to this function; once started,
        // join_main frees it.
        std::free(job);
        return np_error::m2_bad_argument;
    }
    return kConsoleOk;
}

s32 direct_search_room(room_call& call) {
    const game_request& q = call.request;
    const m2_int_filter* filters;
    const std::size_t filter_count = q.array(32, &filters);
    // Counted for the debug line alone; these filters do not affect which room is found.
    const std::size_t bin_filters = q.at<const void*>(48) ? q.at<u64>(56) : 0;
    online_print("Online: room search (world %u, %llu int filters, %llu bin filters)\n", q.at<u32>(4),
                 static_cast<unsigned long long>(filter_count), static_cast<unsigned long long>(bin_filters));
    for (std::size_t i = 0; i < filter_count; ++i) {
        const m2_int_filter f = filter_at(filters, i);
        online_print("Online:   filter %#x op %u value %u\n", f.id, f.op, f.value);
    }
    // With no host to ask, the search is answered at once with an empty list and no thread is
    // started.
    if (!direct_joins()) {
        answer(call.context, call.option, call.request_id, kM2SearchRoom, kConsoleOk, empty_search_result());
        return kConsoleOk;
    }
    new_job* job = new_job_new(call.context, call.option, call.request_id);
    if (!job) {
        return np_error::m2_bad_argument;
    }
    // The job has room for eight filters. A ninth is printed above but not tested against the
    // room.
    job->filter_count = std::min<std::size_t>(filter_count, 8);
    for (std::size_t i = 0; i < job->filter_count; ++i) {
        // Copied by value, since search_main runs on after this call has returned and reads its
        // filters from the job.
        job->filters[i] = filter_at(filters, i);
    }
    try {
        std::thread(search_main, job).detach();
    } catch (const std::system_error&) {
        std::free(job);
        return np_error::m2_bad_argument;
    }
    return kConsoleOk;
}
