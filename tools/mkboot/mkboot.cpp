// mkboot: writes the boot file of an x86-64 ELF shared object.
//   mkboot --manifest FILE --out FILE [--version N] input.so
#include "boot_writer.h"
#include "error.h"
#include "tool_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage = "usage: mkboot --manifest FILE --out FILE [--version N] input.so";

struct Arguments {
    std::string manifest, out, input;
    unsigned version = 0; // 0: the manifest's
};

// Walks the arguments once, options in any order, and takes an argument without a leading '-' as
// the input file. A bad command line throws before a file is touched, as run calls this first.
Arguments parse_arguments(int argc, char** argv) {
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures i by reference, so fetching a value also steps the loop past it and the value
        // is never taken for an option or the input: for "--out x" at i = 1 it returns argv[2] and
        // leaves i at 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw mkboot::Error(arg + " needs a value\n" + kUsage);
            }
            return argv[++i];
        };
        if (arg == "--manifest") {
            a.manifest = value();
        } else if (arg == "--out") {
            a.out = value();
        } else if (arg == "--version") {
            const std::string v = value();
            // One digit only, so "12" and "0" are refused; 0 thus keeps its meaning of no
            // --version, and "3" gives '3' - '0' = 3.
            if (v.size() != 1 || v[0] < '1' || v[0] > '5') {
                throw mkboot::Error("--version must be 1 to 5, not '" + v + "'");
            }
            a.version = static_cast<unsigned>(v[0] - '0');
        } else if (!arg.empty() && arg[0] == '-') {
            throw mkboot::Error("unknown option " + arg + "\n" + kUsage);
        } else if (a.input.empty()) {
            a.input = arg;
        } else {
            throw mkboot::Error(std::string("more than one input file\n") + kUsage);
        }
    }
    // An option given an empty string counts as missing too.
    if (a.manifest.empty() || a.out.empty() || a.input.empty()) {
        throw mkboot::Error(kUsage);
    }
    return a;
}

// A path the output may be written to or renamed over: new, or a regular
// file. A device node, FIFO, folder or link is never replaced.
void require_replaceable(const std::string& path) {
    struct stat st {};
    // lstat looks at a link itself, where stat would follow it and report a regular target as
    // replaceable.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return;
        }
        throw mkboot::Error("cannot examine " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw mkboot::Error("refusing to replace " + path + ": not a regular file");
    }
}

// Through a temporary file, so that a failed run leaves no partial output.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const std::string temp = path + ".tmp";
    // Both names are checked before a byte is written, since the temporary one gets truncated and
    // the final one renamed over.
    require_replaceable(path);
    require_replaceable(temp);
    try {
        mkboot::write_output_file(temp, bytes);
    } catch (const mkboot::Error&) {
        std::remove(temp.c_str());
        throw;
    }
    // Both names lie in the same folder, so the finished file takes the final name in one step,
    // without a copy.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        throw mkboot::Error("cannot rename " + temp + " to " + path + ": " + std::strerror(errno));
    }
}

int run(int argc, char** argv) {
    const Arguments a = parse_arguments(argc, argv);
    std::vector<std::string> warnings;
    const bootfmt::BootImage boot = mkboot::build_boot_from_files(a.manifest, a.input, a.version, &warnings);
    for (const std::string& w : warnings) {
        std::fprintf(stderr, "mkboot: warning: %s\n", w.c_str());
    }
    write_file(a.out, bootfmt::serialize(boot));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const mkboot::Error& e) {
        std::fprintf(stderr, "mkboot: %s\n", e.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "mkboot: out of memory\n");
    }
    return 1;
}
