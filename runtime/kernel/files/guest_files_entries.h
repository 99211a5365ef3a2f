// The file functions as the game calls them: console forms return
// 0x80020000 | the guest error number on failure, POSIX forms set the guest
// errno and return -1. runtime_file_resolve binds them by SDK name.
#pragma once

#include "types.h"

namespace guest_files {

// The calling thread's guest errno.
u32* guest_errno_location();

// Guest error 2 comes back from the console form as 0x80020002, negative as an int and so distinct
// from a descriptor. Beneath, do_open refuses write, create or truncate flags on game paths with
// EROFS.
int kernel_open(const char* path, int flags, int mode);
int posix_open(const char* path, int flags, int mode);
// do_close lets a call still using the host descriptor finish; that call then closes it.
int kernel_close(int descriptor);
int posix_close(int descriptor);
s64 kernel_read(int descriptor, void* buffer, u64 size);
s64 posix_read(int descriptor, void* buffer, u64 size);
// do_pread rejects a negative offset, because read_common takes one to mean the current file
// position.
s64 kernel_pread(int descriptor, void* buffer, u64 size, s64 offset);
s64 posix_pread(int descriptor, void* buffer, u64 size, s64 offset);
s64 kernel_write(int descriptor, const void* buffer, u64 size);
s64 posix_write(int descriptor, const void* buffer, u64 size);
s64 kernel_pwrite(int descriptor, const void* buffer, u64 size, s64 offset);
s64 posix_pwrite(int descriptor, const void* buffer, u64 size, s64 offset);
// On a directory, do_lseek accepts only whence 0, and the offset is an entry index, not a byte
// count.
s64 kernel_lseek(int descriptor, s64 offset, int whence);
s64 posix_lseek(int descriptor, s64 offset, int whence);
int kernel_fstat(int descriptor, void* stat);
int posix_fstat(int descriptor, void* stat);
int kernel_stat(const char* path, void* stat);
int posix_stat(const char* path, void* stat);
// do_getdents needs at least 512 bytes and stores the starting entry index in base; a
// five-character name takes (5 + 16) & ~7 = 16 bytes.
int kernel_getdirentries(int descriptor, void* buffer, int size, s64* base);
int posix_getdirentries(int descriptor, void* buffer, int size, s64* base);
int kernel_rename(const char* from, const char* to);
int posix_rename(const char* from, const char* to);
int kernel_ftruncate(int descriptor, s64 length);
int posix_ftruncate(int descriptor, s64 length);
int kernel_truncate(const char* path, s64 length);
int posix_truncate(const char* path, s64 length);
int kernel_fsync(int descriptor);
int posix_fsync(int descriptor);
int posix_access(const char* path, int mode);
int kernel_check_reachability(const char* path);
// For a mount root do_mkdir gives EEXIST, while do_rmdir and do_unlink give EBUSY.
int kernel_mkdir(const char* path, int mode);
int posix_mkdir(const char* path, int mode);
int kernel_rmdir(const char* path);
int posix_rmdir(const char* path);
int kernel_unlink(const char* path);
int posix_unlink(const char* path);

} // namespace guest_files
