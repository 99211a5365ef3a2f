// The records the game gets from the room: snapshots, member and room data
// events. Each builder copies at most what the fixed layouts hold, whatever
// sizes and counts the room record claims.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "room_state.h"

namespace {

// Turns the shared room record into self-contained heap blocks for the game, and writes the game's
// binary attributes into that record's slots. A builder starts from zeroed memory, hands out the
// block's data area through data_area, and lets fill_member or snapshot_into copy slots and set
// pointers back into the same block. room_data_event embeds a whole snapshot instead of copying
// the room by a second route. Snapshots, member events and data events read rooms().current, so
// they must be built before room_clear or the wiping of a slot.
constexpr u64 kUnixEpochTicks = 62135596800000000ull;

// Hands out the 512-byte data blocks of a record in order.
struct data_area {
    u8* next;
    u8* end;
    u8* take() {
        // A partial block is not handed out: in a 1024-byte area the third take finds next at end
        // and returns null, leaving next where it was.
        if (next + kBinBytes > end) {
            return nullptr;
        }
        u8* block = next;
        next += kBinBytes;
        return block;
    }
};

template <std::size_t N>
data_area area_of(u8 (&area)[N]) {
    return {area, area + N};
}

// The slot's data copied into the next block: where it went and how much.
const u8* copy_data(const room_bin_slot& slot, data_area& area, u64* size) {
    // The stored size can come from another machine. Capping it, 600 to 512 for example, keeps the
    // copy inside both slot.data and the block.
    const u32 n = std::min<u32>(slot.size, kBinBytes);
    u8* block = area.take();
    if (!block) {
        *size = 0;
        return nullptr;
    }
    std::memcpy(block, slot.data, n);
    *size = n;
    return block;
}

// Expects record and entries to be zeroed already: next is not set here, and entries past the
// count are left untouched.
void fill_member(member_record& record, member_bin_entry (&entries)[2], const room_member_slot& slot, u16 owner,
                 data_area& area) {
    record.join_date = slot.join_date;
    std::memcpy(record.npid, slot.npid, sizeof record.npid);
    record.member = slot.member;
    record.team = slot.team;
    record.one = 1;
    // Member 2 with flags 0x10 in a room owned by 2 gets 0x80000010. The test for 0 keeps a slot
    // without an id from matching a room without an owner.
    record.flags = slot.flags | (slot.member != 0 && slot.member == owner ? kOwnerFlag : 0);
    u64 count = 0;
    for (const room_bin_slot& bin : slot.bins) {
        if (bin.id == 0) {
            continue;
        }
        // Entries are packed: if only the second slot is filled, its data lands in entries[0] and
        // the count is 1.
        member_bin_entry& e = entries[count++];
        e.date = bin.date;
        e.id = bin.id;
        e.data = copy_data(bin, area, &e.size);
    }
    record.bins = count ? entries : nullptr;
    record.bin_count = count;
}

// Zeroing matters beyond tidiness: builders leave unset pointers, padding and the last next as
// they are and rely on them being null or 0. The block is released with std::free.
template <typename T>
T* zeroed_block() {
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

} // namespace

room_state& rooms() {
    static room_state state{};
    return state;
}

// The context id is kept, so events can still find their callbacks afterwards, but they would
// carry room id 0. Post events that need the room id first.
void room_clear() {
    room_state& s = rooms();
    std::memset(&s.current, 0, sizeof s.current);
    s.my_member = 0;
}

// std::time counts whole seconds, so two changes within the same second get equal dates.
u64 console_ticks_now() { return static_cast<u64>(std::time(nullptr)) * 1000000ull + kUnixEpochTicks; }

// Id 1 gives bit 0 and id 64 gives bit 63. Ids outside the range give 0, since shifting a u64 by
// 64 or more is undefined.
u64 member_bit(u16 member) { return member >= 1 && member <= 64 ? u64{1} << (member - 1) : 0; }

u32 members_in_use(const room& r) {
    u32 n = 0;
    for (const room_member_slot& m : r.members) {
        n += m.in_use != 0;
    }
    return n;
}

room_member_slot* find_member(room& r, u16 member) {
    if (member == 0) {
        return nullptr;
    }
    for (room_member_slot& m : r.members) {
        // Both tests are needed: member_left clears in_use while the id is still in the slot.
        if (m.in_use && m.member == member) {
            return &m;
        }
    }
    return nullptr;
}

void store_bin(room_bin_slot& slot, const game_bin_attr& attribute, u16 writer) {
    // The cap is applied in 64 bits, before the narrowing to u32; a size of 0x100000001 becomes
    // 512 and not 1.
    const u64 size = std::min<u64>(attribute.size, kBinBytes);
    slot.id = attribute.id;
    slot.size = static_cast<u32>(size);
    // Clears the old contents first, so a shorter value leaves no tail of the previous one. With a
    // null data pointer the slot keeps the capped size and holds zeros.
    std::memset(slot.data, 0, sizeof slot.data);
    if (attribute.data && size) {
        std::memcpy(slot.data, attribute.data, size);
    }
    slot.date = console_ticks_now();
    slot.writer = writer;
}

void store_in_pair(room_bin_slot (&slots)[2], const game_bin_attr& attribute, u16 writer) {
    // Matching ids are tried before empty slots, or ids {0, 7} would store attribute 7 a second
    // time in the first slot. With {5, 0}, attribute 7 takes the second slot and a later 9 is
    // dropped.
    room_bin_slot* target = slots[0].id == attribute.id   ? &slots[0]
                            : slots[1].id == attribute.id ? &slots[1]
                            : slots[0].id == 0            ? &slots[0]
                            : slots[1].id == 0            ? &slots[1]
                                                          : nullptr;
    if (target) {
        store_bin(*target, attribute, writer);
    }
}

// Clears the block itself, so it works on raw malloc memory as well as inside a larger record.
// Only the internal binary slots are copied for the room; the external ones are left out.
room_snapshot* snapshot_into(room_snapshot* s, u16 caller) {
    std::memset(s, 0, sizeof *s);
    const room& r = rooms().current;
    data_area area = area_of(s->area);
    room_data_record& d = s->record;
    d.max_slots = r.max_slots;
    d.max_slots_again = r.max_slots;
    const u32 used = members_in_use(r);
    // With 4 slots and 1 member this is 3. If more members are in use than max_slots claims, it is
    // 0 rather than a wrapped unsigned difference.
    d.open_slots = static_cast<u16>(r.max_slots > used ? r.max_slots - used : 0);
    d.one = 1;
    d.one_again = 1;
    d.room_id = r.id;
    d.flags = r.flags;
    u64 bins = 0;
    for (const room_bin_slot& bin : r.internal) {
        if (bin.id == 0) {
            continue;
        }
        room_bin_entry& e = s->room_bins[bins++];
        e.date = bin.date;
        e.writer = bin.writer;
        e.id = bin.id;
        e.data = copy_data(bin, area, &e.size);
    }
    d.bins = bins ? s->room_bins : nullptr;
    d.bin_count = bins;
    u64 count = 0;
    member_record* previous = nullptr;
    for (std::size_t i = 0; i < kRoomMembers; ++i) {
        const room_member_slot& slot = r.members[i];
        if (!slot.in_use) {
            continue;
        }
        member_record& record = s->records[count++];
        // Records are packed by count while binaries stay indexed by slot: with slots 0 and 2 in
        // use, records[1] points at member_bins[2].
        fill_member(record, s->member_bins[i], slot, r.owner, area);
        d.member_mask |= member_bit(slot.member);
        // Links each record to the one before it; the last keeps the null next from the memset.
        if (previous) {
            previous->next = &record;
        }
        previous = &record;
        // A caller of 0 leaves me null, which is how room_data_event asks for a snapshot without a
        // viewpoint.
        if (caller != 0 && slot.member == caller) {
            s->me = &record;
        }
        if (r.owner != 0 && slot.member == r.owner) {
            s->owner = &record;
        }
    }
    s->member_count = count;
    s->members = count ? s->records : nullptr;
    s->data = &s->record;
    return s;
}

room_snapshot* room_snapshot_new(u16 caller) {
    auto* s = static_cast<room_snapshot*>(std::malloc(sizeof(room_snapshot)));
    return s ? snapshot_into(s, caller) : nullptr;
}

member_event_data* member_event(u16 member, u8 cause) {
    if (member == 0) {
        return nullptr;
    }
    const room& r = rooms().current;
    for (const room_member_slot& slot : r.members) {
        // Compares the id alone, not in_use: member_left has already cleared in_use when it asks
        // for this record, so find_member would return null here.
        if (slot.member != member) {
            continue;
        }
        auto* e = zeroed_block<member_event_data>();
        if (!e) {
            return nullptr;
        }
        data_area area = area_of(e->area);
        fill_member(e->record, e->bins, slot, r.owner, area);
        e->member = &e->record;
        e->cause = cause;
        return e;
    }
    return nullptr;
}

member_data_event_data* member_data_event(u16 member, u32 previous_flags) {
    room& r = rooms().current;
    const room_member_slot* slot = find_member(r, member);
    if (!slot) {
        return nullptr;
    }
    auto* e = zeroed_block<member_data_event_data>();
    if (!e) {
        return nullptr;
    }
    data_area area = area_of(e->area);
    fill_member(e->record, e->entries, *slot, r.owner, area);
    e->member = &e->record;
    // Taken from the finished record, so it includes the owner bit that fill_member adds.
    e->new_value = e->record.flags;
    e->previous_value = previous_flags;
    e->team_value = slot->team;
    e->new_flags = field_at<u32>(e, offsetof(member_data_event_data, new_value));
    e->previous_flags = field_at<u32>(e, offsetof(member_data_event_data, previous_value));
    e->team = &e->team_value;
    // The game gets an array of pointers to entries here, not the entries themselves, so each
    // filled entry needs its address stored.
    for (u64 i = 0; i < e->record.bin_count; ++i) {
        e->bin_pointers[i] = &e->entries[i];
    }
    e->bin_count = e->record.bin_count;
    e->bins = e->bin_count ? field_at<const member_bin_entry*>(e, offsetof(member_data_event_data, bin_pointers))
                           : nullptr;
    return e;
}

room_data_event_data* room_data_event(u32 previous_flags) {
    auto* e = zeroed_block<room_data_event_data>();
    if (!e) {
        return nullptr;
    }
    // The snapshot sits inside this block, so one std::free releases it along with the event.
    snapshot_into(&e->snapshot, 0);
    e->data = &e->snapshot.record;
    e->new_value = rooms().current.flags;
    e->previous_value = previous_flags;
    e->new_flags = field_at<u32>(e, offsetof(room_data_event_data, new_value));
    e->previous_flags = field_at<u32>(e, offsetof(room_data_event_data, previous_value));
    const u64 count = e->snapshot.record.bin_count;
    for (u64 i = 0; i < count; ++i) {
        e->bin_pointers[i] = &e->snapshot.room_bins[i];
    }
    e->bin_count = count;
    e->bins = count ? field_at<const room_bin_entry*>(e, offsetof(room_data_event_data, bin_pointers)) : nullptr;
    return e;
}

room_gone_data* room_gone(u8 cause, u32 error) {
    auto* g = zeroed_block<room_gone_data>();
    if (g) {
        g->cause = cause;
        g->error = error;
    }
    return g;
}
