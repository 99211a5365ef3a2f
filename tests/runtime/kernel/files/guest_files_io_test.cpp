// Guest descriptors: open, read, write, seek, stat and the path operations,
// in their console and POSIX forms, and the resolver that binds them.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "guest_files_fixture.h"
#include "import_names.h"
#include "resolvers.h"

namespace {

using filetest::code;
using filetest::GuestFiles;
using namespace guest_files;

// Drives the guest file calls against real host files and checks results, error codes, counters
// and descriptor handling. Most tests prepare files through the fixture, call the console form,
// which returns the error code itself, and sample the POSIX form, which returns -1 and sets the
// guest errno. Cases that change process-wide state, such as signal handlers, limits or standard
// streams, run in a child and report through its exit status or printed lines. The counter tests
// go through counted, which takes the difference of two reports, and the last test checks that
// import names lead to these same functions.
constexpr int kRead = 0;
constexpr int kWrite = 1;
constexpr int kReadWrite = 2;
// These are the guest's flag values and go only to the guest calls. The host's differ: on x86-64
// Linux 0x200 is O_TRUNC, so the host opens below use the names from fcntl.h.
constexpr int kCreate = 0x200;
constexpr int kTruncate = 0x400;

// Copies the value out of the raw bytes, so the record needs no alignment. The caller must keep
// offset plus the size of T within the record.
template <typename T>
T field(const unsigned char* record, std::size_t offset) {
    T v;
    std::memcpy(&v, record + offset, sizeof v);
    return v;
}

TEST_F(GuestFiles, GameFilesAreReadOnly) {
    app_file("file", "original");
    const struct {
        const char* path;
        int flags;
    } opens[] = {
        {"/app0/file", kWrite},       {"/app0/file", kReadWrite},  {"/app0/file", 3},
        {"/app0/file", 0x8},          {"/app0/file", kCreate},     {"/app0/file", kTruncate},
        {"/app0/file", 0x800},        {"file", kWrite | kTruncate}, {"/hostapp/file", kWrite},
        {"/app0/new", kCreate | kWrite},
    };
    // Creating or truncating is refused even without write access in the flags, and for a file
    // that already exists. Relative names and /hostapp lead to the same game folder as /app0, so
    // they must be refused alike.
    for (const auto& o : opens) {
        EXPECT_EQ(kernel_open(o.path, o.flags, 0), code(30)) << o.path << " " << o.flags;
    }
    *guest_errno_location() = 0;
    // The POSIX form puts the bare number 30 into errno, without the 0x80020000 that the console
    // form adds.
    EXPECT_EQ(posix_open("/app0/file", kWrite, 0), -1);
    EXPECT_EQ(*guest_errno_location(), 30u);
    EXPECT_EQ(kernel_mkdir("/app0/d", 0), code(30));
    EXPECT_EQ(kernel_unlink("/app0/file"), code(30));
    EXPECT_EQ(kernel_rmdir("/hostapp"), code(30));
    EXPECT_EQ(kernel_truncate("file", 0), code(30));
    EXPECT_EQ(kernel_rename("/app0/file", "/data/file"), code(30));
    // /data/file does not exist here, so the read-only target must be noticed before the missing
    // source; otherwise the answer would be code(2).
    EXPECT_EQ(kernel_rename("/data/file", "/app0/x"), code(30));
    // Shows that none of the refused calls had already truncated, moved or removed the file.
    EXPECT_EQ(filetest::read_host(app0 + "/file"), "original");
    EXPECT_EQ(read_guest("file"), "original");
    EXPECT_EQ(read_guest("/hostapp/file"), "original");
}

TEST_F(GuestFiles, WrittenBytesReadBackAfterClose) {
    // The umask belongs to the whole process. It is fixed for this one open, so that the mode
    // checked below does not depend on the environment, and then put back.
    const mode_t old_mask = umask(022);
    const int fd = kernel_open("/data/f", kWrite | kCreate | kTruncate, 0);
    umask(old_mask);
    ASSERT_GE(fd, 3);
    const std::string bytes = "the same bytes\n";
    EXPECT_EQ(kernel_write(fd, bytes.data(), bytes.size()), static_cast<s64>(bytes.size()));
    // Overwrites the first three bytes at a given offset, which is why the text read back begins
    // with "THE".
    EXPECT_EQ(kernel_pwrite(fd, "THE", 3, 0), 3);
    EXPECT_EQ(kernel_close(fd), 0);
    EXPECT_EQ(kernel_close(fd), code(9));
    EXPECT_EQ(read_guest("/data/f", 16), "THE same bytes\n");
    struct stat host{};
    ASSERT_EQ(stat((user + "/data/f").c_str(), &host), 0);
    // The open passed a mode of 0, yet the file is readable and writable for its owner: the host
    // file does not take that 0 as it stands.
    EXPECT_EQ(host.st_mode & 0777, 0644u);

    const int again = kernel_open("/data/f", kReadWrite, 0);
    ASSERT_GE(again, 3);
    EXPECT_EQ(kernel_lseek(again, 4, 0), 4);
    char buffer[8] = {};
    EXPECT_EQ(kernel_read(again, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "same");
    // The last argument selects the origin: 0 the start, 1 the current position, 2 the end. With
    // 15 bytes in the file, -2 from the end is position 13.
    EXPECT_EQ(kernel_lseek(again, -2, 2), static_cast<s64>(bytes.size()) - 2);
    // "THE same " is nine bytes long, so offset 9 is where "bytes" begins.
    EXPECT_EQ(kernel_pread(again, buffer, 3, 9), 3);
    EXPECT_EQ(std::string(buffer, 3), "byt");
    EXPECT_EQ(kernel_lseek(again, 0, 1), static_cast<s64>(bytes.size()) - 2); // pread left the position
    EXPECT_EQ(kernel_lseek(again, 0, 3), code(22));
    EXPECT_EQ(kernel_ftruncate(again, 3), 0);
    EXPECT_EQ(kernel_fsync(again), 0);
    EXPECT_EQ(kernel_close(again), 0);
    EXPECT_EQ(filetest::read_host(user + "/data/f"), "THE");
}

TEST_F(GuestFiles, StatRecords) {
    app_file("five", "12345");
    unsigned char record[120];
    // The filler makes a field that is never written show up: owner and group must be 0, and would
    // read as 0xAAAAAAAA if kernel_stat skipped them.
    std::memset(record, 0xAA, sizeof record);
    ASSERT_EQ(kernel_stat("five", record), 0);
    struct stat host{};
    ASSERT_EQ(stat((app0 + "/five").c_str(), &host), 0);
    EXPECT_EQ(field<u32>(record, 0), static_cast<u32>(host.st_dev));
    EXPECT_EQ(field<u32>(record, 4), static_cast<u32>(host.st_ino));
    EXPECT_EQ(field<u16>(record, 8), static_cast<u16>(host.st_mode));
    EXPECT_EQ(field<u16>(record, 10), 1u);
    EXPECT_EQ(field<u32>(record, 12), 0u); // owner
    EXPECT_EQ(field<u32>(record, 16), 0u); // group
    // Offsets 40 and 48 hold the seconds and nanoseconds of the last modification, and 72 holds
    // the size in bytes.
    EXPECT_EQ(field<s64>(record, 40), static_cast<s64>(host.st_mtim.tv_sec));
    EXPECT_EQ(field<s64>(record, 48), static_cast<s64>(host.st_mtim.tv_nsec));
    EXPECT_EQ(field<s64>(record, 72), 5);
    EXPECT_EQ(field<s64>(record, 80), static_cast<s64>(host.st_blocks));
    EXPECT_EQ(field<u32>(record, 88), static_cast<u32>(host.st_blksize));
    EXPECT_EQ(field<s64>(record, 104), field<s64>(record, 56)); // birth = change
    EXPECT_EQ(field<s64>(record, 112), field<s64>(record, 64));

    const int fd = kernel_open("/app0/five", kRead, 0);
    unsigned char by_descriptor[120];
    ASSERT_EQ(kernel_fstat(fd, by_descriptor), 0);
    // The second buffer is not filled beforehand, so the comparison can only be relied on if both
    // calls write all 120 bytes, the gaps between fields included.
    EXPECT_EQ(std::memcmp(record, by_descriptor, sizeof record), 0);
    EXPECT_EQ(kernel_fstat(fd, nullptr), code(14));
    kernel_close(fd);
    EXPECT_EQ(kernel_stat("/app0", record), 0);
    // The type bits have the same values on the host and in the guest, so the host's macro can
    // test the guest's mode.
    EXPECT_TRUE(S_ISDIR(field<u16>(record, 8)));
    EXPECT_EQ(kernel_stat("missing", record), code(2));
    EXPECT_EQ(kernel_check_reachability("five"), 0);
    EXPECT_EQ(kernel_check_reachability("missing"), code(2));
    EXPECT_EQ(posix_access("five", 4), 0);
    *guest_errno_location() = 0;
    EXPECT_EQ(posix_stat("missing", record), -1);
    EXPECT_EQ(*guest_errno_location(), 2u);
}

TEST_F(GuestFiles, PathOperations) {
    EXPECT_EQ(kernel_mkdir("/data/dir", 0), 0);
    struct stat host{};
    ASSERT_EQ(stat((user + "/data/dir").c_str(), &host), 0);
    EXPECT_TRUE(S_ISDIR(host.st_mode));
    EXPECT_EQ(kernel_mkdir("/data/dir", 0), code(17));
    data_file("dir/a", "a");
    EXPECT_EQ(kernel_rmdir("/data/dir"), code(66)); // not empty: host 39
    // Source and target are in different guest mounts, but both are folders below the user folder
    // on the host.
    EXPECT_EQ(kernel_rename("/data/dir/a", "/temp0/b"), 0);
    EXPECT_EQ(filetest::read_host(user + "/temp0/b"), "a");
    EXPECT_EQ(kernel_truncate("/temp0/b", 0), 0);
    EXPECT_EQ(filetest::read_host(user + "/temp0/b"), "");
    EXPECT_EQ(kernel_unlink("/temp0/b"), 0);
    EXPECT_EQ(kernel_unlink("/temp0/b"), code(2));
    // The trailing slash must not keep the folder from being found.
    EXPECT_EQ(kernel_rmdir("/data/dir/"), 0);
    *guest_errno_location() = 0;
    EXPECT_EQ(posix_rmdir("/data/dir"), -1);
    EXPECT_EQ(*guest_errno_location(), 2u);
    // A mount root always exists.
    EXPECT_EQ(kernel_mkdir("/data", 0), code(17));
    EXPECT_EQ(posix_mkdir("/temp0/", 0777), -1);
    EXPECT_EQ(*guest_errno_location(), 17u);
    // A mount root is refused as busy (16), not as missing or not empty.
    EXPECT_EQ(kernel_rmdir("/data"), code(16));
}

// Only the permission bits of the game's modes reach the host: no set-id or
// sticky files or folders.
TEST_F(GuestFiles, ModesAreMaskedToThePermissionBits) {
    // With an empty umask the host removes no bits by itself, so what is missing from the modes
    // below was removed by the guest calls: 07755 becomes 0755 and 03775 becomes 0775.
    const mode_t old_mask = umask(0);
    // 0x201 is kWrite with kCreate.
    const int fd = kernel_open("/data/suid", 0x201, 07755);
    EXPECT_GE(fd, 0);
    kernel_close(fd);
    EXPECT_EQ(kernel_mkdir("/data/sticky", 03775), 0);
    umask(old_mask);
    struct stat host{};
    ASSERT_EQ(stat((user + "/data/suid").c_str(), &host), 0);
    EXPECT_EQ(host.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((user + "/data/sticky").c_str(), &host), 0);
    EXPECT_EQ(host.st_mode & 07777, 0775u);
}

// The counters as the report prints them: opened, reads, bytes, writes, not found.
std::vector<unsigned long long> report_counters(const std::string& line) {
    unsigned long long v[5] = {};
    // All five numbers must be found; a line of another form gives an empty vector, which counted
    // passes on as a failure.
    if (std::sscanf(line.c_str(), "Runtime: files opened=%llu, reads=%llu (%llu bytes), writes=%llu, not found=%llu",
                    &v[0], &v[1], &v[2], &v[3], &v[4]) != 5) {
        return {};
    }
    // The braces hold two pointers, not two numbers, so the vector is built from the range and has
    // five elements.
    return {v, v + 5};
}

// Runs fn between two reports and gives what the counters grew by, and the
// lines printed in between.
std::vector<unsigned long long> counted(const std::function<void()>& fn, std::vector<std::string>* lines) {
    const kwtest::Result r = kwtest::run_in_child([&] {
        runtime_file_report();
        // fn may write straight to descriptor 1, past the stdio buffer. Without the flush the
        // first report could come out after those bytes and no longer be the front line.
        std::fflush(stdout);
        fn();
        std::fflush(stdout);
        runtime_file_report();
        return 0;
    });
    *lines = kwtest::lines_of(r.out);
    // Both reports must be there before front and back are read. An empty result cannot equal a
    // caller's five expected numbers.
    if (lines->size() < 2) {
        return {};
    }
    const auto before = report_counters(lines->front());
    const auto after = report_counters(lines->back());
    // Taking off the two reports leaves just what was printed between them.
    lines->erase(lines->begin());
    lines->pop_back();
    if (before.size() != 5 || after.size() != 5) {
        return {};
    }
    std::vector<unsigned long long> delta(5);
    for (int i = 0; i < 5; ++i) {
        // Only the growth counts, so whatever the counters held before the first report drops out.
        delta[i] = after[i] - before[i];
    }
    return delta;
}

TEST_F(GuestFiles, NotFoundIsCountedAndPrinted) {
    std::vector<std::string> lines;
    const auto delta = counted(
        [] {
            kernel_open("/data/missing", 0, 0);
            posix_open("missing.bin", 0, 0);
        },
        &lines);
    // Only the fifth counter moves: a failed open counts as not found, not as opened, in the
    // console form and the POSIX form alike.
    EXPECT_EQ(delta, (std::vector<unsigned long long>{0, 0, 0, 0, 2}));
    EXPECT_EQ(lines, (std::vector<std::string>{"Runtime: open(/data/missing) -> not found",
                                               "Runtime: open(missing.bin) -> not found"}));
    // The counted run drops the return values, so the same two opens are repeated here for their
    // error codes.
    EXPECT_EQ(kernel_open("/data/missing", 0, 0), code(2));
    *guest_errno_location() = 0;
    EXPECT_EQ(posix_open("missing.bin", 0, 0), -1);
    EXPECT_EQ(*guest_errno_location(), 2u);
}

TEST_F(GuestFiles, ReportCountsOpensReadsAndWrites) {
    app_file("f", "0123456789");
    std::vector<std::string> lines;
    const auto delta = counted(
        [] {
            const int fd = kernel_open("/app0/f", 0, 0);
            char buffer[4];
            kernel_read(fd, buffer, 4);
            // The file has ten bytes, so reading four at offset 8 gives two.
            kernel_pread(fd, buffer, 4, 8);
            kernel_read(fd, buffer, 0);
            kernel_read(fd, nullptr, 4); // failed: not counted
            kernel_close(fd);
            kernel_write(1, "x\n", 2);
        },
        &lines);
    // Three reads are counted, the one of zero bytes among them, with 4 + 2 + 0 = 6 bytes. The
    // write to descriptor 1 is the one write, and its text is the line checked next.
    EXPECT_EQ(delta, (std::vector<unsigned long long>{1, 3, 6, 1, 0}));
    EXPECT_EQ(lines, std::vector<std::string>{"x"});
}

TEST_F(GuestFiles, BadDescriptors) {
    char buffer[16];
    // The calls run while the table is built, and the loop only compares. Descriptor 3 is the
    // first one a file could get and none is open; 1024 and 4096 lie past the last slot. Seeking
    // on the standard stream 1 is answered like an unknown descriptor.
    const struct {
        const char* what;
        s64 result;
        s64 expected;
    } cases[] = {
        {"read 500", kernel_read(500, buffer, 1), code(9)},
        {"read -1", kernel_read(-1, buffer, 1), code(9)},
        {"read 4096", kernel_read(4096, buffer, 1), code(9)},
        {"pread 77", kernel_pread(77, buffer, 1, 0), code(9)},
        {"write 77", kernel_write(77, buffer, 1), code(9)},
        {"pwrite 77", kernel_pwrite(77, buffer, 1, 0), code(9)},
        {"close 3", kernel_close(3), code(9)},
        {"close 1024", kernel_close(1024), code(9)},
        {"lseek 1", kernel_lseek(1, 0, 0), code(9)},
        {"lseek 77", kernel_lseek(77, 0, 0), code(9)},
        {"fstat 77", kernel_fstat(77, buffer), code(9)},
        {"fsync 77", kernel_fsync(77), code(9)},
        {"ftruncate 77", kernel_ftruncate(77, 0), code(9)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
    // 64-bit results carry the code sign-extended, as the game tests it.
    EXPECT_LT(kernel_read(500, buffer, 1), 0);
    *guest_errno_location() = 0;
    EXPECT_EQ(posix_read(500, buffer, 1), -1);
    EXPECT_EQ(*guest_errno_location(), 9u);
}

TEST_F(GuestFiles, StandardStreamsAreTheHosts) {
    // Runs in a child so that its two output streams can be captured apart. Statuses 1 to 3 tell
    // which step failed.
    const kwtest::Result r = kwtest::run_in_child([] {
        // Closing a standard stream reports success but must leave the host's stream open, or the
        // writes below would go nowhere.
        if (kernel_close(1) != 0 || kernel_close(2) != 0 || posix_close(0) != 0) {
            return 1;
        }
        const char out[] = "guest says hello\n";
        const char err[] = "guest complains\n";
        if (kernel_write(1, out, sizeof out - 1) != static_cast<s64>(sizeof out - 1)) {
            return 2;
        }
        if (posix_write(2, err, sizeof err - 1) != static_cast<s64>(sizeof err - 1)) {
            return 3;
        }
        std::printf("host still writes\n");
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "guest says hello\nhost still writes\n");
    EXPECT_EQ(r.err, "guest complains\n");
}

// Eight threads share the descriptor table: each opens files (by path, with
// many descriptors alive at once), reads them whole and by offset, checks
// the descriptor's size and closes it. A descriptor that two threads were
// handed at once, or a read through a slot that another thread reused,
// shows as wrong bytes.
TEST_F(GuestFiles, TableSharedByEightThreads) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    for (int t = 0; t < kThreads; ++t) {
        // Length and letter both depend on the thread: file 3 is 103 times 'd'. Bytes from another
        // thread's file therefore differ in either respect.
        app_file("f" + std::to_string(t), std::string(100 + t, static_cast<char>('a' + t)));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            const std::string name = "/app0/f" + std::to_string(t);
            const std::string expected(100 + t, static_cast<char>('a' + t));
            for (int round = 0; round < kRounds; ++round) {
                int fds[3];
                for (int& fd : fds) {
                    // All three are opened before the first is used, so up to 24 descriptors are
                    // alive at once and slots are constantly taken and given back.
                    fd = kernel_open(name.c_str(), 0, 0);
                }
                for (const int fd : fds) {
                    char buffer[256] = {};
                    unsigned char record[120] = {};
                    // The checks run in order and stop at the first that fails. The offset 99 + t
                    // is the file's last byte, and offset 72 of the record is its size.
                    const bool ok = fd >= 3 && kernel_read(fd, buffer, sizeof buffer) == 100 + t &&
                                    expected == std::string(buffer, 100 + t) &&
                                    kernel_pread(fd, buffer, 1, 99 + t) == 1 && buffer[0] == 'a' + t &&
                                    kernel_fstat(fd, record) == 0 && field<s64>(record, 72) == 100 + t &&
                                    kernel_close(fd) == 0;
                    failures += ok ? 0 : 1;
                }
            }
        });
    }
    // The threads only count failures; the assertion is made here, once all have ended.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// The listing of /proc/self/fd holds the descriptor that reads it as well. The number is thus
// useful only when compared with another call's, where that extra one cancels out.
std::size_t open_host_descriptors() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// A read held up between finding its descriptor and its host read (its
// destination page is read-only, and the fault handler waits) while another
// thread closes the descriptor and opens host files, which the host gives
// the freed number: the read still reads its own file, and the host
// descriptor is closed once it is done.
namespace paused_read {
// Set before the handler is installed, since the handler compares the fault address with it.
char* page;
// paused goes to 1 when the reader is stuck in the handler, and resume goes to 1 when the test
// lets it go on.
std::atomic<int> paused{0};
std::atomic<int> resume{0};

void on_fault(int, siginfo_t* info, void*) {
    char* const at = static_cast<char*>(info->si_addr);
    // A fault anywhere else is a real crash. Ending with status 90 keeps it from spinning here for
    // ever.
    if (at < page || at >= page + 4096) {
        _exit(90);
    }
    paused.store(1);
    // A plain spin on an atomic, because a signal handler must not take locks or wait on a
    // condition variable.
    while (resume.load() == 0) {
    }
    // Once the page is writable, returning from the handler repeats the write that faulted, and
    // the read carries on as if nothing had happened.
    mprotect(page, 4096, PROT_READ | PROT_WRITE);
}
} // namespace paused_read

TEST_F(GuestFiles, ACloseDuringAReadLeavesTheReadItsOwnFile) {
    data_file("mine", std::string(64, 'm'));
    const std::string other = root.write("other", std::string(64, 'o'));
    const kwtest::Result r = kwtest::run_in_child([&other] {
        using namespace paused_read;
        page = static_cast<char*>(mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        struct sigaction action{};
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGSEGV, &action, nullptr);
        // Taken before the guest open, so that the final count matches only if the read's host
        // descriptor has been closed too.
        const std::size_t before = open_host_descriptors();
        const int fd = kernel_open("/data/mine", 0, 0);
        s64 got = 0;
        // The read needs its own thread, as it stays in the fault handler until this one has
        // closed the descriptor.
        std::thread reader([&] { got = kernel_pread(fd, page, 64, 0); });
        while (paused.load() == 0) {
            std::this_thread::yield();
        }
        // The close must succeed at once and not wait for the read, which cannot finish until
        // resume is set further down.
        if (kernel_close(fd) != 0) {
            return 1;
        }
        // The host hands out its lowest free numbers: a few opens take the
        // one the close gave back.
        int hosts[4];
        for (int& host : hosts) {
            host = open(other.c_str(), O_RDONLY | O_CLOEXEC);
        }
        // Only now, with the host files open, may the read continue. Earlier, the freed number
        // might not yet belong to another file.
        resume.store(1);
        reader.join();
        for (const int host : hosts) {
            close(host);
        }
        // Any 'o' in the page would mean that the read went through the reused number to the other
        // file.
        if (got != 64 || std::string(page, 64) != std::string(64, 'm')) {
            std::fprintf(stderr, "read %lld bytes: %.64s\n", static_cast<long long>(got), page);
            return 2;
        }
        // Status 3 means that the count of open host descriptors changed, for example because the
        // read's own was never closed.
        return open_host_descriptors() == before ? 0 : 3;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Readers racing the close of their descriptor from several threads, with
// the host handing the freed number straight to another file: each read
// gives its own file's bytes or fails, the reads are counted exactly, and
// no host descriptor is left open.
TEST_F(GuestFiles, ReadsRacingACloseAreCountedAndLeaveNothingOpen) {
    constexpr int kRounds = 100;
    constexpr int kReaders = 4;
    data_file("mine", std::string(64, 'm'));
    const std::string other = root.write("other", std::string(64, 'o'));
    std::vector<std::string> lines;
    // Runs in a child: what it saw comes back as a line.
    const auto delta = counted(
        [&] {
            std::atomic<int> foreign{0};
            std::atomic<unsigned long long> good_reads{0};
            const std::size_t before = open_host_descriptors();
            for (int round = 0; round < kRounds; ++round) {
                const int fd = kernel_open("/data/mine", 0, 0);
                std::atomic<int> started{0};
                std::vector<std::thread> readers;
                for (int t = 0; t < kReaders; ++t) {
                    // fd is copied, while the counters are captured by reference. That works
                    // because all readers are joined before the round's variables go away.
                    readers.emplace_back([&, fd] {
                        started.fetch_add(1);
                        char buffer[64];
                        // The file stays 64 bytes long and each read starts at offset 0, so only
                        // the close ends this loop.
                        while (kernel_pread(fd, buffer, sizeof buffer, 0) == 64) {
                            good_reads.fetch_add(1);
                            if (std::string(buffer, 64) != std::string(64, 'm')) {
                                foreign.fetch_add(1);
                            }
                        }
                    });
                }
                // Waits until all four readers run, so that the close falls among their reads and
                // not before them.
                while (started.load() < kReaders) {
                    std::this_thread::yield();
                }
                kernel_close(fd);
                int hosts[4];
                for (int& host : hosts) {
                    // Opened while readers may still be reading, so that a number freed too early
                    // would lead them to the 'o' bytes.
                    host = open(other.c_str(), O_RDONLY | O_CLOEXEC);
                }
                for (std::thread& t : readers) {
                    t.join();
                }
                for (const int host : hosts) {
                    close(host);
                }
            }
            // The variables changed in the child are not visible to the test, so the results
            // travel as text. By now the readers are joined and the host files closed, so any
            // difference is a leak.
            std::printf("foreign=%d leaked=%zu reads=%llu\n", foreign.load(), open_host_descriptors() - before,
                        good_reads.load());
        },
        &lines);
    ASSERT_EQ(lines.size(), 1u);
    int foreign = -1;
    std::size_t leaked = 1;
    unsigned long long reads = 0;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "foreign=%d leaked=%zu reads=%llu", &foreign, &leaked, &reads), 3);
    EXPECT_EQ(foreign, 0);
    EXPECT_EQ(leaked, 0u);
    ASSERT_EQ(delta.size(), 5u);
    // A reader counts just its full reads, so the failed read that ends each reader must not
    // appear in the report either.
    EXPECT_EQ(delta[1], reads);
    EXPECT_EQ(delta[2], reads * 64);
}

TEST_F(GuestFiles, AllSlotsInUse) {
    app_file("f", "f");
    const kwtest::Result r = kwtest::run_in_child([] {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        // Each guest file holds a host descriptor, so the soft limit is raised to the hard one.
        // Below 1200 the 1021 files and the process's own descriptors might not fit, and status 77
        // makes the test skip.
        limit.rlim_cur = limit.rlim_max;
        if (limit.rlim_max < 1200 || setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            return 77;
        }
        std::vector<int> fds;
        // Slots 3 to 1023 are 1021 descriptors. The same file is opened each time, and each open
        // still takes a slot of its own.
        for (int i = 0; i < 1021; ++i) {
            const int fd = kernel_open("f", 0, 0);
            if (fd < 3 || fd > 1023) {
                return 1;
            }
            fds.push_back(fd);
        }
        // Starting from an empty table the slots are handed out upwards, so the first is 3 and the
        // last 1023.
        if (fds.front() != 3 || fds.back() != 1023) {
            return 2;
        }
        // With the table full the answer is 24, too many open files, although the host could still
        // open more.
        if (kernel_open("f", 0, 0) != code(24)) {
            return 3;
        }
        *guest_errno_location() = 0;
        if (posix_open("f", 0, 0) != -1 || *guest_errno_location() != 24) {
            return 4;
        }
        // The lowest free slot is handed out again.
        kernel_close(500);
        return kernel_open("f", 0, 0) == 500 ? 0 : 5;
    });
    if (r.status == 77) {
        GTEST_SKIP() << "the host allows too few descriptors";
    }
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(GuestFiles, ReadsIntoBadMemoryFailCleanly) {
    app_file("f", std::string(10000, 'z'));
    const kwtest::Result r = kwtest::run_in_child([] {
        faults_install();
        const int fd = kernel_open("f", 0, 0);
        if (kernel_read(fd, nullptr, 10) != code(14)) {
            return 1;
        }
        void* page = mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        char* bytes = static_cast<char*>(page);
        // Of the three pages the first two stay writable and the third can only be read.
        mprotect(bytes + 2 * 4096, 4096, PROT_READ);
        // Starting at 4000, the read-only page at 8192 is reached after 4192 bytes. The file has
        // 10000 bytes, so the 9000 asked for are really there to be written.
        if (kernel_pread(fd, bytes + 4000, 9000, 0) != code(14)) { // runs into the read-only page
            return 2;
        }
        // This fills the writable part to its very last byte, 100 + 8092 = 8192, and must not be
        // refused because of the page behind it.
        if (kernel_read(fd, bytes + 100, 2 * 4096 - 100) != 2 * 4096 - 100 || bytes[100] != 'z' ||
            bytes[2 * 4096 - 1] != 'z') {
            return 3;
        }
        // A read of zero bytes gives 0, although 1908 bytes of the file are left.
        return kernel_read(fd, bytes, 0) == 0 ? 0 : 4;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// A read asks the host only for what the file can give: a regular file's
// bytes past the position, and for a FIFO what is there, so a stated size far
// beyond the buffer's memory succeeds.
TEST_F(GuestFiles, ReadsTouchOnlyWhatTheFileSupplies) {
    app_file("small", std::string(23, 's'));
    const std::string fifo = user + "/data/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const kwtest::Result r = kwtest::run_in_child([&] {
        faults_install();
        // One page, then a page without access.
        char* page = static_cast<char*>(mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        mprotect(page + 4096, 4096, PROT_NONE);
        // Only 64 bytes lie before the page without access, enough for the 23 the file gives but
        // far less than the sizes asked for.
        char* buffer = page + 4096 - 64;
        const int fd = kernel_open("small", 0, 0);
        if (kernel_read(fd, buffer, 1u << 20) != 23 || buffer[22] != 's') {
            return 1;
        }
        // The position is now 23, the end, so the next read gives 0. Offset 20 leaves three bytes,
        // and offset 100 is past the end and gives 0, not an error.
        if (kernel_read(fd, buffer, 1u << 20) != 0 || kernel_pread(fd, buffer, 1u << 20, 20) != 3 ||
            kernel_pread(fd, buffer, 1u << 20, 100) != 0) {
            return 2;
        }
        // The reader comes first and does not block, since opening a FIFO for reading normally
        // waits for a writer. With the reader there, the writer's open returns at once.
        const int reader = kernel_open("/data/fifo", 0x4, 0); // non-blocking
        const int writer = open(fifo.c_str(), O_WRONLY);
        if (reader < 0 || writer < 0 || write(writer, "0123456789", 10) != 10) {
            return 3;
        }
        if (kernel_read(reader, buffer, 10u << 20) != 10 || std::memcmp(buffer, "0123456789", 10) != 0) {
            return 4;
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Unreadable paths and unwritable records are answered with "bad address"
// in both forms; the game's directory listing stays where it was.
TEST_F(GuestFiles, BadPointersAreRefused) {
    app_file("f", "f");
    ASSERT_EQ(mkdir((app0 + "/dir").c_str(), 0755), 0);
    const kwtest::Result r = kwtest::run_in_child([] {
        faults_install();
        // An address that is not null but can be neither read nor written, so that a mere null
        // check would not catch it.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        char* bad = static_cast<char*>(page);
        const int fd = kernel_open("f", 0, 0);
        const int dir = kernel_open("dir", 0, 0);
        s64 base = 0;
        char st[120];
        std::vector<char> records(1024);
        const int bad_address = code(14);
        // The entries are evaluated from top to bottom, so each errno is looked at right after its
        // own call. The last entry relies on the failed listings before it: a base of 0 shows that
        // they did not move the position.
        const int results[] = {
            kernel_open(bad, 0, 0) == bad_address,
            kernel_stat(bad, st) == bad_address,
            kernel_stat("f", bad) == bad_address,
            kernel_fstat(fd, bad) == bad_address,
            kernel_rename(bad, "/data/x") == bad_address,
            kernel_rename("/data/x", bad) == bad_address,
            kernel_mkdir(bad, 0) == bad_address,
            kernel_unlink(bad) == bad_address,
            kernel_getdirentries(dir, bad, 1024, nullptr) == bad_address,
            kernel_getdirentries(dir, records.data(), 1024, reinterpret_cast<s64*>(bad)) == bad_address,
            posix_open(bad, 0, 0) == -1 && *guest_errno_location() == 14,
            posix_stat("f", bad) == -1 && *guest_errno_location() == 14,
            posix_getdirentries(dir, bad, 1024, nullptr) == -1 && *guest_errno_location() == 14,
            kernel_getdirentries(dir, records.data(), 1024, &base) > 0 && base == 0,
        };
        for (std::size_t i = 0; i < sizeof results / sizeof results[0]; ++i) {
            if (!results[i]) {
                // The status names the entry, counted from 10: 13 is the fourth, kernel_fstat into
                // the bad page.
                return 10 + static_cast<int>(i);
            }
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// The game reaches the functions through the resolver by import name.
TEST(FileResolver, BindsBySdkName) {
    // The plain and underscored names lead to the POSIX forms, the sceKernel names to the console
    // forms. A mix-up would give the game errors in the wrong form.
    const struct {
        const char* sdk;
        const void* function;
    } cases[] = {
        {"sceKernelOpen", reinterpret_cast<const void*>(&kernel_open)},
        {"sceKernelRead", reinterpret_cast<const void*>(&kernel_read)},
        {"_read", reinterpret_cast<const void*>(&posix_read)},
        {"_write", reinterpret_cast<const void*>(&posix_write)},
        {"sceKernelGetdirentries", reinterpret_cast<const void*>(&kernel_getdirentries)},
        {"fstat", reinterpret_cast<const void*>(&posix_fstat)},
        {"stat", reinterpret_cast<const void*>(&posix_stat)},
        {"rename", reinterpret_cast<const void*>(&posix_rename)},
        {"mkdir", reinterpret_cast<const void*>(&posix_mkdir)},
        {"rmdir", reinterpret_cast<const void*>(&posix_rmdir)},
        {"sceKernelUnlink", reinterpret_cast<const void*>(&kernel_unlink)},
        {"sceKernelFsync", reinterpret_cast<const void*>(&kernel_fsync)},
    };
    int bound = 0;
    for (const auto& c : cases) {
        const import_name_row* row = nullptr;
        for (std::size_t i = 0; i < import_name_count; ++i) {
            // The resolver takes the import name, so the readable name is first looked up in the
            // table to get it.
            if (std::strcmp(import_names[i].sdk_name, c.sdk) == 0) {
                row = &import_names[i];
                break;
            }
        }
        // Stops the test here, because row is dereferenced next.
        ASSERT_NE(row, nullptr) << c.sdk;
        EXPECT_EQ(runtime_file_resolve(row->import_name), c.function) << c.sdk;
        ++bound;
    }
    EXPECT_EQ(bound, 12);
    EXPECT_EQ(runtime_file_resolve("notAnImport#libkernel"), nullptr);
    // Other libraries' names are not the file system's.
    for (std::size_t i = 0; i < import_name_count; ++i) {
        // This name belongs to the same import table but to no file function, so the resolver must
        // answer null and not claim it.
        if (std::strcmp(import_names[i].sdk_name, "sceKernelUsleep") == 0) {
            EXPECT_EQ(runtime_file_resolve(import_names[i].import_name), nullptr);
        }
    }
}

} // namespace
