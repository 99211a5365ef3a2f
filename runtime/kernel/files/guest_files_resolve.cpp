// The game's file functions in their console and POSIX forms, and the
// resolver that binds them.
#include "guest_files_entries.h"
#include "guest_files_internal.h"
#include "guest_thread.h"
#include "binding_table.h"
#include "kernel_process.h"

namespace guest_files {
namespace {

// Turns a negative result, taken as a negated host error number, into the kernel code that the
// guest gets as the return value itself. Zero and positive results, such as descriptors and byte
// counts, pass unchanged, and the guest's errno is not written here.
template <typename T>
T kernel_result(T r) {
    return r < 0 ? static_cast<T>(kernel_code_of_host(static_cast<int>(-r))) : r;
}

// The POSIX counterpart: the host error is translated to the guest's number and stored in the
// guest's errno, then -1 is returned. Success leaves errno alone, so an old value can still be
// there and means something only after -1.
template <typename T>
T posix_result(T r) {
    if (r < 0) {
        *guest_errno_location() = static_cast<u32>(runtime_guest_errno(static_cast<int>(-r)));
        return -1;
    }
    return r;
}

// The guest passes a signed size. Cast directly, -1 would become 18446744073709551615 and pass for
// a huge buffer, so negative sizes become 0.
u64 getdents_size(int size) { return size < 0 ? 0 : static_cast<u64>(size); }

} // namespace

// posix_result stores its error through this pointer, so the guest must read errno from the same
// place.
u32* guest_errno_location() { return runtime_errno(); }

// From here on, the two forms of an operation hand the same arguments to one do_ function and
// differ only in how a failure is reported. A change in behaviour belongs in the do_ function, so
// that both forms keep it.
int kernel_open(const char* path, int flags, int mode) { return kernel_result(do_open(path, flags, mode)); }
int posix_open(const char* path, int flags, int mode) { return posix_result(do_open(path, flags, mode)); }
int kernel_close(int descriptor) { return kernel_result(do_close(descriptor)); }
int posix_close(int descriptor) { return posix_result(do_close(descriptor)); }
s64 kernel_read(int descriptor, void* buffer, u64 size) { return kernel_result(do_read(descriptor, buffer, size)); }
s64 posix_read(int descriptor, void* buffer, u64 size) { return posix_result(do_read(descriptor, buffer, size)); }
s64 kernel_pread(int descriptor, void* buffer, u64 size, s64 offset) {
    // The return address is taken here because at this level it points into the code that called
    // pread. Taken inside do_pread, it would point into this wrapper instead.
    return kernel_result(do_pread(descriptor, buffer, size, offset, __builtin_return_address(0)));
}
s64 posix_pread(int descriptor, void* buffer, u64 size, s64 offset) {
    // As in kernel_pread, the address has to be read in the function the game calls, not in a
    // helper shared by both forms.
    return posix_result(do_pread(descriptor, buffer, size, offset, __builtin_return_address(0)));
}
s64 kernel_write(int descriptor, const void* buffer, u64 size) {
    return kernel_result(do_write(descriptor, buffer, size));
}
s64 posix_write(int descriptor, const void* buffer, u64 size) {
    return posix_result(do_write(descriptor, buffer, size));
}
s64 kernel_pwrite(int descriptor, const void* buffer, u64 size, s64 offset) {
    return kernel_result(do_pwrite(descriptor, buffer, size, offset));
}
s64 posix_pwrite(int descriptor, const void* buffer, u64 size, s64 offset) {
    return posix_result(do_pwrite(descriptor, buffer, size, offset));
}
// A resulting position of 0 is a success and passes through; only negative values are treated as
// errors.
s64 kernel_lseek(int descriptor, s64 offset, int whence) { return kernel_result(do_lseek(descriptor, offset, whence)); }
s64 posix_lseek(int descriptor, s64 offset, int whence) { return posix_result(do_lseek(descriptor, offset, whence)); }
int kernel_fstat(int descriptor, void* stat) { return kernel_result(do_fstat(descriptor, stat)); }
int posix_fstat(int descriptor, void* stat) { return posix_result(do_fstat(descriptor, stat)); }
int kernel_stat(const char* path, void* stat) { return kernel_result(do_stat(path, stat)); }
int posix_stat(const char* path, void* stat) { return posix_result(do_stat(path, stat)); }
// Both forms send size through getdents_size before do_getdents sees it; base is passed on as
// given.
int kernel_getdirentries(int descriptor, void* buffer, int size, s64* base) {
    return kernel_result(do_getdents(descriptor, buffer, getdents_size(size), base));
}
int posix_getdirentries(int descriptor, void* buffer, int size, s64* base) {
    return posix_result(do_getdents(descriptor, buffer, getdents_size(size), base));
}
int kernel_rename(const char* from, const char* to) { return kernel_result(do_rename(from, to)); }
int posix_rename(const char* from, const char* to) { return posix_result(do_rename(from, to)); }
int kernel_ftruncate(int descriptor, s64 length) { return kernel_result(do_ftruncate(descriptor, length)); }
int posix_ftruncate(int descriptor, s64 length) { return posix_result(do_ftruncate(descriptor, length)); }
int kernel_truncate(const char* path, s64 length) { return kernel_result(do_truncate(path, length)); }
int posix_truncate(const char* path, s64 length) { return posix_result(do_truncate(path, length)); }
int kernel_fsync(int descriptor) { return kernel_result(do_fsync(descriptor)); }
int posix_fsync(int descriptor) { return posix_result(do_fsync(descriptor)); }
int posix_access(const char* path, int mode) { return posix_result(do_access(path, mode)); }
// Reachability is answered by a full stat whose record is thrown away, so the error codes are
// those of kernel_stat for the same path. scratch must be at least as large as the record do_stat
// writes; if that record grows, this buffer must grow with it, or the stack is overwritten.
int kernel_check_reachability(const char* path) {
    char scratch[120];
    return kernel_result(do_stat(path, scratch));
}
int kernel_mkdir(const char* path, int mode) { return kernel_result(do_mkdir(path, mode)); }
int posix_mkdir(const char* path, int mode) { return posix_result(do_mkdir(path, mode)); }
int kernel_rmdir(const char* path) { return kernel_result(do_rmdir(path)); }
int posix_rmdir(const char* path) { return posix_result(do_rmdir(path)); }
int kernel_unlink(const char* path) { return kernel_result(do_unlink(path)); }
int posix_unlink(const char* path) { return posix_result(do_unlink(path)); }

namespace {

// Names starting with sceKernel go to the kernel_ functions and the rest to the posix_ ones.
// Crossing them would hand a caller that tests for -1 and errno a kernel code instead. The
// underscored names of open, close, read and write share the function of the plain name, so 40
// rows bind 36 functions.
const runtime_binding kBindings[] = {
    KW_BIND("sceKernelOpen", kernel_open),
    KW_BIND("open", posix_open),
    KW_BIND("_open", posix_open),
    KW_BIND("sceKernelClose", kernel_close),
    KW_BIND("close", posix_close),
    KW_BIND("_close", posix_close),
    KW_BIND("sceKernelRead", kernel_read),
    KW_BIND("read", posix_read),
    KW_BIND("_read", posix_read),
    KW_BIND("sceKernelPread", kernel_pread),
    KW_BIND("pread", posix_pread),
    KW_BIND("sceKernelWrite", kernel_write),
    KW_BIND("write", posix_write),
    KW_BIND("_write", posix_write),
    KW_BIND("sceKernelPwrite", kernel_pwrite),
    KW_BIND("pwrite", posix_pwrite),
    KW_BIND("sceKernelLseek", kernel_lseek),
    KW_BIND("lseek", posix_lseek),
    KW_BIND("sceKernelFstat", kernel_fstat),
    KW_BIND("fstat", posix_fstat),
    KW_BIND("sceKernelStat", kernel_stat),
    KW_BIND("stat", posix_stat),
    KW_BIND("sceKernelGetdirentries", kernel_getdirentries),
    KW_BIND("getdirentries", posix_getdirentries),
    KW_BIND("sceKernelRename", kernel_rename),
    KW_BIND("rename", posix_rename),
    KW_BIND("sceKernelFtruncate", kernel_ftruncate),
    KW_BIND("ftruncate", posix_ftruncate),
    KW_BIND("sceKernelTruncate", kernel_truncate),
    KW_BIND("truncate", posix_truncate),
    KW_BIND("sceKernelFsync", kernel_fsync),
    KW_BIND("fsync", posix_fsync),
    KW_BIND("access", posix_access),
    KW_BIND("sceKernelCheckReachability", kernel_check_reachability),
    KW_BIND("sceKernelMkdir", kernel_mkdir),
    KW_BIND("mkdir", posix_mkdir),
    KW_BIND("sceKernelRmdir", kernel_rmdir),
    KW_BIND("rmdir", posix_rmdir),
    KW_BIND("sceKernelUnlink", kernel_unlink),
    KW_BIND("unlink", posix_unlink),
};
// A row added or lost by accident stops the build here; change the number together with the table.
static_assert(sizeof kBindings / sizeof kBindings[0] == 40);

} // namespace
} // namespace guest_files

// The table is in an unnamed namespace and so visible only within this source file, which is why
// the registration has to stand here. Outside guest_files, it needs the qualified name.
KW_BINDINGS(file, guest_files::kBindings)
