// Turns an ELF shared object and its manifest into a boot image.
#pragma once

#include "boot_writer.h"
#include "elf_image.h"
#include "manifest.h"

#include <string>
#include <vector>

namespace mkboot {

// version (1 to 5) replaces the manifest's. Throws mkboot::Error; notes that
// do not stop the build (a binding of an import nothing uses) are appended to
// warnings.
bootfmt::BootImage build_boot(const ElfImage& elf, const Manifest& manifest, unsigned version,
                              std::vector<std::string>* warnings);

} // namespace mkboot
