// What mkboot and mkisa share: reading their input files, building the boot
// image from a manifest file and an ELF file, and writing their output.
#pragma once

#include "boot_builder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mkboot {

// The whole file; throws mkboot::Error when it cannot be opened or read, or
// is not a regular file of at most 1 GiB.
std::vector<std::uint8_t> read_input_file(const std::string& path);

// Writes the bytes as the whole file; throws mkboot::Error "cannot write
// <path>" when it cannot be created or written.
void write_output_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Reads and parses the manifest, then reads the ELF and builds its boot
// image; version 0 keeps the manifest's. Throws mkboot::Error; warnings as
// build_boot.
bootfmt::BootImage build_boot_from_files(const std::string& manifest_path, const std::string& elf_path,
                                         unsigned version, std::vector<std::string>* warnings);

} // namespace mkboot
