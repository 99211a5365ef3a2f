// The loaded game: reading the boot file into its block, the relocation pass
// that binds every import, protection, the linked modules and the entry.
#pragma once

#include <memory>

#include <vector>

#include "boot_file.h"
#include "image_block.h"
#include "signature_search.h"

struct isa_table;

// The one loaded game and the start-up flags the trap and the fault report read.
const boot_file& loaded_boot();
bool game_entered();
// Its image block, and the instruction-rewrite table that sized the block's
// stub area (null when none was asked for or it did not load).
const image_block& loaded_block();
const std::shared_ptr<isa_table>& loaded_rewrite_table();

// The image's executable segments, where the signature searches look.
std::vector<kw_code_range> loaded_code();

// Reads and checks the boot file, loads the rewrite table the options name,
// maps the image block and reads the image into it; then hands the file's
// capabilities to the libc glue. A refusal is a load error (exit 1).
void loader_read(const char* path, const boot_read_options& options);

// Allocates the trap stubs and the data-import pages, then applies every
// relocation in file order.
void loader_bind();

// --check-imports: lists the imports nothing binds and ends the process
// (status 0 when none is missing, else 1).
[[noreturn]] void loader_check_imports();

// The trap stubs become read+execute and each page of the image the
// protection of the last segment that covers it (none outside every
// segment). The entry must be executable.
void loader_protect();

// Native mode: module TLS, main TLS, the first thread's record, the process
// parameter, then every module initialiser in table order.
void loader_start_modules();

// Calls the game's entry on a fresh 8 MiB stack; does not return.
[[noreturn]] void loader_enter();

// Unmaps the image block, the trap stubs and the data-import pages and
// forgets the game. The program keeps them for the whole run; this serves
// tests and benchmarks that load many files in one process.
void loader_release();
