// The rewrite table: loading with its checks, the image match, kind names and
// the report of the most executed sites.
#include <nettle/sha2.h>
#include <sys/stat.h>

#include <cstring>
#include <new>

#include "rewrite.h"
#include "site_decode.h"

namespace {

constexpr char kMagic[8] = {'Q', '7', 'I', 'S', 'A', '1', 0, 0};
constexpr int kReportLines = 10;

// Not owned here: replacing the pointer frees nothing.
isa_table* active_table = nullptr;

// Closes the file on each return path of isa_table_load; the null test covers a failed fopen.
struct file_closer {
    std::FILE* f;
    ~file_closer() {
        if (f) {
            std::fclose(f);
        }
    }
};

// Returns the empty pointer, so a failing check can report and leave in one statement.
std::unique_ptr<isa_table> refuse(const char* message, const char* path = "") {
    std::fprintf(stderr, "ISA: %s%s\n", message, path);
    return nullptr;
}

bool register_field(u8 r) { return r < 16 || r == kIsaNoRegister; }

// Range checks on a record read from disk. They must pass before isa_site_agrees runs, because
// that function uses length and carried_length as sizes for reading the record's byte arrays.
bool site_valid(const isa_site& s, u64 image_size) {
    if (s.length < 4 || s.length > 15 || s.carried_length > 15 || s.kind < 1 || s.kind > 13 || s.mode > 3) {
        return false;
    }
    if (!register_field(s.dest) || !register_field(s.src1) || !register_field(s.src2) || !register_field(s.base) ||
        !register_field(s.index) || s.form > 2) {
        return false;
    }
    if (s.kind <= isa_blsr && s.width != 16 && s.width != 32 && s.width != 64) {
        return false;
    }
    // These kinds need two real vector registers: the reciprocal stub masks the numbers with 15,
    // so a 255 for "no register" would turn into register 15.
    if (s.kind >= isa_vrsqrtps &&
        ((s.width != 16 && s.width != 32) || s.form != 0 || s.dest >= 16 || s.src1 >= 16 || s.mode == isa_mode_trap)) {
        return false;
    }
    const bool scale_ok = s.scale == 1 || s.scale == 2 || s.scale == 4 || s.scale == 8;
    if (!scale_ok && !(s.scale == 0 && s.index == kIsaNoRegister)) {
        return false;
    }
    // The four bytes of the field must lie inside the carried bytes, since emit_tail reads and
    // patches them there. With 5 carried bytes the highest rel_pos is 1, that of a lone call
    // rel32.
    if (s.rel_pos != 0 && (s.mode != isa_mode_relocate || s.carried_length < 4 || s.rel_pos > s.carried_length - 4)) {
        return false;
    }
    // emit_tail jumps back to the site plus 4 plus the carried length, which is right only for a
    // 4-byte instruction.
    if (s.mode == isa_mode_relocate && (s.length != 4 || s.carried_length == 0)) {
        return false;
    }
    if (s.mode == isa_mode_trap && s.length != 4) {
        return false;
    }
    if (s.mode == isa_mode_jump && s.length < 5) {
        return false;
    }
    // A relocating site also covers the instructions after it. Subtracting from image_size avoids
    // the overflow that offset + span could have: in an image of 0x1000 bytes, offset 0xFFC leaves
    // 4 bytes, so a span of 5 is refused.
    const u64 span = s.mode == isa_mode_relocate ? s.carried_length + 4u : s.length;
    return s.offset <= image_size && span <= image_size - s.offset;
}

} // namespace

// Gives a complete table or, after a message on stderr, null. The count is checked against its
// limit and the file size before it decides how much to allocate.
std::unique_ptr<isa_table> isa_table_load(const char* path) {
    file_closer file{std::fopen(path, "rb")};
    if (!file.f) {
        return refuse("cannot open rewrite table ", path);
    }
    isa_table_header header;
    if (std::fread(&header, sizeof header, 1, file.f) != 1 || std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) {
        return refuse("not a Q7ISA1 table: ", path);
    }
    if (header.site_count > kIsaMaxSites) {
        return refuse("table has too many sites");
    }
    struct stat st;
    // The header takes the room of one record, hence the + 1: a table of 3 sites must be exactly 4
    // records long.
    if (fstat(fileno(file.f), &st) != 0 ||
        static_cast<u64>(st.st_size) != (static_cast<u64>(header.site_count) + 1) * sizeof(isa_site)) {
        return refuse("table size does not match its site count");
    }
    std::unique_ptr<isa_table> table(new (std::nothrow) isa_table);
    if (!table) {
        return refuse("out of memory");
    }
    try {
        table->sites.resize(header.site_count);
        table->counts.assign(header.site_count, 0);
    } catch (const std::bad_alloc&) {
        return refuse("out of memory");
    }
    // An empty table is valid; its vector may have no storage to read into.
    if (header.site_count != 0 &&
        std::fread(table->sites.data(), sizeof(isa_site), header.site_count, file.f) != header.site_count) {
        return refuse("cannot read table ", path);
    }
    for (u32 i = 0; i < header.site_count; ++i) {
        const isa_site& s = table->sites[i];
        // The emulation trusts the record's fields: they must say what the
        // instruction's own bytes say.
        if (!site_valid(s, header.image_size) || !isa_site_agrees(s)) {
            char message[64];
            std::snprintf(message, sizeof message, "invalid table record %u", i);
            return refuse(message);
        }
        // Strictly ascending, so duplicate offsets are refused as well. The binary search in
        // isa_rewrite_trap and the tie order in isa_rewrite_report depend on this.
        if (i > 0 && s.offset <= table->sites[i - 1].offset) {
            return refuse("table records are not sorted");
        }
    }
    table->image_size = header.image_size;
    std::memcpy(table->digest, header.sha256, sizeof table->digest);
    return table;
}

// 0 means a match, 1 a different image. The size comparison comes first and spares hashing an
// image that cannot match.
int isa_table_matches(const isa_table& table, const u8* image, u64 size) {
    if (size != table.image_size) {
        return 1;
    }
    sha256_ctx context;
    sha256_init(&context);
    // nettle takes size_t lengths; feed in bounded pieces all the same.
    constexpr u64 kPiece = 1u << 30;
    for (u64 done = 0; done < size; done += kPiece) {
        // The last piece is whatever remains: 2.5 GiB is fed as 1, 1 and 0.5 GiB.
        const u64 n = size - done < kPiece ? size - done : kPiece;
        sha256_update(&context, n, image + done);
    }
    u8 digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    return std::memcmp(digest, table.digest, sizeof digest) == 0 ? 0 : 1;
}

u64 isa_stub_area_size(const isa_table& table) { return kIsaStubBytes * table.sites.size(); }

// Any address within a stub counts, not just its first byte, so an interrupted instruction pointer
// can be mapped to its site. Stubs lie in the order of the sites, and -1 means outside the area.
long isa_rewrite_site_of_stub(const isa_table* table, u64 address) {
    if (!table || !table->stub_area) {
        return -1;
    }
    const u64 start = reinterpret_cast<u64>(table->stub_area);
    // The lower bound is tested first because the unsigned subtraction would wrap below start.
    // With 256-byte stubs, start + 600 belongs to site 2.
    if (address < start || address - start >= isa_stub_area_size(*table)) {
        return -1;
    }
    return static_cast<long>((address - start) / kIsaStubBytes);
}

const char* isa_kind_name(unsigned kind) {
    // Indexed by the kind's number, so the order must follow the enumeration; load and store forms
    // of movbe share a name.
    static const char* const names[] = {"?",      "movbe",  "movbe",     "lzcnt",     "tzcnt",    "andn",  "bextr",
                                         "blsi",   "blsmsk", "blsr",      "vcvtph2ps", "vcvtps2ph", "vrsqrtps", "vrcpps"};
    return kind < sizeof names / sizeof names[0] ? names[kind] : "?";
}

// Each instruction set has its own bit, so results can be combined with or; an unknown kind adds
// nothing.
u32 isa_site_set(const isa_site& site) {
    switch (site.kind) {
    case isa_movbe_load:
    case isa_movbe_store:
        return 1;
    case isa_lzcnt:
        return 4;
    case isa_tzcnt:
    case isa_andn:
    case isa_bextr:
    case isa_blsi:
    case isa_blsmsk:
    case isa_blsr:
        return 2;
    case isa_vcvtph2ps:
    case isa_vcvtps2ph:
        return 8;
    case isa_vrsqrtps:
    case isa_vrcpps:
        return 16;
    default:
        return 0;
    }
}

// Also called from the fault handler: no allocation, a fixed top ten.
void isa_rewrite_report(const isa_table* table, std::FILE* stream) {
    std::fprintf(stream, "ISA: most executed sites:\n");
    if (!table) {
        return;
    }
    std::size_t top[kReportLines];
    u64 top_count[kReportLines];
    int filled = 0;
    for (std::size_t i = 0; i < table->sites.size(); ++i) {
        // Read once, since running threads may still be counting; sorting and printing then use
        // the same value.
        const u64 count = __atomic_load_n(&table->counts[i], __ATOMIC_RELAXED);
        if (count == 0) {
            continue;
        }
        // Sites come in ascending offset, so an equal count stays behind.
        int at = filled;
        // Insertion into a descending list. Counts 5, 9, 5 for sites 0, 1, 2 end up as sites 1, 0,
        // 2.
        while (at > 0 && top_count[at - 1] < count) {
            --at;
        }
        // Reached only when the list is full and this count does not exceed its smallest.
        if (at >= kReportLines) {
            continue;
        }
        // Starts at the free slot, or at the last slot of a full list, whose entry is then
        // overwritten and drops out.
        for (int j = (filled < kReportLines ? filled : kReportLines - 1); j > at; --j) {
            top[j] = top[j - 1];
            top_count[j] = top_count[j - 1];
        }
        top[at] = i;
        top_count[at] = count;
        if (filled < kReportLines) {
            ++filled;
        }
    }
    for (int j = 0; j < filled; ++j) {
        const isa_site& s = table->sites[top[j]];
        std::fprintf(stream, "  0x%llx %s %llu\n", static_cast<unsigned long long>(s.offset), isa_kind_name(s.kind),
                     static_cast<unsigned long long>(top_count[j]));
    }
}

// Pairs with the release store below: a thread that sees the pointer also sees the table contents
// written before it was set.
isa_table* isa_rewrite_active() { return __atomic_load_n(&active_table, __ATOMIC_ACQUIRE); }
void isa_rewrite_set_active(isa_table* table) { __atomic_store_n(&active_table, table, __ATOMIC_RELEASE); }
