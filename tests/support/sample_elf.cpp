/*
 * Loads a sample shared object and answers questions about its symbols and functions. The
 * constructor reads the whole file, hands the bytes to ElfImage and walks the section headers
 * itself to list the functions of .symtab. symbol() asks ElfImage, while function() and
 * function_at() search that list by name and by offset. Reads of ELF structures go through get(),
 * which checks bounds.
 */
#include "sample_elf.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "process.h"

namespace kwtest {
namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Copies a T out of the bytes at any offset; memcpy avoids the alignment a pointer cast would
// need.
template <class T>
T get(const std::vector<std::uint8_t>& b, std::uint64_t at) {
    // Subtracting after the first test cannot wrap, whereas at + sizeof(T) could for a huge
    // offset. With 100 bytes, a 4-byte read at 98 throws because only 2 remain.
    if (at > b.size() || sizeof(T) > b.size() - at) {
        throw std::out_of_range("read past the end of the ELF file");
    }
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

} // namespace

// bytes_ is declared before elf_, so it is filled by the time elf_ is built from it. A file
// without a .symtab leaves functions_ empty.
SampleElf::SampleElf(const std::string& file)
    : bytes_(read_file(sample_dir() + "/" + file)), elf_(bytes_, file) {
    const auto eh = get<Elf64_Ehdr>(bytes_, 0);
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const auto sh = get<Elf64_Shdr>(bytes_, eh.e_shoff + std::uint64_t{i} * sizeof(Elf64_Shdr));
        if (sh.sh_type != SHT_SYMTAB) {
            continue;
        }
        // For a symbol table, sh_link is the index of the string table holding its names.
        const auto names = get<Elf64_Shdr>(bytes_, eh.e_shoff + std::uint64_t{sh.sh_link} * sizeof(Elf64_Shdr));
        for (std::uint64_t j = 0; j < sh.sh_size / sizeof(Elf64_Sym); ++j) {
            const auto sym = get<Elf64_Sym>(bytes_, sh.sh_offset + j * sizeof(Elf64_Sym));
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_name >= names.sh_size ||
                names.sh_offset + names.sh_size > bytes_.size()) {
                continue;
            }
            const char* name = reinterpret_cast<const char*>(bytes_.data() + names.sh_offset + sym.st_name);
            // The length stops at the end of the string table even when the last name has no
            // terminator. The range is half open: value 0x1000 and size 0x20 hold 0x1000 to
            // 0x101f, and a size of 0 holds nothing.
            functions_.push_back({std::string(name, strnlen(name, names.sh_size - sym.st_name)),
                                  {sym.st_value, sym.st_value + sym.st_size}});
        }
    }
}

std::uint64_t SampleElf::symbol(const std::string& name) const {
    const std::optional<std::uint64_t> v = elf_.find_symbol(name);
    if (!v) {
        throw std::runtime_error("no symbol " + name + " in " + elf_.name());
    }
    return *v;
}

Range SampleElf::function(const std::string& name) const {
    // When several functions share a name, the first in table order is taken.
    for (const Function& f : functions_) {
        if (f.name == name) {
            return f.range;
        }
    }
    throw std::runtime_error("no function " + name + " in " + elf_.name());
}

std::string SampleElf::function_at(std::uint64_t offset) const {
    // Overlapping ranges, such as aliases of one function, also resolve to the first in table
    // order.
    for (const Function& f : functions_) {
        if (f.range.holds(offset)) {
            return f.name;
        }
    }
    return "";
}

} // namespace kwtest
