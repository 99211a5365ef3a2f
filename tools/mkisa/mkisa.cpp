// mkisa: writes the instruction-rewrite table of the boot image that mkboot
// builds from the same input.
//   mkisa --manifest FILE --out FILE [--version N] input.so
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "boot_builder.h"
#include "error.h"
#include "isa_sites.h"

namespace {

constexpr const char* kUsage = "usage: mkisa --manifest FILE --out FILE [--version N] input.so";
constexpr std::uintmax_t kMaxInputSize = std::uintmax_t{1} << 30;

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

int run(int argc, char** argv) {
    std::string manifest_path, out, input;
    unsigned version = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--manifest" || arg == "--out" || arg == "--version") && i + 1 >= argc) {
            throw mkboot::Error(arg + " needs a value\n" + kUsage);
        }
        if (arg == "--manifest") {
            manifest_path = argv[++i];
        } else if (arg == "--out") {
            out = argv[++i];
        } else if (arg == "--version") {
            const std::string v = argv[++i];
            if (v.size() != 1 || v[0] < '1' || v[0] > '5') {
                throw mkboot::Error("--version must be 1 to 5, not '" + v + "'");
            }
            version = static_cast<unsigned>(v[0] - '0');
        } else if (!arg.empty() && arg[0] != '-' && input.empty()) {
            input = arg;
        } else {
            throw mkboot::Error("unexpected argument " + arg + "\n" + kUsage);
        }
    }
    if (manifest_path.empty() || out.empty() || input.empty()) {
        throw mkboot::Error(kUsage);
    }
    const std::vector<std::uint8_t> manifest_bytes = read_file(manifest_path);
    const mkboot::Manifest manifest = mkboot::parse_manifest(
        std::string_view(reinterpret_cast<const char*>(manifest_bytes.data()), manifest_bytes.size()), manifest_path);
    const std::vector<std::uint8_t> elf_bytes = read_file(input);
    const mkboot::ElfImage elf(elf_bytes, input);
    std::vector<std::string> warnings;
    const bootfmt::BootImage boot = mkboot::build_boot(elf, manifest, version ? version : manifest.version, &warnings);
    std::vector<mkisa::CodeRange> code;
    for (const bootfmt::Segment& s : boot.segments) {
        if (s.flags & 1) {
            code.push_back({s.offset, s.size});
        }
    }
    const std::vector<isa_site> sites = mkisa::find_sites(boot.image, code);
    const std::vector<std::uint8_t> table = mkisa::table_bytes(boot.image, sites);
    std::ofstream f(out, std::ios::binary | std::ios::trunc);
    if (!f || !f.write(reinterpret_cast<const char*>(table.data()), static_cast<std::streamsize>(table.size())) ||
        !f.flush()) {
        throw mkboot::Error("cannot write " + out);
    }
    std::printf("mkisa: %zu sites\n", sites.size());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const mkboot::Error& e) {
        std::fprintf(stderr, "mkisa: %s\n", e.what());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "mkisa: out of memory\n");
    }
    return 1;
}
