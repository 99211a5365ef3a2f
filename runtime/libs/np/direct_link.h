// Direct mode's links: a host holds one link peer per joiner (three at
// most), a joiner one, to its host. Under m2_lock, except that each peer's
// sends are serialised by its own send mutex.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "m2_state.h"
#include "types.h"

constexpr std::size_t kLinkPeers = 3;
constexpr u16 kDefaultLinkPort = 31470;

struct link_peer {
    bool in_use;
    int socket;
    u16 member; // the joiner's member id (host side)
    u8 npid[kNpIdBytes]; // from the other side's hello
    u32 address; // of the other side, network order
};

struct direct_state {
    link_peer peers[kLinkPeers];
    std::mutex send_locks[kLinkPeers];
    // A joiner's reply slot: the last reply of type 3, 5 or 6, handed to the
    // one thread waiting for it.
    bool reply_full;
    u16 reply_type;
    std::vector<u8> reply_data;
    std::condition_variable reply_cond;
    int listener = -1; // the host's, open for the rest of the process
};

// Under m2_lock.
direct_state& direct();
