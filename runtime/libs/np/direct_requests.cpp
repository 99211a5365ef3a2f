// Direct mode's requests that complete at once: leave, room and member
// data, and the world list. A host tells its joiners; a joiner tells its
// host only of its member data.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "direct_link.h"
#include "console_error.h"
#include "online_debug.h"
#include "room_requests.h"
#include "room_state.h"

namespace {

// Each function works on rooms().current in place, tells linked peers where the change concerns
// them, and reports through answer() with the call's context, option and request id. The order
// around a change matters: leave notices go out before room_clear, and updates only after the new
// data is stored, because send_update copies the whole room. The return value is kConsoleOk
// throughout, so a failed allocation shows only in the answer.
constexpr u16 kSecondSlotAttribute = 0x58;

} // namespace

// An id other than the current room's changes nothing and is still answered.
s32 direct_leave_room(room_call& call) {
    room_state& s = rooms();
    const u64 id = call.request.at<u64>(0);
    if (s.current.in_room && s.current.id == id) {
        direct_state& d = direct();
        if (direct_joins()) {
            if (d.peers[0].in_use) {
                link_send(0, kLinkLeave, nullptr, 0);
            }
        } else {
            for (std::size_t i = 0; i < kLinkPeers; ++i) {
                if (d.peers[i].in_use) {
                    link_send(i, kLinkRoomClosed, nullptr, 0);
                    // in_use stays set: the link is not closed here, only its member id is
                    // dropped.
                    d.peers[i].member = 0;
                }
            }
        }
        room_clear();
    }
    online_print("Online: left room %#llx\n", static_cast<unsigned long long>(id));
    // Taken from malloc because the event thread releases an event's data with std::free. If this
    // fails, the room has been left all the same.
    auto* left = static_cast<u64*>(std::malloc(sizeof(u64)));
    if (left) {
        *left = id;
    }
    answer(call.context, call.option, call.request_id, kM2LeaveRoom, left ? kConsoleOk : np_error::m2_bad_argument,
           left);
    return kConsoleOk;
}

s32 direct_set_room_data_internal(room_call& call) {
    room_state& s = rooms();
    room& r = s.current;
    const game_request& q = call.request;
    const u32 previous = r.flags;
    const u32 mask = q.at<u32>(8);
    // Only bits in the mask change: flags 1100, mask 0110 and values 0010 (binary) give 1000 |
    // 0010 = 1010.
    r.flags = (r.flags & ~mask) | (q.at<u32>(12) & mask);
    const game_bin_attr* bins;
    const std::size_t n = q.array(16, &bins);
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 2); ++i) {
        const game_bin_attr a = bin_at(bins, i);
        // The slot follows from the attribute's id, not its position, so a single attribute can
        // fill the second slot.
        store_bin(r.internal[a.id == kSecondSlotAttribute ? 1 : 0], a, s.my_member);
    }
    // On a joiner this returns at once, so the change stays in its own copy of the room.
    send_update(kRoomDataChanged, s.my_member, previous, 0, -1);
    answer(call.context, call.option, call.request_id, kM2SetRoomInternal, kConsoleOk, nullptr);
    return kConsoleOk;
}

// Sends nothing to the joiners: the new values reach them inside the next send_update, which
// carries the whole room.
s32 direct_set_room_data_external(room_call& call) {
    room& r = rooms().current;
    const game_request& q = call.request;
    const game_int_attr* ints;
    const std::size_t n = q.array(8, &ints);
    for (std::size_t i = 0; i < std::min<std::size_t>(n, kRoomInts); ++i) {
        const game_int_attr a = int_at(ints, i);
        // Read again for each attribute, since a new id lengthens the list. With 7 of 8 held, one
        // new id takes index 7 and a second is dropped, while ids already present are still
        // updated.
        const u32 count = std::min<u32>(r.int_count, kRoomInts);
        u32 k = 0;
        while (k < count && r.ints[k].id != a.id) {
            ++k;
        }
        if (k < count) {
            r.ints[k].value = a.value;
        } else if (count < kRoomInts) {
            r.ints[count] = {a.id, {}, a.value};
            r.int_count = count + 1;
        }
    }
    const game_bin_attr* bins;
    if (q.array(24, &bins) > 0) {
        store_bin(r.external_one, bin_at(bins, 0), r.owner);
    }
    const std::size_t pair = q.array(40, &bins);
    for (std::size_t i = 0; i < std::min<std::size_t>(pair, 2); ++i) {
        store_bin(r.external_pair[i], bin_at(bins, i), r.owner);
    }
    answer(call.context, call.option, call.request_id, kM2SetRoomExternal, kConsoleOk, nullptr);
    return kConsoleOk;
}

s32 direct_set_room_member_data_internal(room_call& call) {
    room_state& s = rooms();
    const game_request& q = call.request;
    // A member id of 0 in the request means the local member.
    const u16 target = q.at<u16>(8) ? q.at<u16>(8) : s.my_member;
    if (room_member_slot* slot = find_member(s.current, target)) {
        const u32 previous = slot->flags;
        const u8 team = q.at<u8>(10);
        const u32 mask = q.at<u32>(16);
        const u32 values = q.at<u32>(20);
        // Team 0 means no change, so a team cannot be reset to 0 this way.
        if (team) {
            slot->team = team;
        }
        slot->flags = (slot->flags & ~mask) | (values & mask);
        const game_bin_attr* bins;
        const std::size_t n = std::min<std::size_t>(q.array(24, &bins), 2);
        for (std::size_t i = 0; i < n; ++i) {
            store_bin(slot->bins[i], bin_at(bins, i), target);
        }
        if (direct_joins()) {
            // The host gets the mask and values rather than the merged flags, with both slots as
            // they stand after the change; count says how many the request gave.
            link_member_data m{};
            m.member = target;
            m.team = team;
            m.mask = mask;
            m.values = values;
            m.count = static_cast<u32>(n);
            std::memcpy(m.bins, slot->bins, sizeof m.bins);
            if (direct().peers[0].in_use) {
                link_send(0, kLinkMemberData, &m, sizeof m);
            }
        } else {
            send_update(kRoomMemberDataChanged, target, previous, 0, -1);
        }
    }
    answer(call.context, call.option, call.request_id, kM2SetMemberInternal, kConsoleOk, nullptr);
    return kConsoleOk;
}

s32 direct_get_world_info_list(room_call& call) {
    // One block holds the list and its only record, so a single free releases both. The list must
    // stay the first member, because the block's address is handed over as the result.
    struct one_world {
        world_list list;
        world_record world;
    };
    auto* w = static_cast<one_world*>(std::calloc(1, sizeof(one_world)));
    if (w) {
        const room& r = rooms().current;
        w->list.first = &w->world;
        w->list.count = 1;
        w->world.values[0] = 1;
        w->world.values[4] = r.in_room ? 1 : 0;
        w->world.values[5] = members_in_use(r);
    }
    answer(call.context, call.option, call.request_id, kM2WorldList, w ? kConsoleOk : np_error::m2_bad_argument, w);
    return kConsoleOk;
}
