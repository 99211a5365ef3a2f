// The game's side of an NpMatching2 case, inside its child: callbacks that
// record every event with a copy of its data, and a context set up the way
// the game does it (initialise, NP id, create, callbacks, default option).
#pragma once

#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_check.h"
#include "guest_thread.h"
#include "np.h"
#include "online_time.h"

namespace kwtest {

// One callback the game received. `bytes` is a copy of the result data made
// during the call; pointers inside it are the original block's, so they are
// read through `pointer`, which maps them into the copy.
struct GameEvent {
    int kind = -1; // 0 context, 1 request result, 2 room event, 3 signalling
    std::uint16_t context = 0;
    std::uint16_t event = 0;
    std::uint8_t cause = 0;
    std::int32_t error = 0;
    std::uint32_t request = 0;
    std::uint64_t room = 0;
    std::uint16_t member = 0;
    std::string thread;
    std::uint64_t at_ms = 0;
    bool has_data = false;
    std::uintptr_t base = 0;
    std::string bytes;

    template <typename T>
    T read(std::size_t offset) const {
        T value{};
        if (offset + sizeof(T) <= bytes.size()) {
            std::memcpy(&value, bytes.data() + offset, sizeof(T));
        }
        return value;
    }
    // The offset in the block that the pointer at `field` points to; -1 for
    // null, -2 for a pointer outside the block.
    long pointer(std::size_t field) const {
        const auto p = read<std::uintptr_t>(field);
        if (p == 0) {
            return -1;
        }
        return p >= base && p < base + bytes.size() ? static_cast<long>(p - base) : -2;
    }
    std::string text(std::size_t offset, std::size_t max) const {
        std::string t;
        for (std::size_t i = 0; i < max && offset + i < bytes.size() && bytes[offset + i]; ++i) {
            t += bytes[offset + i];
        }
        return t;
    }
};

struct Game {
    static inline std::mutex lock;
    static inline std::vector<GameEvent> events;
    // Runs inside the callback before it returns (may block it).
    static inline std::function<void(const GameEvent&)> during;

    static void record(GameEvent e, const void* data) {
        e.thread = runtime_thread_current()->name;
        e.at_ms = online_now_ms();
        if (data) {
            e.has_data = true;
            e.base = reinterpret_cast<std::uintptr_t>(data);
            e.bytes.assign(static_cast<const char*>(data), malloc_usable_size(const_cast<void*>(data)));
        }
        if (during) {
            during(e);
        }
        std::lock_guard guard(lock);
        events.push_back(std::move(e));
    }
    static void on_context(std::uint16_t context, std::uint16_t event, std::uint8_t cause, std::int32_t error, void*) {
        GameEvent e;
        e.kind = 0;
        e.context = context;
        e.event = event;
        e.cause = cause;
        e.error = error;
        record(std::move(e), nullptr);
    }
    static void on_request(std::uint16_t context, std::uint32_t request, std::uint16_t event, std::int32_t error,
                           const void* data, void*) {
        GameEvent e;
        e.kind = 1;
        e.context = context;
        e.request = request;
        e.event = event;
        e.error = error;
        record(std::move(e), data);
    }
    static void on_room(std::uint16_t context, std::uint64_t room, std::uint16_t event, const void* data, void*) {
        GameEvent e;
        e.kind = 2;
        e.context = context;
        e.room = room;
        e.event = event;
        record(std::move(e), data);
    }
    static void on_signaling(std::uint16_t context, std::uint64_t room, std::uint16_t member, std::uint16_t event,
                             std::int32_t error, void*) {
        GameEvent e;
        e.kind = 3;
        e.context = context;
        e.room = room;
        e.member = member;
        e.event = event;
        e.error = error;
        record(std::move(e), nullptr);
    }

    static std::vector<GameEvent> seen() {
        std::lock_guard guard(lock);
        return events;
    }
    // The events of a kind (and event code, when given).
    static std::vector<GameEvent> of(int kind, int event = -1) {
        std::vector<GameEvent> out;
        for (const GameEvent& e : seen()) {
            if (e.kind == kind && (event < 0 || e.event == event)) {
                out.push_back(e);
            }
        }
        return out;
    }
    // The first event of the kind and code to arrive within timeout_ms.
    static std::optional<GameEvent> wait(int kind, int event, int timeout_ms = 30000, std::size_t nth = 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto found = of(kind, event);
            if (found.size() > nth) {
                return found[nth];
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // A signalling event for the member.
    static bool signaled(std::uint16_t member, std::uint16_t event) {
        for (const GameEvent& e : of(3, event)) {
            if (e.member == member) {
                return true;
            }
        }
        return false;
    }
    // Lets the event thread finish what is queued now (each takes 10 ms).
    static void settle(int ms = 300) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// Initialises NpMatching2 and creates a context for this player's NP id with
// every callback registered; the context id, or 0.
inline std::uint16_t game_context(bool context_callback = true) {
    if (m2_initialize(nullptr) != 0) {
        return 0;
    }
    if (context_callback) {
        m2_register_context_callback(Game::on_context, nullptr);
    }
    static std::uint8_t npid[36];
    np_get_np_id(0, npid);
    const std::uint8_t* pointer = npid;
    std::uint8_t param[16] = {};
    std::memcpy(param, &pointer, sizeof pointer);
    std::uint16_t id = 0;
    if (m2_create_context(param, &id) != 0) {
        return 0;
    }
    m2_register_room_event_callback(id, Game::on_room, nullptr);
    m2_register_signaling_callback(id, Game::on_signaling, nullptr);
    const m2_request_option option{Game::on_request, nullptr, 0};
    m2_set_default_request_opt(id, &option);
    return id;
}

} // namespace kwtest
