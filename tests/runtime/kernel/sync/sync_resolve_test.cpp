/*
 * Checks that the resolvers for mutexes, rwlocks, semaphores and event flags turn an import name
 * into the address of the matching guest function, and answer null for a name they do not serve.
 * One table pairs a resolver and a name with the expected address, and a single loop runs it.
 */
#include <gtest/gtest.h>

#include "resolvers.h"
#include "sync_cond.h"
#include "sync_eventflag.h"
#include "sync_mutex.h"
#include "sync_rwlock.h"
#include "sync_sema.h"

namespace {

// Brings function pointers of different signatures to one type, so they fit one table column and
// compare with what a resolver returns. static_cast does not convert a function pointer to an
// object pointer.
template <class F>
const void* fn(F* f) {
    return reinterpret_cast<const void*>(f);
}

TEST(SyncResolve, AnswersTheirImportNames) {
    struct Case {
        runtime_resolver resolve;
        const char* name;
        const void* expected;
    };
    // A null row is either a served name with another library suffix, a name that a different
    // resolver serves, or an unknown name. "Ox9i0c7L5w0#libkernel", for example, is null from the
    // mutex resolver but found by the rwlock one.
    const Case cases[] = {
        {runtime_mutex_resolve, "9UK1vLZQft4#libkernel", fn(guest::scePthreadMutexLock)},
        {runtime_mutex_resolve, "7H0iTOciTLo#libkernel", fn(guest::pthread_mutex_lock)},
        {runtime_mutex_resolve, "27bAgiJmOh0#libkernel", fn(guest::pthread_cond_timedwait)},
        {runtime_mutex_resolve, "BmMjYxmew1w#libkernel", fn(guest::scePthreadCondTimedwait)},
        {runtime_mutex_resolve, "1FGvU0i9saQ#libkernel", fn(guest::scePthreadMutexattrSetprotocol)},
        {runtime_mutex_resolve, "9UK1vLZQft4#libScePosix", nullptr},
        {runtime_mutex_resolve, "Ox9i0c7L5w0#libkernel", nullptr},
        {runtime_rwlock_resolve, "Ox9i0c7L5w0#libkernel", fn(guest::scePthreadRwlockRdlock)},
        {runtime_rwlock_resolve, "adh--6nIqTk#libkernel", fn(guest::scePthreadRwlockTimedwrlock)},
        {runtime_sema_resolve, "Zxa0VhQVTsk#libkernel", fn(guest::sem_wait)},
        {runtime_sema_resolve, "4DM06U2BNEY#libkernel", fn(guest::sem_cancel)},
        {runtime_sema_resolve, "9UK1vLZQft4#libkernel", nullptr},
        {runtime_eventflag_resolve, "JTvBflhYazQ#libkernel", fn(guest::flag_wait)},
        {runtime_eventflag_resolve, "BpFoboUJoZU#libkernel", fn(guest::flag_create)},
        {runtime_eventflag_resolve, "7uhBFWRAS60#libkernel", fn(guest::flag_clear)},
        {runtime_eventflag_resolve, "Zxa0VhQVTsk#libkernel", nullptr},
        {runtime_eventflag_resolve, "unknown#libkernel", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.resolve(c.name), c.expected) << c.name;
    }
}

} // namespace
