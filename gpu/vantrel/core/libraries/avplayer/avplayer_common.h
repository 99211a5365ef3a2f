// What the media player's parts share: the log class, the trace switch, the
// source's report interface, guest buffers, the queues and the wake-ups
// between the source's threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "core/libraries/avplayer/avplayer.h"

namespace Libraries::AvPlayer {

// Every message of the media player goes to this log class.
inline constexpr std::string_view kAvPlayerLog = "Lib.AvPlayer";

// KW_AVPLAYER_TRACE, read once: nonzero prints "AvPlayer trace: " lines on
// standard output, 2 or more also one per video request.
int AvPlayerTraceLevel();
// The steady clock in milliseconds, the time the trace lines carry.
double AvPlayerTraceMs();

// The clock a player runs on: nanoseconds of a steady time line. Tests give
// their own; an empty one is the steady clock.
using AvPlayerClock = std::function<s64()>;

// The kind of a source from its path: a URL is cut at its first '?' or '#',
// then the extension of the last '.' up to the next '/' decides, whatever
// its letter case.
AvPlayerSourceType GetSourceType(std::string_view path);

// How a source reports to its owner, from the source's own threads
// (GetSyncMode from the thread that asks for a video frame).
class AvPlayerStateCallback {
public:
    virtual ~AvPlayerStateCallback() = default;
    virtual AvPlayerAvSyncMode GetSyncMode() = 0;
    virtual void OnWarning(u32 id) = 0;
    virtual void OnError() = 0;
    virtual void OnEOF() = 0;
};

// A block of guest memory from the game's allocators, given back through the
// matching deallocator when the buffer goes away.
class GuestBuffer {
public:
    GuestBuffer(const AvPlayerMemAllocator& memory_, void* address_, u64 size_, bool texture_)
        : memory(&memory_), address(address_), size(size_), texture(texture_) {}
    GuestBuffer(GuestBuffer&& other) noexcept
        : memory(other.memory), address(std::exchange(other.address, nullptr)), size(other.size),
          texture(other.texture) {}
    GuestBuffer& operator=(GuestBuffer&& other) noexcept {
        if (this != &other) {
            Free();
            memory = other.memory;
            address = std::exchange(other.address, nullptr);
            size = other.size;
            texture = other.texture;
        }
        return *this;
    }
    GuestBuffer(const GuestBuffer&) = delete;
    GuestBuffer& operator=(const GuestBuffer&) = delete;
    ~GuestBuffer() { Free(); }

    u8* Address() const { return static_cast<u8*>(address); }
    u64 Size() const { return size; }

private:
    void Free() {
        if (!address) {
            return;
        }
        if (texture) {
            memory->deallocate_texture(memory->object_ptr, address);
        } else {
            memory->deallocate(memory->object_ptr, address);
        }
        address = nullptr;
    }

    const AvPlayerMemAllocator* memory;
    void* address;
    u64 size;
    bool texture;
};

// A queue that threads share; every operation takes its mutex.
template <typename T>
class AvPlayerQueue {
public:
    std::size_t Size() {
        std::lock_guard lock(mutex);
        return queue.size();
    }
    bool Empty() { return Size() == 0; }
    void Push(T&& value) {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(value));
    }
    std::optional<T> Pop() {
        std::lock_guard lock(mutex);
        if (queue.empty()) {
            return std::nullopt;
        }
        T value = std::move(queue.front());
        queue.pop_front();
        return value;
    }
    // fn(front) under the mutex, or nothing when the queue is empty.
    template <typename F>
    auto Front(F&& fn) -> std::optional<decltype(fn(std::declval<T&>()))> {
        std::lock_guard lock(mutex);
        if (queue.empty()) {
            return std::nullopt;
        }
        return fn(queue.front());
    }
    // The elements are destroyed outside the mutex.
    void Clear() {
        std::deque<T> removed;
        {
            std::lock_guard lock(mutex);
            removed.swap(queue);
        }
    }

private:
    std::mutex mutex;
    std::deque<T> queue;
};

// A wake-up between two threads: a waiter re-checks its condition after
// every signal, and a stop request ends the wait.
class EventCV {
public:
    template <typename Pred>
    void Wait(std::stop_token stop, Pred pred) {
        std::unique_lock lock(mutex);
        cv.wait(lock, stop, std::move(pred));
    }
    void Notify() {
        std::lock_guard lock(mutex);
        cv.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable_any cv;
};

} // namespace Libraries::AvPlayer
