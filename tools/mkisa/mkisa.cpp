// mkisa: writes the instruction-rewrite table of the boot image that mkboot
// builds from the same input.
//   mkisa --manifest FILE --out FILE [--version N] input.so
#include <cstdio>
#include <string>
#include <vector>

#include "error.h"
#include "isa_sites.h"
#include "tool_files.h"

namespace {

constexpr const char* kUsage = "usage: mkisa --manifest FILE --out FILE [--version N] input.so";

int run(int argc, char** argv) {
    std::string manifest_path, out, input;
    unsigned version = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Checked once for all three options, so each ++i below stays inside argv.
        if ((arg == "--manifest" || arg == "--out" || arg == "--version") && i + 1 >= argc) {
            throw mkboot::Error(arg + " needs a value\n" + kUsage);
        }
        if (arg == "--manifest") {
            manifest_path = argv[++i];
        } else if (arg == "--out") {
            out = argv[++i];
        } else if (arg == "--version") {
            const std::string v = argv[++i];
            // A single digit from 1 to 5; "0" is refused, which leaves 0 to mean that the
            // manifest's version holds.
            if (v.size() != 1 || v[0] < '1' || v[0] > '5') {
                throw mkboot::Error("--version must be 1 to 5, not '" + v + "'");
            }
            version = static_cast<unsigned>(v[0] - '0');
        } else if (!arg.empty() && arg[0] != '-' && input.empty()) {
            // Only the first non-empty argument without a leading '-' gets here; a second one, an
            // empty one or an unknown option falls to the error below.
            input = arg;
        } else {
            throw mkboot::Error("unexpected argument " + arg + "\n" + kUsage);
        }
    }
    if (manifest_path.empty() || out.empty() || input.empty()) {
        throw mkboot::Error(kUsage);
    }
    std::vector<std::string> warnings;
    // The same builder as mkboot's, so with the same arguments and files the offsets below refer
    // to the image mkboot writes.
    const bootfmt::BootImage boot = mkboot::build_boot_from_files(manifest_path, input, version, &warnings);
    std::vector<mkisa::CodeRange> code;
    for (const bootfmt::Segment& s : boot.segments) {
        // Segments without the lowest flag bit are not scanned, so their bytes get no records.
        if (s.flags & 1) {
            code.push_back({s.offset, s.size});
        }
    }
    const std::vector<isa_site> sites = mkisa::find_sites(boot.image, code);
    // The hash is taken over the same buffer that was scanned, so the records and the header
    // describe one image.
    mkboot::write_output_file(out, mkisa::table_bytes(boot.image, sites));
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
