// Binding of the game's lock, semaphore and event-flag imports.
#include <cstring>

#include "binding_table.h"
#include "sync_cond.h"
#include "sync_eventflag.h"
#include "sync_mutex.h"
#include "sync_rwlock.h"
#include "sync_sema.h"

namespace {

struct by_import_name {
    const char* import_name;
    const void* function;
};

template <class F>
const void* fn(F* f) {
    return reinterpret_cast<const void*>(f);
}

template <std::size_t N>
const void* find(const by_import_name (&table)[N], const char* name) {
    for (const by_import_name& entry : table) {
        if (std::strcmp(entry.import_name, name) == 0) {
            return entry.function;
        }
    }
    return nullptr;
}

const by_import_name kMutex[] = {
    {"m5-2bsNfv7s#libkernel", fn(guest::scePthreadCondattrInit)},
    {"waPcxYiR3WA#libkernel", fn(guest::scePthreadCondattrDestroy)},
    {"0TyVk4MSLt0#libkernel", fn(guest::pthread_cond_init)},
    {"RXXqi4CtF8w#libkernel", fn(guest::pthread_cond_destroy)},
    {"Op8TBGY5KHg#libkernel", fn(guest::pthread_cond_wait)},
    {"27bAgiJmOh0#libkernel", fn(guest::pthread_cond_timedwait)},
    {"2MOy+rUfuhQ#libkernel", fn(guest::pthread_cond_signal)},
    {"mkx2fVhNMsg#libkernel", fn(guest::pthread_cond_broadcast)},
    {"2Tb92quprl0#libkernel", fn(guest::scePthreadCondInit)},
    {"g+PZd2hiacg#libkernel", fn(guest::scePthreadCondDestroy)},
    {"WKAXJ4XBPQ4#libkernel", fn(guest::scePthreadCondWait)},
    {"BmMjYxmew1w#libkernel", fn(guest::scePthreadCondTimedwait)},
    {"kDh-NfxgMtE#libkernel", fn(guest::scePthreadCondSignal)},
    {"JGgj7Uvrl+A#libkernel", fn(guest::scePthreadCondBroadcast)},
    {"IafI2PxcPnQ#libkernel", fn(guest::scePthreadMutexTimedlock)},
    {"dQHWEsJtoE4#libkernel", fn(guest::pthread_mutexattr_init)},
    {"mDmgMOGVUqg#libkernel", fn(guest::pthread_mutexattr_settype)},
    {"HF7lK46xzjY#libkernel", fn(guest::pthread_mutexattr_destroy)},
    {"ttHNfU+qDBU#libkernel", fn(guest::pthread_mutex_init)},
    {"ltCfaGr2JGE#libkernel", fn(guest::pthread_mutex_destroy)},
    {"7H0iTOciTLo#libkernel", fn(guest::pthread_mutex_lock)},
    {"K-jXhbt2gn4#libkernel", fn(guest::pthread_mutex_trylock)},
    {"2Z+PpY6CaJg#libkernel", fn(guest::pthread_mutex_unlock)},
    {"F8bUHwAG284#libkernel", fn(guest::scePthreadMutexattrInit)},
    {"iMp8QpE+XO4#libkernel", fn(guest::scePthreadMutexattrSettype)},
    {"smWEktiyyG0#libkernel", fn(guest::scePthreadMutexattrDestroy)},
    {"1FGvU0i9saQ#libkernel", fn(guest::scePthreadMutexattrSetprotocol)},
    {"cmo1RIYva9o#libkernel", fn(guest::scePthreadMutexInit)},
    {"9UK1vLZQft4#libkernel", fn(guest::scePthreadMutexLock)},
    {"upoVrzMHFeE#libkernel", fn(guest::scePthreadMutexTrylock)},
    {"tn3VlD0hG60#libkernel", fn(guest::scePthreadMutexUnlock)},
    {"2Of0f+3mhhE#libkernel", fn(guest::scePthreadMutexDestroy)},
};

const by_import_name kRwlock[] = {
    {"6ULAa0fq4jA#libkernel", fn(guest::scePthreadRwlockInit)},
    {"BB+kb08Tl9A#libkernel", fn(guest::scePthreadRwlockDestroy)},
    {"Ox9i0c7L5w0#libkernel", fn(guest::scePthreadRwlockRdlock)},
    {"mqdNorrB+gI#libkernel", fn(guest::scePthreadRwlockWrlock)},
    {"XD3mDeybCnk#libkernel", fn(guest::scePthreadRwlockTryrdlock)},
    {"bIHoZCTomsI#libkernel", fn(guest::scePthreadRwlockTrywrlock)},
    {"+L98PIbGttk#libkernel", fn(guest::scePthreadRwlockUnlock)},
    {"iPtZRWICjrM#libkernel", fn(guest::scePthreadRwlockTimedrdlock)},
    {"adh--6nIqTk#libkernel", fn(guest::scePthreadRwlockTimedwrlock)},
};

const by_import_name kSema[] = {
    {"188x57JYp0g#libkernel", fn(guest::sem_create)}, {"Zxa0VhQVTsk#libkernel", fn(guest::sem_wait)},
    {"4czppHBiriw#libkernel", fn(guest::sem_signal)}, {"12wOHk8ywb0#libkernel", fn(guest::sem_poll)},
    {"4DM06U2BNEY#libkernel", fn(guest::sem_cancel)}, {"R1Jvn8bSCW8#libkernel", fn(guest::sem_delete)},
};

// By SDK name. The cancel and poll functions have no import name in the
// binding's table, so they are never bound.
const runtime_binding kEventFlag[] = {
    {"sceKernelCreateEventFlag", fn(guest::flag_create)}, {"sceKernelDeleteEventFlag", fn(guest::flag_delete)},
    {"sceKernelSetEventFlag", fn(guest::flag_set)},       {"sceKernelClearEventFlag", fn(guest::flag_clear)},
    {"sceKernelCancelEventFlag", fn(guest::flag_cancel)}, {"sceKernelWaitEventFlag", fn(guest::flag_wait)},
    {"sceKernelPollEventFlag", fn(guest::flag_poll)},
};

} // namespace

extern "C" const void* runtime_mutex_resolve(const char* name) { return find(kMutex, name); }
extern "C" const void* runtime_rwlock_resolve(const char* name) { return find(kRwlock, name); }
extern "C" const void* runtime_sema_resolve(const char* name) { return find(kSema, name); }
extern "C" const void* runtime_eventflag_resolve(const char* name) {
    return runtime_lookup(kEventFlag, sizeof kEventFlag / sizeof kEventFlag[0], name);
}
