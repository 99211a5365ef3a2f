/*
 * Drives parse_options with argument lists built from strings and checks the resulting options or
 * the exact refusal message. The parse helper lays the strings out like a program's argv, captures
 * what the parser prints in memory, and returns both together with the strings the options point
 * into. The tests cover the usage line, defaults, probe words, repeated options and the limits on
 * mounts and timeouts.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "options.h"

namespace {

struct Parsed {
    bool ok;
    runtime_options options;
    std::string err;
    // The options point into the arguments, as they point into argv in the
    // program, so the arguments live as long as the options.
    std::unique_ptr<std::vector<std::string>> args;
};

Parsed parse(std::vector<std::string> arguments) {
    Parsed p;
    // The strings live in a heap vector so that moving Parsed moves only the pointer to it. A
    // short string may keep its characters inside the string object, so moving the strings
    // themselves could leave boot_path and the other pointers dangling.
    p.args = std::make_unique<std::vector<std::string>>(std::move(arguments));
    std::vector<std::string>& args = *p.args;
    // This pointer array ends with the function; only the strings it points to live on, through
    // args.
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    // A real argv ends with a null pointer that argc does not count, and args.size() leaves it out
    // likewise.
    argv.push_back(nullptr);
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* err = open_memstream(&buffer, &size);
    p.ok = parse_options(static_cast<int>(args.size()), argv.data(), &p.options, err);
    // The buffer and its size are final only once the stream is flushed or closed, so this comes
    // before they are read. The buffer then belongs to the caller, hence the free.
    std::fclose(err);
    p.err.assign(buffer, size);
    std::free(buffer);
    return p;
}

// Numbers the mounts from 1, so a message shows which one was refused: a count of 2 adds --mount
// /g1=/h1 --mount /g2=/h2.
std::vector<std::string> with_mounts(int count) {
    std::vector<std::string> args = {"runtime", "boot.bin"};
    for (int i = 1; i <= count; ++i) {
        args.push_back("--mount");
        args.push_back("/g" + std::to_string(i) + "=/h" + std::to_string(i));
    }
    return args;
}

TEST(Options, NoArgumentPrintsTheUsageLine) {
    // The usage line repeats the program name exactly as given in the first argument.
    const Parsed p = parse({"./runtime"});
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.err,
              "Usage: ./runtime boot.bin [--cpu-only] [--strict-imports] [--check-imports] [--app0 dir] [--user dir] "
              "[--patches file] [--isa-rewrite file] [--mount guest=host]... [--timeout seconds] | --vulkan-only | "
              "--cpu-features | --gamepad | --displays\n");
}

TEST(Options, BootFileAloneHasTheDefaults) {
    const Parsed p = parse({"runtime", "boot.bin"});
    ASSERT_TRUE(p.ok);
    EXPECT_STREQ(p.options.boot_path, "boot.bin");
    EXPECT_EQ(p.options.timeout, 10u);
    EXPECT_EQ(p.options.probe, probe_kind::none);
    EXPECT_FALSE(p.options.cpu_only || p.options.strict_imports || p.options.check_imports);
    EXPECT_EQ(p.options.app0, nullptr);
    EXPECT_EQ(p.options.user, nullptr);
    EXPECT_EQ(p.options.mount_count, 0);
}

TEST(Options, ProbesOnlyAsTheSingleArgument) {
    const struct {
        const char* word;
        probe_kind kind;
    } probes[] = {{"--vulkan-only", probe_kind::vulkan_only},
                  {"--cpu-features", probe_kind::cpu_features},
                  {"--gamepad", probe_kind::gamepad},
                  {"--displays", probe_kind::displays}};
    for (const auto& probe : probes) {
        const Parsed alone = parse({"runtime", probe.word});
        ASSERT_TRUE(alone.ok) << probe.word;
        EXPECT_EQ(alone.options.probe, probe.kind) << probe.word;
        // After a boot file the same word is no longer a probe and is refused like any unknown
        // option.
        const Parsed after = parse({"runtime", "boot.bin", probe.word});
        EXPECT_FALSE(after.ok) << probe.word;
        EXPECT_EQ(after.err, std::string("Unknown option: ") + probe.word + "\n");
    }
}

TEST(Options, EveryOptionAndLaterOverridesEarlier) {
    // For options with one value the last one wins: --app0 a1 then a2 leaves a2, and --timeout 5
    // then 0 leaves 0, which is accepted. A mount is stored as the whole guest=host text, not
    // split.
    const Parsed p = parse({"runtime", "boot.bin", "--cpu-only", "--strict-imports", "--check-imports", "--app0", "a1",
                            "--app0", "a2", "--user", "u", "--patches", "p", "--isa-rewrite", "i", "--timeout", "5",
                            "--timeout", "0", "--mount", "/x=/y"});
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_TRUE(p.options.cpu_only && p.options.strict_imports && p.options.check_imports);
    EXPECT_STREQ(p.options.app0, "a2");
    EXPECT_STREQ(p.options.user, "u");
    EXPECT_STREQ(p.options.patches, "p");
    EXPECT_STREQ(p.options.isa_rewrite, "i");
    EXPECT_EQ(p.options.timeout, 0u);
    ASSERT_EQ(p.options.mount_count, 1);
    EXPECT_STREQ(p.options.mounts[0], "/x=/y");
}

TEST(Options, Refusals) {
    // An option that lacks its value at the end of the line is reported as unknown; a value that
    // is present but unusable gets a "Bad" message quoting it. Both sides of a mount must be
    // non-empty, and the ninth mount is the one named. 99999999999 is refused as too large: it
    // exceeds 4294967295, the largest 32-bit unsigned number.
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"runtime", "boot.bin", "--app0"}, "Unknown option: --app0\n"},
        {{"runtime", "boot.bin", "--mount"}, "Unknown option: --mount\n"},
        {{"runtime", "boot.bin", "--timeout"}, "Unknown option: --timeout\n"},
        {{"runtime", "boot.bin", "--bogus"}, "Unknown option: --bogus\n"},
        {{"runtime", "boot.bin", "--mount", "noequals"}, "Bad --mount (guest=host, at most 8): noequals\n"},
        {{"runtime", "boot.bin", "--mount", "=/host"}, "Bad --mount (guest=host, at most 8): =/host\n"},
        {{"runtime", "boot.bin", "--mount", "/guest="}, "Bad --mount (guest=host, at most 8): /guest=\n"},
        {with_mounts(9), "Bad --mount (guest=host, at most 8): /g9=/h9\n"},
        // A value strtoul would read as 0 would silently disable the watchdog.
        {{"runtime", "boot.bin", "--timeout", "ten"}, "Bad --timeout (decimal seconds): ten\n"},
        {{"runtime", "boot.bin", "--timeout", "-1"}, "Bad --timeout (decimal seconds): -1\n"},
        {{"runtime", "boot.bin", "--timeout", "99999999999"}, "Bad --timeout (decimal seconds): 99999999999\n"},
    };
    for (const auto& c : cases) {
        const Parsed p = parse(c.args);
        EXPECT_FALSE(p.ok) << c.err;
        EXPECT_EQ(p.err, c.err);
    }
    // The limit is inclusive: eight mounts still parse, so the refusal of nine above comes from
    // the count and not from the form of the arguments.
    const Parsed eight = parse(with_mounts(8));
    EXPECT_TRUE(eight.ok) << eight.err;
    EXPECT_EQ(eight.options.mount_count, 8);
}

} // namespace
