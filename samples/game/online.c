/* The online scenario (SCENARIO_ONLINE, game.h): two copies of the game meet
   in one room the way a console game does. Each signs in, starts a matching
   context, searches for a room with its integer attribute and creates one
   when there is none, waits for the other player and asks the web API for a
   session. Then, when peer-to-peer sockets exist (server mode), it connects
   a reliable-UDP context to the other player and exchanges 300 messages
   each way and 50 plain datagrams; without them (direct mode) it exchanges
   20 rounds of member data. The callbacks run on the runtime's threads and
   hand their results to the main flow through atomics. Every wait is
   bounded; one that expires, or a check that fails, prints
   "sample: FAIL <what> 0x..." and returns 100 plus its check number. */
#include "game.h"

#if SAMPLE_SCENARIO == SCENARIO_ONLINE

/* The values become return codes: a failed search returns 104 and a failed terminate 115.
   Inserting a check in the middle renumbers those after it. */
enum online_check {
    OC_IDENTITY = 1,
    OC_MATCHING,
    OC_CONTEXT_START,
    OC_SEARCH,
    OC_ROOM,
    OC_OTHER_PLAYER,
    OC_SIGNALING,
    OC_SESSION,
    OC_SOCKET,
    OC_RUDP,
    OC_EXCHANGE,
    OC_DATAGRAMS,
    OC_MEMBER_DATA,
    OC_LEAVE,
    OC_END,
};

/* Returns from the enclosing function, so it fits only functions returning int. The condition is
   evaluated once and before the value, which lets a call sit in the condition and its error slot
   in the value. The text must be a string literal, because it is joined to its neighbours at
   compile time. */
#define ONLINE_EXPECT(condition, check, what, value)         \
    do {                                                     \
        if (!(condition)) {                                  \
            sample_say_hex("sample: FAIL " what " ", (uint64_t)(value)); \
            return 100 + (check);                            \
        }                                                    \
    } while (0)

#define NET_UNREACHABLE 0x80410133u
#define ATTRIBUTE_ID 0x4C
#define ATTRIBUTE_VALUE 7
#define GAME_VPORT 3658
#define MESSAGES 300
#define DATAGRAMS 50
#define DATAGRAM_BYTES 64
#define ROUNDS 20
#define MEMBER_ATTRIBUTE 0x59
#define RUDP_READ_DONT_WAIT 0x01
#define NET_DONT_WAIT 0x80
#define PLAYER_WAIT_US 30000000ull
#define EXCHANGE_WAIT_US 60000000ull

/* What the callbacks saw. */
static uint32_t context_started;
/* The low four bits of the event choose the slot, so 0x0106 lands in 6 and 0x010B in 11. A flag
   stays set once raised. The other requests are awaited once in a run; member data repeats and
   clears its slot before sending. */
static uint32_t result_seen[16]; /* by request event & 0xF: 1 create, 2 join, 3 leave, 6 search, 11 member data */
static int32_t result_error[16];
/* Plain variables, like my_room and my_member: on_request writes them before its release store to
   result_seen, and the main flow reads them after the acquiring load in finish has seen that flag. */
static uint64_t found_room;   /* the first room of the search, 0: none */
static uint64_t my_room;
static uint32_t my_member;
static uint32_t other_member; /* from the join snapshot or the member-joined event */
static uint32_t other_left;
/* Holds a member number and not a flag, so that play can check that the connection is to the
   player it found. */
static uint32_t established;  /* the member of the last 0x5102 */
static uint32_t other_round;  /* the highest member-data round of the other player */
static uint32_t rudp_flushed;
static uint32_t rudp_closed;

/* Release here pairs with acquire in load: whatever a callback wrote before the store is visible
   to a thread that has loaded the stored value. */
static void store(uint32_t* at, uint32_t value) { __atomic_store_n(at, value, __ATOMIC_RELEASE); }
static uint32_t load(const uint32_t* at) { return __atomic_load_n(at, __ATOMIC_ACQUIRE); }

static uint64_t now_us(void) { return sceKernelGetProcessTime(); }

/* Polls every 10 ms until *at is non-zero (or at least `least`), for at
   most `limit_us`: true when it got there. */
static int wait_for(const uint32_t* at, uint32_t least, uint64_t limit_us) {
    const uint64_t end = now_us() + limit_us;
    while (load(at) < least) {
        if (now_us() >= end) {
            return 0;
        }
        sceKernelUsleep(10000);
    }
    return 1;
}

/* One line of text pieces and decimal numbers. */
static void say_text(const char* prefix, const char* text) {
    char line[640];
    size_t at = 0;
    /* The limit of two below the size keeps room for the newline and the terminator; longer text
       is cut off. */
    for (const char* p = prefix; *p && at < sizeof line - 2; ++p) {
        line[at++] = *p;
    }
    for (const char* p = text; *p && at < sizeof line - 2; ++p) {
        line[at++] = *p;
    }
    line[at++] = '\n';
    line[at] = '\0';
    sample_say(line);
}

static void say_number(const char* prefix, uint32_t value, const char* suffix) {
    char digits[12];
    size_t n = 0;
    /* The digits come out lowest first and are read back in reverse. The do-while makes 0 print as
       "0", and a 32-bit value needs at most ten of the twelve places. */
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    char text[64];
    size_t at = 0;
    while (n) {
        text[at++] = digits[--n];
    }
    for (const char* p = suffix; *p && at < sizeof text - 1; ++p) {
        text[at++] = *p;
    }
    text[at] = '\0';
    say_text(prefix, text);
}

/* The runtime's records, read at the offsets it writes them. */
static uint16_t member_of_record(const uint8_t* member_record) { return *(const uint16_t*)(member_record + 56); }

static void on_context(uint16_t context, uint16_t event, uint8_t cause, int32_t error, void* argument) {
    (void)context, (void)cause, (void)error, (void)argument;
    if (event == 0x6F02) {
        store(&context_started, 1);
    }
}

static void on_request(uint16_t context, uint32_t request, uint16_t event, int32_t error, const void* data,
                       void* argument) {
    (void)context, (void)request, (void)argument;
    const uint8_t* d = data;
    /* Creating and joining deliver the same snapshot layout, so one branch serves both. */
    if (error == 0 && d && (event == 0x0101 || event == 0x0102)) {
        /* A room snapshot: its room record, the member list and this player. */
        const uint8_t* record = *(const uint8_t* const*)d;
        my_room = *(const uint64_t*)(record + 24);
        const uint8_t* me = *(const uint8_t* const*)(d + 24);
        /* Member 0 stands for "no record of this player" and makes the "room member" check in
           find_or_make_room fail. */
        my_member = me ? member_of_record(me) : 0;
        /* The member list is linked through the first pointer of each record. A joiner finds the
           other player here; a creator is normally still alone and learns of the other from event
           0x1101 in on_room. */
        for (const uint8_t* m = *(const uint8_t* const*)(d + 8); m; m = *(const uint8_t* const*)m) {
            if (member_of_record(m) != my_member) {
                store(&other_member, member_of_record(m));
            }
        }
    } else if (error == 0 && d && event == 0x0106) {
        const uint32_t count = *(const uint32_t*)(d + 8);
        const uint8_t* first = *(const uint8_t* const*)(d + 16);
        /* Takes the first room of the list. An empty result gives 0, which sends find_or_make_room
           down the create path. */
        found_room = count && first ? *(const uint64_t*)(first + 32) : 0;
    }
    /* The error goes in before the flag is raised, because finish reads it as soon as it sees the
       flag. Swapping these two lines would let it read a stale error. */
    result_error[event & 0xF] = error;
    store(&result_seen[event & 0xF], 1);
}

static void on_room(uint16_t context, uint64_t room, uint16_t event, const void* data, void* argument) {
    (void)context, (void)room, (void)argument;
    const uint8_t* d = data;
    if (!d) {
        return;
    }
    const uint8_t* member = *(const uint8_t* const*)d;
    if (event == 0x1101 && member) {
        store(&other_member, member_of_record(member));
    } else if (event == 0x1102 && member && member_of_record(member) == load(&other_member)) {
        store(&other_left, 1);
    } else if (event == 0x1107 && member && member_of_record(member) == load(&other_member)) {
        const uint8_t* const* bins = *(const uint8_t* const* const*)(d + 32);
        const uint64_t count = *(const uint64_t*)(d + 40);
        /* The first attribute alone is looked at, and its size must be above zero before its first
           byte is read as the round number. */
        if (bins && count && *(const uint64_t*)(bins[0] + 24) > 0) {
            const uint8_t* bytes = *(const uint8_t* const*)(bins[0] + 16);
            /* Keeps the highest round, so a repeated or late update cannot take the count back.
               The waiting side accepts any round at or above its own. */
            if (bytes[0] > load(&other_round)) {
                store(&other_round, bytes[0]);
            }
        }
    }
}

static void on_signaling(uint16_t context, uint64_t room, uint16_t member, uint16_t event, int32_t error,
                         void* argument) {
    (void)context, (void)room, (void)error, (void)argument;
    if (event == 0x5102) {
        store(&established, member);
    }
}

/* Either event ends the final wait in server_exchange: 6 reports that the sent data is flushed, 1
   that the connection has closed. */
static void on_rudp(int32_t context, int32_t event, int32_t error, void* argument) {
    (void)context, (void)error, (void)argument;
    if (event == 6) {
        store(&rudp_flushed, 1);
    } else if (event == 1) {
        store(&rudp_closed, 1);
    }
}

/* Request structures: zeroed, the fields the runtime reads set. */
static uint8_t request[192];
/* Hands out the one shared buffer, wiped. Each request is therefore filled, sent and finished
   before the next is begun. */
static uint8_t* fresh_request(void) {
    memset(request, 0, sizeof request);
    return request;
}
/* A 64-bit pointer followed by a 64-bit element count, the form in which the requests take their
   arrays. */
static void put_pointer(uint8_t* at, const void* pointer, uint64_t count) {
    memcpy(at, &pointer, sizeof pointer);
    memcpy(at + 8, &count, sizeof count);
}

/* Sends the request and waits for its result: 1 when it came without error. */
static int finish(int sent, uint16_t event, uint64_t limit_us) {
    return sent == 0 && wait_for(&result_seen[event & 0xF], 1, limit_us) && result_error[event & 0xF] == 0;
}

static int find_or_make_room(uint16_t context) {
    /* The attribute id sits at byte 8 and the value 7 at byte 12, both little-endian. The create
       request below publishes the same pair, and that is how the second copy of the game finds the
       room of the first. */
    static const uint8_t filter[16] = {1, 0, 0, 0, 0, 0, 0, 0, ATTRIBUTE_ID, 0, 0, 0, ATTRIBUTE_VALUE, 0, 0, 0};
    uint8_t* r = fresh_request();
    put_pointer(r + 32, filter, 1);
    ONLINE_EXPECT(finish(sceNpMatching2SearchRoom(context, r, 0, 0), 0x0106, EXCHANGE_WAIT_US), OC_SEARCH,
                  "search room", result_error[6]);
    if (found_room) {
        r = fresh_request();
        memcpy(r, &found_room, sizeof found_room);
        ONLINE_EXPECT(finish(sceNpMatching2JoinRoom(context, r, 0, 0), 0x0102, PLAYER_WAIT_US), OC_ROOM,
                      "join room", result_error[2]);
    } else {
        static const uint8_t attribute[8] = {ATTRIBUTE_ID, 0, 0, 0, ATTRIBUTE_VALUE, 0, 0, 0};
        r = fresh_request();
        r[0] = 2; /* slots */
        put_pointer(r + 112, attribute, 1);
        ONLINE_EXPECT(finish(sceNpMatching2CreateJoinRoom(context, r, 0, 0), 0x0101, PLAYER_WAIT_US), OC_ROOM,
                      "create room", result_error[1]);
    }
    ONLINE_EXPECT(my_room != 0 && my_member != 0, OC_ROOM, "room member", my_member);
    return 0;
}

static int ask_for_session(void) {
    const int32_t context = sceNpWebApiCreateContext(0, 0);
    struct {
        uint64_t length;
        /* The content length 2 is the size of the "{}" body sent below; the two must change
           together. */
        const char* type;
    } content = {2, "application/json"};
    int64_t id = 0;
    int got = sceNpWebApiCreateRequest(context, "sessionInvitation", "/v1/sessions", 1, &content, &id);
    ONLINE_EXPECT(got == 0, OC_SESSION, "web API request", (uint32_t)got);
    got = sceNpWebApiSendRequest(id, "{}", 2);
    ONLINE_EXPECT(got == 0, OC_SESSION, "web API send", (uint32_t)got);
    char answer[128];
    size_t at = 0;
    /* The answer may come in pieces, so reading goes on until a call returns zero or less, or 127
       bytes are in. The last byte is kept for the terminator. */
    for (int n; at < sizeof answer - 1 && (n = sceNpWebApiReadData(id, answer + at, sizeof answer - 1 - at)) > 0;) {
        at += (size_t)n;
    }
    answer[at] = '\0';
    ONLINE_EXPECT(at > 0, OC_SESSION, "web API answer", at);
    say_text("sample: session ", answer);
    sceNpWebApiDeleteRequest(id);
    sceNpWebApiDeleteContext(context);
    return 0;
}

/* Byte j of message i from member m. */
static uint8_t pattern(uint32_t m, uint32_t i, uint32_t j) { return (uint8_t)(m * 131u + i * 7u + j * 13u + (j >> 8)); }
/* Sizes run from 1 to 9000, the size of the message buffers: message 0 has 1 byte, message 1 has
   978 and message 10 has 771. */
static uint32_t message_size(uint32_t i) { return (i * 977u) % 9000u + 1u; }

static uint8_t out_message[9000];
static uint8_t in_message[9000];

/* 16 bytes without padding, the value that the initialisers put into length. */
struct p2p_address {
    uint8_t length, family;
    uint16_t port;
    uint32_t address;
    uint16_t vport;
    uint8_t zero[6];
};

static uint16_t big_endian16(uint16_t value) { return (uint16_t)((value >> 8) | (value << 8)); }

/* Each turn tries one write and one read that does not block. Sending all 300 messages first could
   leave both players with full buffers and nobody reading. The deadline covers the whole exchange,
   not one message. */
static int exchange_messages(int32_t rudp) {
    uint32_t sent = 0, got = 0;
    const uint64_t end = now_us() + EXCHANGE_WAIT_US;
    while (sent < MESSAGES || got < MESSAGES) {
        ONLINE_EXPECT(now_us() < end, OC_EXCHANGE, "messages received", got);
        int busy = 0;
        if (sent < MESSAGES) {
            const uint32_t size = message_size(sent);
            for (uint32_t j = 0; j < size; ++j) {
                out_message[j] = pattern(my_member, sent, j);
            }
            /* A write that is not taken whole leaves `sent` unchanged, so the next turn builds the
               same message again and retries it. */
            if (sceRudpWrite(rudp, out_message, size, 0) == (int)size) {
                ++sent;
                busy = 1;
            }
        }
        const int n = sceRudpRead(rudp, in_message, sizeof in_message, RUDP_READ_DONT_WAIT, 0);
        if (n > 0) {
            /* The stream must keep message boundaries and order: the read numbered `got` has to be
               exactly that message. Zero or a negative result counts as nothing there yet. */
            ONLINE_EXPECT((uint32_t)n == message_size(got), OC_EXCHANGE, "message length", (uint32_t)n);
            for (uint32_t j = 0; j < (uint32_t)n; ++j) {
                /* A mismatch prints the message number in the upper half and the byte offset in
                   the lower: 0x20005 is byte 5 of message 2. Offsets stay below 9000 and fit. */
                ONLINE_EXPECT(in_message[j] == pattern(other_member, got, j), OC_EXCHANGE, "message content",
                              got * 0x10000u + j);
            }
            ++got;
            busy = 1;
        }
        if (!busy) {
            sceKernelUsleep(1000);
        }
    }
    say_number("sample: online exchange done (", MESSAGES, " messages each way)");
    return 0;
}

static int exchange_datagrams(int32_t socket, const struct p2p_address* to) {
    uint8_t datagram[DATAGRAM_BYTES];
    for (uint32_t i = 0; i < DATAGRAMS; ++i) {
        for (uint32_t j = 0; j < sizeof datagram; ++j) {
            /* Datagrams may be lost or arrive out of order, so byte 0 carries the index and the
               receiver derives the other bytes from it. The added 1000 gives them a different
               index range from the messages. */
            datagram[j] = j == 0 ? (uint8_t)i : pattern(my_member, i + 1000, j);
        }
        const int n = sceNetSendto(socket, datagram, sizeof datagram, 0, to, sizeof *to);
        ONLINE_EXPECT(n == (int)sizeof datagram, OC_DATAGRAMS, "datagram sent", (uint32_t)n);
        /* A few a frame, as a game sends them, not one burst. */
        if (i % 5 == 4) {
            sceKernelUsleep(1000);
        }
    }
    /* All of them on a direct path; what the relay let through otherwise. */
    uint32_t intact = 0;
    /* Missing datagrams are no failure: after five seconds the loop ends and the count is
       reported. A wrong length or wrong content does fail. */
    const uint64_t end = now_us() + 5000000ull;
    while (intact < DATAGRAMS && now_us() < end) {
        struct p2p_address from;
        uint32_t from_length = sizeof from;
        const int n = sceNetRecvfrom(socket, datagram, sizeof datagram, NET_DONT_WAIT, &from, &from_length);
        if (n <= 0) {
            sceKernelUsleep(5000);
            continue;
        }
        ONLINE_EXPECT(n == (int)sizeof datagram, OC_DATAGRAMS, "datagram length", (uint32_t)n);
        for (uint32_t j = 1; j < sizeof datagram; ++j) {
            ONLINE_EXPECT(datagram[j] == pattern(other_member, datagram[0] + 1000u, j), OC_DATAGRAMS,
                          "datagram content", datagram[0]);
        }
        ++intact;
    }
    say_number("sample: datagrams intact: ", intact, "");
    return 0;
}

static int server_exchange(uint16_t context, int32_t socket) {
    /* Address and port stay 0; the virtual port is what names the game's endpoint. It is stored in
       network order, 3658 = 0x0E4A becoming 0x4A0E, while sceRudpBind below takes the same number
       unswapped. */
    const struct p2p_address local = {16, 2, 0, 0, big_endian16(GAME_VPORT), {0}};
    int got = sceNetBind(socket, &local, sizeof local);
    ONLINE_EXPECT(got == 0, OC_SOCKET, "socket bind", (uint32_t)got);
    got = sceRudpInit(0, 0);
    ONLINE_EXPECT(got == 0, OC_RUDP, "rudp init", (uint32_t)got);
    int32_t rudp = 0;
    got = sceRudpCreateContext(on_rudp, 0, &rudp);
    ONLINE_EXPECT(got == 0 && rudp > 0, OC_RUDP, "rudp context", (uint32_t)got);
    got = sceRudpBind(rudp, socket, GAME_VPORT, 0);
    ONLINE_EXPECT(got == 0, OC_RUDP, "rudp bind", (uint32_t)got);
    uint8_t info[36];
    struct p2p_address to = {16, 2, 0, 0, big_endian16(GAME_VPORT), {0}};
    /* Two queries fill one address: kind 4 for the IP address at the start of info, kind 5 for the
       port at offset 4. Both are copied as they come, without a byte swap. */
    got = sceNpMatching2SignalingGetConnectionInfo(context, my_room, (uint16_t)other_member, 4, info);
    ONLINE_EXPECT(got == 0, OC_RUDP, "connection address", (uint32_t)got);
    memcpy(&to.address, info, 4);
    got = sceNpMatching2SignalingGetConnectionInfo(context, my_room, (uint16_t)other_member, 5, info);
    ONLINE_EXPECT(got == 0, OC_RUDP, "connection port", (uint32_t)got);
    memcpy(&to.port, info + 4, 2);
    /* Both players run this same code, so both initiate; there is no listening side. */
    got = sceRudpInitiate(rudp, &to, sizeof to, 0);
    ONLINE_EXPECT(got == 0, OC_RUDP, "rudp initiate", (uint32_t)got);

    const int failed = exchange_messages(rudp);
    if (failed) {
        return failed;
    }
    const int datagrams_failed = exchange_datagrams(socket, &to);
    if (datagrams_failed) {
        return datagrams_failed;
    }
    /* Everything sent is acknowledged, or the other player has gone. */
    const uint64_t end = now_us() + 5000000ull;
    /* Running out of time here is not an error. The wait gives the last messages a chance to be
       acknowledged before the context is torn down. */
    while (!load(&rudp_flushed) && !load(&rudp_closed) && now_us() < end) {
        sceKernelUsleep(10000);
    }
    sceRudpTerminate(rudp);
    sceNetSocketClose(socket); /* sends the goodbyes */
    sceKernelUsleep(1000000);
    return 0;
}

static int member_data_exchange(uint16_t context) {
    uint8_t data[8];
    /* The attribute points at `data`, so refilling that array changes what the next request
       carries without rebuilding this structure. */
    struct {
        uint16_t id;
        uint8_t pad[6];
        const uint8_t* data;
        uint64_t size;
    } attribute = {MEMBER_ATTRIBUTE, {0}, data, sizeof data};
    for (uint32_t round = 1; round <= ROUNDS; ++round) {
        memset(data, (int)round, sizeof data);
        uint8_t* r = fresh_request();
        memcpy(r, &my_room, sizeof my_room);
        put_pointer(r + 24, &attribute, 1);
        /* Cleared before the call and not after it, because the callback may run before the call
           returns. Without the reset, finish would take the previous round's result for this one. */
        store(&result_seen[11], 0);
        ONLINE_EXPECT(finish(sceNpMatching2SetRoomMemberDataInternal(context, r, 0, 0), 0x010B, PLAYER_WAIT_US),
                      OC_MEMBER_DATA, "member data", round);
        /* Keeps the two players in step: round 5 is not sent until round 4 of the other has been
           seen. The other may already be one round ahead, which the "at least" test accepts. */
        ONLINE_EXPECT(wait_for(&other_round, round, PLAYER_WAIT_US), OC_MEMBER_DATA, "other's round", round);
    }
    say_number("sample: member data exchange done (", ROUNDS, " rounds)");
    return 0;
}

static int leave(uint16_t context) {
    uint8_t* r = fresh_request();
    memcpy(r, &my_room, sizeof my_room);
    ONLINE_EXPECT(finish(sceNpMatching2LeaveRoom(context, r, 0, 0), 0x0103, PLAYER_WAIT_US), OC_LEAVE, "leave room",
                  result_error[3]);
    return 0;
}

static int play(void) {
    int32_t state = -1;
    ONLINE_EXPECT(sceNpGetState(1, &state) == 0 && state == 2, OC_IDENTITY, "np state", (uint32_t)state);
    static uint8_t online_id[20];
    static uint8_t npid[36];
    ONLINE_EXPECT(sceNpGetOnlineId(1, online_id) == 0, OC_IDENTITY, "online id", 0);
    /* Ends the name after at most 16 characters, so that say_text finds a terminator whatever the
       call wrote there. */
    online_id[16] = 0;
    say_text("sample: online id ", (const char*)online_id);
    ONLINE_EXPECT(sceNpGetNpId(1, npid) == 0, OC_IDENTITY, "np id", 0);
    int32_t network = -1;
    ONLINE_EXPECT(sceNetCtlGetState(&network) == 0, OC_IDENTITY, "network state", (uint32_t)network);

    int got = sceNpMatching2Initialize(0);
    ONLINE_EXPECT(got == 0, OC_MATCHING, "matching init", (uint32_t)got);
    /* The callbacks are registered before the context starts, so that the start event and early
       room events find them in place. */
    sceNpMatching2RegisterContextCallback(on_context, 0);
    uint8_t param[16] = {0};
    const uint8_t* id_pointer = npid;
    memcpy(param, &id_pointer, sizeof id_pointer);
    uint16_t context = 0;
    got = sceNpMatching2CreateContext(param, &context);
    ONLINE_EXPECT(got == 0 && context != 0, OC_MATCHING, "matching context", (uint32_t)got);
    sceNpMatching2RegisterRoomEventCallback(context, on_room, 0);
    sceNpMatching2RegisterSignalingCallback(context, on_signaling, 0);
    /* The default callback for requests. The request calls in this scenario pass 0 for their own
       options, so their results arrive at on_request. */
    const struct {
        void* callback;
        void* argument;
        uint64_t word;
    } option = {(void*)on_request, 0, 0};
    sceNpMatching2SetDefaultRequestOptParam(context, &option);
    got = sceNpMatching2ContextStart(context);
    ONLINE_EXPECT(got == 0 && wait_for(&context_started, 1, PLAYER_WAIT_US), OC_CONTEXT_START, "context start",
                  (uint32_t)got);

    const int no_room = find_or_make_room(context);
    if (no_room) {
        return no_room;
    }
    ONLINE_EXPECT(wait_for(&other_member, 1, PLAYER_WAIT_US), OC_OTHER_PLAYER, "other player", my_member);
    const uint64_t end = now_us() + PLAYER_WAIT_US;
    /* wait_for compares with a fixed number, whereas here two variables set by callbacks must
       become equal, so both are loaded again on each turn. */
    while (load(&established) != load(&other_member) && now_us() < end) {
        sceKernelUsleep(10000);
    }
    ONLINE_EXPECT(load(&established) == load(&other_member), OC_SIGNALING, "signaling", load(&established));
    const int no_session = ask_for_session();
    if (no_session) {
        return no_session;
    }

    const int32_t socket = sceNetSocket("sample", 2, 6, 0);
    int failed;
    /* This one error selects direct mode; any other negative result is a failure. */
    if ((uint32_t)socket == NET_UNREACHABLE) {
        failed = member_data_exchange(context);
        /* In direct mode the departures are staggered: member 1 stays until it has seen the other
           leave, which tests event 0x1102, and then leaves below. The player that goes first sets
           my_room to 0 so that it does not leave twice. */
        if (!failed && my_member != 1) {
            failed = leave(context);
            my_room = 0;
        } else if (!failed) {
            ONLINE_EXPECT(wait_for(&other_left, 1, PLAYER_WAIT_US), OC_LEAVE, "other left", 0);
        }
    } else {
        ONLINE_EXPECT(socket >= 0, OC_SOCKET, "socket", (uint32_t)socket);
        failed = server_exchange(context, socket);
    }
    if (failed) {
        return failed;
    }
    if (my_room) {
        const int not_left = leave(context);
        if (not_left) {
            return not_left;
        }
    }
    /* Teardown runs against the order of setup: the context is stopped, then destroyed, and the
       library is terminated last. */
    ONLINE_EXPECT(sceNpMatching2ContextStop(context) == 0, OC_END, "context stop", 0);
    ONLINE_EXPECT(sceNpMatching2DestroyContext(context) == 0, OC_END, "destroy context", 0);
    ONLINE_EXPECT(sceNpMatching2Terminate() == 0, OC_END, "terminate", 0);
    return 0;
}

#endif

/* Defined in every build, so that callers link whichever scenario is chosen; in the others it does
   nothing and reports success. */
int scenario_online(void) {
#if SAMPLE_SCENARIO == SCENARIO_ONLINE
    return play();
#else
    return 0;
#endif
}
