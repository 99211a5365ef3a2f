// The guest file system: guest paths translated through a table of mounts
// onto host paths, guest descriptors over host descriptors, directory
// listings in the console's record format.
//
// These exports serve the runtime's other libraries and the GPU library.
// Paths are guest paths, descriptors guest descriptors; results are a
// non-negative value or the negated host error number (not translated).
#pragma once

#include "types.h"

extern "C" {

// Called once by start-up with the game directory (mounted read-only at
// /app0 and /hostapp) and the user directory, in which temp0, download0 and
// data are created and mounted at the guest root. 0, or -1 when a directory
// name is too long to be mounted.
int runtime_file_configure(const char* game_dir, const char* user_dir);

// Replaces the host path of an existing prefix, else appends. 0, or -1 when
// 16 mounts exist, the prefix has more than 63 or the host path more than
// 511 characters.
int runtime_file_mount(const char* guest_prefix, const char* host_path);
// The last mount takes the removed one's place.
void runtime_file_unmount(const char* guest_prefix);
const char* runtime_file_user_dir();

// 0, 2 (no mount), 13 (a ".." component) or 36 (does not fit in capacity).
int runtime_file_translate(const char* guest_path, char* out, u64 capacity);

// The console's open flags.
enum console_open_flag : int {
    kOpenReadOnly = 0x0,
    kOpenWriteOnly = 0x1,
    kOpenReadWrite = 0x2,
    kOpenAccessMask = 0x3,
    kOpenNonBlocking = 0x4,
    kOpenAppend = 0x8,
    kOpenSync = 0x80,
    kOpenCreate = 0x200,
    kOpenTruncate = 0x400,
    kOpenExclusive = 0x800,
    kOpenDirectory = 0x20000,
};

// flags: console_open_flag bits. mode 0 means 0644.
int runtime_file_open(const char* guest_path, int flags, int mode);
int runtime_file_close(int descriptor);
s64 runtime_file_read(int descriptor, void* buffer, u64 size);
s64 runtime_file_pread(int descriptor, void* buffer, u64 size, s64 offset);
s64 runtime_file_write(int descriptor, const void* buffer, u64 size);
s64 runtime_file_lseek(int descriptor, s64 offset, int whence);
// stat: the console's 120-byte record.
int runtime_file_stat(const char* guest_path, void* stat);
int runtime_file_fstat(int descriptor, void* stat);
// Directory records from the listing position on; *base (when given) gets
// the position before the call. size must be at least 512.
int runtime_file_getdents(int descriptor, void* buffer, u64 size, s64* base);

// The counters line printed at exit.
void runtime_file_report();
}
