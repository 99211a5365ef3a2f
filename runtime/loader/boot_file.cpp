/*
 * Reads a boot file front to back and stops at the first broken rule, returning a message for it,
 * or null on success. boot_read opens the file and lets read_tables pull the header, metadata,
 * bindings, segments, import names and relocations through one boot_input, which tracks how much
 * the file can still give. Checks that need the segments, such as those on binding targets, wait
 * until the segments are in. The open file and its remaining count then move into a
 * boot_image_source, whose read continues at the image's first byte and closes the file.
 */
#include "boot_file.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace {

constexpr char kMagicPrefix[] = "Q7PROBE";
// Marks a size that could not be measured, as with a pipe; the remaining-bytes check then lets
// requests through, and a short read is what reveals the end.
constexpr u64 kUnknown = std::numeric_limits<u64>::max();

// Reads the file in order and knows how many bytes a regular file still
// holds, so that no table is allocated for more than the file can give.
class boot_input {
public:
    // fstat gives the whole file's size, so this constructor fits only a file nothing has been
    // read from; a file already part read needs the other one.
    explicit boot_input(std::FILE* f) : file_(f) {
        struct stat st;
        if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) {
            remaining_ = static_cast<u64>(st.st_size);
        }
    }
    // Resumes a file read this far, which still holds `remaining` bytes.
    boot_input(std::FILE* f, u64 remaining) : file_(f), remaining_(remaining) {}
    // False when the file may hold fewer than count x size more bytes.
    bool may_hold(u64 count, u64 size) const {
        // Dividing avoids a count * size product that could overflow. With 100 bytes left and
        // 32-byte records, 100 / 32 = 3, so a count of 3 passes and 4 fails.
        return remaining_ == kUnknown || (size == 0 || count <= remaining_ / size);
    }
    bool bytes(void* out, u64 size) {
        if (size == 0) {
            return true;
        }
        // All or nothing: a regular file that is too short is refused before any read, and a pipe
        // that ends early fails on the short count.
        if (!may_hold(1, size) || std::fread(out, 1, size, file_) != size) {
            return false;
        }
        if (remaining_ != kUnknown) {
            remaining_ -= size;
        }
        return true;
    }
    bool word(u64* out) { return table(out, 1); }
    template <std::size_t N>
    bool words(u64 (&out)[N]) {
        return table(out, N);
    }
    // count little-endian words in one read, as the host holds them.
    bool table(u64* out, u64 count) {
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file's words are read as host words");
        return bytes(out, count * sizeof(u64));
    }
    // Up to size bytes in one read; gives how many came.
    u64 some(void* out, u64 size) {
        const u64 got = size == 0 ? 0 : std::fread(out, 1, size, file_);
        if (remaining_ != kUnknown) {
            // A regular file may have grown since it was measured, so more can arrive than was
            // counted; the clamp stops the unsigned count from wrapping.
            remaining_ -= got < remaining_ ? got : remaining_;
        }
        return got;
    }
    u64 remaining() const { return remaining_; }

private:
    std::FILE* file_;
    u64 remaining_ = kUnknown;
};

// Closes the file on each early return of boot_read; on success the pointer is taken out first,
// and the destructor finds null.
struct owned_file {
    std::FILE* f;
    ~owned_file() {
        if (f) {
            std::fclose(f);
        }
    }
};

// One binding record as read. The per-import arrays in boot_file lose the file's order, which the
// later segment checks need in order to report the first bad record.
struct native_binding {
    u64 import;
    u64 offset;
    u64 kind;
};

// Compares by subtraction so that offset + size is never formed and cannot wrap. For a segment at
// 0x1000 of size 0x100, offset 0x10F8 with size 8 leaves 8 bytes and fits, while 0x10F9 leaves 7
// and does not.
bool segment_holds(const boot_segment& s, u64 offset, u64 size) {
    return offset >= s.offset && offset - s.offset <= s.size && size <= s.size - (offset - s.offset);
}

bool is_power_of_two(u64 v) { return v != 0 && (v & (v - 1)) == 0; }

bool module_is_valid(const boot_module& m, u64 image_size) {
    // The base test comes first because image_size - m.base would wrap for a base past the image.
    if (m.base >= image_size || m.size == 0 || m.size > image_size - m.base) {
        return false;
    }
    if (m.init < m.base || m.init - m.base >= m.size) {
        return false;
    }
    // Without TLS the other TLS fields are not looked at and may hold anything.
    if (m.tls_id == 0) {
        return true;
    }
    // Clamping the offset makes room 0 instead of a wrapped value when it lies past the image. The
    // whole tls_total, not just its initialised part, must fit in the image.
    const u64 room = image_size - (m.tls_offset < image_size ? m.tls_offset : image_size);
    return m.tls_offset < image_size && m.tls_total <= (room < kMaxTlsSize ? room : kMaxTlsSize) &&
           m.tls_init <= m.tls_total && m.tls_id != 1 && m.tls_id <= 7;
}

// Only the initialised bytes must lie in the image; the rest of total_size need not. An all-zero
// record passes, which version 3 files rely on because they carry no main TLS words.
bool main_tls_is_valid(const boot_tls& t, u64 image_size) {
    return t.total_size >= t.init_size && t.total_size <= kMaxTlsSize && t.offset <= image_size &&
           t.init_size <= image_size - t.offset && (t.align == 0 || (is_power_of_two(t.align) && t.align <= 4096));
}

bool in_module(const boot_file& b, u64 offset) {
    for (const boot_module& m : b.modules) {
        if (offset >= m.base && offset - m.base < m.size) {
            return true;
        }
    }
    return false;
}

// Version metadata (versions 3 to 5) up to, not including, the bindings.
const char* read_metadata(boot_input& in, boot_file* b) {
    constexpr const char* truncated = "truncated boot file";
    // Version 5 lists its modules after a six-word head, and the binding count follows the list;
    // versions 3 and 4 hold one module and that count in a fixed run of eight words.
    if (b->version == 5) {
        u64 head[6];
        if (!in.words(head)) {
            return truncated;
        }
        b->procparam = head[0];
        b->main_tls = {head[1], head[2], head[3], head[4]};
        const u64 count = head[5];
        // Bounds the loop below, so at most kMaxModules records are stored whatever the file says.
        if (count < 1 || count > kMaxModules) {
            return "invalid module count";
        }
        for (u64 i = 0; i < count; ++i) {
            u64 w[7];
            if (!in.words(w)) {
                return truncated;
            }
            b->modules.push_back({w[0], w[1], w[2], w[3], w[4], w[5], w[6]});
        }
        if (!in.word(&b->binding_count)) {
            return truncated;
        }
    } else {
        u64 w[8];
        if (!in.words(w)) {
            return truncated;
        }
        // The one module of versions 3 and 4 always has TLS module id 2.
        b->modules.push_back({w[0], w[1], w[2], w[3], w[4], w[5], 2});
        b->binding_count = w[6];
        b->procparam = w[7];
        // A version 3 file skips this and keeps the zeroed main_tls.
        if (b->version == 4) {
            u64 t[4];
            if (!in.words(t)) {
                return truncated;
            }
            b->main_tls = {t[0], t[1], t[2], t[3]};
        }
    }
    b->has_procparam = true;
    return nullptr;
}

const char* read_bindings(boot_input& in, boot_file* b, std::vector<native_binding>* file_order) {
    // The modules are checked before the bindings because in_module trusts their base and size.
    for (const boot_module& m : b->modules) {
        if (!module_is_valid(m, b->image_size)) {
            return "invalid linked module metadata";
        }
    }
    if (!main_tls_is_valid(b->main_tls, b->image_size)) {
        return "invalid eboot TLS metadata";
    }
    // An import takes at most one binding, so a larger count could not be valid.
    if (b->binding_count > b->import_count) {
        return "invalid binding count";
    }
    for (u64 i = 0; i < b->binding_count; ++i) {
        u64 w[3];
        if (!in.words(w)) {
            return "truncated boot file";
        }
        const u64 index = w[0], offset = w[1], kind = w[2];
        // The index test must stay first, since binding_kind[index] is read in the same condition.
        // An entry that is already set means a second record for that import, which is refused.
        if (index >= b->import_count || !in_module(*b, offset) || (kind != binding_function && kind != binding_data) ||
            b->binding_kind[index] != binding_none) {
            return "invalid native binding";
        }
        b->binding_offset[index] = offset;
        b->binding_kind[index] = static_cast<u8>(kind);
        file_order->push_back({index, offset, kind});
    }
    return nullptr;
}

const char* read_tables(boot_input& in, boot_file* b, const boot_read_options& options) {
    constexpr const char* truncated = "truncated boot file";

    char magic[8];
    // The eighth byte is the version digit, '1' to '5', so the array has no terminator and only
    // seven bytes are compared.
    if (!in.bytes(magic, sizeof magic) || std::memcmp(magic, kMagicPrefix, 7) != 0 || magic[7] < '1' ||
        magic[7] > '5') {
        return "bad boot file signature";
    }
    b->version = static_cast<unsigned>(magic[7] - '0');
    u64 header[5];
    if (!in.words(header)) {
        return truncated;
    }
    b->image_size = header[0];
    b->entry = header[1];
    const u64 segment_count = header[2];
    const u64 relocation_count = header[3];
    b->import_count = header[4];
    // Version 1 has no capabilities word; the field stays 0, and native bindings stay off.
    if (b->version >= 2) {
        if (!in.word(&b->capabilities)) {
            return truncated;
        }
        if (b->capabilities > 1) {
            return "unknown runtime capabilities";
        }
    }
    // These limits come before anything is sized by the counts. They also keep later products
    // small: 100000 names of 128 bytes make 12800000 bytes.
    if (b->image_size < 1 || b->image_size > kMaxImageSize || b->entry >= b->image_size || segment_count < 1 ||
        segment_count > kMaxSegments || relocation_count > kMaxRelocations || b->import_count > kMaxImports) {
        return "boot file limits exceeded";
    }
    b->native = b->capabilities == 1 && b->version >= 3 && !options.strict_imports;

    try {
        b->binding_offset.assign(b->import_count, 0);
        b->binding_kind.assign(b->import_count, binding_none);
    } catch (const std::bad_alloc&) {
        return "allocation failed";
    }

    std::vector<native_binding> bindings; // in file order, for the checks after the segments
    if (b->version >= 3) {
        if (const char* e = read_metadata(in, b)) {
            return e;
        }
        if (const char* e = read_bindings(in, b, &bindings)) {
            return e;
        }
    }

    for (u64 i = 0; i < segment_count; ++i) {
        u64 w[3];
        if (!in.words(w)) {
            return truncated;
        }
        const boot_segment s = {w[0], w[1], w[2]};
        // Protection is applied in whole pages from the segment's offset, so the offset must be a
        // multiple of the host's page size; the size need not be.
        if (s.offset > b->image_size || s.size > b->image_size - s.offset || s.offset % options.page_size != 0 ||
            s.flags > 7) {
            return "bad segment";
        }
        b->segments.push_back(s);
    }

    // Asked before the resize, so a short regular file claiming many imports costs no allocation.
    if (!in.may_hold(b->import_count, kImportNameBytes)) {
        return "truncated import names";
    }
    b->import_names.resize(b->import_count * kImportNameBytes);
    if (!in.bytes(b->import_names.data(), b->import_names.size())) {
        return "truncated import names";
    }
    for (u64 i = 0; i < b->import_count; ++i) {
        // import_name hands out plain C strings, so each 128-byte slot needs a terminator within
        // itself.
        if (!std::memchr(b->import_name(i), '\0', kImportNameBytes)) {
            return "unterminated import name";
        }
    }

    if (!in.may_hold(relocation_count, sizeof(boot_relocation))) {
        return truncated;
    }
    static_assert(sizeof(boot_relocation) == 4 * sizeof(u64), "a relocation is four file words");
    b->relocations.resize(relocation_count);
    const u64 got = in.some(b->relocations.data(), relocation_count * sizeof(boot_relocation));
    // A file that ends inside the table (a pipe; a regular file was measured
    // above) still has its whole records checked first, in file order.
    const bool cut = got != relocation_count * sizeof(boot_relocation);
    // Drops a partial last record. If three records were due and 70 bytes came, 70 / 32 = 2 whole
    // ones are checked, and a bad one among them is reported instead of the truncation.
    b->relocations.resize(got / sizeof(boot_relocation));
    // Relocations come in runs inside one segment: the segment of the last
    // slot is asked first.
    const boot_segment* last = nullptr;
    for (const boot_relocation& r : b->relocations) {
        if (!last || !segment_holds(*last, r.where, 8)) {
            last = boot_segment_holding(*b, r.where, 8);
        }
        // The slot must have all 8 bytes in one segment, as binding writes a 64-bit address there.
        bool ok = last != nullptr && r.kind <= reloc_data;
        if (ok && r.kind == reloc_image) {
            ok = r.addend == 0;
        } else if (ok) {
            // A data addend stays below one page because an unresolved data import gets one page
            // of its own as fallback; a larger addend would point into another import's page.
            ok = r.value < b->import_count &&
                 (r.kind == reloc_function ? r.addend == 0 : r.addend < options.page_size);
        }
        if (!ok) {
            return "bad relocation";
        }
    }
    if (cut) {
        return truncated;
    }

    if (b->version >= 3) {
        for (const boot_module& m : b->modules) {
            // The byte at init must be mapped, and the TLS range must lie in one segment, not
            // merely in the image.
            if (!boot_segment_at(*b, m.init) || (m.tls_id != 0 && !boot_segment_holding(*b, m.tls_offset, m.tls_total))) {
                return "unmapped module metadata";
            }
        }
        // Guarantees that sdk_version, which reads 4 bytes at offset 16 of this block, stays
        // within a segment.
        if (!boot_segment_holding(*b, b->procparam, kProcparamBytes)) {
            return "unmapped procparam";
        }
    }
    // Functions need an executable segment; for data it is enough that the offset is mapped.
    for (const native_binding& n : bindings) {
        const boot_segment* s = boot_segment_at(*b, n.offset);
        if (!s) {
            return "unmapped native export";
        }
        if (n.kind == binding_function && !(s->flags & seg_execute)) {
            return "native function is not executable";
        }
    }
    return nullptr;
}

} // namespace

const boot_segment* boot_segment_at(const boot_file& boot, u64 offset) {
    for (const boot_segment& s : boot.segments) {
        // A segment's end is outside it, so an empty segment holds no byte.
        if (offset >= s.offset && offset - s.offset < s.size) {
            return &s;
        }
    }
    return nullptr;
}

const boot_segment* boot_segment_holding(const boot_file& boot, u64 offset, u64 size) {
    for (const boot_segment& s : boot.segments) {
        if (segment_holds(s, offset, size)) {
            return &s;
        }
    }
    return nullptr;
}

// Gives 0 until the image has been read in. The copy goes through memcpy because procparam is not
// required to be aligned.
u32 boot_file::sdk_version() const {
    if (!has_procparam || !image) {
        return 0;
    }
    u32 v;
    std::memcpy(&v, image + procparam + 16, sizeof v);
    return v;
}

// *out is emptied first, and after an error it may hold the tables read so far, so use it only
// when null is returned.
const char* boot_read(const char* path, const boot_read_options& options, boot_file* out, boot_image_source* image) {
    *out = boot_file{};
    owned_file file{std::fopen(path, "rb")};
    if (!file.f) {
        return "cannot open boot file; run prepare first";
    }
    boot_input in(file.f);
    if (const char* e = read_tables(in, out, options)) {
        return e;
    }
    // With no image source given, the file closes on return and just the tables are kept.
    if (image) {
        *image = boot_image_source{};
        image->file_ = std::exchange(file.f, nullptr);
        image->remaining_ = in.remaining();
    }
    return nullptr;
}

// The source is left with no file, so its destructor closes nothing.
boot_image_source::boot_image_source(boot_image_source&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), remaining_(other.remaining_) {}

boot_image_source& boot_image_source::operator=(boot_image_source&& other) noexcept {
    // Without this test, assigning an object to itself would close the file it is meant to keep.
    if (this != &other) {
        close();
        file_ = std::exchange(other.file_, nullptr);
        remaining_ = other.remaining_;
    }
    return *this;
}

boot_image_source::~boot_image_source() { close(); }

void boot_image_source::close() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

constexpr const char* kWrongImageSize = "incorrect memory image size";

const char* boot_image_source::check_size(const boot_file& boot) const {
    // An unmeasured size passes here; read then finds a mismatch by reading.
    return remaining_ != kUnknown && remaining_ != boot.image_size ? kWrongImageSize : nullptr;
}

// Works once, since the file is closed whatever the outcome. `to` must have room for
// boot->image_size bytes, and after a failure it may be partly written while boot->image is
// unchanged.
const char* boot_image_source::read(boot_file* boot, u8* to) {
    if (!file_) {
        return kWrongImageSize;
    }
    boot_input in(file_, remaining_);
    // The extra fgetc must meet the end of the file; it catches surplus bytes that a pipe's
    // unknown size could not show beforehand.
    const bool whole = in.bytes(to, boot->image_size) && std::fgetc(file_) == EOF;
    close();
    if (!whole) {
        return kWrongImageSize;
    }
    boot->image = to;
    return nullptr;
}
