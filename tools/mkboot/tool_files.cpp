/*
 * Moves whole files between disk and memory and chains the steps from a manifest and an ELF file
 * to a boot image. The build parses the manifest before it opens the ELF, so a bad manifest is
 * reported first. Failures to open, read or write a file leave as Error with the path in the
 * message.
 */
#include "tool_files.h"

#include "elf_image.h"
#include "error.h"
#include "manifest.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

namespace mkboot {

namespace {
// Far above any image a boot file can hold, so a wrong path fails fast.
constexpr std::uintmax_t kMaxInputSize = std::uintmax_t{1} << 30;
} // namespace

std::vector<std::uint8_t> read_input_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) {
        throw Error("cannot open " + path + ": " + std::strerror(errno));
    }
    const std::streamoff size = f.tellg();
    // tellg gives the size because the file was opened at its end, and -1 on failure, so the sign
    // is tested before the cast to unsigned.
    if (size < 0 || static_cast<std::uintmax_t>(size) > kMaxInputSize) {
        throw Error(path + ": not a regular file or larger than 1 GiB");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    f.seekg(0);
    if (!f.read(reinterpret_cast<char*>(bytes.data()), size)) {
        throw Error("cannot read " + path);
    }
    return bytes;
}

void write_output_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // Flushing here brings a late write error, such as a full disk, into the check; the destructor
    // would drop it silently.
    if (!f || !f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) ||
        !f.flush()) {
        throw Error("cannot write " + path);
    }
}

bootfmt::BootImage build_boot_from_files(const std::string& manifest_path, const std::string& elf_path,
                                         unsigned version, std::vector<std::string>* warnings) {
    const std::vector<std::uint8_t> manifest_bytes = read_input_file(manifest_path);
    const Manifest manifest = parse_manifest(
        std::string_view(reinterpret_cast<const char*>(manifest_bytes.data()), manifest_bytes.size()), manifest_path);
    const std::vector<std::uint8_t> elf_bytes = read_input_file(elf_path);
    const ElfImage elf(elf_bytes, elf_path);
    return build_boot(elf, manifest, version != 0 ? version : manifest.version, warnings);
}

} // namespace mkboot
