// Room requests over the matching server: each becomes one command built
// from the game's request structure, with its local steps done first, and
// is sent from a request thread of its own (server_replies.cpp).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "np.h"
#include "console_error.h"
#include "online_debug.h"
#include "p2p.h"
#include "room_requests.h"
#include "server_rooms.h"
#include "vantnet.h"
#include "vantnet.pb.h"

namespace {

// Distance between ids in the game's list. The text takes up at most 16 of the 20 bytes; the other
// 4 are not read.
constexpr std::size_t kOnlineIdElement = 20;
// Distance between binary filters. Within one, the operator is at 0, the id at 8, the data pointer
// at 16 and the size at 24.
constexpr std::size_t kBinFilterElement = 32;

using google::protobuf::RepeatedPtrField;

// Copies an array of binary attributes from the game's structure into the message. An attribute
// without data is still sent, with its id and an empty value; longer data is cut to kBinBytes.
void put_bins(RepeatedPtrField<vantnet::BinAttribute>* out, const game_request& q, std::size_t offset) {
    const game_bin_attr* bins;
    const std::size_t n = q.array(offset, &bins);
    for (std::size_t i = 0; i < n; ++i) {
        const game_bin_attr a = bin_at(bins, i);
        vantnet::BinAttribute* b = out->Add();
        b->set_id(a.id);
        if (a.data && a.size) {
            b->set_data(a.data, std::min<u64>(a.size, kBinBytes));
        }
    }
}

void put_ints(RepeatedPtrField<vantnet::IntAttribute>* out, const game_request& q, std::size_t offset) {
    const game_int_attr* ints;
    const std::size_t n = q.array(offset, &ints);
    for (std::size_t i = 0; i < n; ++i) {
        const game_int_attr a = int_at(ints, i);
        vantnet::IntAttribute* e = out->Add();
        e->set_id(a.id);
        e->set_value(a.value);
    }
}

// An online-id list: elements of 20 bytes, each sent as its text (at most
// 16 characters); `count_at` holds the element count.
void put_ids(RepeatedPtrField<std::string>* out, const game_request& q, std::size_t pointer_at, std::size_t count_at) {
    const u8* ids = q.pointer(pointer_at);
    // With a null list pointer the count field is not looked at, so a leftover count does no harm.
    const u64 n = ids ? q.at<u64>(count_at) : 0;
    for (u64 i = 0; i < n; ++i) {
        const char* text = reinterpret_cast<const char*>(ids + i * kOnlineIdElement);
        // An id of the full 16 characters has no terminator within them, so the length is bounded
        // instead of searched for.
        out->Add()->assign(text, strnlen(text, kOnlineIdChars));
    }
}

// Starts the request thread with the record: 0, or the request's error.
s32 send_job(vn_job* job, std::unique_ptr<google::protobuf::MessageLite> message) {
    // From here on the job belongs to the request thread, which deletes it. Callers therefore set
    // its room, member and previous flags before this call and do not touch the job after it.
    job->message = std::move(message);
    try {
        std::thread(vn_job_main, job).detach();
    } catch (const std::system_error&) {
        // The thread did not start, so nobody else will free the job; the message goes with it.
        delete job;
        return np_error::m2_bad_argument;
    }
    return kConsoleOk;
}

vn_job* new_job_for(room_call& call, u16 event, u16 command) {
    return vn_job_new(call.context, call.option, call.request_id, event, command);
}

} // namespace

// Sends the game's create request. No room state changes here: the room is entered by enter_room
// once the reply arrives, so a refusal leaves nothing to undo. The numbers passed to q are byte
// offsets in the game's structure.
s32 vn_create_join_room(room_call& call) {
    const game_request& q = call.request;
    vn_job* job = new_job_for(call, kM2CreateJoinRoom, kVantnetCreateRoom);
    if (!job) {
        return np_error::m2_bad_argument;
    }
    auto m = std::make_unique<vantnet::CreateRoomRequest>();
    m->set_request_id(job->request_id);
    const u16 slots = q.at<u16>(0);
    // A zero slot count is sent as 2. The line printed below still shows the game's own value.
    m->set_max_slots(slots ? slots : 2);
    m->set_team(q.at<u8>(2));
    const u32 value4 = q.at<u32>(12);
    m->set_value4(value4 ? value4 : 1);
    m->set_value5(q.at<u64>(16));
    m->set_flags(q.at<u32>(8));
    m->set_value7(q.at<u64>(48));
    m->set_id_list_a_count(q.at<u64>(72));
    m->set_id_list_b_count(q.at<u64>(88));
    m->set_internal_count(q.at<u64>(104));
    put_ints(m->mutable_searchable(), q, 112);
    // Added behind the game's own integers. vn_search_room filters on the same id and value, and
    // fill_search_room hides the attribute from results, so the id must stay the same in all three
    // places.
    vantnet::IntAttribute* key = m->add_searchable();
    key->set_id(kMatchKeyAttribute);
    key->set_value(match_key());
    put_bins(m->mutable_external(), q, 128);
    put_bins(m->mutable_external_pair(), q, 144);
    put_bins(m->mutable_member_internal(), q, 160);
    // The server is told just whether the two optional structures were given; their contents are
    // not read here.
    m->set_option_a_given(q.pointer(56) ? 1 : 0);
    m->set_option_b_given(q.pointer(24) ? 1 : 0);
    if (const u8* signaling = q.pointer(176)) {
        u16 word;
        // Copied bytewise, so the game's structure need not be aligned for a 16-bit read.
        std::memcpy(&word, signaling + 2, sizeof word);
        m->set_signaling_byte0(signaling[0]);
        m->set_signaling_byte1(signaling[1]);
        m->set_signaling_word(word);
    }
    put_bins(m->mutable_internal(), q, 96);
    put_ids(m->mutable_id_list_a(), q, 64, 72);
    put_ids(m->mutable_id_list_b(), q, 80, 88);
    const game_int_attr* ints;
    // Read from the request again, so the count printed is the game's and leaves out the match
    // key.
    const std::size_t n = q.array(112, &ints);
    online_print("Online: creating a room (%u slots, flags %#x, %llu searchable ints)\n", slots, q.at<u32>(8),
                 static_cast<unsigned long long>(n));
    if (runtime_online_debug()) {
        for (std::size_t i = 0; i < n; ++i) {
            const game_int_attr a = int_at(ints, i);
            online_print("Online:   searchable %#x = %u\n", a.id, a.value);
        }
    }
    return send_job(job, std::move(m));
}

// Like a create, this changes nothing locally; enter_room fills in the room from the reply. The
// structures at 8 and 16 are passed on only as given or not.
s32 vn_join_room(room_call& call) {
    const game_request& q = call.request;
    vn_job* job = new_job_for(call, kM2JoinRoom, kVantnetJoinRoom);
    if (!job) {
        return np_error::m2_bad_argument;
    }
    auto m = std::make_unique<vantnet::JoinRoomRequest>();
    const u64 room = q.at<u64>(0);
    m->set_room_id(room);
    m->set_request_id(job->request_id);
    m->set_team(q.at<u8>(64));
    m->set_flags(q.at<u32>(68));
    m->set_id_list_count(q.at<u64>(80));
    put_bins(m->mutable_member_internal(), q, 24);
    m->set_option_a_given(q.pointer(8) ? 1 : 0);
    m->set_option_b_given(q.pointer(16) ? 1 : 0);
    put_ids(m->mutable_id_list(), q, 72, 80);
    online_print("Online: joining the room %#llx\n", static_cast<unsigned long long>(room));
    return send_job(job, std::move(m));
}

s32 vn_leave_room(room_call& call) {
    vn_job* job = new_job_for(call, kM2LeaveRoom, kVantnetLeaveRoom);
    if (!job) {
        return np_error::m2_bad_argument;
    }
    const u64 room = call.request.at<u64>(0);
    // Kept in the job because the thread builds the leave result from it.
    job->room = room;
    auto m = std::make_unique<vantnet::LeaveRoomRequest>();
    m->set_room_id(room);
    m->set_request_id(job->request_id);
    room_state& s = rooms();
    // The room is given up at once, without waiting for the server, and a refusal does not bring
    // it back. A request that names some other room leaves the current state alone.
    if (s.current.in_room && s.current.id == room) {
        room_clear();
    }
    // The peer-to-peer layer must be called unlocked. From here down the code uses only the job
    // and local values, since the room state is no longer protected.
    call.guard.unlock();
    p2p_room_left();
    online_print("Online: leaving room %#llx\n", static_cast<unsigned long long>(room));
    return send_job(job, std::move(m));
}

// Turns the game's search into a command. Zero means not given for the first index and the room
// limit, which become 1 and 20.
s32 vn_search_room(room_call& call) {
    const game_request& q = call.request;
    vn_job* job = new_job_for(call, kM2SearchRoom, kVantnetSearchRoom);
    if (!job) {
        return np_error::m2_bad_argument;
    }
    auto m = std::make_unique<vantnet::SearchRoomRequest>();
    m->set_world_id(q.at<u32>(4));
    m->set_lobby_id(q.at<u64>(8));
    const u32 first = q.at<u32>(16);
    m->set_first_index(first ? first : 1);
    const u32 most = q.at<u32>(20);
    m->set_max_rooms(most ? most : 20);
    m->set_value5(q.at<u32>(24));
    m->set_value6(q.at<u32>(28));
    // Put in ahead of the game's filters, so a search carries the match key even when the game
    // gives no filters at all.
    vantnet::IntFilter* key = m->add_int_filters();
    key->set_op(1);
    key->set_id(kMatchKeyAttribute);
    key->set_value(match_key());
    const m2_int_filter* filters;
    const std::size_t n = q.array(32, &filters);
    for (std::size_t i = 0; i < n; ++i) {
        const m2_int_filter f = filter_at(filters, i);
        vantnet::IntFilter* e = m->add_int_filters();
        e->set_op(f.op);
        e->set_id(f.id);
        e->set_value(f.value);
        if (runtime_online_debug()) {
            online_print("Online:   filter %#x op %u value %u\n", f.id, f.op, f.value);
        }
    }
    const u8* bin_filters = q.pointer(48);
    const u64 bins = bin_filters ? q.at<u64>(56) : 0;
    for (u64 i = 0; i < bins; ++i) {
        // A request view laid over one 32-byte element, so the offsets below count from that
        // element's start.
        const game_request f{bin_filters + i * kBinFilterElement};
        vantnet::BinFilter* e = m->add_bin_filters();
        e->set_op(f.at<u8>(0));
        e->set_id(f.at<u16>(8));
        // A filter without data, or of size 0, is still sent with its operator and id.
        if (const u8* data = f.pointer(16); data && f.at<u64>(24)) {
            e->set_data(data, std::min<u64>(f.at<u64>(24), kBinBytes));
        }
    }
    const u8* ids = q.pointer(64);
    const u64 id_count = ids ? q.at<u64>(72) : 0;
    for (u64 i = 0; i < id_count; ++i) {
        u16 id;
        // The ids are packed 16-bit values, copied out singly so that the list may sit at an odd
        // address.
        std::memcpy(&id, ids + i * sizeof id, sizeof id);
        m->add_attribute_ids(id);
    }
    return send_job(job, std::move(m));
}

// Applies the change to the local room before sending it. The game hears of it through
// post_changes, once the server has answered without an error.
s32 vn_set_room_data_internal(room_call& call) {
    const game_request& q = call.request;
    vn_job* job = new_job_for(call, kM2SetRoomInternal, kVantnetSetRoomInternal);
    if (!job) {
        return np_error::m2_bad_argument;
    }
    const u64 room = q.at<u64>(0);
    const u32 mask = q.at<u32>(8);
    const u32 values = q.at<u32>(12);
    auto m = std::make_unique<vantnet::SetRoomInternalRequest>();
    m->set_request_id(job->request_id);
    m->set_room_id(room);
    m->set_flag_mask(mask);
    m->set_flag_values(values);
    put_bins(m->mutable_attributes(), q, 16);
    room_state& s = rooms();
    job->room = room;
    // Must be saved before the flags are changed below, as the later event is built from the old
    // value.
    job->previous_flags = s.current.flags;
    if (s.current.in_room && s.current.id == room) {
        // Only the bits in the mask change. Flags 0110 with mask 0011 and values 0001 keep 0100,
        // take 0001 and end as 0101.
        s.current.flags = (s.current.flags & ~mask) | (values & mask);
        const game_bin_attr* bins;
        const std::size_t n = q.array(16, &bins);
        for (std::size_t i = 0; i < n; ++i) {
            store_in_pair(s.current.internal, bin_at(bins, i), s.my_member);
        }
    }
    return send_job(job, std::move(m));
}

// External data is sent without touching the local room, and no change event follows the answer,
// so the job needs neither room nor previous flags.
s32 vn_set_room_data_external(room_call& call) {
    const game_request& q = call.request;
    vn_job* job = new_job_for(call, kM2SetRoomExternal, kVantnetSetRoomExternal);
    if (!job) {
        return np_error::m2_bad_argument;
    }
    auto m = std::make_unique<vantnet::SetRoomExternalRequest>();
    m->set_request_id(job->request_id);
    m->set_room_id(q.at<u64>(0));
    put_ints(m->mutable_searchable(), q, 8);
    put_bins(m->mutable_external(), q, 24);
    put_bins(m->mutable_external_pair(), q, 40);
    return send_job(job, std::move(m));
}

// Reads nothing from the game's structure; the reply is turned into the result by world_list_of.
s32 vn_get_world_info_list(room_call& call) {
    vn_job* job = new_job_for(call, kM2WorldList, kVantnetWorldList);
    if (!job) {
        return np_error::m2_bad_argument;
    }
    auto m = std::make_unique<vantnet::WorldListRequest>();
    m->set_all(1);
    return send_job(job, std::move(m));
}

// Works like the room version, for one member: the slot is updated at once and the event waits for
// the server's answer.
s32 vn_set_room_member_data_internal(room_call& call) {
    const game_request& q = call.request;
    vn_job* job = new_job_for(call, kM2SetMemberInternal, kVantnetSetMemberInternal);
    if (!job) {
        return np_error::m2_bad_argument;
    }
    room_state& s = rooms();
    const u64 room = q.at<u64>(0);
    // Member 0 in the request means the player's own member id.
    const u16 target = q.at<u16>(8) ? q.at<u16>(8) : s.my_member;
    const u8 team = q.at<u8>(10);
    const u32 mask = q.at<u32>(16);
    const u32 values = q.at<u32>(20);
    auto m = std::make_unique<vantnet::SetMemberInternalRequest>();
    m->set_request_id(job->request_id);
    m->set_room_id(room);
    m->set_member_id(target);
    m->set_team(team);
    m->set_flag_mask(mask);
    m->set_flag_values(values);
    put_bins(m->mutable_attributes(), q, 24);
    room_member_slot* slot = find_member(s.current, target);
    job->room = room;
    job->member = target;
    // The slot was looked up in the current room, whichever room the request names. For an id with
    // no slot, 0 is recorded.
    job->previous_flags = slot ? slot->flags : 0;
    // The slot is written only if the request is for the room the player is in; the same member id
    // in another room is someone else.
    if (slot && s.current.in_room && s.current.id == room) {
        // A team of 0 leaves the local team as it is, though the message still carries the 0.
        if (team) {
            slot->team = team;
        }
        slot->flags = (slot->flags & ~mask) | (values & mask);
        const game_bin_attr* bins;
        const std::size_t n = q.array(24, &bins);
        for (std::size_t i = 0; i < n; ++i) {
            store_in_pair(slot->bins, bin_at(bins, i), target);
        }
    }
    if (runtime_online_debug()) {
        std::string line = "Online: member " + std::to_string(target) + " data: team " + std::to_string(team);
        char text[64];
        std::snprintf(text, sizeof text, ", flags %#x/%#x", mask, values);
        line += text;
        const game_bin_attr* bins;
        const std::size_t n = q.array(24, &bins);
        for (std::size_t i = 0; i < n; ++i) {
            const game_bin_attr a = bin_at(bins, i);
            std::snprintf(text, sizeof text, ", bin %#x:", a.id);
            line += text;
            // Testing the pointer in the loop condition prints an attribute without data as its id
            // alone. Longer data is shown up to kDebugBytes.
            for (u64 k = 0; a.data && k < std::min<u64>(a.size, kDebugBytes); ++k) {
                std::snprintf(text, sizeof text, " %02x", a.data[k]);
                line += text;
            }
        }
        online_print("%s\n", line.c_str());
    }
    return send_job(job, std::move(m));
}
