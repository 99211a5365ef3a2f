// The manifest: what mkboot needs to know beyond the ELF file.
//
// One directive per line; words are separated by blanks; '#' starts a
// comment that runs to the end of the line. An ADDRESS is a number (decimal
// or 0x hex) or the name of a symbol defined in the ELF file (its value);
// a SIZE is a number.
//
//   version N                 boot-file version, 1 to 5 (default 5)
//   capabilities N            0 or 1 (default 1)
//   entry ADDRESS             the game's entry point (required)
//   procparam ADDRESS         the 64-byte process-parameter block
//                             (required for versions 3 to 5)
//   tls ADDRESS INIT TOTAL ALIGN
//                             the main TLS template; without it the ELF
//                             file's PT_TLS is used, or none
//   import SYMBOL LIBRARY function|data
//                             an undefined symbol that the console supplies;
//                             it becomes the import "NID#LIBRARY"
//   module INIT [range START END] [tls ID TEMPLATE INIT TOTAL]
//                             a linked module: its initialiser, its image
//                             range [START, END) (default the whole image)
//                             and its TLS (module id 2 to 7, template
//                             address, initialised and total size); at most
//                             16, in table order (versions 3 and 4 keep the
//                             first only)
//   bind SYMBOL ADDRESS       a native binding: the imported SYMBOL falls
//                             back to ADDRESS inside the image, with the
//                             import's kind
//
// For example:
//   version 5
//   entry _start
//   procparam game_procparam
//   import memset libc function
//   import __stack_chk_guard libkernel data
//   module libc_module_start range libc_begin libc_end
//   bind memset libc_memset
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mkboot {

struct Address {
    std::string symbol; // empty: number
    std::uint64_t number = 0;
};

struct ImportDecl {
    std::string symbol;
    std::string library;
    bool data = false;
};

struct TlsDecl {
    Address tmpl;
    std::uint64_t init_size = 0;
    std::uint64_t total_size = 0;
    std::uint64_t align = 0;
};

struct ModuleDecl {
    Address init;
    std::optional<Address> begin, end;
    std::uint64_t tls_id = 0;
    Address tls_template;
    std::uint64_t tls_init = 0;
    std::uint64_t tls_total = 0;
};

struct BindDecl {
    std::string import_symbol;
    Address target;
};

constexpr std::size_t kMaxModules = 16;

struct Manifest {
    unsigned version = 5;
    std::uint64_t capabilities = 1;
    std::optional<Address> entry;
    std::optional<Address> procparam;
    std::optional<TlsDecl> main_tls;
    std::vector<ImportDecl> imports;
    std::vector<ModuleDecl> modules;
    std::vector<BindDecl> bindings;

    const ImportDecl* find_import(std::string_view symbol) const;
};

// name is used in messages ("NAME:LINE: ..."). Throws mkboot::Error.
Manifest parse_manifest(std::string_view text, const std::string& name);

} // namespace mkboot
