// Title contexts and requests, the handles of every score call, and the
// sender that every command goes through.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "score.h"
#include "score_state.h"
#include "vantnet.h"

namespace {

// Two fixed tables hold the title contexts and the requests, and an id is the slot's index plus
// one, so 0 is never valid. A request is created under a context in use and is freed with it.
// check_request turns an id into 0 or an error code under table_lock. score_command looks at
// neither table, so it does not notice a request that was aborted or deleted.
constexpr std::size_t kContexts = 32;
constexpr std::size_t kRequests = 32;
constexpr std::size_t kComidChars = 12;
constexpr char kDefaultComid[] = "COMM12345_00";

struct score_request {
    bool in_use;
    s32 context;
    bool aborted;
};

// Both tables; released before any command is sent, so that requests of
// several game threads are in flight at once.
std::mutex table_lock;
bool contexts[kContexts];
score_request requests[kRequests];

// Under table_lock: the record of a request id in use, or null.
score_request* find_request(s32 id) {
    if (id < 1 || id > static_cast<s32>(kRequests) || !requests[id - 1].in_use) {
        return nullptr;
    }
    return &requests[id - 1];
}

bool context_in_use(s32 id) { return id >= 1 && id <= static_cast<s32>(kContexts) && contexts[id - 1]; }

} // namespace

s32 score_create_title_ctx() {
    std::lock_guard guard(table_lock);
    for (std::size_t i = 0; i < kContexts; ++i) {
        if (!contexts[i]) {
            contexts[i] = true;
            return static_cast<s32>(i + 1);
        }
    }
    return score_error::too_many;
}

s32 score_delete_title_ctx(s32 context) {
    std::lock_guard guard(table_lock);
    if (!context_in_use(context)) {
        return score_error::unknown_id;
    }
    contexts[context - 1] = false;
    for (score_request& r : requests) {
        if (r.in_use && r.context == context) {
            // Requests go with their context; left in use, they would belong to whichever context
            // is given the same number next.
            r = score_request{};
        }
    }
    return kConsoleOk;
}

s32 score_create_request(s32 context) {
    std::lock_guard guard(table_lock);
    if (!context_in_use(context)) {
        return score_error::unknown_id;
    }
    for (std::size_t i = 0; i < kRequests; ++i) {
        if (!requests[i].in_use) {
            // The lowest free slot is taken, so ids are reused: after request 1 is deleted, the
            // next create returns 1 again.
            requests[i] = {true, context, false};
            return static_cast<s32>(i + 1);
        }
    }
    return score_error::too_many;
}

s32 score_delete_request(s32 request) {
    std::lock_guard guard(table_lock);
    score_request* r = find_request(request);
    if (!r) {
        return score_error::unknown_id;
    }
    *r = score_request{};
    return kConsoleOk;
}

s32 score_abort_request(s32 request) {
    std::lock_guard guard(table_lock);
    score_request* r = find_request(request);
    if (!r) {
        return score_error::unknown_id;
    }
    // The slot stays in use until it is deleted, and a command already being sent is not
    // interrupted.
    r->aborted = true;
    return kConsoleOk;
}

s32 score_ok() { return kConsoleOk; }

s32 check_request(s32 request) {
    std::lock_guard guard(table_lock);
    const score_request* r = find_request(request);
    if (!r) {
        return score_error::unknown_id;
    }
    return r->aborted ? score_error::aborted : kConsoleOk;
}

const char* score_communication_id() {
    const char* comid = std::getenv("KW_VANTNET_COMID");
    // The length must be exactly 12 because score_command passes kComidChars bytes without looking
    // for a terminator; a shorter or longer setting gives way to the default.
    return comid && std::strlen(comid) == kComidChars ? comid : kDefaultComid;
}

s32 score_command(u16 command, const google::protobuf::MessageLite& message, u8** raw, u32* raw_length) {
    // Starts as a nonzero value, so a result that is never filled in ends as refused and not as
    // success.
    u8 result = 255;
    const char* comid = score_communication_id();
    if (vantnet_request_raw(command, reinterpret_cast<const u8*>(comid), kComidChars, &message, &result, raw,
                            raw_length) != 0) {
        return score_error::no_transport;
    }
    if (result == 0) {
        return kConsoleOk;
    }
    // A refusal may carry an answer too; it is released here, so the caller owns a block only when
    // 0 is returned.
    std::free(*raw);
    *raw = nullptr;
    *raw_length = 0;
    switch (result) {
    case 1:
    case 2:
    case 3:
        return score_error::bad_answer;
    case 26:
        return score_error::server_26;
    case 29:
        return score_error::server_29;
    default:
        return score_error::refused;
    }
}
