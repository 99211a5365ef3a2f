// Saved SPIR-V turned into modules on the device, in a fresh process with
// the validation layer on: a program saved by an earlier run is built from
// the store without compiling, and a damaged module is skipped. Prints one
// "name value" line per fact.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "emulator_settings.h"
#include "saved_spirv.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_disk_shaders.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_startup.h"

namespace {

namespace fs = std::filesystem;

// Writes saved shaders into a cache directory by hand, then loads them back through the on-demand
// path and reports what became of each permutation. One pass over the empty store has to come
// first, and the store is closed before files are added behind its back. A second pass then reads
// two programs of two permutations each, handing over programs and modules through callbacks. The
// results are held outside that pass, so they can be counted and destroyed after it ends.
void Fact(const char* name, unsigned long long value) {
    std::printf("%s %llu\n", name, value);
}

void Save(const fs::path& dir, u64 hash, u64 permutation, const std::vector<u32>& spirv) {
    Shader::Info info;
    info.pgm_hash = hash;
    info.stage = Shader::HwStage::Compute;
    const Vulkan::ShaderRecord::StageSpecialization spec;
    // The digest is taken from the very words written below, so a damaged module still agrees with
    // its record and a digest mismatch cannot be what gives it away.
    const std::vector<u8> meta =
        Vulkan::BuildShaderMeta(info, spec, Vulkan::ShaderMetaKey(hash, permutation), permutation,
                                Vulkan::SpirvDigest::Of(spirv));
    // The stream is a temporary, so the file is flushed and closed at the end of the statement. It
    // does not create directories: dir must exist by now.
    std::ofstream(dir / (Vulkan::ShaderMetaName(Vulkan::ShaderMetaKey(hash, permutation)) + ".meta"),
                  std::ios::binary)
        .write(reinterpret_cast<const char*>(meta.data()), std::streamsize(meta.size()));
    std::ofstream(dir / (Vulkan::ShaderSpirvName(hash, permutation) + ".spv"), std::ios::binary)
        .write(reinterpret_cast<const char*>(spirv.data()), std::streamsize(spirv.size() * 4));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    elf.initialized = true;
    elf.game_serial = "ABCD12345";
    Common::FS::SetUserPath(Common::FS::PathType::Cache, argv[1]);
    // Has to match the serial set above, because Save writes here directly while the store finds
    // its directory by itself.
    const fs::path dir = fs::path(argv[1]) / "ABCD12345";

    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    const vk::Device device = instance.GetDevice();
    Fact("startup_mode", static_cast<u32>(Vulkan::ChooseStartupMode(instance)));
    Storage::DataBase store;
    const Shader::Profile profile{};

    // The first run stamps the store for on-demand reads, then leaves two
    // programs: one whole, one whose permutation 0 was damaged on disk.
    {
        Vulkan::DiskShaders first(store, {}, {});
        first.StartOnDemand(profile, true, {});
        store.Close();
    }
    Save(dir, 0xab, 0, kSavedModule);
    Save(dir, 0xab, 1, kSavedModule);
    std::vector<u32> damaged = kSavedModule;
    // The first word of a SPIR-V module is its magic number; zeroing it makes the copy
    // unrecognisable while its length stays the same.
    damaged[0] = 0;
    Save(dir, 0xcd, 0, damaged);
    // A good permutation after the damaged one shows that skipping slot 0 neither drops slot 1 nor
    // shifts it down.
    Save(dir, 0xcd, 1, kSavedModule);

    std::map<u64, std::unique_ptr<Vulkan::DiskProgram>> programs;
    u32 created = 0;
    {
        Vulkan::DiskShaders second(
            store, [&](u64 hash, std::unique_ptr<Vulkan::DiskProgram> program) { programs[hash] = std::move(program); },
            [&](std::span<const u32> words) {
                const vk::ShaderModule module = Vulkan::CreateSavedShaderModule(words, device);
                // Counts only non-null modules: two from the whole program and one from the
                // damaged one make 3.
                created += module ? 1 : 0;
                return module;
            });
        second.StartOnDemand(profile, true, {});
        Fact("loaded_whole", second.LoadDiskProgram(0xab));
        Fact("loaded_damaged", second.LoadDiskProgram(0xcd));
        second.StopDiskPrefetch();
    }
    Fact("modules_created", created);
    // Throws if the callback never delivered the program, so a failed load ends the probe here
    // instead of printing a wrong fact.
    Fact("whole_slots", programs.at(0xab)->slots.size());
    Fact("damaged_slot_empty", !programs.at(0xcd)->slots[0].module);
    Fact("damaged_other_slot", static_cast<bool>(programs.at(0xcd)->slots[1].module));
    for (const auto& [hash, program] : programs) {
        for (const Vulkan::DiskPermutation& slot : program->slots) {
            // Skipped slots hold no module. The others must go before the instance, which is
            // destroyed when main returns.
            if (slot.module) {
                device.destroyShaderModule(slot.module);
            }
        }
    }
    store.Close();
    // Written out before the instance is torn down, so the facts are not lost if that teardown
    // crashes.
    std::fflush(stdout);
    return 0;
}
