// The loaded game: reading the boot file into its block, the relocation pass
// that binds every import, protection, the linked modules and the entry.
#pragma once

#include "boot_file.h"

// The one loaded game and the start-up flags the trap and the fault report read.
const boot_file& loaded_boot();
bool game_entered();

// Reads and checks the boot file; a refusal is a load error (exit 1).
void loader_read(const char* path, const boot_read_options& options);

// Allocates the trap stubs and the data-import pages, then applies every
// relocation in file order.
void loader_bind();

// --check-imports: lists the imports nothing binds and ends the process
// (status 0 when none is missing, else 1).
[[noreturn]] void loader_check_imports();

// The trap stubs become read+execute; the image inaccessible, then each
// segment gets its own protection. The entry must be executable.
void loader_protect();

// Native mode: module TLS, main TLS, the first thread's record, the process
// parameter, then every module initialiser in table order.
void loader_start_modules();

// Calls the game's entry on a fresh 8 MiB stack; does not return.
[[noreturn]] void loader_enter();
