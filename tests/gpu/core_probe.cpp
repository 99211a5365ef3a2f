// Runs one piece of the GPU library's base in a fresh process, so that what
// is read once per process (the log threshold, the user-directory table) is
// read from the environment the test gives.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/assert.h"
#include "common/enum_name.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "kw_stats.h"
#include "shader_recompiler/exception.h"

namespace {

spdlog::level LevelOf(const char* name) {
    const char* const names[] = {"trace", "debug", "info", "warning", "error", "critical"};
    for (int i = 0; i < 6; ++i) {
        if (std::strcmp(names[i], name) == 0) {
            return static_cast<spdlog::level>(i);
        }
    }
    std::exit(2);
}

void FailPlain() {
    std::printf("line %d\n", __LINE__ + 1);
    ASSERT(1 + 1 == 3);
}

void FailWithMessage() {
    std::printf("line %d\n", __LINE__ + 1);
    ASSERT_MSG(false, "Invalid data format = {}", 7);
}

void FailUnreachable() {
    std::printf("line %d\n", __LINE__ + 1);
    UNREACHABLE_MSG("Unknown tile mode = {}", 31);
}

// Prints what a failed check does inside nested compile scopes, then fails
// one after the last scope has ended.
void FailAfterScopes() {
    const auto caught = [](const char* where) {
        try {
            ASSERT_MSG(false, "in {} at {}", where, __LINE__);
        } catch (const Shader::CompileError& error) {
            std::printf("%s: %s\n", where, error.what());
        }
    };
    {
        const Shader::CompileScope outer;
        {
            const Shader::CompileScope inner;
            caught("inner");
        }
        caught("outer");
    }
    std::printf("line %d\n", __LINE__ + 1);
    ASSERT(Shader::CompileScope::Active());
}

void MacroLine() {
    std::printf("line %d\n", __LINE__ + 1);
    LOG_WARNING("Render", "value {} of {}", 3, "x");
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "log" && argc == 8) {
        // log LEVEL CLASS FILE LINE FUNCTION MESSAGE
        const auto level = LevelOf(argv[2]);
        if (Common::Log::ShouldLog(level)) {
            Common::Log::Write(argv[3], level, argv[4], std::atoi(argv[5]), argv[6], argv[7]);
        }
        return 0;
    }
    if (command == "frame-stats") {
        return KwStats::enabled ? 1 : 0;
    }
    if (command == "levels") {
        // Every level once, then the threshold after changing the environment.
        for (int i = 0; i < 6; ++i) {
            const auto level = static_cast<spdlog::level>(i);
            if (Common::Log::ShouldLog(level)) {
                Common::Log::Write("Common", level, "a/b/c.cpp", i, "Levels", "x");
            }
        }
        setenv("KW_GPU_LOG", "trace", 1);
        std::printf("trace after change: %d\n", Common::Log::ShouldLog(spdlog::level::trace) ? 1 : 0);
        return 0;
    }
    if (command == "macro") {
        MacroLine();
        return 0;
    }
    if (command == "assert") {
        FailPlain();
    } else if (command == "assert_msg") {
        FailWithMessage();
    } else if (command == "unreachable") {
        FailUnreachable();
    } else if (command == "after_scopes") {
        FailAfterScopes();
    } else if (command == "debug_msg") {
        std::printf("unflushed");
        assert_fail_debug_msg("from the helper");
    } else if (command == "userdirs") {
        for (u32 i = 0; i <= 18; ++i) {
            const auto kind = static_cast<Common::FS::PathType>(i);
            const std::string_view name = Common::EnumName(kind);
            std::printf("%u %.*s [%s]\n", i, static_cast<int>(name.size()), name.data(),
                        Common::FS::GetUserPathString(kind).c_str());
        }
        return 0;
    }
    return 2;
}
