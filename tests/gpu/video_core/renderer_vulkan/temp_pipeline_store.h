// The pipeline store of a game serial in a temporary folder, as the store
// tests use it.
#pragma once

#include <filesystem>
#include <string>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "process.h"

namespace kwtest {

// Points the cache directory at `root` and names the game `serial`; returns
// the folder the store's blobs go to.
inline std::filesystem::path UseTempPipelineStore(const TempDir& root, const std::string& serial = "ABCD12345") {
    Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    elf.initialized = true;
    elf.game_serial = serial;
    Common::FS::SetUserPath(Common::FS::PathType::Cache, root.path());
    return std::filesystem::path(root.path()) / serial;
}

} // namespace kwtest
