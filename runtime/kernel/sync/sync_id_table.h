// The table of kernel objects named by small integer ids (semaphores, event
// flags). Ids come from a counter; an object lives in the slot id % Slots,
// each slot with its own mutex, so operations on different objects never
// meet on a shared lock. Slots are never freed, so locking the slot of any
// id is safe; whether it holds that id is checked under its mutex.
#pragma once

#include <pthread.h>

#include <mutex>

#include "sync_common.h"
#include "types.h"

// Record: constant-initialisable, with the members id (0: slot free),
// deleted, references, a pthread_mutex_t mutex, and clear() that zeroes all
// but the mutex.
template <class Record, class Id, std::size_t Slots>
class sync_id_table {
    static_assert((Slots & (Slots - 1)) == 0);

public:
    // The live record of the id with its mutex held, or null.
    Record* lock(Id id) {
        if (id == 0) {
            return nullptr;
        }
        Record* r = &slots_[id & (Slots - 1)];
        pthread_mutex_lock(&r->mutex);
        if (r->id != id || r->deleted) {
            pthread_mutex_unlock(&r->mutex);
            return nullptr;
        }
        return r;
    }

    static void unlock(Record* r) { pthread_mutex_unlock(&r->mutex); }

    // The slot an id would live in, not locked: for paths that check the
    // id themselves, atomically (no record ever has id 0).
    Record* slot(Id id) { return &slots_[id & (Slots - 1)]; }

    // A free slot for the next id, locked and with its id set, or the error
    // code: kernel_error::enospc when the counter reaches last_id, kernel_error::enomem when every
    // slot is taken.
    int create(Id last_id, Record** out) {
        std::lock_guard lock(creation_);
        for (std::size_t tries = 0; tries < Slots; ++tries) {
            if (issued_ + 1 == last_id) {
                return kernel_error::enospc;
            }
            const Id id = ++issued_;
            Record* r = &slots_[id & (Slots - 1)];
            pthread_mutex_lock(&r->mutex);
            if (r->id == 0) {
                r->id = id;
                *out = r;
                return kConsoleOk;
            }
            pthread_mutex_unlock(&r->mutex);
        }
        return kernel_error::enomem;
    }

    // Frees the slot of a deleted record once no waiter points at it (mutex held).
    static void free_if_unreferenced(Record* r) {
        if (r->deleted && r->references == 0) {
            r->clear();
        }
    }

private:
    Record slots_[Slots];
    std::mutex creation_;
    // The last id given out; zero at first, so that the whole table is zero
    // bytes and costs nothing until used.
    Id issued_ = 0;
};

// A waiter's condition variable on the monotonic clock; a host error stops
// the process with the line.
inline void waiter_cond_init(pthread_cond_t* cond, const char* stop_format) {
    pthread_condattr_t attr;
    int error = pthread_condattr_init(&attr);
    if (error == 0) {
        error = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (error == 0) {
            error = pthread_cond_init(cond, &attr);
        }
        pthread_condattr_destroy(&attr);
    }
    if (error != 0) {
        sync_stop(stop_format, error, 21);
    }
}
