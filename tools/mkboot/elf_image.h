// Reads an x86-64 ELF shared object into what a boot file needs: its memory
// image from address 0, its PT_LOAD segments, its PT_TLS template, its
// symbols and its dynamic RELA relocations. Every table is bounds-checked
// against the file; bad input throws mkboot::Error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mkboot {

using u64 = std::uint64_t;

constexpr u64 kPageSize = 4096;
constexpr u64 kMaxImageSize = 0x20000000; // what a boot file can hold

struct LoadSegment {
    u64 offset = 0; // p_vaddr, page aligned
    u64 size = 0;   // p_memsz
    u64 flags = 0;  // 1 execute, 2 write, 4 read (the ELF bits)
};

struct TlsTemplate {
    u64 offset = 0;
    u64 init_size = 0;
    u64 total_size = 0;
    u64 align = 0;
};

struct ElfSymbol {
    std::string name;
    u64 value = 0;
    bool defined = false;  // not SHN_UNDEF
    bool absolute = false; // SHN_ABS: not an image offset
};

struct ElfRelocation {
    u64 offset = 0;
    std::uint32_t type = 0;
    std::optional<ElfSymbol> symbol; // absent for symbol index 0
    std::int64_t addend = 0;
};

class ElfImage {
public:
    // name is used in messages only.
    ElfImage(std::span<const std::uint8_t> file, std::string name);

    const std::string& name() const { return name_; }
    const std::vector<std::uint8_t>& image() const { return image_; }
    const std::vector<LoadSegment>& segments() const { return segments_; }
    const std::optional<TlsTemplate>& tls() const { return tls_; }
    // .rela.dyn then .rela.plt, in table order.
    const std::vector<ElfRelocation>& relocations() const { return relocations_; }

    // The value of a defined symbol: a global or weak one first, else the
    // only local one of that name (several locals are ambiguous and throw).
    std::optional<u64> find_symbol(std::string_view name) const;

private:
    struct NamedSymbol {
        ElfSymbol symbol;
        bool global = false; // global or weak binding
    };

    std::string name_;
    std::vector<std::uint8_t> image_;
    std::vector<LoadSegment> segments_;
    std::optional<TlsTemplate> tls_;
    std::vector<NamedSymbol> defined_; // of .symtab and .dynsym
    std::vector<ElfRelocation> relocations_;
};

} // namespace mkboot
