// The thread functions the game binds, by SDK name.
#include <iterator>

#include "guest_thread_entry.h"
#include "binding_table.h"

namespace {

// The two families of names need different targets. The scePthread names that return a status get
// the console form with its full code, while their pthread counterparts get the posix_ wrapper,
// which passes the result through posix_code; swapping them would hand the game error values it
// does not expect. Self and exit share one function across both families, since neither returns a
// status to convert. pthread_create supplies the fixed thread name "posix", whereas
// pthread_create_name_np passes on the caller's.
const runtime_binding kThreadBindings[] = {
    KW_BIND("scePthreadSelf", thread_self),
    KW_BIND("pthread_self", thread_self),
    KW_BIND("__error", guest_error),
    KW_BIND("scePthreadAttrInit", attr_init),
    KW_BIND("scePthreadAttrDestroy", attr_destroy),
    KW_BIND("scePthreadAttrGet", attr_get),
    KW_BIND("scePthreadAttrGetaffinity", attr_affinity),
    KW_BIND("scePthreadAttrSetstacksize", attr_set_stack),
    KW_BIND("scePthreadAttrSetdetachstate", attr_set_detach),
    KW_BIND("scePthreadAttrSetschedpolicy", attr_set_policy),
    KW_BIND("scePthreadAttrSetschedparam", attr_set_param),
    KW_BIND("scePthreadAttrSetaffinity", attr_set_affinity),
    KW_BIND("scePthreadAttrSetinheritsched", attr_set_inherit),
    KW_BIND("scePthreadAttrGetdetachstate", attr_get_detach),
    KW_BIND("scePthreadAttrGetstacksize", attr_get_stack),
    KW_BIND("scePthreadAttrGetschedparam", attr_get_param),
    KW_BIND("scePthreadAttrSetguardsize", attr_set_guard),
    KW_BIND("scePthreadCreate", thread_create),
    KW_BIND("scePthreadJoin", thread_join),
    KW_BIND("scePthreadDetach", thread_detach),
    KW_BIND("scePthreadExit", thread_exit),
    KW_BIND("scePthreadYield", thread_yield),
    KW_BIND("scePthreadGetprio", thread_get_prio),
    KW_BIND("scePthreadSetprio", thread_set_prio),
    KW_BIND("scePthreadSetaffinity", thread_set_affinity),
    KW_BIND("scePthreadGetaffinity", thread_get_affinity),
    KW_BIND("scePthreadRename", thread_rename),
    KW_BIND("scePthreadEqual", thread_equal),
    KW_BIND("pthread_attr_init", posix_attr_init),
    KW_BIND("pthread_attr_destroy", posix_attr_destroy),
    KW_BIND("pthread_attr_setdetachstate", posix_attr_set_detach),
    KW_BIND("pthread_attr_setstacksize", posix_attr_set_stack),
    KW_BIND("pthread_attr_setschedparam", posix_attr_set_param),
    KW_BIND("pthread_create", posix_create),
    KW_BIND("pthread_create_name_np", posix_create_name),
    KW_BIND("pthread_join", posix_join),
    KW_BIND("pthread_exit", thread_exit),
};

} // namespace

// Stands outside the unnamed namespace, while the table it takes stays private to this source.
KW_BINDINGS(thread, kThreadBindings)
