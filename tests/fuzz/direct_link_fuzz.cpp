// Fuzzing entry point for the direct link's received messages, with a room
// in place (Ann, member 1, owns it; Bob is member 2): the joiner's handling
// of room copies (3), join replies (5) and room updates (7), and the host's
// handling of joins (4) and member data (8) from Bob's link. The first byte
// picks the side and the type; the rest is the payload. Any bytes must be
// taken or refused, never crash or read past a record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "direct_link.h"
#include "room_state.h"

namespace {

constexpr u64 kRoom = 0x4B570001;

void room_in_place() {
    room_clear();
    room_state& s = rooms();
    room& r = s.current;
    r.in_room = 1;
    r.id = kRoom;
    r.max_slots = 4;
    r.owner = 1;
    r.next_member = 3;
    for (u16 m = 1; m <= 2; ++m) {
        room_member_slot& slot = r.members[m - 1];
        slot.in_use = 1;
        slot.member = m;
        std::memcpy(slot.npid, m == 1 ? "Ann" : "Bob", 3);
    }
    s.my_member = 2;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A host's mode: the joiner's handling does not ask it, and the host's
    // broadcasts run.
    static const bool ready = [] {
        unsetenv("KW_VANTNET_SERVER");
        unsetenv("KW_ONLINE_JOIN");
        return true;
    }();
    (void)ready;
    if (size < 1) {
        return 0;
    }
    const u8 pick = data[0];
    std::vector<u8> payload(data + 1, data + size);
    std::lock_guard guard(m2_lock);
    room_in_place();
    direct_state& d = direct();
    if (pick & 1) {
        static const u16 types[] = {kLinkRoomCopy, kLinkJoinAccepted, kLinkRoomUpdate};
        const u16 type = types[(pick >> 1) % 3];
        joiner_handle(0, type, payload);
        if (d.reply_full) {
            std::vector<u8> reply;
            reply.swap(d.reply_data);
            d.reply_full = false;
            if (type == kLinkRoomCopy) {
                new_job job{};
                job.filter_count = pick >> 4;
                for (u64 i = 0; i < 8; ++i) {
                    job.filters[i] = {static_cast<u8>(i + (pick >> 3)), {}, 0x4C, {}, static_cast<u32>(i * 3)};
                }
                std::free(search_match(reply, job));
            } else {
                room_snapshot* snapshot = nullptr;
                apply_join_reply(type, reply, 1, &snapshot);
                std::free(snapshot);
            }
        }
    } else {
        link_peer& bob = d.peers[0];
        bob = {};
        bob.in_use = true;
        bob.socket = -1; // answers go nowhere
        const bool member_data = (pick >> 1) & 1;
        bob.member = member_data ? 2 : 0; // a link that holds a member joins no second one
        host_handle(0, member_data ? kLinkMemberData : kLinkJoin, payload);
        bob = {};
    }
    return 0;
}
