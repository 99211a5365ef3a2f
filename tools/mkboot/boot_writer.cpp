/*
 * Flattens a BootImage into the bytes of a boot file: header, version-dependent metadata, tables,
 * then the image, with numbers as 64-bit words. Both public functions run emit(): serialize()
 * gives it a vector to fill, layout() gives it null and keeps just the offsets noted on the way.
 * An override replaces a count word alone; the loops still write the entries really present.
 */
#include "boot_writer.h"

#include <cstring>

namespace bootfmt {
namespace {

// Sink for emit(). With a null vector it stores nothing but still counts, so size() gives the same
// offsets in both modes.
class Out {
public:
    explicit Out(std::vector<std::uint8_t>* bytes) : bytes_(bytes) {}
    void word(u64 v) {
        // Lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 and six zero
        // bytes.
        for (int i = 0; i < 8; ++i) {
            put(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    void raw(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            put(p[i]);
        }
    }
    std::size_t size() const { return count_; }

private:
    void put(std::uint8_t b) {
        if (bytes_) {
            bytes_->push_back(b);
        }
        ++count_;
    }
    std::vector<std::uint8_t>* bytes_;
    std::size_t count_ = 0;
};

void write_tls(Out& out, const MainTls& tls) {
    out.word(tls.offset);
    out.word(tls.init_size);
    out.word(tls.total_size);
    out.word(tls.align);
}

// One walk serves both the writer and the layout so that they cannot disagree.
Layout emit(const BootImage& b, std::vector<std::uint8_t>* bytes) {
    Out out(bytes);
    Layout at;
    std::string magic = b.magic.value_or("Q7PROBE" + std::to_string(b.version));
    // Forces exactly 8 bytes, so the raw() below stays inside the string: a shorter override gains
    // NULs, a longer one is cut.
    magic.resize(8, '\0');
    out.raw(magic.data(), 8);
    out.word(b.image_size.value_or(b.image.size()));
    out.word(b.entry);
    out.word(b.segment_count.value_or(b.segments.size()));
    out.word(b.relocation_count.value_or(b.relocations.size()));
    out.word(b.import_count.value_or(b.imports.size()));
    if (b.version >= 2) {
        out.word(b.capabilities);
    }
    // 48 for version 1 (8 magic bytes and five words), 56 for later ones, which add the
    // capabilities word.
    at.metadata = out.size();
    const u64 bindings = b.binding_count.value_or(b.bindings.size());
    if (b.version >= 5) {
        out.word(b.procparam);
        write_tls(out, b.main_tls);
        out.word(b.module_count.value_or(b.modules.size()));
        for (const Module& m : b.modules) {
            out.word(m.base);
            out.word(m.size);
            out.word(m.init);
            out.word(m.tls_offset);
            out.word(m.tls_total);
            out.word(m.tls_init);
            out.word(m.tls_id);
        }
        out.word(bindings);
    } else if (b.version >= 3) {
        // Versions 3 and 4 write no module count, so without a module the six words are still
        // written, as zeros, and what follows keeps its place.
        const Module m = b.modules.empty() ? Module{} : b.modules.front();
        out.word(m.base);
        out.word(m.size);
        out.word(m.init);
        out.word(m.tls_offset);
        out.word(m.tls_total);
        out.word(m.tls_init);
        out.word(bindings);
        out.word(b.procparam);
        if (b.version == 4) {
            write_tls(out, b.main_tls);
        }
    }
    at.bindings = out.size();
    if (b.version >= 3) {
        for (const Binding& n : b.bindings) {
            out.word(n.import_index);
            out.word(n.offset);
            out.word(n.kind);
        }
    }
    at.segments = out.size();
    for (const Segment& s : b.segments) {
        out.word(s.offset);
        out.word(s.size);
        out.word(s.flags);
    }
    at.imports = out.size();
    for (const std::string& name : b.imports) {
        // Zero-filled, so a short name is padded: "memset" takes 6 bytes and leaves 122 zeros.
        char slot[kImportNameSize] = {};
        std::memcpy(slot, name.data(), name.size() < kImportNameSize ? name.size() : kImportNameSize);
        out.raw(slot, sizeof slot);
    }
    at.relocations = out.size();
    for (const Relocation& r : b.relocations) {
        out.word(r.where);
        out.word(r.kind);
        out.word(r.value);
        out.word(r.addend);
    }
    at.image = out.size();
    out.raw(b.image.data(), b.image.size());
    at.end = out.size();
    return at;
}

} // namespace

std::vector<std::uint8_t> serialize(const BootImage& boot) {
    std::vector<std::uint8_t> bytes;
    emit(boot, &bytes);
    return bytes;
}

Layout layout(const BootImage& boot) { return emit(boot, nullptr); }

} // namespace bootfmt
