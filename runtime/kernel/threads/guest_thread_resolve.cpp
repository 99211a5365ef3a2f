// The thread functions the game binds, by SDK name.
#include <iterator>

#include "guest_thread_entry.h"
#include "binding_table.h"

namespace {

template <typename F>
const void* fn(F* f) {
    return reinterpret_cast<const void*>(f);
}

const runtime_binding kThreadBindings[] = {
    {"scePthreadSelf", fn(thread_self)},
    {"pthread_self", fn(thread_self)},
    {"__error", fn(guest_error)},
    {"scePthreadAttrInit", fn(attr_init)},
    {"scePthreadAttrDestroy", fn(attr_destroy)},
    {"scePthreadAttrGet", fn(attr_get)},
    {"scePthreadAttrGetaffinity", fn(attr_affinity)},
    {"scePthreadAttrSetstacksize", fn(attr_set_stack)},
    {"scePthreadAttrSetdetachstate", fn(attr_set_detach)},
    {"scePthreadAttrSetschedpolicy", fn(attr_set_policy)},
    {"scePthreadAttrSetschedparam", fn(attr_set_param)},
    {"scePthreadAttrSetaffinity", fn(attr_set_affinity)},
    {"scePthreadAttrSetinheritsched", fn(attr_set_inherit)},
    {"scePthreadAttrGetdetachstate", fn(attr_get_detach)},
    {"scePthreadAttrGetstacksize", fn(attr_get_stack)},
    {"scePthreadAttrGetschedparam", fn(attr_get_param)},
    {"scePthreadAttrSetguardsize", fn(attr_set_guard)},
    {"scePthreadCreate", fn(thread_create)},
    {"scePthreadJoin", fn(thread_join)},
    {"scePthreadDetach", fn(thread_detach)},
    {"scePthreadExit", fn(thread_exit)},
    {"scePthreadYield", fn(thread_yield)},
    {"scePthreadGetprio", fn(thread_get_prio)},
    {"scePthreadSetprio", fn(thread_set_prio)},
    {"scePthreadSetaffinity", fn(thread_set_affinity)},
    {"scePthreadGetaffinity", fn(thread_get_affinity)},
    {"scePthreadRename", fn(thread_rename)},
    {"scePthreadEqual", fn(thread_equal)},
    {"pthread_attr_init", fn(posix_attr_init)},
    {"pthread_attr_destroy", fn(posix_attr_destroy)},
    {"pthread_attr_setdetachstate", fn(posix_attr_set_detach)},
    {"pthread_attr_setstacksize", fn(posix_attr_set_stack)},
    {"pthread_attr_setschedparam", fn(posix_attr_set_param)},
    {"pthread_create", fn(posix_create)},
    {"pthread_create_name_np", fn(posix_create_name)},
    {"pthread_join", fn(posix_join)},
    {"pthread_exit", fn(thread_exit)},
};

} // namespace

extern "C" const void* runtime_thread_resolve(const char* name) {
    return runtime_lookup(kThreadBindings, std::size(kThreadBindings), name);
}
