/*
 * Writes a program's blocks and syntax list as two text files when the dump switch is on.
 * DumpProgram checks the cached switch, prepares the folder, numbers the blocks, then sends each
 * piece of text through a DumpFile, which goes quiet after its first failure. Both files share one
 * set of block and instruction numbers, so they can be read side by side.
 */
#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/durable_file.h"
#include "common/error.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "kw_settings_environment.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR {
namespace {

bool DumpsEnabled() {
    static const bool enabled = ShaderDumpsRequested(KwSettings::EnvText(KwSettings::Env::DumpShaders));
    return enabled;
}

// A text file written line by line; the first failure is logged and every
// later write is dropped, so a full disk costs the dump and nothing else.
class DumpFile {
public:
    // O_TRUNC replaces an earlier dump of the same name. A failed open leaves file_ null, which
    // turns each Write into a no-op.
    explicit DumpFile(const std::filesystem::path& path) : path_{path} {
        Common::FS::FileResult opened;
        file_.reset(Common::FS::OpenRegularStream(path, O_WRONLY | O_CREAT | O_TRUNC, "w", opened));
        if (!file_) {
            LOG_ERROR("Render.Recompiler", "Cannot open shader dump {}: {}", path_.string(), opened.Text());
        }
    }

    void Write(std::string_view text) {
        if (!file_) {
            return;
        }
        // Cleared so that a failure that sets no errno is not reported with a stale one.
        errno = 0;
        // Flushing on every write brings a full disk to light at the line that hit it, and hands
        // finished lines to the system before a later crash.
        if (std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size() || std::fflush(file_.get()) != 0) {
            LOG_ERROR("Render.Recompiler", "Shader dump {} abandoned, write failed: {}", path_.string(),
                      Common::NativeErrorToString(errno));
            // Closes the file and makes later calls return early, so the error is logged once.
            file_.reset();
        }
    }

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::filesystem::path path_;
    std::unique_ptr<std::FILE, Closer> file_;
};

} // namespace

std::string_view StageShortName(HwStage stage) {
    // The order must follow the numbering of HwStage, which indexes it directly.
    static constexpr std::array<std::string_view, NumHwStages> kNames{"fs", "vs", "gs", "es", "hs", "ls", "cs"};
    const u32 index = static_cast<u32>(stage);
    return index < kNames.size() ? kNames[index] : std::string_view{"unknown"};
}

bool ShaderDumpsEnabled() {
    return DumpsEnabled();
}

bool ShaderDumpsRequested(const char* value) noexcept {
    if (value == nullptr) {
        return false;
    }
    // Only the first character counts, in lower case: "yes" and "10" enable dumps, "Yes" and "on"
    // do not.
    return value[0] == '1' || value[0] == 'y' || value[0] == 't';
}

void DumpProgram(const Program& program, const Info& info, const std::string& prefix) {
    if (!DumpsEnabled()) {
        return;
    }
    const std::filesystem::path dump_dir = Common::FS::GetUserPath(Common::FS::PathType::Shader) / "dumps";
    std::error_code ec;
    std::filesystem::create_directories(dump_dir, ec);
    if (ec) {
        LOG_ERROR("Render.Recompiler", "Cannot create the shader dump folder {}: {}", dump_dir.string(),
                  ec.message());
        return;
    }
    const std::string_view stage = StageShortName(info.stage);

    BlockNumbers block_to_index;
    InstNumbers inst_to_index;
    std::size_t index = 0;
    // All blocks are numbered before any is printed, so a block can refer to a later one. With 3
    // blocks, index is 3 when printing starts.
    for (const Block* block : program.blocks) {
        block_to_index.try_emplace(block, index);
        ++index;
    }
    {
        // The prefix is joined on without a separator, so it must bring its own trailing dot. Hash
        // 0x1234 is padded to 0x0000000000001234.
        DumpFile file{dump_dir / fmt::format("{}_{:#018x}.{}irprogram.txt", stage, info.pgm_hash, prefix)};
        for (const Block* block : program.blocks) {
            file.Write(DumpBlock(*block, block_to_index, inst_to_index, index) + '\n');
        }
    }
    DumpFile file{dump_dir / fmt::format("{}_{:#018x}.{}asl.txt", stage, info.pgm_hash, prefix)};
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        file.Write(DumpASLNode(node, block_to_index, inst_to_index) + '\n');
    }
}

} // namespace Shader::IR
