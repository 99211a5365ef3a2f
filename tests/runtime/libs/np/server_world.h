// What a server-mode room case runs in, inside its child: the fake server
// with its matching side, and this player Ann with a started context.
#pragma once

#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "direct_world.h"
#include "online_child.h"
#include "p2p_state.h"
#include "room_requests.h"

namespace kwtest {

class ServerWorld {
public:
    explicit ServerWorld(unsigned divisor = 1) : o(divisor) {
        o.fake.enable_matching();
        setenv("KW_VANTNET_USER", "Ann", 1);
        unsetenv("KW_ONLINE_JOIN");
    }
    // The context, started on the fake; 0 when it did not start.
    std::uint16_t start() {
        context = game_context();
        if (!context || m2_context_start(context) != 0) {
            return 0;
        }
        const auto started = Game::wait(0, 0x6F02);
        return started ? context : 0;
    }
    // Ann creates a room of two slots and waits for the result: its id, or 0.
    std::uint64_t create() {
        GameStruct request;
        if (m2_create_join_room(context, request.data(), nullptr, nullptr) != 0) {
            return 0;
        }
        const auto result = Game::wait(1, kM2CreateJoinRoom);
        return result && result->error == 0 ? result->read<std::uint64_t>(40 + 24) : 0;
    }
    // The P2P layer's peer record for a member (a copy), if it has one.
    std::optional<p2p_peer> peer(std::uint16_t member) {
        std::lock_guard guard(p2p().lock);
        for (const p2p_peer& p : p2p().peers) {
            if (p.in_use && p.member == member) {
                return p;
            }
        }
        return std::nullopt;
    }

    OnlineChild o;
    std::uint16_t context = 0;
};

// The fields with that number, in order.
inline std::vector<pb::Field> fields(const std::vector<pb::Field>& all, std::uint32_t number) {
    std::vector<pb::Field> out;
    for (const pb::Field& f : all) {
        if (f.number == number) {
            out.push_back(f);
        }
    }
    return out;
}

inline std::vector<pb::Field> message_of(const pb::Field& f) {
    auto parsed = pb::parse(f.data);
    return parsed ? *parsed : std::vector<pb::Field>{};
}

// The largest resident size so far, in KiB.
inline long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace kwtest
