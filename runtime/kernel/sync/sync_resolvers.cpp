// Binding of the game's lock, semaphore and event-flag imports.
#include "binding_table.h"
#include "sync_cond.h"
#include "sync_eventflag.h"
#include "sync_mutex.h"
#include "sync_rwlock.h"
#include "sync_sema.h"

namespace {

// Pairs the import names the game uses for its locks, condition variables, semaphores and event
// flags with the guest functions that serve them, one constant table per family, and hands each
// table on under a group name at the end. Condition variables share the mutex table. There, most
// operations come under both a pthread_ and a scePthread name, each tied to its own function, so a
// change to one spelling's function has to be weighed for the other.
const runtime_binding kMutex[] = {
    KW_BIND("scePthreadCondattrInit", guest::scePthreadCondattrInit),
    KW_BIND("scePthreadCondattrDestroy", guest::scePthreadCondattrDestroy),
    KW_BIND("pthread_cond_init", guest::pthread_cond_init),
    KW_BIND("pthread_cond_destroy", guest::pthread_cond_destroy),
    KW_BIND("pthread_cond_wait", guest::pthread_cond_wait),
    KW_BIND("pthread_cond_timedwait", guest::pthread_cond_timedwait),
    KW_BIND("pthread_cond_signal", guest::pthread_cond_signal),
    KW_BIND("pthread_cond_broadcast", guest::pthread_cond_broadcast),
    KW_BIND("scePthreadCondInit", guest::scePthreadCondInit),
    KW_BIND("scePthreadCondDestroy", guest::scePthreadCondDestroy),
    KW_BIND("scePthreadCondWait", guest::scePthreadCondWait),
    KW_BIND("scePthreadCondTimedwait", guest::scePthreadCondTimedwait),
    KW_BIND("scePthreadCondSignal", guest::scePthreadCondSignal),
    KW_BIND("scePthreadCondBroadcast", guest::scePthreadCondBroadcast),
    KW_BIND("scePthreadMutexTimedlock", guest::scePthreadMutexTimedlock),
    KW_BIND("pthread_mutexattr_init", guest::pthread_mutexattr_init),
    KW_BIND("pthread_mutexattr_settype", guest::pthread_mutexattr_settype),
    KW_BIND("pthread_mutexattr_destroy", guest::pthread_mutexattr_destroy),
    KW_BIND("pthread_mutex_init", guest::pthread_mutex_init),
    KW_BIND("pthread_mutex_destroy", guest::pthread_mutex_destroy),
    KW_BIND("pthread_mutex_lock", guest::pthread_mutex_lock),
    KW_BIND("pthread_mutex_trylock", guest::pthread_mutex_trylock),
    KW_BIND("pthread_mutex_unlock", guest::pthread_mutex_unlock),
    KW_BIND("scePthreadMutexattrInit", guest::scePthreadMutexattrInit),
    KW_BIND("scePthreadMutexattrSettype", guest::scePthreadMutexattrSettype),
    KW_BIND("scePthreadMutexattrDestroy", guest::scePthreadMutexattrDestroy),
    KW_BIND("scePthreadMutexattrSetprotocol", guest::scePthreadMutexattrSetprotocol),
    KW_BIND("scePthreadMutexInit", guest::scePthreadMutexInit),
    KW_BIND("scePthreadMutexLock", guest::scePthreadMutexLock),
    KW_BIND("scePthreadMutexTrylock", guest::scePthreadMutexTrylock),
    KW_BIND("scePthreadMutexUnlock", guest::scePthreadMutexUnlock),
    KW_BIND("scePthreadMutexDestroy", guest::scePthreadMutexDestroy),
};

// The six lock calls run one acquire template that differs only in its mode, and a handle word of
// 0 has its lock created there, so the game may lock without calling Init. Unlock creates nothing
// and answers einval for such a word. Holds are recorded per thread, so an unlock from a thread
// that holds nothing of a live lock gets eperm.
const runtime_binding kRwlock[] = {
    KW_BIND("scePthreadRwlockInit", guest::scePthreadRwlockInit),
    KW_BIND("scePthreadRwlockDestroy", guest::scePthreadRwlockDestroy),
    KW_BIND("scePthreadRwlockRdlock", guest::scePthreadRwlockRdlock),
    KW_BIND("scePthreadRwlockWrlock", guest::scePthreadRwlockWrlock),
    KW_BIND("scePthreadRwlockTryrdlock", guest::scePthreadRwlockTryrdlock),
    KW_BIND("scePthreadRwlockTrywrlock", guest::scePthreadRwlockTrywrlock),
    KW_BIND("scePthreadRwlockUnlock", guest::scePthreadRwlockUnlock),
    KW_BIND("scePthreadRwlockTimedrdlock", guest::scePthreadRwlockTimedrdlock),
    KW_BIND("scePthreadRwlockTimedwrlock", guest::scePthreadRwlockTimedwrlock),
};

// These take an id, not a handle word. Wait and poll share one path, but poll answers ebusy where
// wait would sleep. A signal is added whole or not at all: with a maximum of 4 and a count of 3,
// signalling 2 gives einval and the count stays 3. Cancel and delete wake every queued waiter,
// with ecanceled and eacces.
const runtime_binding kSema[] = {
    KW_BIND("sceKernelCreateSema", guest::sem_create), KW_BIND("sceKernelWaitSema", guest::sem_wait),
    KW_BIND("sceKernelSignalSema", guest::sem_signal), KW_BIND("sceKernelPollSema", guest::sem_poll),
    KW_BIND("sceKernelCancelSema", guest::sem_cancel), KW_BIND("sceKernelDeleteSema", guest::sem_delete),
};

// The cancel and poll functions have no import name in the binding's table,
// so they are never bound.
const runtime_binding kEventFlag[] = {
    KW_BIND("sceKernelCreateEventFlag", guest::flag_create), KW_BIND("sceKernelDeleteEventFlag", guest::flag_delete),
    KW_BIND("sceKernelSetEventFlag", guest::flag_set),       KW_BIND("sceKernelClearEventFlag", guest::flag_clear),
    KW_BIND("sceKernelCancelEventFlag", guest::flag_cancel), KW_BIND("sceKernelWaitEventFlag", guest::flag_wait),
    KW_BIND("sceKernelPollEventFlag", guest::flag_poll),
};

} // namespace

// The tables sit in an unnamed namespace, so no other source file can name them: a table added
// above needs its own line here to be used.
KW_BINDINGS(mutex, kMutex)
KW_BINDINGS(rwlock, kRwlock)
KW_BINDINGS(sema, kSema)
KW_BINDINGS(eventflag, kEventFlag)
