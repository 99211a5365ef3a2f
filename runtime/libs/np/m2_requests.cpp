// Request ids and request records, shared by both modes.
#include <google/protobuf/message_lite.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "guest_access.h"
#include "m2_state.h"

std::mutex m2_lock;

m2_globals& m2() {
    static m2_globals g{};
    return g;
}

m2_context* m2_find_context(u16 id) {
    for (m2_context& c : m2().contexts) {
        if (c.in_use && c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

m2_request_option m2_request_callback(const m2_context& context, const m2_request_option* option) {
    if (option) {
        m2_request_option own;
        std::memcpy(&own, option, sizeof own);
        return own;
    }
    return context.default_option;
}

u32 m2_next_request_id(u32* out) {
    m2_globals& g = m2();
    if (g.next_request == 0) {
        g.next_request = 1;
    }
    const u32 id = g.next_request++;
    if (out) {
        // The request entry checked the pointer before taking an id.
        guest_store(out, id);
    }
    return id;
}

vn_job* vn_job_new(const m2_context& context, const m2_request_option* option, u32* request_id, u16 event,
                   u16 command) {
    auto* job = new (std::nothrow) vn_job{};
    if (!job) {
        return nullptr;
    }
    const m2_request_option cb = m2_request_callback(context, option);
    job->context = context.id;
    job->event = event;
    job->command = command;
    job->callback = cb.callback;
    job->argument = cb.argument;
    job->request_id = m2_next_request_id(request_id);
    return job;
}

new_job* new_job_new(const m2_context& context, const m2_request_option* option, u32* request_id) {
    auto* job = static_cast<new_job*>(std::calloc(1, sizeof(new_job)));
    if (!job) {
        return nullptr;
    }
    const m2_request_option cb = m2_request_callback(context, option);
    job->context = context.id;
    job->callback = cb.callback;
    job->argument = cb.argument;
    std::memcpy(job->npid, context.npid, sizeof job->npid);
    job->request_id = m2_next_request_id(request_id);
    return job;
}

void post_result(u16 context, u32 request, m2_request_fn callback, void* argument, u16 event, s32 error,
                 void* data) {
    if (!callback) {
        std::free(data);
        return;
    }
    m2_event e{};
    e.kind = 1;
    e.context = context;
    e.event = event;
    e.error = error;
    e.request = request;
    e.data = data;
    e.callback = reinterpret_cast<void*>(callback);
    e.argument = argument;
    post(e);
}

void answer(const m2_context& context, const m2_request_option* option, u32* request_id, u16 event, s32 error,
            void* data) {
    const m2_request_option cb = m2_request_callback(context, option);
    const u32 id = m2_next_request_id(request_id);
    post_result(context.id, id, cb.callback, cb.argument, event, error, data);
}
