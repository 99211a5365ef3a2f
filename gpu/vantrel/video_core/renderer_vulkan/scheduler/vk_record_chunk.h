// Recorded Vulkan commands, stored one after another in 128 KiB blocks that
// the recorder thread executes in order and hands back for reuse.
#pragma once

#include <array>
#include <new>
#include <utility>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

struct alignas(64) RecordChunk {
    static constexpr u64 kSize = 131072;

    class CommandBase {
    public:
        virtual ~CommandBase() = default;
        virtual void Execute(vk::CommandBuffer cmdbuf) = 0;

        CommandBase* next = nullptr;
    };

    template <typename F>
    class TypedCommand final : public CommandBase {
    public:
        explicit TypedCommand(F&& f_) : f(std::move(f_)) {}
        void Execute(vk::CommandBuffer cmdbuf) override { f(cmdbuf); }

    private:
        F f;
    };

    bool Empty() const { return first == nullptr; }

    // Places a command at `offset` (already aligned, room checked).
    template <typename F>
    void Place(u64 offset, F&& f) {
        using Command = TypedCommand<std::remove_cvref_t<F>>;
        auto* command = new (data.data() + offset) Command(std::remove_cvref_t<F>(std::forward<F>(f)));
        if (last) {
            last->next = command;
        } else {
            first = command;
        }
        last = command;
        used = offset + sizeof(Command);
    }

    // Runs every command once, in order, destroying each after it ran, and
    // makes the chunk empty.
    void ExecuteAll(vk::CommandBuffer cmdbuf) {
        for (CommandBase* command = first; command;) {
            // Read before the command runs and is destroyed.
            CommandBase* const next = command->next;
            command->Execute(cmdbuf);
            command->~CommandBase();
            command = next;
        }
        used = 0;
        first = nullptr;
        last = nullptr;
    }

    std::array<u8, kSize> data;
    u64 used = 0;
    CommandBase* first = nullptr;
    CommandBase* last = nullptr;
};

} // namespace Vulkan
