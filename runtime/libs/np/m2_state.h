// NpMatching2's process state: the four matching contexts with the game's
// callbacks, the request ids, the request records, and the queue that
// delivers every callback to the game on one thread. `m2_lock` guards all
// of it and the room state; the event queue has its own lock, taken after
// `m2_lock` when both are held, and no game callback runs under either.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "types.h"

namespace google::protobuf {
class MessageLite;
}

constexpr std::size_t kM2Contexts = 4;
constexpr std::size_t kOnlineIdBytes = 20;
constexpr std::size_t kOnlineIdChars = 16;
constexpr std::size_t kNpIdBytes = 36;

// The game's callbacks.
using m2_context_fn = void (*)(u16 context, u16 event, u8 cause, s32 error, void* argument);
using m2_request_fn = void (*)(u16 context, u32 request, u16 event, s32 error, const void* data, void* argument);
using m2_room_event_fn = void (*)(u16 context, u64 room, u16 event, const void* data, void* argument);
using m2_signaling_fn = void (*)(u16 context, u64 room, u16 member, u16 event, s32 error, void* argument);

// The game's request option, the optional argument of every request: the
// result callback and its argument, and a word that is kept only.
struct m2_request_option {
    m2_request_fn callback;
    void* argument;
    u64 word;
};
static_assert(sizeof(m2_request_option) == 24);

struct m2_context {
    u32 in_use;
    u32 started; // set by context start, cleared by stop
    u16 id;      // index + 1
    u8 npid[kNpIdBytes];
    m2_request_option default_option;
    m2_room_event_fn room_cb;
    void* room_arg;
    m2_signaling_fn signaling_cb;
    void* signaling_arg;
};

struct m2_globals {
    m2_context contexts[kM2Contexts];
    m2_context_fn context_cb; // one for all contexts
    void* context_arg;
    bool initialised;
    bool event_thread_started;
    u32 next_request; // shared by the requests of both modes
};

extern std::mutex m2_lock;
// Under m2_lock.
m2_globals& m2();
// The first context in use with that id, or null (under m2_lock).
m2_context* m2_find_context(u16 id);

// The request event codes: the event of a request's result.
enum m2_request_event : u16 {
    kM2WorldList = 0x0002,
    kM2SetRoomExternal = 0x0004,
    kM2CreateJoinRoom = 0x0101,
    kM2JoinRoom = 0x0102,
    kM2LeaveRoom = 0x0103,
    kM2SearchRoom = 0x0106,
    kM2SetRoomInternal = 0x0109,
    kM2SetMemberInternal = 0x010B,
};

// The context events, always with cause 11.
constexpr u16 kM2ContextStartFailed = 0x6F01;
constexpr u16 kM2ContextStarted = 0x6F02;
constexpr u16 kM2ContextStopped = 0x6F03;
constexpr u8 kM2ContextCause = 11;

// One callback for the event thread. Kinds: 0 context event, 1 request
// result, 2 room event, 3 signalling event. `data` is a std::malloc block
// the queue owns from the post on and frees after the callback returned.
struct m2_event {
    u8 kind;
    u16 context;
    u16 event;
    u16 member; // kind 3, and the member of a member-data change (kind 2)
    u8 cause;   // kind 0
    s32 error;
    u32 request; // kind 1
    u64 room;
    void* data;
    void* callback;
    void* argument;
};

// Appends the event to the queue; a room-data or member-data change replaces
// the same change still waiting.
void post(const m2_event& event);
// A context event to the process-wide context callback; nothing without
// one. Takes m2_lock.
void post_context_event(u16 context, u16 event, s32 error);
// Starts the event thread once per process (under m2_lock).
void m2_start_event_thread();
// The event nodes queued now (tests).
std::size_t m2_queued_events();

// The callback and argument of a request: its option's, else the
// context's default (under m2_lock).
m2_request_option m2_request_callback(const m2_context& context, const m2_request_option* option);
// The next request id, stored through `out` when given (under m2_lock).
u32 m2_next_request_id(u32* out);

// A server request: the record the request thread consumes.
struct vn_job {
    u16 context;
    u16 event;   // the request event code
    u16 command; // the matching-server command
    u32 request_id;
    m2_request_fn callback;
    void* argument;
    std::unique_ptr<google::protobuf::MessageLite> message; // being built
    u64 room;
    u16 member;
    u32 previous_flags;
};
// A new server request record with the next request id (under m2_lock);
// null when it cannot be allocated.
vn_job* vn_job_new(const m2_context& context, const m2_request_option* option, u32* request_id, u16 event,
                   u16 command);

// A direct-mode request: what the join and search threads carry.
struct m2_int_filter {
    u8 op;
    u8 pad0[7];
    u16 id;
    u8 pad1[2];
    u32 value;
};
static_assert(sizeof(m2_int_filter) == 16);

struct new_job {
    u16 context;
    u32 request_id;
    m2_request_fn callback;
    void* argument;
    u8 npid[kNpIdBytes];
    m2_int_filter filters[8];
    u64 filter_count;
    u8 join_body[1088];
};
static_assert(sizeof(new_job) == 1288);
// A new direct request record with the next request id (under m2_lock);
// null when it cannot be allocated.
new_job* new_job_new(const m2_context& context, const m2_request_option* option, u32* request_id);

// A request's result (kind 1) to its callback; without one the data is
// freed. Takes no lock.
void post_result(u16 context, u32 request, m2_request_fn callback, void* argument, u16 event, s32 error, void* data);

// A request that completes at once: takes a request id and posts its result
// (the data is freed when there is no callback). Under m2_lock.
void answer(const m2_context& context, const m2_request_option* option, u32* request_id, u16 event, s32 error,
            void* data);
