/*
 * Turns a loaded ELF image and its manifest into a bootfmt::BootImage, throwing Error at the first
 * thing that does not fit. Segments, entry and relocations come first; from version 3 on, the
 * procparam block, main TLS, modules and bindings follow. Relocations are translated into records
 * and not applied, so the image bytes are passed on as they are. The relocation pass also numbers
 * the imports in import_index_, which the bindings later look up, so it has to run before them.
 */
#include "boot_builder.h"

#include "error.h"
#include "nid.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace mkboot {
namespace {

constexpr u64 kMaxRelocations = 1000000;
constexpr u64 kMaxImports = 100000;
constexpr u64 kMaxSegments = 64;
constexpr u64 kMaxTlsSize = 1 << 20;
constexpr u64 kProcParamSize = 64;
// Relocation kinds beside 0, which stands for an offset into the image. Bindings use the same two
// values to tell what their target is.
constexpr u64 kFunction = 1, kData = 2;

std::string hex(u64 v) {
    // The longest text is "0x", 16 digits and the terminator, 19 characters in all.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

std::string type_name(std::uint32_t type) {
    switch (type) {
    case R_X86_64_NONE: return "R_X86_64_NONE";
    case R_X86_64_PC32: return "R_X86_64_PC32";
    case R_X86_64_COPY: return "R_X86_64_COPY";
    case R_X86_64_32: return "R_X86_64_32";
    case R_X86_64_DTPMOD64: return "R_X86_64_DTPMOD64";
    case R_X86_64_DTPOFF64: return "R_X86_64_DTPOFF64";
    case R_X86_64_TPOFF64: return "R_X86_64_TPOFF64";
    case R_X86_64_IRELATIVE: return "R_X86_64_IRELATIVE";
    default: return "type " + std::to_string(type);
    }
}

// Good for one build, since import_index_ fills up as it goes. It keeps references to the ELF
// image and the manifest, so both must outlive it.
class Builder {
public:
    Builder(const ElfImage& elf, const Manifest& manifest, unsigned version, std::vector<std::string>* warnings)
        : elf_(elf), m_(manifest), version_(version), warnings_(warnings) {}

    bootfmt::BootImage build() {
        bootfmt::BootImage b;
        if (version_ < 1 || version_ > 5) {
            throw Error("version must be 1 to 5");
        }
        b.version = version_;
        b.capabilities = m_.capabilities;
        if (elf_.segments().size() > kMaxSegments) {
            throw Error(elf_.name() + ": more than 64 PT_LOAD segments");
        }
        for (const LoadSegment& s : elf_.segments()) {
            b.segments.push_back({s.offset, s.size, s.flags});
        }
        // The manifest must have its entry set by this point, as it is dereferenced directly.
        b.entry = resolve(*m_.entry, "entry");
        if (!executable(b.entry)) {
            throw Error("entry " + describe(*m_.entry) + " is not in an executable segment");
        }
        relocate(&b);
        if (version_ >= 3) {
            metadata(&b);
        }
        b.image = elf_.image();
        return b;
    }

private:
    u64 image_size() const { return elf_.image().size(); }

    // A symbol name takes precedence over the number. A plain number comes back unchecked, so it
    // is for the callers to test the result against the segments or the image size.
    u64 resolve(const Address& a, const char* what) const {
        if (a.symbol.empty()) {
            return a.number;
        }
        const std::optional<u64> value = elf_.find_symbol(a.symbol);
        if (!value) {
            throw Error(std::string(what) + " symbol " + a.symbol + " is not defined in " + elf_.name());
        }
        return *value;
    }

    static std::string describe(const Address& a) { return a.symbol.empty() ? hex(a.number) : a.symbol; }

    // The segment that holds all of [offset, offset + size), size at least 1.
    const LoadSegment* segment_of(u64 offset, u64 size) const {
        for (const LoadSegment& s : elf_.segments()) {
            // Subtracting instead of adding keeps huge values from wrapping round. For a segment
            // at 0x1000 of size 0x100, 8 bytes at 0x10f8 fit because 8 are left; at 0x10f9 only 7
            // are left and the test fails.
            if (offset >= s.offset && offset - s.offset < s.size && size <= s.size - (offset - s.offset)) {
                return &s;
            }
        }
        return nullptr;
    }

    bool executable(u64 offset) const {
        const LoadSegment* s = segment_of(offset, 1);
        // Bit 0 is ELF's execute permission, PF_X.
        return s && (s->flags & 1) != 0;
    }

    u64 import_index(const ImportDecl& decl, bootfmt::BootImage* b) {
        // Inserts only if the symbol is new, with the next free position as its index. The first
        // symbol gets 0, the second 1, and meeting the first again returns 0 and adds no import.
        const auto [it, added] = import_index_.try_emplace(decl.symbol, b->imports.size());
        if (added) {
            // Tested before the push, so exactly 100000 imports are still accepted.
            if (b->imports.size() == kMaxImports) {
                throw Error("more than 100000 imports");
            }
            b->imports.push_back(nid_for_symbol(decl.symbol) + "#" + decl.library);
        }
        return it->second;
    }

    void relocate(bootfmt::BootImage* b) {
        if (elf_.relocations().size() > kMaxRelocations) {
            throw Error(elf_.name() + ": more than 1000000 relocations");
        }
        for (const ElfRelocation& r : elf_.relocations()) {
            const std::string at = " at " + hex(r.offset);
            // The relocation types accepted below all fill a 64-bit slot, so all 8 bytes must lie
            // in one segment.
            if (!segment_of(r.offset, 8)) {
                throw Error("relocation" + at + " does not lie inside a PT_LOAD segment");
            }
            bootfmt::Relocation out;
            out.where = r.offset;
            // A negative addend wraps to its two's complement, and the unsigned sum below wraps
            // back: symbol value 0x2000 with addend -8 gives 0x1ff8.
            const u64 addend = static_cast<u64>(r.addend);
            switch (r.type) {
            case R_X86_64_RELATIVE:
                out.kind = 0;
                out.value = addend;
                break;
            case R_X86_64_64:
            case R_X86_64_GLOB_DAT:
            case R_X86_64_JUMP_SLOT:
                // Without a symbol there is no value to add, so the addend alone is the offset.
                if (!r.symbol) {
                    out.kind = 0;
                    out.value = addend;
                } else if (r.symbol->defined) {
                    // An absolute value must not move with the load address, while a kind 0 record
                    // is an offset from it.
                    if (r.symbol->absolute) {
                        throw Error("relocation" + at + " against absolute symbol " + r.symbol->name +
                                    " (not an image offset)");
                    }
                    out.kind = 0;
                    out.value = r.symbol->value + addend;
                } else {
                    import(r, at, &out, b);
                }
                break;
            default:
                throw Error("unsupported relocation " + type_name(r.type) + at +
                            (r.symbol && !r.symbol->name.empty() ? " against " + r.symbol->name : std::string()));
            }
            b->relocations.push_back(out);
        }
    }

    void import(const ElfRelocation& r, const std::string& at, bootfmt::Relocation* out, bootfmt::BootImage* b) {
        const std::string& name = r.symbol->name;
        const ImportDecl* decl = m_.find_import(name);
        if (!decl) {
            throw Error("undefined symbol " + name + " (relocation" + at +
                        ") is not declared by an 'import' line of the manifest");
        }
        if (!decl->data && r.addend != 0) {
            throw Error("function import " + name + " with addend " + std::to_string(r.addend) + at +
                        " (only data imports take an addend)");
        }
        // A jump slot is filled with the address of code to call, which a data import cannot
        // supply.
        if (decl->data && r.type == R_X86_64_JUMP_SLOT) {
            throw Error("data import " + name + " used as a function (R_X86_64_JUMP_SLOT" + at + ")");
        }
        // The sign is tested first, because the cast would turn a negative addend into a huge
        // number and the message would still have to show the signed one.
        if (decl->data && (r.addend < 0 || static_cast<u64>(r.addend) >= kPageSize)) {
            throw Error("data import " + name + " with addend " + std::to_string(r.addend) + at +
                        " outside 0 to 4095");
        }
        out->kind = decl->data ? kData : kFunction;
        // For an import, value is an index into the imports list and not an image offset, which is
        // why the addend travels in its own field.
        out->value = import_index(*decl, b);
        out->addend = static_cast<u64>(r.addend);
    }

    void metadata(bootfmt::BootImage* b) {
        if (!m_.procparam) {
            throw Error("version " + std::to_string(version_) + " needs a 'procparam' line");
        }
        b->procparam = resolve(*m_.procparam, "procparam");
        if (!segment_of(b->procparam, kProcParamSize)) {
            throw Error("procparam block " + describe(*m_.procparam) + " (64 bytes) does not lie inside one segment");
        }
        main_tls(b);
        if (m_.modules.empty()) {
            throw Error("version " + std::to_string(version_) + " needs at least one 'module' line");
        }
        // Versions 3 and 4 hold one module whose TLS id is implied to be 2.
        const std::size_t count = version_ >= 5 ? m_.modules.size() : 1;
        // With three modules in the manifest, version 5 builds and checks all three, while version
        // 4 builds only the first and never looks at the others.
        for (std::size_t i = 0; i < count; ++i) {
            b->modules.push_back(module(m_.modules[i], i));
        }
        if (version_ < 5) {
            bootfmt::Module& first = b->modules.front();
            // Id 0 is a module without a TLS template of its own, so both 0 and the implied 2 are
            // accepted.
            if (first.tls_id != 0 && first.tls_id != 2) {
                throw Error("version " + std::to_string(version_) + " implies TLS id 2 for its module");
            }
            if (first.tls_id == 0) {
                // An empty template that must still lie inside a segment: the
                // initialiser's address does.
                first.tls_offset = first.init;
            }
        }
        // Comes last because each target is checked against the ranges of the modules built above.
        bindings(b);
    }

    void main_tls(bootfmt::BootImage* b) const {
        TlsTemplate t;
        // A template in the manifest replaces the one from the ELF file. With neither, t keeps its
        // default values and goes through the same checks.
        if (m_.main_tls) {
            t = {resolve(m_.main_tls->tmpl, "tls template"), m_.main_tls->init_size, m_.main_tls->total_size,
                 m_.main_tls->align};
        } else if (elf_.tls()) {
            t = *elf_.tls();
        }
        // The offset is compared with the image size before it is subtracted, so the difference
        // cannot wrap. The last test accepts powers of two and also 0: 16 & 15 is 0, while 24 & 23
        // is 16 and is refused.
        if (t.init_size > t.total_size || t.total_size > kMaxTlsSize || t.offset > image_size() ||
            t.init_size > image_size() - t.offset || t.align > kPageSize || (t.align & (t.align - 1)) != 0) {
            throw Error("main TLS: template " + hex(t.offset) + ", sizes " + std::to_string(t.init_size) + "/" +
                        std::to_string(t.total_size) + ", alignment " + std::to_string(t.align) +
                        " (the initialised part inside the image, total at most 1 MiB, alignment a power of two "
                        "up to 4096)");
        }
        b->main_tls = {t.offset, t.init_size, t.total_size, t.align};
    }

    bootfmt::Module module(const ModuleDecl& d, std::size_t index) const {
        const std::string what = "module " + std::to_string(index);
        bootfmt::Module mod;
        mod.init = resolve(d.init, "module initialiser");
        mod.base = d.begin ? resolve(*d.begin, "module range start") : 0;
        // Without a begin or end, the range runs from 0 to the end of the image. The end itself is
        // excluded, so an initialiser exactly there is refused.
        const u64 end = d.end ? resolve(*d.end, "module range end") : image_size();
        if (mod.base >= end || end > image_size()) {
            throw Error(what + ": range " + hex(mod.base) + " to " + hex(end) + " is empty or leaves the image");
        }
        mod.size = end - mod.base;
        if (mod.init < mod.base || mod.init >= end) {
            throw Error(what + ": initialiser " + describe(d.init) + " lies outside its range");
        }
        if (!executable(mod.init)) {
            throw Error(what + ": initialiser " + describe(d.init) + " is not in an executable segment");
        }
        mod.tls_id = d.tls_id;
        // For id 0 the template fields keep their defaults and none of the declared TLS values are
        // checked.
        if (d.tls_id != 0) {
            mod.tls_offset = resolve(d.tls_template, "module TLS template");
            mod.tls_init = d.tls_init;
            mod.tls_total = d.tls_total;
            // The whole size has to fit in the segment, not just the initialised part. A total of
            // 0 is tested as 1 byte, because segment_of needs a size of at least 1; even an empty
            // template must therefore start inside a segment.
            if (mod.tls_init > mod.tls_total || mod.tls_total > kMaxTlsSize ||
                !segment_of(mod.tls_offset, std::max<u64>(mod.tls_total, 1))) {
                throw Error(what + ": TLS template " + describe(d.tls_template) +
                            " must lie inside one segment, with initialised size at most total size at most 1 MiB");
            }
        }
        return mod;
    }

    void bindings(bootfmt::BootImage* b) {
        for (const BindDecl& d : m_.bindings) {
            // Bindings must name a declared import, since the result is dereferenced directly.
            const ImportDecl& decl = *m_.find_import(d.import_symbol);
            // Only imports met by a relocation have an index. Without one, the binding has no
            // entry in the imports list to refer to, so it is skipped, with a warning if the
            // caller passed a list.
            const auto it = import_index_.find(decl.symbol);
            if (it == import_index_.end()) {
                if (warnings_) {
                    warnings_->push_back("binding of " + decl.symbol + " dropped: no relocation uses that import");
                }
                continue;
            }
            const u64 offset = resolve(d.target, "binding target");
            bool in_module = false;
            for (const bootfmt::Module& mod : b->modules) {
                // The first comparison guards the subtraction, which would wrap for an offset
                // below the module's base.
                in_module = in_module || (offset >= mod.base && offset - mod.base < mod.size);
            }
            const std::string what = "binding of " + decl.symbol + " to " + describe(d.target);
            if (!in_module) {
                throw Error(what + ": the target lies outside every module's range");
            }
            const LoadSegment* s = segment_of(offset, 1);
            if (!s) {
                throw Error(what + ": the target lies outside every segment");
            }
            // Data may be bound into any segment; only functions need an executable one.
            if (!decl.data && (s->flags & 1) == 0) {
                throw Error(what + ": a function's target must be in an executable segment");
            }
            b->bindings.push_back({it->second, offset, decl.data ? kData : kFunction});
        }
    }

    const ElfImage& elf_;
    const Manifest& m_;
    unsigned version_;
    std::vector<std::string>* warnings_;
    std::map<std::string, u64> import_index_;
};

} // namespace

// warnings may be null, in which case dropped bindings go unreported.
bootfmt::BootImage build_boot(const ElfImage& elf, const Manifest& manifest, unsigned version,
                              std::vector<std::string>* warnings) {
    return Builder(elf, manifest, version, warnings).build();
}

} // namespace mkboot
