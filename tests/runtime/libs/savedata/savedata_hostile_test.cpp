// Save folders that were copied in from elsewhere: links that lead out of
// the user directory, odd names, FIFOs in place of files, a sparse save
// memory far larger than its set-up, temporaries of interrupted rewrites,
// and writes killed halfway. Driven through the bound entries and the
// guest file calls, each case in a child, since the library's state lives
// for the process.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bound_entry.h"
#include "child_check.h"
#include "guest_files.h"
#include "guest_files_entries.h"
#include "output.h"
#include "process.h"
#include "savedata.h"
#include "savedata_records.h"
#include "savedata_state.h"
#include "trophy.h"

namespace {

using kwtest::bound_entry;

// With truncation in the flags, an open that followed a link would empty the outside file at once,
// so the damage would show even if no write came after it.
constexpr int kOpenWriteNew = kOpenWriteOnly | kOpenCreate | kOpenTruncate;
// The value does not fit a positive int, so the cast makes it negative, and write_guest's test for
// fd < 0 takes it as a failed open. Its low byte, 0x0D, is 13, the number of EACCES.
constexpr int kRefused = static_cast<int>(0x8002000D); // EACCES
const std::string kOutsideBytes = "the outside file";

// The bound entries the cases call.
struct entries {
    // The initialisers look the entries up when the object is built. A hostile_user holds one, so
    // that happens in the parent, and the forked children inherit the pointers.
    s32 (*init)() = bound_entry<s32()>(runtime_savedata_resolve, "sceSaveDataInitialize3");
    s32 (*mount2)(const void*, void*) = bound_entry<s32(const void*, void*)>(runtime_savedata_resolve, "sceSaveDataMount2");
    s32 (*umount)(const char*) = bound_entry<s32(const char*)>(runtime_savedata_resolve, "sceSaveDataUmount");
    s32 (*set_param)(const char*, u32, const void*, u64) =
        bound_entry<s32(const char*, u32, const void*, u64)>(runtime_savedata_resolve, "sceSaveDataSetParam");
    s32 (*remove)(const void*) = bound_entry<s32(const void*)>(runtime_savedata_resolve, "sceSaveDataDelete");
    s32 (*search)(const void*, void*) =
        bound_entry<s32(const void*, void*)>(runtime_savedata_resolve, "sceSaveDataDirNameSearch");
    s32 (*setup)(s32, u64, const void*) =
        bound_entry<s32(s32, u64, const void*)>(runtime_savedata_resolve, "sceSaveDataSetupSaveDataMemory");
    s32 (*memory_set)(s32, const void*, u64, s64) =
        bound_entry<s32(s32, const void*, u64, s64)>(runtime_savedata_resolve, "sceSaveDataSetSaveDataMemory");
};

using savetest::delete_request;
using savetest::mount2_request;
using savetest::search_condition;
using savetest::search_result;

// A user folder with a save root, and folders outside it that no write of
// the game's may reach.
struct hostile_user {
    // The order of these members matters: they are initialised from top to bottom, and the later
    // paths are built from the earlier ones, such as root from user and user from dir.
    kwtest::TempDir dir;
    std::string app0 = dir.file("app0");
    std::string user = dir.file("user");
    std::string root = user + "/savedata/1/UNKNOWN";
    std::string outside = dir.file("outside");
    std::string outside_file = outside + "/file";
    std::string outside_dir = dir.file("outdir");
    entries e;

    hostile_user() {
        // Parents come before their children in this list because mkdir makes one level at a time.
        for (const std::string& d :
             {app0, user, user + "/data", user + "/savedata", user + "/savedata/1", root, outside, outside_dir}) {
            mkdir(d.c_str(), 0755);
        }
        dir.write("outside/file", kOutsideBytes);
        dir.write("outdir/keep", "keep");
    }
    // Makes a save as it lies on disk, a data folder and its ".sce_sys" sibling, so that a mount
    // without create bits finds it.
    void save(const std::string& name) const {
        mkdir((root + "/" + name).c_str(), 0755);
        mkdir((root + "/" + name + ".sce_sys").c_str(), 0755);
    }
    // In the child: the file system and the library as start-up leaves them.
    bool start() const { return runtime_file_configure(app0.c_str(), user.c_str()) == 0 && e.init() == 0; }
    s32 mount(const char* name, u32 mode) const {
        const mount2_request request{1, 0, name, 0, mode, {}};
        // The 64 bytes are the size of mount_result: 16 + 12 + 4 + 32. The mount point in it is
        // not read; the cases rely on the first mount of a process being /savedata0.
        char result[64] = {};
        return e.mount2(&request, result);
    }
    // Nothing of the game's reached the outside.
    void expect_outside_untouched() const {
        EXPECT_EQ(kwtest::read_file(outside_file), kOutsideBytes);
        // The dot entries are kept on purpose: if the folder could not be opened the set would be
        // empty and differ from the expected one, so a vanished folder fails the check.
        std::set<std::string> names;
        if (DIR* d = opendir(outside_dir.c_str())) {
            while (const dirent* entry = readdir(d)) {
                names.insert(entry->d_name);
            }
            closedir(d);
        }
        EXPECT_EQ(names, (std::set<std::string>{".", "..", "keep"}));
    }
};

// Each row in a child of its own over one prepared user folder.
TEST(SaveDataHostile, LinksOutOfTheUserDirectoryAndOddNames) {
    hostile_user u;
    // The rows share what is prepared here and run in order, so what one row writes or deletes
    // stays for the next. Rows that change a save therefore use different names.
    u.save("S");
    ASSERT_EQ(symlink(u.outside_file.c_str(), (u.root + "/S/SAVE.DAT").c_str()), 0);
    ASSERT_EQ(mkdir((u.root + "/S/inner").c_str(), 0755), 0);
    // This link is relative and stays inside the save, so it has to keep working: a write to sub/a
    // must arrive in inner/a.
    ASSERT_EQ(symlink("inner", (u.root + "/S/sub").c_str()), 0);
    ASSERT_EQ(mkdir((u.root + "/X").c_str(), 0755), 0);
    // Only the system folder of X is a link. The mount itself can succeed, and it is the parameter
    // write that would land outside.
    ASSERT_EQ(symlink(u.outside_dir.c_str(), (u.root + "/X.sce_sys").c_str()), 0);
    ASSERT_EQ(symlink(u.outside_dir.c_str(), (u.root + "/L").c_str()), 0);
    u.save("D");
    ASSERT_EQ(symlink(u.outside_file.c_str(), (u.root + "/D/link").c_str()), 0);
    ASSERT_EQ(symlink(u.outside_file.c_str(), (u.user + "/data/x").c_str()), 0);
    // Links in app0 are treated differently from those in the user directory: the row for
    // /app0/dlc expects the read through this one to succeed.
    ASSERT_EQ(symlink(u.outside_dir.c_str(), (u.app0 + "/dlc").c_str()), 0);

    // Returns the open's own error code, -1 for a short write and 0 when all ten bytes went in, so
    // a row can expect a refusal code or success from the same helper.
    const auto write_guest = [](const char* path) {
        const int fd = guest_files::kernel_open(path, kOpenWriteNew, 0);
        if (fd < 0) {
            return fd;
        }
        const s64 n = guest_files::kernel_write(fd, "game bytes", 10);
        guest_files::kernel_close(fd);
        return n == 10 ? 0 : -1;
    };
    struct row {
        const char* what;
        // A call that needs a mount gives -2 when the mount fails, which keeps that failure apart
        // from the result of the call under test.
        std::function<s32()> call;
        s32 expected;
        const char* line; // on standard error
    };
    const row rows[] = {
        {"SAVE.DAT -> outside file, open for write",
         [&] { return u.mount("S", 0) == 0 ? guest_files::kernel_open("/savedata0/SAVE.DAT", kOpenWriteNew, 0) : -2; },
         kRefused, "Runtime: refused guest path /savedata0/SAVE.DAT (a link out of its mount)"},
        {"sub -> folder inside the save, write sub/a",
         [&] { return u.mount("S", 0) == 0 ? write_guest("/savedata0/sub/a") : -2; }, 0, nullptr},
        {"X.sce_sys -> outside folder, set-param",
         [&] { return u.mount("X", 0x20) == 0 ? u.e.set_param("/savedata0", 1, "title", 5) : -2; },
         kSaveDataFileSystem, nullptr},
        {"L -> outside folder, mount without create bits", [&] { return u.mount("L", 0); }, kSaveDataNotFound,
         nullptr},
        {"L -> outside folder, mount with 0x20", [&] { return u.mount("L", 0x20); }, kSaveDataFileSystem, nullptr},
        {"a link to an outside file, delete",
         [&] {
             const delete_request request{1, 0, nullptr, "D"};
             return u.e.remove(&request);
         },
         0, nullptr},
        {"/data/x -> outside file, open for write", [&] { return guest_files::kernel_open("/data/x", kOpenWriteNew, 0); },
         kRefused, "Runtime: refused guest path /data/x (a link out of its mount)"},
        {"/app0/dlc -> outside folder, open for read",
         [&] {
             const int fd = guest_files::kernel_open("/app0/dlc/keep", kOpenReadOnly, 0);
             return fd < 0 ? fd : guest_files::kernel_close(fd);
         },
         0, nullptr},
        {"save name A.sce_sys, mount with 0x20", [&] { return u.mount("A.sce_sys", 0x20); }, kSaveDataBadArgument,
         nullptr},
    };
    for (const row& r : rows) {
        // A fresh child starts with nothing mounted, so row after row can mount at /savedata0
        // without an unmount. Status 90 means start-up failed, 1 that the call gave another result
        // than expected.
        const kwtest::Result got = kwtest::run_in_child([&] {
            if (!u.start()) {
                return 90;
            }
            const s32 result = r.call();
            std::fflush(nullptr);
            if (result != r.expected) {
                std::fprintf(stderr, "result 0x%x\n", static_cast<unsigned>(result));
                return 1;
            }
            return 0;
        });
        EXPECT_EQ(got.status, 0) << r.what << "\n" << got.out << got.err;
        if (r.line) {
            EXPECT_TRUE(kwtest::has_line(got.err, r.line)) << r.what << "\n" << got.err;
        }
    }
    // Checked once after the last row, since the outside folders are shared: damage done by any
    // row would still be visible here.
    u.expect_outside_untouched();
    EXPECT_EQ(kwtest::read_file(u.root + "/S/inner/a"), "game bytes");
    struct stat st{};
    // lstat looks at the link itself. The delete has to remove the link, while the check above has
    // shown that the file it points to kept its bytes.
    EXPECT_NE(lstat((u.root + "/D/link").c_str(), &st), 0);
    // The refused name must not have left a folder behind, although its mode asked for creation.
    EXPECT_NE(lstat((u.root + "/A.sce_sys").c_str(), &st), 0);
}

// A FIFO never answers a read: each call must still return, well within
// the child's alarm.
TEST(SaveDataHostile, FifosInPlaceOfFilesDoNotHang) {
    hostile_user u;
    u.save("F");
    const std::string param = u.root + "/F.sce_sys/param.bin";
    // A plain open of a FIFO for reading blocks until some writer opens it, so code that opens the
    // parameter file without looking at its type would hang here.
    ASSERT_EQ(mkfifo(param.c_str(), 0644), 0);
    ASSERT_EQ(mkdir((u.root + ".memory").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((u.root + ".memory/memory.dat").c_str(), 0644), 0);

    const kwtest::Result r = kwtest::run_in_child([&] {
        // SIGALRM ends the process by default, so a call that blocks fails the test after five
        // seconds instead of stalling the whole run.
        alarm(5);
        KW_CHILD_CHECK(u.start());
        char names[4][32] = {};
        // Filled with 0xEE so that the zeros checked below must have been written by the search
        // and can't be left over from the buffer.
        std::vector<u8> params(4 * kSaveParamBytes, 0xEE);
        const search_condition condition{1, 0, nullptr, nullptr, 0, 0};
        // There is room for four names and four parameter records, though one save exists. The
        // infos pointer is null, as this caller does not ask for them.
        search_result result{0, 0, names, 4, 0, params.data(), nullptr};
        KW_CHILD_CHECK(u.e.search(&condition, &result) == 0);
        KW_CHILD_CHECK(result.hits == 1 && result.set == 1 && std::strcmp(names[0], "F") == 0);
        // A save whose parameter file can't be read is still listed, with a record of zeros.
        KW_CHILD_CHECK(std::all_of(params.begin(), params.begin() + kSaveParamBytes, [](u8 b) { return b == 0; }));
        KW_CHILD_CHECK(u.mount("F", 0) == 0);
        // The title is written although a FIFO stands in the file's place. The parent then finds a
        // regular file under that name, so the FIFO was replaced and not written into.
        KW_CHILD_CHECK(u.e.set_param("/savedata0", 1, "Title", 5) == 0);
        // The save memory behaves differently from the parameters: a FIFO there makes set-up fail
        // with an error, and it is not replaced by a new file.
        KW_CHILD_CHECK(u.e.setup(1, 4096, nullptr) == kSaveDataFileSystem);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    struct stat st{};
    ASSERT_EQ(lstat(param.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The explicit length keeps the zero byte in the expected string, so the check covers the end
    // of the title too.
    EXPECT_EQ(kwtest::read_file(param).substr(0, 6), std::string("Title\0", 6));
}

// Set-up over a file far longer than the save memory reads and writes only
// the set-up size: the process stays small, the file stays sparse, and its
// tail keeps its bytes.
TEST(SaveDataHostile, AHugeSparseMemoryFileCostsOnlyTheSetUpSize) {
    hostile_user u;
    const std::string path = u.root + ".memory/memory.dat";
    ASSERT_EQ(mkdir((u.root + ".memory").c_str(), 0755), 0);
    // 768 MiB of file against 4 MiB of save memory, far enough apart for a read of the whole file
    // to stand out in the memory figures.
    constexpr u64 kFile = 768ull << 20, kSetUp = 4ull << 20;
    {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Growing the file this way leaves a hole that takes no disk blocks, which the block count
        // at the end relies on.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kFile)), 0);
        // The first mark lies one 4096-byte step past the set-up size and the second in the last
        // four bytes, so both a cut at the set-up size and a rewrite of the tail would be noticed.
        ASSERT_EQ(pwrite(fd, "TAIL", 4, static_cast<off_t>(kSetUp + 4096)), 4);
        ASSERT_EQ(pwrite(fd, "END!", 4, static_cast<off_t>(kFile - 4)), 4);
        close(fd);
    }
    const kwtest::Result r = kwtest::run_in_child([&] {
        KW_CHILD_CHECK(u.start());
        // The peak from here on: what the fork brought along does not count.
        const int clear = open("/proc/self/clear_refs", O_WRONLY);
        // On Linux, writing 5 here sets the process's peak resident size back to its present size.
        KW_CHILD_CHECK(clear >= 0 && write(clear, "5", 1) == 1);
        close(clear);
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        KW_CHILD_CHECK(u.e.setup(1, kSetUp, nullptr) == 0);
        // The text has 15 characters; the sixteenth byte written is the literal's closing zero,
        // which the expected string at the end includes.
        KW_CHILD_CHECK(u.e.memory_set(1, "sixteen bytes!!", 16, 1000) == 0);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        const long grown_kib = after.ru_maxrss - before.ru_maxrss;
        std::printf("peak grew by %ld KiB\n", grown_kib);
        // ru_maxrss counts in KiB on Linux, so the limit is 16 MiB: four times the set-up size,
        // which leaves room for copies, but far below the 768 MiB of the file.
        KW_CHILD_CHECK(grown_kib < 16 * 1024);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<u64>(st.st_size), kFile);
    // st_blocks counts units of 512 bytes. The bound of 1 MiB is below the 4 MiB set-up size, so
    // set-up may not write the memory back in full either, only the part that changed.
    EXPECT_LT(static_cast<u64>(st.st_blocks) * 512, 1ull << 20);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char tail[4], end[4], written[16];
    EXPECT_EQ(pread(fd, tail, 4, static_cast<off_t>(kSetUp + 4096)), 4);
    EXPECT_EQ(pread(fd, end, 4, static_cast<off_t>(kFile - 4)), 4);
    EXPECT_EQ(pread(fd, written, 16, 1000), 16);
    close(fd);
    EXPECT_EQ(std::string(tail, 4), "TAIL");
    EXPECT_EQ(std::string(end, 4), "END!");
    EXPECT_EQ(std::string(written, 16), std::string("sixteen bytes!!\0", 16));
}

// Kills a child that runs body until it is killed, after a delay that
// moves through the rounds, so the kills land everywhere in the writes.
void kill_during(int round, const std::function<void()>& body) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        // Ends a child whose body returned early. Without it the child would return into the test
        // and run the rest of it a second time; _exit also skips the exit handlers copied from the
        // parent.
        _exit(0);
    }
    // The delay runs from 2000 to 21999 microseconds: round 0 waits 2000, round 1 waits 9919,
    // round 2 waits 17838 and round 3 falls back to 5757. 7919 shares no factor with 20000, so the
    // rounds don't repeat a delay.
    usleep(static_cast<useconds_t>(2000 + (round * 7919) % 20000));
    kill(child, SIGKILL);
    int status = 0;
    // Once waitpid returns the child is gone, so the caller can read the files without a writer
    // still at work. A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
}

// 64-byte writes of alternating patterns killed 150 times: after each kill a
// new set-up finds every range wholly old or wholly new, and no journal.
TEST(SaveDataHostile, KilledMemoryWritesLeaveEachWriteWhole) {
    hostile_user u;
    constexpr u64 kMemory = 4096, kRange = 64;
    const std::string memory = u.root + ".memory/memory.dat";
    const std::string journal = u.root + ".memory/memory.dat.journal";
    for (int round = 0; round < 150; ++round) {
        kill_during(round, [&] {
            if (!u.start() || u.e.setup(1, kMemory, nullptr) != 0) {
                return;
            }
            u8 bytes[kRange];
            for (u64 i = 0;; ++i) {
                // The 4096 bytes hold 64 ranges, so the pattern changes after each full pass: i
                // from 0 to 63 writes 0x55, 64 to 127 writes 0xAA. A range is thus overwritten
                // with the other value, and a write cut in half would leave both in it.
                std::memset(bytes, (i / (kMemory / kRange)) % 2 ? 0xAA : 0x55, sizeof bytes);
                // The offset wraps with the pass: i = 65 writes at 64, the same place as i = 1.
                u.e.memory_set(1, bytes, kRange, static_cast<s64>((i % (kMemory / kRange)) * kRange));
            }
        });
        // Set-up is the step that finishes or drops an interrupted write, so it has to run in a
        // new process before the parent looks at the file.
        const kwtest::Result r = kwtest::run_in_child([&] { return u.start() && u.e.setup(1, kMemory, nullptr) == 0 ? 0 : 1; });
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string bytes = kwtest::read_file(memory);
        ASSERT_EQ(bytes.size(), kMemory) << "round " << round;
        for (u64 at = 0; at < kMemory; at += kRange) {
            const std::string range = bytes.substr(at, kRange);
            // A range is whole when its 64 bytes equal its first one. Which value it holds is not
            // checked, so a range of zeros that no write has reached passes as well.
            ASSERT_EQ(std::count(range.begin(), range.end(), range[0]), static_cast<long>(kRange))
                << "round " << round << ", range at " << at;
        }
        struct stat st{};
        ASSERT_NE(lstat(journal.c_str(), &st), 0) << "round " << round;
    }
}

// Every temporary "<name>.XXXXXX" under the user folder.
std::vector<std::string> temporaries_below(const std::string& folder) {
    std::vector<std::string> found;
    DIR* d = opendir(folder.c_str());
    if (!d) {
        return found;
    }
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = folder + "/" + name;
        struct stat st{};
        // lstat keeps the walk from following a link to a folder. If it fails, st stays zero and
        // the entry is not taken for a regular file below.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const std::vector<std::string> inner = temporaries_below(path);
            found.insert(found.end(), inner.begin(), inner.end());
        }
        const std::size_t dot = name.rfind('.');
        // A dot and six characters make 7. "param.bin.keep" has 5 from its last dot and
        // "memory.dat.journal" has 8, so neither counts; nor does a link, whatever its name.
        if (dot != std::string::npos && name.size() - dot == 7 && S_ISREG(st.st_mode)) {
            for (const char* target : {"param.bin", "icon0.png", "memory.dat", "trophies.dat"}) {
                if (name.compare(0, dot, target) == 0) {
                    found.push_back(path);
                }
            }
        }
    }
    closedir(d);
    return found;
}

// Rewrites killed halfway leave temporaries; the next mount, set-up and
// trophy load remove them, and only them.
TEST(SaveDataHostile, LeftoverTemporariesAreRemovedAndNothingElse) {
    hostile_user u;
    // The save is created by a child that ends normally, so the children killed below can mount it
    // with mode 0 and spend their time on rewrites.
    ASSERT_EQ(kwtest::run_in_child([&] { return u.start() && u.mount("S", 0x20) == 0 ? 0 : 1; }).status, 0);
    for (int round = 0; round < 30; ++round) {
        kill_during(round, [&] {
            if (!u.start() || u.mount("S", 0) != 0) {
                return;
            }
            for (;;) {
                u.e.set_param("/savedata0", 1, "killed", 6);
            }
        });
    }
    const std::string system = u.root + "/S.sce_sys";
    // What the code before the journal left, and names that are not temporaries.
    mkdir((u.root + ".memory").c_str(), 0755);
    const auto put = [](const std::string& path, const char* text) { std::ofstream(path) << text; };
    // These stand in the folders that the three clean-ups look after: the save memory's, the user
    // folder itself and the save's system folder. They also make sure there is something to
    // remove, even if no kill left a temporary.
    for (const std::string& path : {u.root + ".memory/memory.dat.Ab3xYz", u.root + ".memory/param.bin.Qw12er",
                                    u.user + "/trophies.dat.ZZ9911", system + "/icon0.png.abcdef"}) {
        put(path, "left");
    }
    put(system + "/param.bin.keep", "keep");
    // The link's name has exactly the form of a temporary. It must survive because it is a link,
    // not a regular file.
    ASSERT_EQ(symlink(u.outside_file.c_str(), (system + "/param.bin.ABCDEF").c_str()), 0);
    ASSERT_FALSE(temporaries_below(u.user).empty());

    const kwtest::Result r = kwtest::run_in_child([&] {
        // The mount covers the save's system folder and the set-up the memory folder. The trophy
        // file lies in the user folder and is loaded by the unlock below.
        KW_CHILD_CHECK(u.start() && u.mount("S", 0) == 0 && u.e.setup(1, 4096, nullptr) == 0);
        // The overlay's callbacks do nothing, so the unlock can run without anything to draw on.
        trophy_set_overlay({[] { return true; }, [](const char*, const char*, const void*, std::size_t) {},
                            [](const char* const*, const trophy_info*, int, const uint32_t*) {}});
        KW_CHILD_CHECK(trophy_unlock(1, 1, 3, nullptr) == 0);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> left = temporaries_below(u.user);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_EQ(kwtest::read_file(system + "/param.bin.keep"), "keep");
    // readlink writes no closing zero. The cleared buffer, with one byte held back, supplies it.
    char target[256] = {};
    EXPECT_GT(readlink((system + "/param.bin.ABCDEF").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), u.outside_file);
    u.expect_outside_untouched();
}

// What the sync seam saw on the real unmount path.
std::vector<std::string> synced;

TEST(SaveDataHostile, UnmountSyncsWhatTheGameWroteAndNoLinkTarget) {
    hostile_user u;
    u.save("S");
    ASSERT_EQ(mkdir((u.root + "/S/dir").c_str(), 0755), 0);
    // The game never opens this link, and neither its name nor its target may appear among the
    // synced paths.
    ASSERT_EQ(symlink(u.outside_file.c_str(), (u.root + "/S/out").c_str()), 0);
    const kwtest::Result r = kwtest::run_in_child([&] {
        KW_CHILD_CHECK(u.start() && u.mount("S", 0) == 0);
        for (const char* path : {"/savedata0/SAVE.DAT", "/savedata0/dir/b"}) {
            const int fd = guest_files::kernel_open(path, kOpenWriteNew, 0);
            KW_CHILD_CHECK(fd >= 0 && guest_files::kernel_write(fd, "x", 1) == 1);
            guest_files::kernel_close(fd);
        }
        // Installed after the writes and just before the unmount, so the list holds what the
        // unmount syncs. It fills the child's copy of the vector, which the parent can't see;
        // hence the printed lines that the parent parses.
        savedata_set_sync([](int, const char* relative) { synced.push_back(relative); });
        KW_CHILD_CHECK(u.e.umount("/savedata0") == 0);
        // Sorted because the order in which a folder is walked is not fixed, while the parent
        // compares an exact list.
        std::sort(synced.begin(), synced.end());
        for (const std::string& s : synced) {
            std::printf("synced: %s\n", s.c_str());
        }
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> seen;
    for (const std::string& line : kwtest::lines_of(r.out)) {
        if (line.rfind("synced: ", 0) == 0) {
            // 8 is the length of "synced: ".
            seen.push_back(line.substr(8));
        }
    }
    // The folders "." and "dir" belong in the list: a new file's name is stored in its folder,
    // which has to be synced as well for the file to be found after a crash.
    EXPECT_EQ(seen, (std::vector<std::string>{".", "SAVE.DAT", "dir", "dir/b"})) << r.out;
}

} // namespace
