// mkboot: writes the boot file of an x86-64 ELF shared object.
//   mkboot --manifest FILE --out FILE [--version N] input.so
#include "boot_builder.h"
#include "boot_writer.h"
#include "elf_image.h"
#include "error.h"
#include "manifest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage = "usage: mkboot --manifest FILE --out FILE [--version N] input.so";
// Far above any image a boot file can hold, so a wrong path fails fast.
constexpr std::uintmax_t kMaxInputSize = std::uintmax_t{1} << 30;

struct Arguments {
    std::string manifest, out, input;
    unsigned version = 0; // 0: the manifest's
};

Arguments parse_arguments(int argc, char** argv) {
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
    if (a.manifest.empty() || a.out.empty() || a.input.empty()) {
        throw mkboot::Error(kUsage);
    }
    return a;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) {
        throw mkboot::Error("cannot open " + path + ": " + std::strerror(errno));
    }
    const std::streamoff size = f.tellg();
    if (size < 0 || static_cast<std::uintmax_t>(size) > kMaxInputSize) {
        throw mkboot::Error(path + ": not a regular file or larger than 1 GiB");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    f.seekg(0);
    if (!f.read(reinterpret_cast<char*>(bytes.data()), size)) {
        throw mkboot::Error("cannot read " + path);
    }
    return bytes;
}

// Through a temporary file, so that a failed run leaves no partial output.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        if (!f || !f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) ||
            !f.flush()) {
            std::remove(temp.c_str());
            throw mkboot::Error("cannot write " + temp);
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        throw mkboot::Error("cannot rename " + temp + " to " + path + ": " + std::strerror(errno));
    }
}

int run(int argc, char** argv) {
    const Arguments a = parse_arguments(argc, argv);
    const std::vector<std::uint8_t> manifest_bytes = read_file(a.manifest);
    const mkboot::Manifest manifest = mkboot::parse_manifest(
        std::string_view(reinterpret_cast<const char*>(manifest_bytes.data()), manifest_bytes.size()), a.manifest);
    const std::vector<std::uint8_t> input = read_file(a.input);
    const mkboot::ElfImage elf(input, a.input);
    std::vector<std::string> warnings;
    const bootfmt::BootImage boot =
        mkboot::build_boot(elf, manifest, a.version != 0 ? a.version : manifest.version, &warnings);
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
