// The web API answered locally. A request lives in one of 16 slots from its
// creation to its deletion; sending stores the answer that reads then take
// in pieces. A seventeenth request takes slot 0 over, so a game that never
// deletes its requests keeps running.
#include "web_api.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "guest_access.h"
#include "m2_state.h"
#include "console_error.h"
#include "online_debug.h"
#include "room_state.h"

namespace {

// Keeps the game's web requests in a fixed table and answers them from memory. Creation fills a
// slot and hands out a number, sending writes the answer text into the slot, and the read, status
// and header calls look the slot up by that number until deletion blanks it. The table, the
// request numbers and the session counter share m2_lock, while context ids have a lock of their
// own. A send has to come before the reads: until then the answer has length 0 and a read returns
// nothing.
constexpr std::size_t kSlots = 16;
constexpr std::size_t kGroupChars = 63;
constexpr std::size_t kPathChars = 255;
constexpr std::size_t kTypeChars = 127;
constexpr std::size_t kAnswerChars = 511;
constexpr std::size_t kBodyShown = 700;
constexpr s32 kHttpOk = 200;
constexpr std::size_t kResponseInformation = 16;

// length counts the answer's bytes without the terminator, offset those already read, and offset
// never passes length. A value-initialised record is a free slot.
struct web_request {
    bool in_use;
    u64 id;
    u32 method;
    char group[kGroupChars + 1];
    char path[kPathChars + 1];
    char answer[kAnswerChars + 1];
    u64 length;
    u64 offset;
};

// Under m2_lock.
web_request slots[kSlots];
// A number is used up even when storing it for the game fails, so it is not handed out again.
u64 next_request = 1;
u32 sessions = 0;
// Contexts, push-event filters and push-event callbacks share one counter.
std::mutex id_lock;
s32 next_id = 1;

// The position in the list is the method number, and creates_session relies on 1 being POST. A
// negative method arrives here as a large unsigned number and gives "?".
const char* method_name(u32 method) {
    static const char* const names[] = {"GET", "POST", "PUT", "DELETE", "PATCH"};
    return method < std::size(names) ? names[method] : "?";
}

// The game's text, cut to `max` characters; empty when it cannot be read.
template <std::size_t N>
void copy_text(char (&to)[N], const char* from, std::size_t max) {
    static_assert(N > 0);
    std::size_t length = 0;
    // The limit handed on never exceeds N - 1, which leaves room for the terminator: a group has N
    // 64 and max 63.
    if (from && guest_string_length(from, max < N ? max : N - 1, &length)) {
        std::memcpy(to, from, length);
    }
    to[length] = '\0';
}

// Under m2_lock.
web_request* find(s64 id) {
    for (web_request& slot : slots) {
        // Blank slots hold id 0, so without in_use a lookup of 0 would find a free slot.
        if (slot.in_use && slot.id == static_cast<u64>(id)) {
            return &slot;
        }
    }
    return nullptr;
}

web_request& take_slot() {
    for (web_request& slot : slots) {
        if (!slot.in_use) {
            return slot;
        }
    }
    // The request that held slot 0 is forgotten: later calls with its number get unknown_request.
    return slots[0];
}

// A POST that creates a session: the path names the sessions collection
// itself, not one session below it.
bool creates_session(const web_request& r) {
    // "/v1/sessions" counts, "/v1/sessions/abc" does not, and neither does a path without
    // "/sessions".
    return r.method == 1 && std::strstr(r.path, "/sessions") && !std::strstr(r.path, "/sessions/");
}

void log_body(const void* body, std::size_t size) {
    char shown[kBodyShown + 1];
    const std::size_t n = size < kBodyShown ? size : kBodyShown;
    // The body is the game's memory: an unreadable one is logged as empty.
    if (!guest_copy_out(shown, body, n)) {
        online_print("Online: web API body (%llu bytes): (unreadable)\n", static_cast<unsigned long long>(size));
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(shown[i]);
        // Newlines stay. A zero byte becomes a dot too; left alone it would end the printed text
        // early.
        if (c != '\n' && (c < ' ' || c > '~')) {
            shown[i] = '.';
        }
    }
    shown[n] = '\0';
    online_print("Online: web API body (%llu bytes): %s\n", static_cast<unsigned long long>(size), shown);
}

} // namespace

s32 webapi_create_context(s32, const void*) { return webapi_new_id(); }

s32 webapi_new_id() {
    std::lock_guard guard(id_lock);
    return next_id++;
}

s32 webapi_ok() { return kConsoleOk; }

s32 webapi_create_request(s32, const char* api_group, const char* path, s32 method, const webapi_content* content,
                          s64* request_id) {
    if (!api_group || !path || !request_id) {
        return webapi_error::bad_argument;
    }
    // Built outside the table and copied in last, so a failed store of the number leaves the slots
    // as they were.
    web_request made{};
    made.in_use = true;
    made.method = static_cast<u32>(method);
    copy_text(made.group, api_group, kGroupChars);
    copy_text(made.path, path, kPathChars);
    char type[kTypeChars + 1] = "no body";
    u64 length = 0;
    webapi_content given{};
    // The content is optional and feeds only the log line: a null or unreadable one leaves "no
    // body" and 0 bytes.
    if (content && guest_copy_out(&given, content, sizeof given)) {
        length = given.length;
        if (given.type) {
            copy_text(type, given.type, kTypeChars);
        }
    }
    online_print("Online: web API %s %s %s (%s, %llu bytes)\n", method_name(made.method), made.group, made.path, type,
                 static_cast<unsigned long long>(length));
    std::lock_guard guard(m2_lock);
    made.id = next_request++;
    if (!guest_store(request_id, static_cast<s64>(made.id))) {
        return kernel_error::efault;
    }
    take_slot() = made;
    return kConsoleOk;
}

s32 webapi_send_request(s64 request_id, const void* body, std::size_t size) {
    std::lock_guard guard(m2_lock);
    web_request* r = find(request_id);
    if (!r) {
        return webapi_error::unknown_request;
    }
    if (body && size) {
        log_body(body, size);
    }
    int n;
    // The running counter keeps ids made within the same second apart; the last 12 digits are the
    // current room's id in hexadecimal.
    if (creates_session(*r)) {
        ++sessions;
        n = std::snprintf(r->answer, sizeof r->answer, "{\"sessionId\":\"%08X-%04X-4B57-8000-%012llX\"}",
                          static_cast<u32>(std::time(nullptr)), sessions,
                          static_cast<unsigned long long>(rooms().current.id));
    } else {
        n = std::snprintf(r->answer, sizeof r->answer, "{}");
    }
    // Sending the same request again replaces its answer and starts the reading over.
    r->length = n > 0 ? static_cast<u64>(n) : 0;
    r->offset = 0;
    online_print("Online: web API answer: %s\n", r->answer);
    return kConsoleOk;
}

s32 webapi_send_request2(s64 request_id, const void* body, std::size_t size, void* response_information) {
    // Cleared before the send, so a block that cannot be written fails with the request still
    // unsent.
    if (response_information) {
        const u8 zeros[kResponseInformation] = {};
        if (!guest_copy_out(response_information, zeros, sizeof zeros)) {
            return kernel_error::efault;
        }
    }
    return webapi_send_request(request_id, body, size);
}

s32 webapi_status(s64 request_id, s32* status) {
    std::lock_guard guard(m2_lock);
    if (!find(request_id)) {
        return webapi_error::unknown_request;
    }
    // A null status is accepted and only checks that the request exists.
    return !status || guest_store(status, kHttpOk) ? kConsoleOk : kernel_error::efault;
}

s32 webapi_read(s64 request_id, void* buffer, std::size_t size) {
    std::lock_guard guard(m2_lock);
    web_request* r = find(request_id);
    if (!r) {
        return webapi_error::unknown_request;
    }
    if (!buffer || size == 0) {
        return 0;
    }
    // With the answer "{}" and size 1, successive reads find 2, 1 and then 0 bytes left. The
    // offset moves only after the copy worked, so a failed read can be repeated.
    const u64 left = r->length - r->offset;
    const std::size_t n = size < left ? size : static_cast<std::size_t>(left);
    if (!guest_copy_out(buffer, r->answer + r->offset, n)) {
        return kernel_error::efault;
    }
    r->offset += n;
    return static_cast<s32>(n);
}

namespace {

// The order matters: webapi_header_length uses these values as indexes into its table.
enum class header { length, type, other };

header header_of(const char* name) {
    char copy[32];
    // The comparison is case-sensitive, and a null name ends up empty and therefore as other.
    copy_text(copy, name, sizeof copy - 1);
    if (std::strcmp(copy, "Content-Length") == 0) {
        return header::length;
    }
    return std::strcmp(copy, "Content-Type") == 0 ? header::type : header::other;
}

} // namespace

s32 webapi_header_length(s64 request_id, const char* name, std::size_t* length) {
    std::lock_guard guard(m2_lock);
    if (!find(request_id) || !length) {
        return webapi_error::unknown_request;
    }
    // One entry per header value; a name that is neither of the two still succeeds, with length 0.
    static constexpr std::size_t lengths[] = {8, 16, 0};
    const std::size_t value = lengths[static_cast<int>(header_of(name))];
    return guest_store(length, value) ? kConsoleOk : kernel_error::efault;
}

s32 webapi_header(s64 request_id, const char* name, char* buffer, std::size_t size) {
    std::lock_guard guard(m2_lock);
    const web_request* r = find(request_id);
    // Size 0 is refused here because the cut below computes size - 1, which would wrap around.
    if (!r || !buffer || size == 0) {
        return webapi_error::unknown_request;
    }
    char value[24] = "";
    switch (header_of(name)) {
    case header::length:
        std::snprintf(value, sizeof value, "%llu", static_cast<unsigned long long>(r->length));
        break;
    case header::type:
        std::snprintf(value, sizeof value, "application/json");
        break;
    case header::other:
        break;
    }
    // Cut to the game's buffer, always terminated.
    const std::size_t n = std::strlen(value) < size ? std::strlen(value) : size - 1;
    value[n] = '\0';
    return guest_copy_out(buffer, value, n + 1) ? kConsoleOk : kernel_error::efault;
}

s32 webapi_delete_request(s64 request_id) {
    std::lock_guard guard(m2_lock);
    web_request* r = find(request_id);
    if (!r) {
        return webapi_error::unknown_request;
    }
    *r = web_request{};
    return kConsoleOk;
}
