// The fake matching server's matching side: rooms, their members and the
// events the other members hear, written from the command table with the
// fake's own proto3 codec.
#include <algorithm>

#include "fake_vantnet.h"

namespace kwtest {
namespace {

// The member's id is added to this, so join dates are repeatable and differ between the members of
// a room.
constexpr std::uint64_t kJoinDate = 63800000000000000ull;

// Copies the value's bytes as they lie in memory, which is little-endian order on a little-endian
// host.
std::string le32(std::uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// Collects a repeated field in message order. The pointers lead into fields, which must outlive
// the result and stay unchanged.
std::vector<const pb::Field*> all(const std::vector<pb::Field>& fields, std::uint32_t number) {
    std::vector<const pb::Field*> out;
    for (const pb::Field& f : fields) {
        if (f.number == number) {
            out.push_back(&f);
        }
    }
    return out;
}

// A message that does not parse counts as one without fields, so callers need no error path.
std::vector<pb::Field> fields_of(const std::string& message) {
    auto fields = pb::parse(message);
    return fields ? *fields : std::vector<pb::Field>{};
}

// A varint field written even when it is 0 (a field with presence).
std::string present(std::uint32_t number, std::uint64_t value) {
    // The low three bits of the key stay 0, the varint wire type: field 8 with value 0 becomes the
    // bytes 40 00.
    return pb::varint(std::uint64_t{number} << 3) + pb::varint(value);
}

// The integer filters of a search, with the direct mode's operators.
bool passes(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ints, const std::vector<pb::Field>& request) {
    // All filters must hold. A room without integers fails as soon as the request has any filter,
    // even one whose operator is skipped below.
    const auto filters = all(request, 7);
    if (!filters.empty() && ints.empty()) {
        return false;
    }
    for (const pb::Field* f : filters) {
        const auto filter = fields_of(f->data);
        const std::uint64_t op = pb::number(filter, 1);
        const std::uint64_t id = pb::number(filter, 2);
        const auto value = static_cast<std::uint32_t>(pb::number(filter, 3));
        // An unknown operator is ignored before its attribute is looked up, so it cannot reject a
        // room for lacking that id.
        if (op == 0 || op > 6) {
            continue;
        }
        const std::pair<std::uint64_t, std::uint64_t>* found = nullptr;
        for (const auto& a : ints) {
            if (a.first == id) {
                found = &a;
            }
        }
        if (!found) {
            return false;
        }
        // Both sides are compared as unsigned 32-bit values. Operator 4 with value 10 lets 10
        // through and rejects 11.
        const auto a = static_cast<std::uint32_t>(found->second);
        const bool ok = (op == 1 && a == value) || (op == 2 && a != value) || (op == 3 && a < value) ||
                        (op == 4 && a <= value) || (op == 5 && a > value) || (op == 6 && a >= value);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A binary attribute kept by its id: replaced when the id is there.
void keep_attribute(std::vector<std::string>& kept, const std::string& attribute) {
    // Field 1 inside the encoded attribute is its id. The whole message is replaced in its old
    // place, so the order of the others holds.
    const std::uint64_t id = pb::number(fields_of(attribute), 1);
    for (std::string& a : kept) {
        if (pb::number(fields_of(a), 1) == id) {
            a = attribute;
            return;
        }
    }
    kept.push_back(attribute);
}

} // namespace

void FakeVantnet::enable_matching() {
    std::lock_guard guard(lock_);
    matching_ = true;
}

// The command still does its work on the rooms; just the room description is left out of its
// reply. The create and join commands, 101 and 102, look at this.
void FakeVantnet::omit_room(std::uint16_t command) {
    std::lock_guard guard(lock_);
    omit_room_[command] = true;
}

// From now on a search answers with this many empty entries in place of the real rooms. 0 counts
// too and gives an empty result, since a value of 0 or more switches the padding on.
void FakeVantnet::pad_search(std::size_t rooms) {
    std::lock_guard guard(lock_);
    pad_search_ = static_cast<long>(rooms);
}

// Puts in a member that has no connection of its own: the others hear of it, but no events are
// queued for it. The room's slot limit is not checked here. Returns 0 when the room does not
// exist.
std::uint16_t FakeVantnet::add_member(std::uint64_t room, const std::string& online_id, std::uint16_t udp_port,
                                      const std::string& attribute) {
    std::uint16_t id = 0;
    {
        std::lock_guard guard(lock_);
        const auto found = rooms_.find(room);
        if (found == rooms_.end()) {
            return 0;
        }
        Room& r = found->second;
        RoomMember m;
        m.id = r.next_member++;
        m.online_id = online_id;
        m.udp_port = udp_port;
        if (!attribute.empty()) {
            // The caller's text is wrapped as an attribute with id 0x10, the form that
            // member_message copies into field 6.
            m.attributes.push_back(pb::uint_field(1, 0x10) + pb::bytes_field(2, attribute));
        }
        r.members.push_back(m);
        id = m.id;
        tell_room(r, id, 10,
                  pb::uint_field(2, room) + pb::uint_field(3, 0x1101) + pb::msg_field(6, member_message(m, r.owner)));
    }
    // Called after the inner scope has released lock_, once the event is queued.
    wake();
    return id;
}

// The room starts without members, and forget_connection leaves it in place because it erases just
// the rooms it has emptied itself.
std::uint64_t FakeVantnet::add_room(std::vector<std::pair<std::uint64_t, std::uint64_t>> ints, std::string owner) {
    std::lock_guard guard(lock_);
    Room r;
    r.id = next_room_++;
    r.max_slots = 4;
    r.ints = std::move(ints);
    r.owner_name = std::move(owner);
    rooms_[r.id] = r;
    return r.id;
}

bool FakeVantnet::room_exists(std::uint64_t room) const {
    std::lock_guard guard(lock_);
    return rooms_.count(room) != 0;
}

// A missing room and a room without members both give an empty list; room_exists tells them apart.
std::vector<std::uint16_t> FakeVantnet::room_members(std::uint64_t room) const {
    std::lock_guard guard(lock_);
    std::vector<std::uint16_t> ids;
    if (const auto found = rooms_.find(room); found != rooms_.end()) {
        for (const RoomMember& m : found->second.members) {
            ids.push_back(m.id);
        }
    }
    return ids;
}

// Used for replies and events alike, so a member looks the same in both. Field 4 marks the owner,
// field 6 repeats per attribute, and the address is the loopback one, so members differ by their
// UDP port.
std::string FakeVantnet::member_message(const RoomMember& m, std::uint16_t owner) const {
    std::string out = pb::bytes_field(1, m.online_id) + pb::uint_field(2, m.id) + pb::uint_field(3, m.team) +
                      pb::uint_field(4, m.id == owner ? 1 : 0);
    for (const std::string& a : m.attributes) {
        out += pb::msg_field(6, a);
    }
    return out + pb::uint_field(7, kJoinDate + m.id) + pb::uint_field(9, m.flags) + pb::bytes_field(10, "127.0.0.1") +
           pb::uint_field(11, m.udp_port);
}

// The member list includes the caller, so the caller must already be in room.members when this
// runs. Field 3 then tells it which of the members it is.
std::string FakeVantnet::room_reply(const Room& room, std::uint16_t me) const {
    std::string info = pb::uint_field(5, room.max_slots) + pb::uint_field(9, room.id) + pb::uint_field(13, room.flags);
    for (const std::string& a : room.internal) {
        info += pb::msg_field(14, a);
    }
    std::string out = pb::msg_field(1, info);
    for (const RoomMember& m : room.members) {
        out += pb::msg_field(2, member_message(m, room.owner));
    }
    return out + pb::uint_field(3, me) + pb::uint_field(4, room.owner);
}

// Queues the event on pending_ and sends nothing itself; the caller must hold lock_. Members
// without a connection are passed over, and callers give 0 as skip when nobody is to be left out.
void FakeVantnet::tell_room(const Room& room, std::uint16_t skip, std::uint16_t kind, const std::string& message) {
    for (const RoomMember& m : room.members) {
        if (m.id != skip && m.connection) {
            // The payload starts with its length in four bytes: a message of 300 bytes is preceded
            // by 2c 01 00 00.
            pending_.push_back({m.connection, packet(2, kind, 0, le32(static_cast<std::uint32_t>(message.size())) + message),
                                0});
        }
    }
}

void FakeVantnet::forget_connection(int serial) {
    for (auto entry = rooms_.begin(); entry != rooms_.end();) {
        Room& room = entry->second;
        bool removed = false;
        // The index moves on only when nothing was erased, because after an erase the next member
        // has slid into place i.
        for (std::size_t i = 0; i < room.members.size();) {
            if (room.members[i].connection != serial) {
                ++i;
                continue;
            }
            // The id is copied before the erase destroys the member, and the event goes out after
            // it, so it reaches the members that remain.
            const std::uint16_t id = room.members[i].id;
            room.members.erase(room.members.begin() + static_cast<std::ptrdiff_t>(i));
            removed = true;
            tell_room(room, 0, 10,
                      pb::uint_field(2, room.id) + pb::uint_field(3, 0x1102) + pb::msg_field(6, pb::uint_field(2, id)));
        }
        // Erasing returns the next entry, which keeps the walk over the map valid. A room that had
        // no members before this call stays.
        entry = removed && room.members.empty() ? rooms_.erase(entry) : std::next(entry);
    }
}

// Takes no lock although it changes rooms_ and pending_, so the caller must hold lock_. Failures
// are given as a result code with no message; events for other members are queued along the way.
FakeReply FakeVantnet::match(Connection& c, const FakeRequest& r) {
    FakeReply out;
    const std::vector<pb::Field>& f = r.fields;
    // The member of this connection in a room, when there is one.
    const auto mine = [&](Room& room) -> RoomMember* {
        // The returned pointer leads into room.members and is void once a member is added or
        // erased.
        for (RoomMember& m : room.members) {
            if (m.connection == c.serial) {
                return &m;
            }
        }
        return nullptr;
    };
    switch (r.command) {
    // Creates a room with the caller as its first member and owner. There is nobody else to tell,
    // so no event is queued.
    case 101: {
        Room room;
        room.id = next_room_++;
        room.max_slots = pb::number(f, 2);
        room.flags = pb::number(f, 6);
        for (const pb::Field* a : all(f, 11)) {
            const auto attribute = fields_of(a->data);
            room.ints.emplace_back(pb::number(attribute, 1), pb::number(attribute, 2));
        }
        for (const pb::Field* a : all(f, 20)) {
            room.internal.push_back(a->data);
        }
        RoomMember m;
        m.id = room.next_member++;
        m.online_id = c.online_id;
        m.connection = c.serial;
        m.team = pb::number(f, 3);
        for (const pb::Field* a : all(f, 14)) {
            m.attributes.push_back(a->data);
        }
        // The count comes first so that looking up an unknown name does not add an entry for it.
        m.udp_port = udp_ports_.count(c.online_id) ? udp_ports_[c.online_id] : 0;
        room.owner = m.id;
        room.owner_name = c.online_id;
        room.members.push_back(m);
        // The map receives a copy, so the member and the owner must be set before this line.
        rooms_[room.id] = room;
        if (!omit_room_[101]) {
            out.message = pb::msg_field(9, room_reply(room, m.id));
        }
        return out;
    }
    // Joins a room: result 14 when it does not exist, 16 when it is full. Members put in by
    // add_member take up slots as well.
    case 102: {
        const auto found = rooms_.find(pb::number(f, 1));
        if (found == rooms_.end()) {
            out.result = 14;
            return out;
        }
        Room& room = found->second;
        if (room.members.size() >= room.max_slots) {
            out.result = 16;
            return out;
        }
        RoomMember m;
        m.id = room.next_member++;
        m.online_id = c.online_id;
        m.connection = c.serial;
        m.team = pb::number(f, 3);
        m.flags = pb::number(f, 4);
        for (const pb::Field* a : all(f, 6)) {
            m.attributes.push_back(a->data);
        }
        m.udp_port = udp_ports_.count(c.online_id) ? udp_ports_[c.online_id] : 0;
        room.members.push_back(m);
        // The joiner is skipped here because it learns of the room and its members from the reply.
        tell_room(room, m.id, 10,
                  pb::uint_field(2, room.id) + pb::uint_field(3, 0x1101) + pb::msg_field(6, member_message(m, room.owner)));
        if (!omit_room_[102]) {
            out.message = pb::msg_field(6, room_reply(room, m.id));
        }
        return out;
    }
    // Leaves a room. A caller that is not a member gets no error, and a room found without members
    // is erased in either case.
    case 103: {
        const auto found = rooms_.find(pb::number(f, 1));
        if (found == rooms_.end()) {
            out.result = 14;
            return out;
        }
        Room& room = found->second;
        if (RoomMember* m = mine(room)) {
            // The id is needed for the event after the erase, when m no longer points at this
            // member.
            const std::uint16_t id = m->id;
            room.members.erase(room.members.begin() + (m - room.members.data()));
            tell_room(room, 0, 10,
                      pb::uint_field(2, room.id) + pb::uint_field(3, 0x1102) + pb::msg_field(6, pb::uint_field(2, id)));
        }
        if (room.members.empty()) {
            rooms_.erase(found);
        }
        return out;
    }
    case 104: {
        std::size_t count = 0;
        if (pad_search_ >= 0) {
            // An empty entry still counts as a room in the list; reserving the full size first
            // avoids repeated growth when many are asked for.
            const std::string empty = pb::msg_field(1, "");
            out.message.reserve(empty.size() * static_cast<std::size_t>(pad_search_));
            for (long i = 0; i < pad_search_; ++i) {
                out.message += empty;
            }
            count = static_cast<std::size_t>(pad_search_);
        } else {
            for (const auto& [id, room] : rooms_) {
                if (!passes(room.ints, f)) {
                    continue;
                }
                std::uint64_t mask = 0;
                for (const RoomMember& m : room.members) {
                    // Member id n sets bit n - 1, so members 1 and 3 give 5. Ids outside 1 to 64
                    // have no bit, and shifting by them would be undefined.
                    mask |= m.id >= 1 && m.id <= 64 ? std::uint64_t{1} << (m.id - 1) : 0;
                }
                // add_member can fill a room beyond its slots, and the unsigned subtraction would
                // then wrap to a huge number; such a room has 0 open slots.
                const std::uint64_t open = room.max_slots > room.members.size() ? room.max_slots - room.members.size() : 0;
                std::string s = pb::uint_field(1, room.max_slots) + pb::uint_field(2, room.members.size()) +
                                pb::uint_field(3, room.flags) + pb::uint_field(7, id) + pb::uint_field(9, mask) +
                                pb::uint_field(10, room.max_slots) + pb::uint_field(12, open);
                for (const auto& [attribute, value] : room.ints) {
                    s += pb::msg_field(15, pb::uint_field(1, attribute) + pb::uint_field(2, value));
                }
                s += pb::bytes_field(18, room.owner_name);
                out.message += pb::msg_field(1, s);
                ++count;
            }
        }
        out.message += pb::uint_field(2, 1) + pb::uint_field(3, count);
        return out;
    }
    // Changes a room's flags and internal attributes, then tells the other members what changed.
    case 108: {
        const auto found = rooms_.find(pb::number(f, 2));
        if (found == rooms_.end()) {
            out.result = 14;
            return out;
        }
        Room& room = found->second;
        const std::uint64_t mask = pb::number(f, 3);
        // Bits outside the mask keep their value: flags 1100 with mask 0110 and value 0010 give
        // 1010.
        room.flags = (room.flags & ~mask) | (pb::number(f, 4) & mask);
        std::string event = pb::uint_field(2, room.id) + pb::uint_field(3, 0x1106);
        for (const pb::Field* a : all(f, 5)) {
            keep_attribute(room.internal, a->data);
            event += pb::msg_field(7, a->data);
        }
        const RoomMember* m = mine(room);
        // The flags are written even when they are 0, so the others also hear that the last flag
        // was cleared. A caller outside the room skips nobody.
        tell_room(room, m ? m->id : 0, 10, event + present(8, room.flags));
        return out;
    }
    // Sets the integers that searches filter on. Ids not named in the request keep their values,
    // and no event is queued: the change shows in the next search.
    case 109: {
        const auto found = rooms_.find(pb::number(f, 2));
        if (found == rooms_.end()) {
            out.result = 14;
            return out;
        }
        for (const pb::Field* a : all(f, 3)) {
            const auto attribute = fields_of(a->data);
            auto& ints = found->second.ints;
            const std::uint64_t id = pb::number(attribute, 1);
            const auto same = std::find_if(ints.begin(), ints.end(), [&](const auto& e) { return e.first == id; });
            if (same != ints.end()) {
                same->second = pb::number(attribute, 2);
            } else {
                ints.emplace_back(id, pb::number(attribute, 2));
            }
        }
        return out;
    }
    // Totals over all rooms, counting members without a connection too.
    case 111: {
        std::size_t members = 0;
        for (const auto& entry : rooms_) {
            members += entry.second.members.size();
        }
        out.message = pb::msg_field(1, pb::uint_field(1, 1) + pb::uint_field(5, rooms_.size()) + pb::uint_field(6, members));
        return out;
    }
    // Passes a message on to the room's other members under event kind 11. A missing room is no
    // error here, unlike in the commands around it.
    case 115: {
        const auto found = rooms_.find(pb::number(f, 1));
        if (found != rooms_.end()) {
            Room& room = found->second;
            const RoomMember* m = mine(room);
            const std::uint16_t sender = m ? m->id : 0;
            tell_room(room, sender, 11,
                      pb::uint_field(2, room.id) + pb::uint_field(3, sender) + pb::bytes_field(10, pb::text(f, 4)));
        }
        return out;
    }
    // Changes one member, chosen by id, who need not be the caller; result 14 covers a missing
    // room and a missing member.
    case 116: {
        const auto found = rooms_.find(pb::number(f, 2));
        if (found == rooms_.end()) {
            out.result = 14;
            return out;
        }
        Room& room = found->second;
        const auto target = std::find_if(room.members.begin(), room.members.end(),
                                         [&](const RoomMember& m) { return m.id == pb::number(f, 3); });
        if (target == room.members.end()) {
            out.result = 14;
            return out;
        }
        // 0 means that the team stays as it is.
        if (pb::number(f, 4)) {
            target->team = pb::number(f, 4);
        }
        const std::uint64_t mask = pb::number(f, 5);
        target->flags = (target->flags & ~mask) | (pb::number(f, 6) & mask);
        for (const pb::Field* a : all(f, 7)) {
            keep_attribute(target->attributes, a->data);
        }
        const RoomMember* m = mine(room);
        // Carries the member's full state after the change. The caller is skipped, not the target,
        // so a member changed by another one hears of it.
        tell_room(room, m ? m->id : 0, 10,
                  pb::uint_field(2, room.id) + pb::uint_field(3, 0x1107) +
                      pb::msg_field(6, member_message(*target, room.owner)));
        return out;
    }
    // An unknown command gets the untouched default reply.
    default:
        return out;
    }
}

} // namespace kwtest
