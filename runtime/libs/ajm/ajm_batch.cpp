// The job builders, batch submission and the batch slots.
#include <cstring>

#include "ajm_state.h"
#include "guest_access.h"

namespace {

// Descriptor types of a job body.
enum descriptor : u32 {
    kInput = 1,
    kControl = 2,
    kControlFlags = 3,
    kRunFlags = 4,
    kReturnAddress = 6,
    kOutput = 17,
    kSideband = 18,
};

constexpr u32 kJobKind = 0;
constexpr u32 kInlineKind = 7;

// Copies bytewise and moves the caller's pointer on, so the position needs no particular
// alignment.
void put32(u8*& p, u32 v) {
    std::memcpy(p, &v, 4);
    p += 4;
}
void put64(u8*& p, u64 v) {
    std::memcpy(p, &v, 8);
    p += 8;
}

// Writes a 16-byte descriptor: type, 32-bit size, then the address. read_job relies on exactly
// this layout.
void put_buffer(u8*& p, u32 type, u64 size, const void* address) {
    put32(p, type);
    put32(p, static_cast<u32>(size));
    put64(p, reinterpret_cast<u64>(address));
}

// The flags word: the type with flag bits 32-51 above it, then bits 0-31.
void put_flags(u8*& p, u32 type, u64 flags) {
    // The type takes the low 6 bits. For kAjmFlagStream, bit 47, the shift gives 0x8000, moved up
    // to 0x200000; with kRunFlags the word is 0x200004.
    put32(p, type | static_cast<u32>((flags >> 32) & 0xFFFFF) << 6);
    put32(p, static_cast<u32>(flags));
}

// Writes the header of the job at start once its body ends at p.
u8* finish(u8* start, u32 kind, u32 instance, u8* p) {
    // The instance number takes header bits 6 to 25, above the 6-bit kind; the upper 32 bits hold
    // the body size.
    const u64 field = (u64{instance} << 6) & 0x3FFFFC0;
    // The 8 header bytes are not counted. A control job without a return address has 16 + 8 + 16 =
    // 40 body bytes.
    const u64 body = static_cast<u64>(p - start - 8);
    u8* h = start;
    put64(h, kind | field | body << 32);
    return p;
}

// Leaves 8 bytes free for the header, which finish can only write once the body's length is known.
u8* begin(u8* position, const void* return_address) {
    u8* p = position + 8;
    if (return_address != nullptr) {
        // Written as 64 bits, so the size word behind the type is zero and the descriptor has the
        // usual 16 bytes.
        put64(p, kReturnAddress);
        put64(p, reinterpret_cast<u64>(return_address));
    }
    return p;
}

// What the walk takes from one job body; false for a malformed one.
bool read_job(const u8* body, const u8* end, ajm_job* job) {
    if (body == end) {
        return false;
    }
    bool has_flags = false;
    const u8* sideband = nullptr;
    u32 sideband_size = 0;
    for (const u8* p = body; p < end;) {
        if (end - p < 8) {
            return false;
        }
        // Only the low 6 bits are the type; in a flags descriptor the bits above them carry flags.
        const u32 type = ajm_load<u32>(p) & 0x3F;
        // Flags descriptors have no address and are 8 bytes long; the others are 16. The step at
        // the loop's end depends on this.
        const std::ptrdiff_t bytes = type == kControlFlags || type == kRunFlags ? 8 : 16;
        if (end - p < bytes) {
            return false;
        }
        const u32 size = ajm_load<u32>(p + 4);
        u8* address = bytes == 16 ? reinterpret_cast<u8*>(ajm_load<u64>(p + 8)) : nullptr;
        switch (type) {
        case kInput:
            // Inputs and outputs add up in the order written, up to the array's limit. For control
            // data, flags and sideband a later descriptor replaces an earlier one.
            if (job->input_count == kAjmMaxBuffers) {
                return false;
            }
            job->inputs[job->input_count++] = {address, size};
            break;
        case kOutput:
            if (job->output_count == kAjmMaxBuffers) {
                return false;
            }
            job->outputs[job->output_count++] = {address, size};
            break;
        case kControl:
            job->control = address;
            job->control_size = size;
            break;
        case kControlFlags:
        case kRunFlags: {
            const u32 low = ajm_load<u32>(p), high = size;
            // Undoes put_flags: 0x200004 >> 6 is 0x8000, which becomes bit 47 again. The second
            // word, read as size above, holds flag bits 0 to 31.
            job->flags = u64{(low >> 6) & 0xFFFFF} << 32 | high;
            has_flags = true;
            break;
        }
        case kReturnAddress:
            break;
        case kSideband:
            sideband = address;
            sideband_size = size;
            break;
        default:
            return false;
        }
        p += bytes;
    }
    if (!has_flags) {
        return false;
    }
    // For now these two hold the whole sideband and its full size; dispatch splits them into the
    // result and the blocks behind it.
    job->result = const_cast<u8*>(sideband);
    job->blocks_size = sideband_size;
    return true;
}

// Runs a well-formed job as its sideband decides.
void dispatch(ajm_state& s, ajm_context& context, ajm_job& job) {
    u8* sideband = job.result;
    const std::size_t size = sideband != nullptr ? job.blocks_size : 0;
    const bool to_context = job.instance_field == kAjmContextField;
    // The low 14 bits select the instance: a field of 0x4003 gives index 3. Index 0 and unused
    // entries count as no instance.
    const u32 index = job.instance_field & 0x3FFF;
    ajm_instance* instance =
        !to_context && index != 0 && context.instances[index].in_use ? &context.instances[index] : nullptr;
    job.result = nullptr;
    job.blocks = nullptr;
    job.blocks_size = 0;
    // The first 8 bytes are the job's result and start as zero. With a 40-byte sideband, the 32
    // bytes after them are left for the blocks.
    if (size >= 8) {
        std::memset(sideband, 0, 8);
        if (to_context) {
            std::memset(sideband, 0, size);
            return;
        }
        if (instance == nullptr) {
            // An unknown instance is reported in the sideband alone; the batch goes on with its
            // next job.
            const u32 flags = kAjmResultNoInstance;
            std::memcpy(sideband, &flags, 4);
            return;
        }
        job.result = sideband;
        job.blocks = sideband + 8;
        job.blocks_size = size - 8;
    } else if (size > 0 && to_context) {
        std::memset(sideband, 0, size);
        return;
    }
    // Also reached with a sideband shorter than 8 bytes or none at all; the instance then runs
    // with a null result. A context job without a sideband does nothing.
    if (instance != nullptr) {
        run_job(s, *instance, job);
    }
}

} // namespace

u8* job_control(u8* position, u32 instance, u64 flags, const void* control, u64 control_size, void* sideband,
                u64 sideband_size, const void* return_address) {
    u8* p = begin(position, return_address);
    put_buffer(p, kControl, control_size, control);
    // Flags outside the mask are dropped silently. For an instance, reset, initialise, resample,
    // gapless and format pass, while codec info, several frames and stream do not.
    put_flags(p, kControlFlags, flags & (instance == kAjmContextField ? 0xC0018007ull : 0x60000000E7FFull));
    put_buffer(p, kSideband, sideband_size, sideband);
    return finish(position, kJobKind, instance, p);
}

u8* job_run(u8* position, u32 instance, u64 flags, const void* input, u64 input_size, void* output,
            u64 output_size, void* sideband, u64 sideband_size, const void* return_address) {
    u8* p = begin(position, return_address);
    put_buffer(p, kInput, input_size, input);
    // Lets through bits 0 to 12 and 45 to 47, so reset, initialise and resample have no effect
    // when given to a run job.
    put_flags(p, kRunFlags, flags & 0xE00000001FFFull);
    put_buffer(p, kOutput, output_size, output);
    put_buffer(p, kSideband, sideband_size, sideband);
    return finish(position, kJobKind, instance, p);
}

u8* job_run_split(u8* position, u32 instance, u64 flags, const ajm_buffer_entry* inputs, u64 input_count,
                  const ajm_buffer_entry* outputs, u64 output_count, void* sideband, u64 sideband_size,
                  const void* return_address) {
    u8* p = begin(position, return_address);
    // One descriptor per entry: two inputs and one output make 3 * 16 + 8 + 16 = 72 body bytes
    // without a return address. The count is not limited here; read_job refuses more than
    // kAjmMaxBuffers of either.
    for (u64 i = 0; i < input_count; ++i) {
        put_buffer(p, kInput, inputs[i].size, reinterpret_cast<const void*>(inputs[i].address));
    }
    put_flags(p, kRunFlags, flags & 0xE00000001FFFull);
    for (u64 i = 0; i < output_count; ++i) {
        put_buffer(p, kOutput, outputs[i].size, reinterpret_cast<const void*>(outputs[i].address));
    }
    put_buffer(p, kSideband, sideband_size, sideband);
    return finish(position, kJobKind, instance, p);
}

u8* job_inline(u8* position, const void* data, u64 size, const void** out_data) {
    // Rounding keeps the next job on an 8-byte step: 13 bytes of data take 16, and the header
    // records 16.
    const u64 rounded = (size + 7) & ~u64{7};
    u8* p = position;
    put64(p, kInlineKind | (rounded & 0xFFFFFFFFu) << 32);
    std::memcpy(p, data, size);
    // Gives the address of the copy inside the batch, so a later job can use it as a buffer.
    if (out_data != nullptr) {
        *out_data = p;
    }
    return p + rounded;
}

s32 ajm_batch_start(u32 handle, const u8* batch, u64 size, s32 /*priority*/, ajm_error_info* error_info,
                    u32* out_batch) {
    if ((size & 7) != 0) {
        return kAjmMalformed;
    }
    ajm_state& s = ajm();
    // Held until the last job has run, so batches do not interleave and no instance changes under
    // a running job.
    const std::lock_guard hold(s.lock);
    ajm_context* context = ajm_context_of(s, handle);
    if (context == nullptr) {
        return kAjmBadContext;
    }
    // A slot is looked for before any job runs, so a full table refuses the batch without having
    // decoded part of it.
    std::size_t slot = 0;
    while (slot < kAjmBatches && s.batches[slot].in_use) {
        ++slot;
    }
    if (slot == kAjmBatches) {
        return kAjmNoSlot;
    }
    const u8* end = batch + size;
    for (const u8* p = batch; p < end;) {
        const u8* job_start = p;
        bool malformed = end - p < 8;
        const u8* body = p + 8;
        const u64 header = malformed ? 0 : ajm_load<u64>(p);
        const u32 kind = header & 0x3F;
        const u64 body_size = header >> 32;
        // Inline data is stepped over; it does nothing by itself and is not counted as a job.
        if (!malformed && kind == kInlineKind) {
            p = body + body_size;
            continue;
        }
        ajm_job job{};
        // The order matters: with fewer than 8 bytes left, the first test already decides, and the
        // size comparison never sees a negative remainder.
        malformed = malformed || kind != kJobKind || body_size > static_cast<u64>(end - body);
        if (!malformed) {
            job.instance_field = static_cast<u32>((header >> 6) & 0xFFFFF);
            malformed = !read_job(body, body + body_size, &job);
        }
        // Jobs before the bad one have already run and keep their effects. The caller gets the bad
        // job's address and its offset from the batch start, and no slot is taken.
        if (malformed) {
            if (error_info != nullptr) {
                const u32 code = static_cast<u32>(kAjmMalformed);
                const u64 address = reinterpret_cast<u64>(job_start), zero = 0;
                const u32 offset = static_cast<u32>(job_start - batch);
                guest_store(&error_info->code, code);
                guest_store(&error_info->job_address, address);
                guest_store(&error_info->job_offset, offset);
                guest_store(&error_info->zero, zero);
            }
            return kAjmMalformed;
        }
        ++s.jobs_run;
        dispatch(s, *context, job);
        p = body + body_size;
    }
    ++s.batches_run;
    // Taken only once the whole batch has run. An empty batch also gets here and uses a slot.
    s.batches[slot] = {true, handle};
    if (out_batch != nullptr) {
        // Ids are the slot index plus 1, so 0 is never a valid batch.
        guest_store(out_batch, static_cast<u32>(slot + 1));
    }
    return 0;
}

namespace {

ajm_batch_slot* started_batch(ajm_state& s, u32 id) {
    return id >= 1 && id <= kAjmBatches && s.batches[id - 1].in_use ? &s.batches[id - 1] : nullptr;
}

} // namespace

s32 ajm_batch_wait(u32 handle, u32 id) {
    ajm_state& s = ajm();
    const std::lock_guard hold(s.lock);
    if (ajm_context_of(s, handle) == nullptr) {
        return kAjmBadContext;
    }
    ajm_batch_slot* slot = started_batch(s, id);
    if (slot == nullptr) {
        return kAjmBadBatch;
    }
    *slot = {};
    return 0;
}

s32 ajm_batch_cancel(u32 handle, u32 id) {
    ajm_state& s = ajm();
    const std::lock_guard hold(s.lock);
    if (ajm_context_of(s, handle) == nullptr) {
        return kAjmBadContext;
    }
    // Only checks the id. The slot stays in use, and ajm_batch_wait must still give it back.
    return started_batch(s, id) != nullptr ? 0 : kAjmBadBatch;
}
