// What a direct-mode case runs in, inside its child: standard output
// captured, the game's request structures, and a hosting or joining
// player set up the way the game does it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "fake_vantnet.h"
#include "link_script.h"
#include "m2_game.h"
#include "online_state.h"
#include "online_time.h"
#include "output.h"
#include "process.h"
#include "room_requests.h"

namespace kwtest {

// Standard output of the child, captured so that it can check its lines.
class Printed {
public:
    Printed() : file_(std::tmpfile()) {
        std::fflush(stdout);
        ::dup2(fileno(file_), STDOUT_FILENO);
    }
    std::string all() {
        std::fflush(stdout);
        return drain(file_);
    }
    bool line(const std::string& text) { return has_line(all(), text); }
    bool wait_line(const std::string& text, int timeout_ms = 20000) {
        return eventually([&] { return line(text); }, timeout_ms);
    }
    // The first line that begins with the text, or "".
    std::string starting(const std::string& prefix) {
        for (const std::string& l : lines_of(all())) {
            if (l.rfind(prefix, 0) == 0) {
                return l;
            }
        }
        return "";
    }

private:
    std::FILE* file_;
};

// A check in a direct-mode child: on failure it names the line and shows
// what the child printed.
#define DIRECT_CHECK(printed, condition)                                                                 \
    do {                                                                                                 \
        if (!(condition)) {                                                                              \
            std::fprintf(stderr, "failed at line %d: %s\nprinted:\n%s", __LINE__, #condition,            \
                         (printed).all().c_str());                                                       \
            return 1;                                                                                    \
        }                                                                                                \
    } while (0)

// A game request structure: bytes at their offsets, with arrays that point
// at element storage the structure keeps.
class GameStruct {
public:
    explicit GameStruct(std::size_t size = 192) : bytes_(size, 0) {}
    template <typename T>
    GameStruct& set(std::size_t offset, T value) {
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
        return *this;
    }
    // An array of elements of `element` bytes at offset (pointer) and
    // offset + 8 (count).
    GameStruct& array(std::size_t offset, std::vector<std::string> elements) {
        std::string& storage = arrays_.emplace_back();
        for (const std::string& e : elements) {
            storage += e;
        }
        const void* pointer = storage.empty() ? nullptr : storage.data();
        set(offset, pointer);
        return set<std::uint64_t>(offset + 8, elements.size());
    }
    const void* data() const { return bytes_.data(); }

private:
    std::vector<std::uint8_t> bytes_;
    // Deques: the elements (and short strings' own bytes) stay where they are.
    std::deque<std::string> arrays_;
    std::deque<std::string> data_;

public:
    // A binary attribute element (24 bytes) whose data the structure keeps.
    std::string bin(std::uint16_t id, std::string data) {
        std::string e(24, '\0');
        put<std::uint16_t>(e, 0, id);
        const std::string& kept = data_.emplace_back(std::move(data));
        const void* pointer = kept.empty() ? nullptr : kept.data();
        put(e, 8, pointer);
        put<std::uint64_t>(e, 16, kept.size());
        return e;
    }
    static std::string integer(std::uint16_t id, std::uint32_t value) {
        std::string e(8, '\0');
        put<std::uint16_t>(e, 0, id);
        put<std::uint32_t>(e, 4, value);
        return e;
    }
    static std::string filter(std::uint8_t op, std::uint16_t id, std::uint32_t value) {
        std::string e(16, '\0');
        put<std::uint8_t>(e, 0, op);
        put<std::uint16_t>(e, 8, id);
        put<std::uint32_t>(e, 12, value);
        return e;
    }
};

// The direct-mode settings of a player: the name, and the host to join
// (empty: this player hosts).
inline void direct_player(const char* name, const std::string& join, std::uint16_t port) {
    unsetenv("KW_VANTNET_SERVER");
    unsetenv("KW_ONLINE_BIND");
    setenv("KW_ONLINE", "1", 1);
    setenv("KW_ONLINE_NAME", name, 1);
    join.empty() ? unsetenv("KW_ONLINE_JOIN") : setenv("KW_ONLINE_JOIN", join.c_str(), 1);
    setenv("KW_ONLINE_PORT", std::to_string(port).c_str(), 1);
}

// Creates a room of `slots` slots and waits for its result: the room id, or
// 0. `create` may add to the request.
inline std::uint64_t create_room(std::uint16_t context, std::uint16_t slots = 4,
                                 const std::function<void(GameStruct&)>& create = {}) {
    GameStruct request;
    request.set<std::uint16_t>(0, slots);
    if (create) {
        create(request);
    }
    const std::size_t before = Game::of(1, kM2CreateJoinRoom).size();
    if (m2_create_join_room(context, request.data(), nullptr, nullptr) != 0) {
        return 0;
    }
    const auto result = Game::wait(1, kM2CreateJoinRoom, 30000, before);
    return result && result->error == 0 ? result->read<std::uint64_t>(40 + 24) : 0;
}

// A player's id as the link carries it: the name, zero-padded to 36 bytes.
inline std::string npid_of(const char* name) {
    std::string npid(36, '\0');
    std::memcpy(npid.data(), name, std::strlen(name));
    return npid;
}

// Ann hosting a room on a free port: the port, or 0.
inline std::uint16_t host_room(Printed& printed, std::uint16_t slots = 4, std::uint64_t* room = nullptr) {
    const std::uint16_t port = free_port();
    direct_player("Ann", "", port);
    const std::uint16_t context = game_context();
    const std::uint64_t id = create_room(context, slots);
    if (room) {
        *room = id;
    }
    const bool listening = printed.wait_line("Online: hosting, waiting for players on TCP port " + std::to_string(port));
    return id && listening ? port : 0;
}

// A joiner searches with the request, joins the one room found and waits
// for the join's result: the room id, or 0.
inline std::uint64_t search_and_join(std::uint16_t context, const GameStruct& search) {
    if (m2_search_room(context, search.data(), nullptr, nullptr) != 0) {
        return 0;
    }
    const auto found = Game::wait(1, kM2SearchRoom, 90000);
    if (!found || found->read<std::uint32_t>(8) != 1) {
        return 0;
    }
    const auto room = found->read<std::uint64_t>(24 + 32);
    GameStruct join;
    join.set<std::uint64_t>(0, room);
    if (m2_join_room(context, join.data(), nullptr, nullptr) != 0) {
        return 0;
    }
    const auto joined = Game::wait(1, kM2JoinRoom, 60000);
    return joined && joined->error == 0 ? room : 0;
}

inline std::uint16_t join_reply(LinkSocket& joiner, Frame* reply = nullptr);

// A scripted joiner: connected, hello exchanged (the host's first), and
// joined when a room id is given. The member id it got, or 0.
inline std::uint16_t scripted_join(LinkSocket& joiner, std::uint16_t port, const char* name, std::uint64_t room,
                                   Frame* hello = nullptr) {
    if (!joiner.connect(port)) {
        return 0;
    }
    const auto first = joiner.receive();
    if (!first || first->type != 1) {
        return 0;
    }
    if (hello) {
        *hello = *first;
    }
    joiner.send(1, npid_of(name));
    if (!room) {
        return 0;
    }
    joiner.send(4, join_request(room));
    return join_reply(joiner);
}

// The member id of the next join reply (type 5), or 0 for a refusal (6) or none.
inline std::uint16_t join_reply(LinkSocket& joiner, Frame* reply) {
    for (;;) {
        const auto f = joiner.receive(20000);
        if (!f) {
            return 0;
        }
        if (f->type == 5 || f->type == 6) {
            if (reply) {
                *reply = *f;
            }
            return f->type == 5 ? get<std::uint16_t>(f->payload, 0) : 0;
        }
    }
}

} // namespace kwtest
