// The request thread of server mode: one command to the matching server,
// its answer made into the request's result (the room of a create or join,
// a search's rooms, the world list), the change events of a set request,
// and the room's members handed to the peer-to-peer layer.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console_error.h"
#include "online_debug.h"
#include "p2p.h"
#include "room_state.h"
#include "server_decode.h"
#include "server_rooms.h"
#include "vantnet.h"
#include "vantnet.pb.h"

namespace {

// A reply's lists are cut here: each kept room costs a 2,380-byte record.
constexpr std::size_t kMostRooms = 64;
// Worlds past the 64th in a reply are left out of the result.
constexpr std::size_t kMostWorlds = 64;
// Shared by both attribute lists of a found room, not four for each.
constexpr std::size_t kSearchBins = 4;

// A stretch of the reply buffer, not a copy: it is valid until vn_job_main frees the reply, so
// nothing that outlives the request may keep one.
struct bytes_view {
    const u8* data;
    std::size_t size;
};

// The first `most` entries of the reply's list (field 1), and its varint
// fields 2 and 3.
std::vector<bytes_view> first_entries(const u8* reply, u32 length, std::size_t most, u64* field2, u64* field3) {
    std::vector<bytes_view> entries;
    // Entries past the limit are passed over, while the varint fields are still picked up wherever
    // they stand. A varint other than 2 or 3 is assigned to its own parameter, which has no
    // effect. A field that does not occur leaves the caller's starting value.
    walk_message(
        reply, length,
        [&](u32 field, const u8* data, std::size_t size) {
            if (field == 1 && entries.size() < most) {
                entries.push_back({data, size});
            }
            return true;
        },
        [&](u32 field, u64 value) {
            *(field == 2 ? field2 : field == 3 ? field3 : &value) = value;
            return true;
        });
    return entries;
}

// Builds the world list as one zeroed block, the header followed by the records, so a single free
// releases it. The links point inside the block, which therefore must not be moved. Null if memory
// runs out.
void* world_list_of(const u8* reply, u32 length) {
    u64 unused = 0;
    const std::vector<bytes_view> worlds = first_entries(reply, length, kMostWorlds, &unused, &unused);
    auto* block = static_cast<u8*>(std::calloc(1, sizeof(world_list) + worlds.size() * sizeof(world_record)));
    if (!block) {
        return nullptr;
    }
    auto* list = reinterpret_cast<world_list*>(block);
    auto* records = reinterpret_cast<world_record*>(block + sizeof(world_list));
    for (std::size_t i = 0; i < worlds.size(); ++i) {
        vantnet::World w;
        w.ParseFromArray(worlds[i].data, static_cast<int>(worlds[i].size));
        const u64 values[] = {w.world_id(), w.value2(), w.value3(), w.value4(), w.rooms(), w.members()};
        for (std::size_t k = 0; k < 6; ++k) {
            records[i].values[k] = static_cast<u32>(values[k]);
        }
        // Links backwards: with three worlds, records 0 and 1 get their next here and record 2
        // keeps the null from calloc, which ends the list.
        if (i) {
            records[i - 1].next = &records[i];
        }
    }
    list->count = worlds.size();
    list->first = worlds.empty() ? nullptr : records;
    return block;
}

// Fills one found room in its final place. The record points into itself for its integers, owner
// id and binary data, so a copy of it would still point at the first one. It must arrive zeroed,
// since short owner names and unused entries are not cleared here.
void fill_search_room(search_room_record& record, const vantnet::SearchRoom& room) {
    record.max_slots = static_cast<u16>(room.max_slots());
    record.members = static_cast<u16>(room.members());
    record.flags = static_cast<u32>(room.flags());
    record.value4 = static_cast<u16>(room.value4());
    record.value5 = static_cast<u32>(room.value5());
    record.value6 = room.value6();
    record.room_id = room.room_id();
    record.value8 = room.value8();
    record.member_mask = room.member_mask();
    record.max_slots_again = static_cast<u16>(room.max_slots_again());
    record.value11 = static_cast<u16>(room.value11());
    record.open_slots = static_cast<u16>(room.open_slots());
    record.value13 = static_cast<u16>(room.value13());
    u64 ints = 0;
    for (const vantnet::IntAttribute& a : room.int_attributes()) {
        if (ints == kRoomInts) {
            break;
        }
        // vn_create_join_room adds this attribute to each room it creates. It is skipped before
        // the count goes up, so it takes none of the kRoomInts places.
        if (a.id() == kMatchKeyAttribute) {
            continue; // the match key is ours, not the game's
        }
        record.int_attrs[ints++] = {static_cast<u16>(a.id()), {}, static_cast<u32>(a.value())};
    }
    record.int_count = ints;
    record.ints = ints ? field_at<room_int_attr>(&record, offsetof(search_room_record, int_attrs)) : nullptr;
    const std::string& owner = room.owner();
    std::memcpy(record.owner, owner.data(), std::min<std::size_t>(owner.size(), kOnlineIdChars));
    record.owner_npid = field_at<u8>(&record, offsetof(search_room_record, owner));
    // Fields 16 and 17 come in separate lists: the first four in field
    // order, 16 before 17.
    std::size_t kept = 0;
    u64 list_a = 0;
    u64 list_b = 0;
    // Both lists share the bins array, the first list in front. With 3 entries in the first and 2
    // in the second, bins 0 to 2 are list a, bin 3 is list b and the fifth entry is dropped.
    for (const auto* list : {&room.bin_attributes(), &room.more_bin_attributes()}) {
        for (const vantnet::BinAttribute& a : *list) {
            if (kept == kSearchBins) {
                break;
            }
            // A fresh single slot is used for its checks: read_bin cuts the value to kBinBytes, so
            // the copy below stays within this entry's part of the area. Entry 2, for example,
            // owns the bytes from 2 * kBinBytes on.
            room_bin_slot slot{};
            read_bin(&slot, false, a);
            search_bin_entry& e = record.bins[kept];
            u8* data = record.area + kept * kBinBytes;
            e.id = slot.id;
            e.size = slot.size;
            std::memcpy(data, slot.data, slot.size);
            e.data = data;
            ++(list == &room.bin_attributes() ? list_a : list_b);
            ++kept;
        }
    }
    // List b starts right behind list a, at index list_a. An empty list gets null, not a pointer
    // to the other list's entries.
    record.list_a = list_a ? &record.bins[0] : nullptr;
    record.list_a_count = list_a;
    record.list_b = list_b ? &record.bins[list_a] : nullptr;
    record.list_b_count = list_b;
}

// Builds the search result as one zeroed block, laid out like the world list: header, then linked
// records. count is the number of rooms kept here, while total is the server's figure and can be
// larger.
void* search_result_of(const u8* reply, u32 length) {
    u64 first = 0;
    u64 total = 0;
    const std::vector<bytes_view> found = first_entries(reply, length, kMostRooms, &first, &total);
    auto* block =
        static_cast<u8*>(std::calloc(1, sizeof(search_result) + found.size() * sizeof(search_room_record)));
    if (!block) {
        online_print("Online: room search found 0 room(s)\n");
        return nullptr;
    }
    auto* result = reinterpret_cast<search_result*>(block);
    auto* records = reinterpret_cast<search_room_record*>(block + sizeof(search_result));
    // Indexes start at 1, so a reply without one counts as starting at the first room.
    result->first_index = first ? static_cast<u32>(first) : 1;
    result->total = static_cast<u32>(total);
    for (std::size_t i = 0; i < found.size(); ++i) {
        vantnet::SearchRoom room;
        room.ParseFromArray(found[i].data, static_cast<int>(found[i].size));
        fill_search_room(records[i], room);
        if (i) {
            records[i - 1].next = &records[i];
        }
    }
    result->count = static_cast<u32>(found.size());
    result->rooms = found.empty() ? nullptr : records;
    // A reply without a total falls back to the rooms kept: 5 rooms and total 0 give a total of 5.
    if (result->total == 0) {
        result->total = result->count;
    }
    online_print("Online: room search found %u room(s)\n", result->count);
    return result;
}

// The room of a create (field 9) or join (field 6) reply becomes this
// player's room: 0 with its snapshot, or the error.
s32 enter_room(const vn_job& job, const u8* reply, u32 length, void** data) {
    // Points into created or joined below, which is why both are declared at function level: the
    // room read from them is used until the end.
    const vantnet::Room* message = nullptr;
    vantnet::CreateRoomReply created;
    vantnet::JoinRoomReply joined;
    const bool create = job.event == kM2CreateJoinRoom;
    if (create) {
        if (reply && created.ParseFromArray(reply, static_cast<int>(length)) && created.has_room()) {
            message = &created.room();
        }
    } else if (reply && joined.ParseFromArray(reply, static_cast<int>(length)) && joined.has_room()) {
        message = &joined.room();
    }
    // Checked before room_clear, so a missing or unreadable reply leaves the current room state as
    // it was.
    if (!message) {
        return np_error::m2_bad_argument;
    }
    room_state& s = rooms();
    // Wipes the last room first; otherwise read_member and read_bin would find its old slots and
    // merge the new room into them.
    room_clear();
    room& r = s.current;
    r.in_room = 1;
    const vantnet::RoomInfo& info = message->info();
    r.max_slots = static_cast<u16>(info.max_slots());
    r.id = info.room_id();
    r.flags = static_cast<u32>(info.flags());
    for (const vantnet::BinAttribute& a : info.internal()) {
        read_bin(r.internal, true, a);
    }
    for (const vantnet::Member& m : message->members()) {
        read_member(m);
    }
    const u16 me = static_cast<u16>(message->my_member());
    // Has to follow the member loop: when the message names no owner, the one that read_member set
    // from a member's owner mark stays.
    r.owner = message->owner() ? static_cast<u16>(message->owner()) : r.owner;
    s.context = job.context;
    s.my_member = me;
    room_snapshot* snapshot = room_snapshot_new(me);
    online_print("Online: %s room %#llx as member %u (%u slots)\n", create ? "created" : "joined",
                 static_cast<unsigned long long>(r.id), me, r.max_slots);
    *data = snapshot;
    return snapshot ? kConsoleOk : np_error::m2_bad_argument;
}

// The change events of a set request answered 0, still in the same room.
void post_changes(const vn_job& job) {
    // Takes m2_lock itself, and is called after vn_job_main has let go of it. The room may have
    // been left or replaced while the request was under way, hence the check of the room id.
    std::lock_guard guard(m2_lock);
    room_state& s = rooms();
    if (!s.current.in_room || s.current.id != job.room) {
        return;
    }
    if (job.event == kM2SetRoomInternal) {
        post_room_event(kRoomDataChanged, room_data_event(job.previous_flags));
        return;
    }
    if (!find_member(s.current, job.member)) {
        return;
    }
    // The previous flags come from the job, because the request already wrote the new ones into
    // the slot before sending.
    post_room_event(kRoomMemberDataChanged, member_data_event(job.member, job.previous_flags));
    if (job.member != s.current.owner) {
        return;
    }
    // When the owner's data was set, the other members with a filled first binary slot are
    // announced too, their current flags standing as the previous ones. If owner 1 is set and only
    // member 2 of members 2 and 3 has data, events go out for 1 and 2.
    for (const room_member_slot& m : s.current.members) {
        if (m.in_use && m.member != job.member && m.bins[0].id != 0) {
            post_room_event(kRoomMemberDataChanged, member_data_event(m.member, m.flags));
        }
    }
}

} // namespace

// Body of the request thread, which owns the job and deletes it at the end. It sends the command,
// builds the result under m2_lock, posts it, and then does what follows from success. The lock is
// not held during the request, so the room can change in the meantime.
void vn_job_main(vn_job* job) {
    online_thread_attach("NpMatching2Job");
    u8 result = 255;
    u8* reply = nullptr;
    u32 length = 0;
    const bool sent = vantnet_request(job->command, job->message.get(), &result, &reply, &length) == 0;
    // Folds both ways to fail into one error: the request not getting through, and the server
    // answering with a refusal.
    s32 error = vn_refusal(sent, result);
    void* data = nullptr;
    if (error != kConsoleOk) {
        online_print("Online: request %#x refused (vantNet error %u)\n", job->event, result);
    } else {
        std::lock_guard guard(m2_lock);
        switch (job->event) {
        case kM2LeaveRoom:
            // The result of a leave is the room id alone, taken from the job. If the allocation
            // fails, the result is posted with null data and no error.
            if (auto* left = static_cast<u64*>(std::malloc(sizeof(u64)))) {
                *left = job->room;
                data = left;
            }
            break;
        case kM2WorldList:
            data = world_list_of(reply, length);
            break;
        case kM2CreateJoinRoom:
        case kM2JoinRoom:
            error = enter_room(*job, reply, length, &data);
            break;
        case kM2SearchRoom:
            data = search_result_of(reply, length);
            break;
        default:
            break;
        }
    }
    // Nothing built above points into the reply any more, as the values were copied out of it.
    std::free(reply);
    // Posted ahead of the change events and the peer-to-peer calls, so the answer to the request
    // is queued before its consequences.
    post_result(job->context, job->request_id, job->callback, job->argument, job->event, error, data);
    if (error == kConsoleOk) {
        if (job->event == kM2SetRoomInternal || job->event == kM2SetMemberInternal) {
            post_changes(*job);
        } else if (job->event == kM2CreateJoinRoom || job->event == kM2JoinRoom) {
            p2p_enter_room();
        }
    }
    delete job;
}

// Announces the current room to the peer-to-peer layer, then its other members. Those calls must
// run without m2_lock, so the state is copied in two short holds, one before each step.
void p2p_enter_room() {
    struct member_copy {
        u16 id;
        char name[kOnlineIdChars + 1];
        u32 address;
        u16 port;
    };
    u64 room;
    u16 me;
    {
        std::lock_guard guard(m2_lock);
        const room_state& s = rooms();
        room = s.current.in_room ? s.current.id : 0;
        me = s.my_member;
    }
    // Zero stands for being in no room: it was left between the reply and this point.
    if (room == 0) {
        return;
    }
    p2p_room_joined(room, me);
    std::vector<member_copy> members;
    {
        std::lock_guard guard(m2_lock);
        const room_state& s = rooms();
        // The lock was free during p2p_room_joined, so the room may be gone or another one by now;
        // its members are then not announced under the old room.
        if (!s.current.in_room || s.current.id != room) {
            return;
        }
        for (const room_member_slot& m : s.current.members) {
            if (m.in_use && m.member != me) {
                // The empty braces zero the name, and the copy below leaves its last byte alone,
                // so a full-length id is still terminated.
                member_copy c{m.member, {}, m.address, m.port};
                std::memcpy(c.name, m.npid, kOnlineIdChars);
                members.push_back(c);
            }
        }
    }
    for (const member_copy& m : members) {
        p2p_member(m.id, m.name, m.address, m.port);
    }
}
