// The matching contexts the game creates, their callbacks, and context
// start and stop in both modes.
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "guest_access.h"
#include "np.h"
#include "console_error.h"
#include "online_debug.h"
#include "p2p.h"
#include "room_state.h"
#include "server_rooms.h"
#include "vantnet.h"
#include "vantnet.pb.h"

namespace {

// Keeps a fixed table of contexts in m2(), guarded by m2_lock, and serves the game's calls on it
// by context id. m2_initialize must come first, then m2_create_context, whose id the other calls
// take. Start and stop report their outcome through post_context_event, which takes m2_lock
// itself, so both release the lock beforehand. With vantNet enabled, the server requests run on
// detached threads that carry only the id and look the context up again when they need it; without
// it, a start is announced at once.
constexpr u16 kServerId = 1;
constexpr u8 kServerFull = 16;
constexpr u8 kServerGone = 14;

// The context's online id for the status lines (at most 16 characters).
void context_name(u16 id, char (&name)[kOnlineIdChars + 1]) {
    std::lock_guard guard(m2_lock);
    const m2_context* c = m2_find_context(id);
    // Cleared first, so an id whose context is gone gives an empty name, and the last byte stays 0
    // after a name of full length.
    std::memset(name, 0, sizeof name);
    if (c) {
        std::memcpy(name, c->npid, kOnlineIdChars);
    }
}

void context_start_main(u16 id) {
    online_thread_attach("NpMatching2Start");
    // The three handlers are set before the start request, so they are in place by the time the
    // server answers.
    vantnet_set_notify(vantnet_notify);
    vantnet_set_session(vantnet_session);
    p2p_set_established(vantnet_established);
    const s32 error = vn_start_context(id);
    // Tried only once the server has accepted the context. A failure here is just printed: the
    // game is still told that the context started.
    if (error == kConsoleOk && p2p_start() != 0) {
        online_print("Online: P2P could not start; matches will not connect\n");
    }
    char name[kOnlineIdChars + 1];
    context_name(id, name);
    online_print("Online: matching context %u %s on vantNet as %s\n", id,
                 error == kConsoleOk ? "started" : "could not start", name);
    post_context_event(id, error == kConsoleOk ? kM2ContextStarted : kM2ContextStartFailed, error);
}

} // namespace

// `result` means something only when the request went through, so `sent` is tested first. Codes
// other than 0, 16 and 14 become the general refusal.
s32 vn_refusal(bool sent, u8 result) {
    if (!sent) {
        return np_error::server_refused;
    }
    switch (result) {
    case 0:
        return kConsoleOk;
    case kServerFull:
        return np_error::room_full;
    case kServerGone:
        return np_error::room_unavailable;
    default:
        return np_error::server_refused;
    }
}

s32 vn_start_context(u16 context) {
    vantnet::ContextStartRequest request;
    request.set_context(context);
    // Starts as a value that vn_refusal turns into a refusal, so a result that was never filled in
    // cannot pass for success.
    u8 result = 255;
    const bool sent = vantnet_request(kVantnetContextStart, &request, &result, nullptr, nullptr) == 0;
    return vn_refusal(sent, result);
}

s32 m2_initialize(const void*) {
    std::lock_guard guard(m2_lock);
    m2_globals& g = m2();
    if (g.initialised) {
        return np_error::already_initialized;
    }
    g.initialised = true;
    // Starts the thread at most once per process: initialising again after m2_terminate finds it
    // still running.
    m2_start_event_thread();
    return kConsoleOk;
}

// Succeeds without a prior m2_initialize too. Events already queued are not withdrawn, since each
// carries its own callback and argument.
s32 m2_terminate() {
    std::lock_guard guard(m2_lock);
    m2_globals& g = m2();
    g.initialised = false;
    for (m2_context& c : g.contexts) {
        c = {};
    }
    return kConsoleOk;
}

s32 m2_create_context(const void* param, u16* id) {
    std::lock_guard guard(m2_lock);
    m2_globals& g = m2();
    if (!g.initialised) {
        return np_error::not_initialized;
    }
    // The parameter, the NP id it points to and the out id are all the
    // game's memory.
    const u8* npid = nullptr;
    // The parameter's first field is the pointer to the NP id. A null parameter skips the load and
    // ends as a bad argument, while an unreadable one gives efault.
    if (param && !guest_load(static_cast<const u8* const*>(param), &npid)) {
        return kernel_error::efault;
    }
    if (!npid || !id) {
        return np_error::m2_bad_argument;
    }
    u8 given[kNpIdBytes];
    // Both the id's bytes and the out pointer are tested before a slot is claimed, so a bad
    // address leaves no half-made context behind.
    if (!guest_copy_in(given, npid, sizeof given) || !guest_writable(id, sizeof *id)) {
        return kernel_error::efault;
    }
    for (std::size_t i = 0; i < kM2Contexts; ++i) {
        m2_context& c = g.contexts[i];
        if (c.in_use) {
            continue;
        }
        // Clears what an earlier context left in the slot, its callbacks included.
        c = {};
        c.in_use = 1;
        // Ids are the slot's index plus 1, so the first slot gives 1 and 0 is never handed out.
        c.id = static_cast<u16>(i + 1);
        std::memcpy(c.npid, given, sizeof c.npid);
        guest_store(id, c.id);
        return kConsoleOk;
    }
    return np_error::no_context;
}

// Clearing the slot also clears in_use, so the next m2_create_context may hand out the same id
// again.
s32 m2_destroy_context(u16 id) {
    std::lock_guard guard(m2_lock);
    m2_context* c = m2_find_context(id);
    if (!c) {
        return np_error::unknown_context;
    }
    *c = {};
    return kConsoleOk;
}

// One callback serves all contexts, unlike the room and signaling callbacks, which are kept per
// context. With a null callback, post_context_event drops its events.
s32 m2_register_context_callback(m2_context_fn callback, void* argument) {
    std::lock_guard guard(m2_lock);
    m2_globals& g = m2();
    if (!g.initialised) {
        return np_error::not_initialized;
    }
    g.context_cb = callback;
    g.context_arg = argument;
    return kConsoleOk;
}

s32 m2_register_room_event_callback(u16 id, m2_room_event_fn callback, void* argument) {
    std::lock_guard guard(m2_lock);
    m2_context* c = m2_find_context(id);
    if (!c) {
        return np_error::unknown_context;
    }
    c->room_cb = callback;
    c->room_arg = argument;
    return kConsoleOk;
}

s32 m2_register_signaling_callback(u16 id, m2_signaling_fn callback, void* argument) {
    std::lock_guard guard(m2_lock);
    m2_context* c = m2_find_context(id);
    if (!c) {
        return np_error::unknown_context;
    }
    c->signaling_cb = callback;
    c->signaling_arg = argument;
    return kConsoleOk;
}

// No lobbies exist: the callback is accepted and never called.
s32 m2_register_lobby_event_callback(u16 id, const void*, void*) {
    std::lock_guard guard(m2_lock);
    return m2_find_context(id) ? kConsoleOk : np_error::unknown_context;
}

s32 m2_set_default_request_opt(u16 id, const m2_request_option* option) {
    std::lock_guard guard(m2_lock);
    m2_context* c = m2_find_context(id);
    if (!c) {
        return np_error::unknown_context;
    }
    if (!option) {
        return np_error::m2_bad_argument;
    }
    std::memcpy(&c->default_option, option, sizeof c->default_option);
    return kConsoleOk;
}

// There is one server, so the answer is the same for each known context.
s32 m2_get_server_id(u16 id, u16* server) {
    std::lock_guard guard(m2_lock);
    if (!m2_find_context(id)) {
        return np_error::unknown_context;
    }
    if (!server) {
        return np_error::m2_bad_argument;
    }
    return guest_store(server, kServerId) ? kConsoleOk : kernel_error::efault;
}

// With vantNet, kConsoleOk means only that the attempt has begun: the outcome arrives later as
// kM2ContextStarted or kM2ContextStartFailed.
s32 m2_context_start(u16 id) {
    char name[kOnlineIdChars + 1] = {};
    {
        std::lock_guard guard(m2_lock);
        m2_context* c = m2_find_context(id);
        if (!c) {
            return np_error::unknown_context;
        }
        c->started = 1;
        // Copied while the lock is held, because the context may be destroyed before the line is
        // printed.
        std::memcpy(name, c->npid, kOnlineIdChars);
    }
    if (vantnet_enabled()) {
        try {
            // The request waits for the server's result, so it gets a thread of its own and the
            // game's call returns at once.
            std::thread(context_start_main, id).detach();
        } catch (const std::system_error&) {
            return np_error::m2_bad_argument;
        }
        return kConsoleOk;
    }
    post_context_event(id, kM2ContextStarted, kConsoleOk);
    online_print("Online: matching context %u started as %.16s (%s)\n", id, name, direct_joins() ? "joins" : "hosts");
    return kConsoleOk;
}

s32 m2_context_stop(u16 id) {
    {
        std::lock_guard guard(m2_lock);
        m2_context* c = m2_find_context(id);
        if (!c) {
            return np_error::unknown_context;
        }
        c->started = 0;
    }
    if (vantnet_enabled()) {
        try {
            std::thread([id] {
                online_thread_attach("NpMatching2Job");
                vantnet::ContextStopRequest request;
                request.set_context(id);
                // No result is asked for: the stop counts as done whatever the server says.
                vantnet_request(kVantnetContextStop, &request, nullptr, nullptr, nullptr);
            }).detach();
        } catch (const std::system_error&) {
            // The server forgets the context with the connection.
        }
    }
    // Posted without waiting for the thread above, so the game may hear of the stop before the
    // server does.
    post_context_event(id, kM2ContextStopped, kConsoleOk);
    return kConsoleOk;
}
