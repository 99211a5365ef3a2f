// The console's thread-attribute objects. Every entry point first checks
// that the handle is a live object of the `attributes` list.
#include <cstdlib>

#include "guest_thread_entry.h"
#include "guest_thread_internal.h"

namespace {

constexpr u64 kMinAttrStack = 16 * 1024;
constexpr u64 kDefaultGuard = 4096;
constexpr u32 kInheritExplicit = 0;
constexpr u32 kInheritFromCreator = 4;

// Runs change on the handle's object under the thread lock; invalid
// argument for a null or dead handle, else change's own code.
template <typename Change>
console_code with_attr(guest_thread_attr* const* handle, Change change) {
    if (!handle) {
        return kernel_error::einval;
    }
    thread_registry& r = guest_threads();
    std::lock_guard lock(r.lock);
    guest_thread_attr* a = valid_attr_locked(r, *handle);
    // The change runs with the lock still held, so attr_destroy on another thread cannot unlink
    // and free the object halfway through.
    return a ? change(a->fields) : kernel_error::einval;
}

// The member pointer picks the field, and the shared T makes the type of out match it. The null
// test on out comes first because the lambda writes through it unchecked.
template <typename T>
console_code read_attr(guest_thread_attr* const* handle, T* out, T guest_thread_attributes::* field) {
    if (!out) {
        return kernel_error::einval;
    }
    return with_attr(handle, [&](guest_thread_attributes& f) {
        *out = f.*field;
        return kConsoleOk;
    });
}

// Folds every failure into the invalid-argument number. posix_attr_init does not use it, so that
// running out of memory stays distinct from a bad handle there.
int posix_form(console_code code) { return code == kConsoleOk ? 0 : posix_code(kernel_error::einval); }

} // namespace

extern "C" console_code attr_init(guest_thread_attr** handle) {
    if (!handle) {
        return kernel_error::einval;
    }
    auto* a = static_cast<guest_thread_attr*>(std::calloc(1, sizeof(guest_thread_attr)));
    // On this path the caller's handle keeps its old value, as it is written only after the object
    // is on the list.
    if (!a) {
        return kernel_error::enomem;
    }
    // Starts from the same defaults as a thread record, then differs in two fields: inherit is 4
    // instead of 0, and the guard size is 4096 instead of 0.
    a->fields = default_thread_attributes();
    a->fields.inherit = kInheritFromCreator;
    a->fields.guard_size = kDefaultGuard;
    thread_registry& r = guest_threads();
    {
        // The fields are filled in before the object is linked, because from here on other threads
        // can find it through the list.
        std::lock_guard lock(r.lock);
        a->next = r.attributes;
        r.attributes = a;
    }
    *handle = a;
    return kConsoleOk;
}

extern "C" console_code attr_destroy(guest_thread_attr** handle) {
    if (!handle) {
        return kernel_error::einval;
    }
    thread_registry& r = guest_threads();
    guest_thread_attr* found = nullptr;
    {
        std::lock_guard lock(r.lock);
        // link is the address of the pointer that leads to the current object, either the list
        // head or a next field, so unlinking the first object needs no special case. The handle is
        // only compared with list entries and not followed, so a null or unknown one simply
        // matches nothing and ends in einval.
        for (guest_thread_attr** link = &r.attributes; *link; link = &(*link)->next) {
            if (*link == *handle && (*link)->fields.magic == kThreadAttrMagic) {
                found = *link;
                *link = found->next;
                break;
            }
        }
    }
    if (!found) {
        return kernel_error::einval;
    }
    // This needs no lock: once the object is unlinked, no lookup can reach it. The handle is then
    // set to null, so a second destroy through it matches nothing and returns einval.
    found->fields.magic = 0;
    std::free(found);
    *handle = nullptr;
    return kConsoleOk;
}

// Both lookups and the copy happen under one hold of the lock, so neither object can change
// between check and use. A bad attribute object gives einval, and a thread that is not on the
// registry's list gives esrch.
extern "C" console_code attr_get(guest_thread* t, guest_thread_attr** handle) {
    if (!handle || !t) {
        return kernel_error::einval;
    }
    thread_registry& r = guest_threads();
    std::lock_guard lock(r.lock);
    guest_thread_attr* a = valid_attr_locked(r, *handle);
    if (!a) {
        return kernel_error::einval;
    }
    if (!holds_thread_locked(r, t)) {
        return kernel_error::esrch;
    }
    a->fields = t->attributes;
    // The record's own detached flag replaces the copied detach_state, so the caller sees the flag
    // as it is now, whatever the stored attributes say.
    a->fields.detach_state = t->detached;
    return kConsoleOk;
}

extern "C" console_code attr_set_stack(guest_thread_attr** handle, u64 size) {
    return with_attr(handle, [&](guest_thread_attributes& f) {
        // The limit is inclusive: 16384 passes and 16383 is refused, which leaves the former size
        // in place. Sizes above it are stored unrounded.
        if (size < kMinAttrStack) {
            return kernel_error::einval;
        }
        f.stack_size = size;
        return kConsoleOk;
    });
}

extern "C" console_code attr_set_detach(guest_thread_attr** handle, u32 state) {
    return with_attr(handle, [&](guest_thread_attributes& f) {
        // The state is unsigned, so this one comparison leaves just 0 and 1.
        if (state > 1) {
            return kernel_error::einval;
        }
        f.detach_state = state;
        return kConsoleOk;
    });
}

extern "C" console_code attr_set_policy(guest_thread_attr** handle, u32 policy) {
    return with_attr(handle, [&](guest_thread_attributes& f) {
        if (policy < 1 || policy > 3) {
            return kernel_error::einval;
        }
        f.policy = policy;
        return kConsoleOk;
    });
}

extern "C" console_code attr_set_param(guest_thread_attr** handle, const s32* param) {
    return with_attr(handle, [&](guest_thread_attributes& f) {
        // The handle is checked before param, though either one being null gives einval. The
        // priority is stored without a range check: -1 is kept as 4294967295, and attr_get_param
        // turns it back into -1.
        if (!param) {
            return kernel_error::einval;
        }
        f.priority = static_cast<u32>(*param);
        return kConsoleOk;
    });
}

extern "C" console_code attr_set_inherit(guest_thread_attr** handle, u32 value) {
    return with_attr(handle, [&](guest_thread_attributes& f) {
        // Only 0 and 4 pass; the values between them are refused too, so a range test would not
        // do.
        if (value != kInheritExplicit && value != kInheritFromCreator) {
            return kernel_error::einval;
        }
        f.inherit = value;
        return kConsoleOk;
    });
}

extern "C" console_code attr_set_affinity(guest_thread_attr** handle, u64 mask) {
    return with_attr(handle, [&](guest_thread_attributes& f) {
        // Any mask is accepted, even 0, so this call fails only for a bad handle.
        f.affinity = mask;
        return kConsoleOk;
    });
}

extern "C" console_code attr_set_guard(guest_thread_attr** handle, u64 size) {
    return with_attr(handle, [&](guest_thread_attributes& f) {
        f.guard_size = size;
        return kConsoleOk;
    });
}

extern "C" console_code attr_affinity(guest_thread_attr* const* handle, u64* out) {
    return read_attr(handle, out, &guest_thread_attributes::affinity);
}

extern "C" console_code attr_get_detach(guest_thread_attr* const* handle, u32* out) {
    return read_attr(handle, out, &guest_thread_attributes::detach_state);
}

extern "C" console_code attr_get_stack(guest_thread_attr* const* handle, u64* out) {
    return read_attr(handle, out, &guest_thread_attributes::stack_size);
}

// read_attr does not fit here: the field is a u32 and out points to an s32, so its single T could
// not match both. The value is cast under the lock instead.
extern "C" console_code attr_get_param(guest_thread_attr* const* handle, s32* out) {
    if (!out) {
        return kernel_error::einval;
    }
    return with_attr(handle, [&](guest_thread_attributes& f) {
        *out = static_cast<s32>(f.priority);
        return kConsoleOk;
    });
}

extern "C" int posix_attr_init(guest_thread_attr** handle) { return posix_code(attr_init(handle)); }
extern "C" int posix_attr_destroy(guest_thread_attr** handle) { return posix_form(attr_destroy(handle)); }
extern "C" int posix_attr_set_detach(guest_thread_attr** handle, u32 state) {
    return posix_form(attr_set_detach(handle, state));
}
extern "C" int posix_attr_set_stack(guest_thread_attr** handle, u64 size) {
    return posix_form(attr_set_stack(handle, size));
}
extern "C" int posix_attr_set_param(guest_thread_attr** handle, const s32* param) {
    return posix_form(attr_set_param(handle, param));
}
