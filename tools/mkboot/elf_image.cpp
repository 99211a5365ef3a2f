/*
 * Loads an ELF shared object in one pass of the constructor, which throws at the first thing it
 * cannot accept. It checks the ELF header, copies the PT_LOAD segments into one flat image, reads
 * the symbol tables and last the relocations, each of which takes a copy of its symbol and so
 * needs the tables read first. Reading the symbols also fills the list that find_symbol() searches
 * later. Addresses in the results are the file's virtual addresses, which double as offsets into
 * the image.
 */
#include "elf_image.h"

#include "error.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace mkboot {
namespace {

std::string hex(u64 v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// Bounds-checked access to the input file; every failure names the file.
class FileView {
public:
    // Keeps a reference to name and a view of the bytes, so both must outlive this object.
    FileView(std::span<const std::uint8_t> bytes, const std::string& name) : bytes_(bytes), name_(name) {}

    [[noreturn]] void fail(const std::string& message) const { throw Error(name_ + ": " + message); }

    // Compares by subtraction because offset + size could wrap. In a 100-byte file, offset 96 with
    // size 8 fails since only 4 bytes remain; size 0 at offset 100 passes.
    bool contains(u64 offset, u64 size) const { return offset <= bytes_.size() && size <= bytes_.size() - offset; }

    template <class T>
    T read(u64 offset, const char* what) const {
        if (!contains(offset, sizeof(T))) {
            fail(std::string("truncated ") + what);
        }
        T value;
        // Copied rather than cast, since offset comes from the file and need not be aligned for T.
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }

    // count entries of entry_size bytes at offset; entry_size is the size of T.
    template <class T>
    std::vector<T> table(u64 offset, u64 count, const char* what) const {
        // The division comes first: it bounds count so that count * sizeof(T) cannot wrap and slip
        // past contains().
        if (count > bytes_.size() / sizeof(T) || !contains(offset, count * sizeof(T))) {
            fail(std::string("truncated ") + what);
        }
        std::vector<T> out(count);
        std::memcpy(out.data(), bytes_.data() + offset, count * sizeof(T));
        return out;
    }

    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::span<const std::uint8_t> bytes_;
    const std::string& name_;
};

struct Section {
    Elf64_Shdr header;
    std::size_t index;
};

// Sections that hold tables: entries of the expected size, bytes in the file.
void check_table_section(const FileView& file, const Elf64_Shdr& s, u64 entry_size, const char* what) {
    // Callers divide sh_size by the entry size, so a partial last entry is refused: 50 bytes of
    // 24-byte symbols would leave 2 over.
    if (s.sh_type == SHT_NOBITS || s.sh_entsize != entry_size || s.sh_size % entry_size != 0) {
        file.fail(std::string("malformed ") + what + " section");
    }
    if (!file.contains(s.sh_offset, s.sh_size)) {
        file.fail(std::string("truncated ") + what + " section");
    }
}

} // namespace

ElfImage::ElfImage(std::span<const std::uint8_t> bytes, std::string name) : name_(std::move(name)) {
    // Must be given name_, not name, which has been moved from by now.
    const FileView file(bytes, name_);
    if (bytes.size() < SELFMAG || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        file.fail("not an ELF file");
    }
    const auto eh = file.read<Elf64_Ehdr>(0, "ELF header");
    if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_X86_64) {
        file.fail("not an x86-64 ELF file (64-bit little-endian x86-64 expected)");
    }
    if (eh.e_type != ET_DYN) {
        file.fail("not a shared object (ELF type " + std::to_string(eh.e_type) + ")");
    }

    // Segments.
    if (eh.e_phnum == 0 || eh.e_phentsize != sizeof(Elf64_Phdr)) {
        file.fail("no usable program headers");
    }
    const auto phdrs = file.table<Elf64_Phdr>(eh.e_phoff, eh.e_phnum, "program headers");
    // These point into phdrs, which is const and so never reallocates under them.
    std::vector<const Elf64_Phdr*> loads;
    for (const Elf64_Phdr& ph : phdrs) {
        if (ph.p_type == PT_LOAD) {
            if (ph.p_vaddr % kPageSize != 0) {
                file.fail("PT_LOAD segment at " + hex(ph.p_vaddr) +
                          " is not page aligned (4096); link with a script that page-aligns every segment");
            }
            // The file part may be shorter than the memory part, never longer; together with the
            // limit below this keeps the later copy inside both the file and the image.
            if (ph.p_filesz > ph.p_memsz || !file.contains(ph.p_offset, ph.p_filesz)) {
                file.fail("PT_LOAD segment at " + hex(ph.p_vaddr) + " lies outside the file");
            }
            // The first test keeps the subtraction in the second from wrapping. A segment at
            // 0x1ffff000 may hold 0x1000 bytes and no more.
            if (ph.p_vaddr > kMaxImageSize || ph.p_memsz > kMaxImageSize - ph.p_vaddr) {
                file.fail("PT_LOAD segment at " + hex(ph.p_vaddr) + " ends beyond the 512 MiB image limit");
            }
            loads.push_back(&ph);
        } else if (ph.p_type == PT_TLS) {
            if (tls_) {
                file.fail("more than one PT_TLS segment");
            }
            tls_ = TlsTemplate{ph.p_vaddr, ph.p_filesz, ph.p_memsz, ph.p_align};
        }
    }
    if (loads.empty()) {
        file.fail("no PT_LOAD segment");
    }
    // Program headers may come in any order; once sorted by address, comparing neighbours is
    // enough to find an overlap.
    std::sort(loads.begin(), loads.end(), [](const Elf64_Phdr* a, const Elf64_Phdr* b) { return a->p_vaddr < b->p_vaddr; });
    for (std::size_t i = 1; i < loads.size(); ++i) {
        const Elf64_Phdr& prev = *loads[i - 1];
        // Rounds the end up to a page boundary. A segment at 0x1000 of 0x1001 bytes ends at
        // 0x2001, giving 0x3000, so the next may start at 0x3000 but not at 0x2000.
        const u64 prev_end = (prev.p_vaddr + prev.p_memsz + kPageSize - 1) / kPageSize * kPageSize;
        if (prev_end > loads[i]->p_vaddr) {
            file.fail("PT_LOAD segments at " + hex(prev.p_vaddr) + " and " + hex(loads[i]->p_vaddr) +
                      " share a page; each segment needs pages of its own");
        }
    }
    u64 image_size = 0;
    for (const Elf64_Phdr* ph : loads) {
        image_size = std::max(image_size, ph->p_vaddr + ph->p_memsz);
        // The mask keeps the execute, write and read bits and drops OS- or processor-specific
        // ones.
        segments_.push_back({ph->p_vaddr, ph->p_memsz, ph->p_flags & 7u});
    }
    if (image_size == 0) {
        file.fail("the PT_LOAD segments are empty");
    }
    // Zeros supply what the copies below leave out: gaps between segments and the tail past
    // p_filesz. With p_filesz 0x200 and p_memsz 0x500, the last 0x300 bytes stay zero.
    image_.assign(image_size, 0);
    for (const Elf64_Phdr* ph : loads) {
        std::memcpy(image_.data() + ph->p_vaddr, bytes.data() + ph->p_offset, ph->p_filesz);
    }

    // Sections: symbol tables and the dynamic relocation tables.
    if (eh.e_shoff == 0 || eh.e_shnum == 0) {
        file.fail("no section headers (extended section numbering and stripped headers are not supported)");
    }
    if (eh.e_shentsize != sizeof(Elf64_Shdr)) {
        file.fail("unexpected section header size");
    }
    const auto shdrs = file.table<Elf64_Shdr>(eh.e_shoff, eh.e_shnum, "section headers");

    // Returns every entry in table order, undefined and nameless ones too, because relocations
    // refer to symbols by index. As a side effect it appends the named, defined ones to defined_.
    auto read_symbols = [&](std::size_t index) {
        const Elf64_Shdr& s = shdrs[index];
        check_table_section(file, s, sizeof(Elf64_Sym), "symbol table");
        if (s.sh_link == 0 || s.sh_link >= shdrs.size() || shdrs[s.sh_link].sh_type != SHT_STRTAB) {
            file.fail("symbol table without string table");
        }
        const Elf64_Shdr& strtab = shdrs[s.sh_link];
        if (!file.contains(strtab.sh_offset, strtab.sh_size)) {
            file.fail("truncated string table");
        }
        const char* strings = reinterpret_cast<const char*>(bytes.data() + strtab.sh_offset);
        const auto syms = file.table<Elf64_Sym>(s.sh_offset, s.sh_size / sizeof(Elf64_Sym), "symbol table");
        std::vector<ElfSymbol> out;
        out.reserve(syms.size());
        for (const Elf64_Sym& sym : syms) {
            ElfSymbol e;
            if (sym.st_name != 0) {
                if (sym.st_name >= strtab.sh_size) {
                    file.fail("symbol name outside its string table");
                }
                // The search stops at the end of the string table, so a name without a NUL is
                // caught instead of read past the table.
                const void* nul = std::memchr(strings + sym.st_name, '\0', strtab.sh_size - sym.st_name);
                if (!nul) {
                    file.fail("unterminated symbol name");
                }
                e.name.assign(strings + sym.st_name, static_cast<const char*>(nul));
            }
            e.defined = sym.st_shndx != SHN_UNDEF;
            e.absolute = sym.st_shndx == SHN_ABS;
            e.value = sym.st_value;
            const unsigned type = ELF64_ST_TYPE(sym.st_info);
            const unsigned bind = ELF64_ST_BIND(sym.st_info);
            // Section and file symbols are left out: they do not name a function or object that a
            // manifest could refer to.
            if (e.defined && !e.name.empty() && type != STT_SECTION && type != STT_FILE) {
                // Takes a copy, as e is moved into out just below.
                defined_.push_back({e, bind == STB_GLOBAL || bind == STB_WEAK});
            }
            out.push_back(std::move(e));
        }
        return out;
    };

    // Indexed by section number so that a relocation section's sh_link picks its table directly;
    // sections of other types keep an empty vector.
    std::vector<std::vector<ElfSymbol>> symbol_tables(shdrs.size());
    for (std::size_t i = 0; i < shdrs.size(); ++i) {
        if (shdrs[i].sh_type == SHT_SYMTAB || shdrs[i].sh_type == SHT_DYNSYM) {
            symbol_tables[i] = read_symbols(i);
        }
    }
    // A second loop, since a relocation section may come before the symbol table it links to.
    for (std::size_t i = 0; i < shdrs.size(); ++i) {
        const Elf64_Shdr& s = shdrs[i];
        // Only allocated sections hold relocations for load time; those a linker keeps for
        // information, such as .rela.text, are skipped.
        if ((s.sh_flags & SHF_ALLOC) == 0) {
            continue;
        }
        if (s.sh_type == SHT_REL || s.sh_type == SHT_RELR) {
            file.fail("REL or RELR dynamic relocations are not supported (RELA expected)");
        }
        if (s.sh_type != SHT_RELA) {
            continue;
        }
        check_table_section(file, s, sizeof(Elf64_Rela), "relocation");
        if (s.sh_link != 0 && (s.sh_link >= shdrs.size() || (shdrs[s.sh_link].sh_type != SHT_DYNSYM &&
                                                             shdrs[s.sh_link].sh_type != SHT_SYMTAB))) {
            file.fail("relocation section without symbol table");
        }
        const std::vector<ElfSymbol>& symbols = symbol_tables[s.sh_link];
        for (const Elf64_Rela& r :
             file.table<Elf64_Rela>(s.sh_offset, s.sh_size / sizeof(Elf64_Rela), "relocation section")) {
            ElfRelocation out;
            out.offset = r.r_offset;
            out.type = ELF64_R_TYPE(r.r_info);
            out.addend = r.r_addend;
            const u64 sym = ELF64_R_SYM(r.r_info);
            // Index 0 means no symbol, as in R_X86_64_RELATIVE, which works from the addend alone.
            if (sym != 0) {
                if (sym >= symbols.size()) {
                    file.fail("relocation at " + hex(r.r_offset) + " names symbol " + std::to_string(sym) +
                              ", beyond its symbol table");
                }
                out.symbol = symbols[sym];
            }
            relocations_.push_back(std::move(out));
        }
    }
}

// A global or weak match returns at once, even after conflicting locals, so ambiguity is judged
// only when the loop ends. Locals at 0x10 and 0x20 followed by a global at 0x30 give 0x30; without
// the global they throw. Two locals with the same value do not conflict.
std::optional<u64> ElfImage::find_symbol(std::string_view name) const {
    std::optional<u64> local;
    bool ambiguous = false;
    for (const NamedSymbol& s : defined_) {
        if (s.symbol.name != name) {
            continue;
        }
        if (s.global) {
            return s.symbol.value;
        }
        if (local && *local != s.symbol.value) {
            ambiguous = true;
        }
        local = s.symbol.value;
    }
    if (ambiguous) {
        throw Error(name_ + ": symbol " + std::string(name) + " names several local symbols");
    }
    return local;
}

} // namespace mkboot
