// Translation of guest paths through the mounts, the mount table, the links
// the user placed and the refusal of ".." components.
#include <fcntl.h>

#include <functional>

#include "guest_files_fixture.h"

namespace {

using filetest::code;
using filetest::GuestFiles;
using namespace guest_files;

// Gives one string for either outcome, so a test can compare a whole translation at once: the host
// path when the call returns 0, otherwise "error " plus the number, such as "error 2" for a path
// that no mount holds. The raw number also goes to result when the caller passes a pointer.
std::string translated(const char* guest, int* result = nullptr) {
    char out[1024] = {};
    const int r = runtime_file_translate(guest, out, sizeof out);
    if (result) {
        *result = r;
    }
    return r == 0 ? std::string(out) : "error " + std::to_string(r);
}

// A relative guest path lands in app0, and /hostapp reaches the same host folder as /app0. The
// names "a..b", "..x" and "..." must pass through untouched, because only a component that is
// exactly ".." is refused.
TEST_F(GuestFiles, TranslatesThroughTheMounts) {
    const struct {
        const char* guest;
        std::string host;
    } cases[] = {
        {"eboot.bin", app0 + "/eboot.bin"},
        {"sce_sys/param.sfo", app0 + "/sce_sys/param.sfo"},
        {"/app0/eboot.bin", app0 + "/eboot.bin"},
        {"/app0", app0},
        {"/hostapp/x/y", app0 + "/x/y"},
        {"/app0/a..b", app0 + "/a..b"},
        {"/app0/..x/...", app0 + "/..x/..."},
        {"/data/f", user + "/data/f"},
        {"/temp0/t", user + "/temp0/t"},
        {"/download0/d", user + "/download0/d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(translated(c.guest), c.host) << c.guest;
    }
    EXPECT_STREQ(runtime_file_user_dir(), user.c_str());
    // The test creates none of these three folders, so they must already exist on the host once
    // the fixture is set up.
    for (const char* name : {"temp0", "download0", "data"}) {
        struct stat st{};
        EXPECT_EQ(stat((user + "/" + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
    }
}

TEST_F(GuestFiles, LongestMountOnAPathBoundaryWins) {
    const std::string other = root.file("other");
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    // This mount nests inside /data, so /data/x/y matches two prefixes and the longer one has to
    // win. /data/xy shares the characters "/data/x" but not the component, so it stays with /data;
    // /datax fails the same boundary check against /data and has no mount left.
    mount("/data/x", other);
    EXPECT_EQ(translated("/data/xy"), user + "/data/xy");
    EXPECT_EQ(translated("/data/x/y"), other + "/y");
    EXPECT_EQ(translated("/data/x"), other);
    EXPECT_EQ(translated("/datax"), "error 2");
    // A later mount of the same prefix replaces the host path.
    mount("/data/x", root.path());
    EXPECT_EQ(translated("/data/x/y"), root.path() + "/y");
}

// A ".." is refused even where it would stay inside the mount, as in /data/a/../b: the path is not
// normalised first. Empty and null paths give 2, the same number as a path without a mount.
TEST_F(GuestFiles, RefusedPaths) {
    const struct {
        const char* guest;
        int result;
    } cases[] = {
        {"/app0/../x", 13}, {"/data/a/../b", 13}, {"..", 13},          {"../x", 13}, {"/data/..", 13},
        {"a/../../b", 13},  {"/hostapp/..", 13},  {"/data/./../f", 13}, {"", 2},     {nullptr, 2},
    };
    for (const auto& c : cases) {
        // Starts at a value that no case expects, so a result left unwritten cannot pass.
        int r = -1;
        translated(c.guest, &r);
        EXPECT_EQ(r, c.result) << (c.guest ? c.guest : "(null)");
    }
    // The guest path alone is longer than these 8 bytes, so the host path cannot fit and the call
    // must report 36 instead of returning a cut-off path. The 1100-character name does the same to
    // the 1024-byte buffer in translated().
    char small[8];
    EXPECT_EQ(runtime_file_translate("/data/long-enough", small, sizeof small), 36);
    EXPECT_EQ(translated(("/data/" + std::string(1100, 'n')).c_str()), "error 36");
}

TEST_F(GuestFiles, UnmountedPathPrintsAndGivesNotFound) {
    const kwtest::Result r = kwtest::run_in_child([] {
        if (kernel_open("/etc/passwd", 0, 0) != code(2)) {
            return 1;
        }
        // The null buffer must be reported (14) ahead of the missing mount. The exact comparison
        // of r.err below also depends on this: looking up /nowhere/x would print a second line.
        return kernel_stat("/nowhere/x", nullptr) == code(14) ? 0 : 2;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Runtime: no mount for guest path /etc/passwd\n");
}

TEST_F(GuestFiles, MountTableLimits) {
    // The longest prefix accepted is 63 characters and the longest host path 511. The first two
    // calls are one over each limit, and the mount() below sits exactly on both.
    EXPECT_EQ(runtime_file_mount(std::string(64, 'p').c_str(), "/tmp"), -1);
    EXPECT_EQ(runtime_file_mount("/p", std::string(512, 'h').c_str()), -1);
    EXPECT_EQ(runtime_file_mount(nullptr, "/tmp"), -1);
    mount("/" + std::string(62, 'p'), std::string(511, 'h'));
    // configure made five mounts, the line above one: ten more fit.
    for (int i = 0; i < 10; ++i) {
        mount("/m" + std::to_string(i), root.path());
    }
    // The table is full at 5 + 1 + 10 = 16 entries, so a seventeenth prefix is refused, while a
    // known prefix such as /m3 needs no new slot.
    EXPECT_EQ(runtime_file_mount("/one-too-many", "/tmp"), -1);
    EXPECT_EQ(runtime_file_mount("/m3", app0.c_str()), 0); // replacing still works when full
    EXPECT_EQ(translated("/m3/f"), app0 + "/f");
    runtime_file_unmount("/m0");
    EXPECT_EQ(translated("/m0/f"), "error 2");
    EXPECT_EQ(translated("/m9/f"), root.path() + "/f"); // the last entry moved into the gap
    // Unmounting /m0 left 15 entries, so one new prefix fits again. It is mounted without the
    // fixture's mount(), hence the entry added to extra_mounts by hand.
    EXPECT_EQ(runtime_file_mount("/again", "/tmp"), 0);
    extra_mounts.push_back("/again");
}

// Links the user placed inside a mount are followed wherever they lead (the
// guest cannot make links); ".." in a guest path and paths that no mount
// holds are refused, with a line on standard error, and touch nothing.
// The game's folders follow the user's links wherever they lead; the user
// directory's mounts follow only those that stay inside the mount.
TEST_F(GuestFiles, FollowsGameLinksKeepsUserLinksInsideAndRefusesParentComponents) {
    const std::string outside = root.file("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    root.write("outside/secret", "secret");
    ASSERT_EQ(mkdir((app0 + "/sub").c_str(), 0755), 0);
    app_file("sub/inner.txt", "inner");
    const std::string data = user + "/data";
    ASSERT_EQ(symlink(outside.c_str(), (app0 + "/out").c_str()), 0);
    ASSERT_EQ(symlink("sub", (app0 + "/inner").c_str()), 0);
    // The ".." here is in the link's target, not in the guest path, so it is allowed.
    ASSERT_EQ(symlink("sub/../sub/inner.txt", (app0 + "/roundabout").c_str()), 0);
    // A relative target is resolved from the folder holding the link: two levels up from user/data
    // is the folder that contains user.
    ASSERT_EQ(symlink("../../outside/secret", (data + "/esc").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", (data + "/outdir").c_str()), 0);
    // Passes through /proc/self/root, which the kernel resolves itself as a magic link. Opening
    // through it must fail with 62 even under /app0, where ordinary links out of the mount are
    // followed.
    ASSERT_EQ(symlink("/proc/self/root/etc", (app0 + "/proc").c_str()), 0);
    ASSERT_EQ(mkdir((data + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("sub", (data + "/inside").c_str()), 0);
    data_file("f", "f");

    char st[120];
    struct Case {
        const char* what;
        std::function<int()> call;
        int expected;
        const char* line; // on standard error, or null
    };
    // The cases share one tree on disk, so their order matters: unlinking /data/esc comes last
    // because earlier cases need that link. A doubled slash inside /app0 stays in the mount and
    // simply finds no file, while a leading one matches no mount. A mount's own root cannot be
    // removed, with or without a trailing slash.
    const Case cases[] = {
        {"open /app0/out/secret", [] { return kernel_close(kernel_open("/app0/out/secret", 0, 0)); }, 0, nullptr},
        {"stat /data/esc", [&] { return kernel_stat("/data/esc", st); }, code(13),
         "Runtime: refused guest path /data/esc (a link out of its mount)"},
        {"open /data/esc for writing", [] { return kernel_open("/data/esc", 0x601, 0); }, code(13),
         "Runtime: refused guest path /data/esc (a link out of its mount)"},
        {"write /data/inside/made (a link that stays inside)",
         [] {
             // Returning a negative fd unchanged reports the error of the open itself, not that of
             // closing a bad descriptor.
             const int fd = kernel_open("/data/inside/made", 0x601, 0);
             return fd < 0 ? fd : kernel_close(fd);
         },
         0, nullptr},
        {"stat /app0/out", [&] { return kernel_stat("/app0/out", st); }, 0, nullptr},
        {"mkdir /data/outdir/made", [] { return kernel_mkdir("/data/outdir/made", 0); }, code(13),
         "Runtime: refused guest path /data/outdir/made (a link out of its mount)"},
        {"stat /app0/inner/inner.txt", [&] { return kernel_stat("/app0/inner/inner.txt", st); }, 0, nullptr},
        {"stat /app0/roundabout", [&] { return kernel_stat("/app0/roundabout", st); }, 0, nullptr},
        {"open /app0/proc/passwd (a magic link)", [] { return kernel_open("/app0/proc/passwd", 0, 0); }, code(62),
         nullptr},
        {"open /app0/../app0/sub/inner.txt", [] { return kernel_open("/app0/../app0/sub/inner.txt", 0, 0); },
         code(13), "Runtime: refused guest path /app0/../app0/sub/inner.txt (a \"..\" component)"},
        {"open ../outside/secret", [] { return kernel_open("../outside/secret", 0, 0); }, code(13),
         "Runtime: refused guest path ../outside/secret (a \"..\" component)"},
        {"mkdir /data/a/../../b", [] { return kernel_mkdir("/data/a/../../b", 0); }, code(13),
         "Runtime: refused guest path /data/a/../../b (a \"..\" component)"},
        {"rename to /data/..", [] { return kernel_rename("/data/f", "/data/.."); }, code(13),
         "Runtime: refused guest path /data/.. (a \"..\" component)"},
        {"open //etc/passwd", [] { return kernel_open("//etc/passwd", 0, 0); }, code(2),
         "Runtime: no mount for guest path //etc/passwd"},
        {"open the host path of the secret", [&] { return kernel_open((outside + "/secret").c_str(), 0, 0); },
         code(2), nullptr},
        {"open /app0//etc/passwd (inside)", [] { return kernel_open("/app0//etc/passwd", 0, 0); }, code(2),
         nullptr},
        {"rmdir /data", [] { return kernel_rmdir("/data"); }, code(16), nullptr},
        {"rmdir /temp0/", [] { return kernel_rmdir("/temp0/"); }, code(16), nullptr},
        {"unlink /data/esc (the link itself)", [] { return kernel_unlink("/data/esc"); }, 0, nullptr},
    };
    for (const Case& c : cases) {
        // The comparison happens inside the child because an exit status keeps only 8 bits, too
        // few to carry any int result back.
        const kwtest::Result r = kwtest::run_in_child([&] {
            const int got = c.call();
            std::fflush(nullptr);
            return got == c.expected ? 0 : 1;
        });
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        // A null line means that standard error is not checked, not that it must be empty.
        if (c.line) {
            EXPECT_NE(r.err.find(std::string(c.line) + "\n"), std::string::npos) << c.what << "\n" << r.err;
        }
    }
    EXPECT_EQ(read_guest("/app0/out/secret"), "secret");
    // The refused open of /data/esc for writing and the later unlink of that link must both leave
    // the target's content alone.
    EXPECT_EQ(filetest::read_host(outside + "/secret"), "secret");
    struct stat host{};
    EXPECT_NE(lstat((outside + "/made").c_str(), &host), 0);
    // The file created through /data/inside must appear in the real folder behind the link.
    EXPECT_EQ(lstat((data + "/sub/made").c_str(), &host), 0);
    EXPECT_NE(lstat((root.path() + "/b").c_str(), &host), 0);
    // The refused rename to /data/.. must leave its source in place.
    EXPECT_EQ(lstat((data + "/f").c_str(), &host), 0);
    EXPECT_EQ(read_guest("/app0/inner/inner.txt"), "inner");
}

} // namespace
