/*
 * Turns argv into a runtime_options value. A probe word counts only when it is the sole argument;
 * otherwise argv[1] is taken as the boot path and the rest is walked left to right, each argument
 * being tried as a flag, then as an option with a value, then as --mount or --timeout. The first
 * argument that fits nowhere prints one line on err and ends the parse. The stored strings point
 * into argv, so argv must outlive the result.
 */
#include "options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

struct probe_word {
    const char* word;
    probe_kind kind;
};

constexpr probe_word kProbes[] = {
    {"--vulkan-only", probe_kind::vulkan_only},
    {"--cpu-features", probe_kind::cpu_features},
    {"--gamepad", probe_kind::gamepad},
    {"--displays", probe_kind::displays},
};

void usage(const char* program, std::FILE* err) {
    std::fprintf(err,
                 "Usage: %s boot.bin [--cpu-only] [--strict-imports] [--check-imports] "
                 "[--app0 dir] [--user dir] [--patches file] [--isa-rewrite file] [--mount guest=host]... "
                 "[--timeout seconds] | --vulkan-only | --cpu-features | --gamepad | --displays\n",
                 program);
}

bool mount_is_valid(const char* value) {
    // The first '=' splits guest from host, and both sides must be non-empty: "=/x" and "/data="
    // fail, while "/a=b=c" passes with "b=c" as the host part.
    const char* eq = std::strchr(value, '=');
    return eq && eq != value && eq[1] != '\0';
}

// Only plain decimal digits: a value strtoul would read as 0 or cut short
// would silently disable or shorten the watchdog.
bool parse_seconds(const char* text, unsigned* out) {
    // strtoul skips leading blanks and accepts a sign, so "-1" would come back as a huge number;
    // demanding a digit first rules both out.
    if (*text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // Trailing text such as "10s" leaves *end non-null, and errno catches values too big for
    // unsigned long. The UINT_MAX test matters where unsigned long is wider than unsigned, since
    // the cast would drop the high bits.
    if (errno != 0 || *end != '\0' || value > UINT_MAX) {
        return false;
    }
    *out = static_cast<unsigned>(value);
    return true;
}

} // namespace

bool parse_options(int argc, char** argv, runtime_options* out, std::FILE* err) {
    *out = runtime_options{};
    if (argc < 2) {
        usage(argc > 0 ? argv[0] : "runtime", err);
        return false;
    }
    // With anything after it a probe word is no probe: "--gamepad x" makes "--gamepad" the boot
    // path and then refuses "x" as unknown.
    if (argc == 2) {
        for (const probe_word& p : kProbes) {
            if (std::strcmp(argv[1], p.word) == 0) {
                out->probe = p.kind;
                return true;
            }
        }
    }
    out->boot_path = argv[1];

    // Options that take a value, and where it goes.
    const struct {
        const char* word;
        const char** target;
    } valued[] = {
        {"--app0", &out->app0},
        {"--user", &out->user},
        {"--patches", &out->patches},
        {"--isa-rewrite", &out->isa_rewrite},
    };
    const struct {
        const char* word;
        bool* target;
    } flags[] = {
        {"--cpu-only", &out->cpu_only},
        {"--strict-imports", &out->strict_imports},
        {"--check-imports", &out->check_imports},
    };

    for (int i = 2; i < argc; ++i) {
        const char* arg = argv[i];
        bool known = false;
        for (const auto& f : flags) {
            if (std::strcmp(arg, f.word) == 0) {
                *f.target = true;
                known = true;
            }
        }
        if (known) {
            continue;
        }
        // An option that needs a value but comes last matches nothing below and ends as an unknown
        // option.
        const bool has_value = i + 1 < argc;
        for (const auto& v : valued) {
            if (std::strcmp(arg, v.word) == 0 && has_value) {
                *v.target = argv[++i];
                known = true;
            }
        }
        if (known) {
            continue;
        }
        if (std::strcmp(arg, "--mount") == 0 && has_value) {
            const char* value = argv[++i];
            // The count is tested before the store, so a ninth mount is refused instead of written
            // past the array.
            if (!mount_is_valid(value) || out->mount_count == kMaxMounts) {
                std::fprintf(err, "Bad --mount (guest=host, at most 8): %s\n", value);
                return false;
            }
            out->mounts[out->mount_count++] = value;
            continue;
        }
        if (std::strcmp(arg, "--timeout") == 0 && has_value) {
            const char* value = argv[++i];
            if (!parse_seconds(value, &out->timeout)) {
                std::fprintf(err, "Bad --timeout (decimal seconds): %s\n", value);
                return false;
            }
            continue;
        }
        std::fprintf(err, "Unknown option: %s\n", arg);
        return false;
    }
    return true;
}
