// Reliable contexts from creation to termination: the errors of each call,
// time-outs, the peer's close, members that leave or fall silent, released
// sockets, both sides opening at once, and the debug lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "child_check.h"
#include "rudp_world.h"

namespace {

using kwtest::RudpWorld;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// These codes have the top bit set, so as s32 they are negative. The casts bring them to the type
// the calls return, so that a plain == works.
constexpr s32 kBadContext = static_cast<s32>(0x80770003);
constexpr s32 kBadArgument = static_cast<s32>(0x80770004);
constexpr s32 kClosed = static_cast<s32>(0x80770009);
constexpr s32 kTimedOut = static_cast<s32>(0x8077000B);
constexpr s32 kNotBound = static_cast<s32>(0x80770013);
constexpr s32 kWouldBlock = static_cast<s32>(0x80770016);
constexpr s32 kNoContext = static_cast<s32>(0x80770020);

// Runs in a child process, as the other tests here do, so contexts and handlers left behind by one
// test don't reach the next. The child's exit status carries the verdict: 0 only when each check
// passed.
TEST(RudpLifecycle, ErrorsOfEachCall) {
    const kwtest::Result r = kwtest::run_in_child([] {
        RudpWorld w;
        auto& o = w.o;
        // With false as the second argument the test is left to call rudp_initiate itself, which
        // the rows below need.
        ONLINE_CHECK(o, w.open({}, false));
        const s32 c = w.context;
        ONLINE_CHECK(o, rudp_create_context(kwtest::record_rudp_event, nullptr, nullptr) == kBadArgument);
        s32 unbound = 0;
        ONLINE_CHECK(o, rudp_create_context(kwtest::record_rudp_event, nullptr, &unbound) == 0);
        std::vector<s32> more;
        // Creates contexts until one is refused. Two are already held, w.context and unbound, so a
        // limit of 16 leaves room for 14 more.
        for (s32 id = 0; rudp_create_context(nullptr, nullptr, &id) == 0;) {
            more.push_back(id);
        }
        ONLINE_CHECK(o, more.size() == 14); // 16 in all
        s32 id = 0;
        ONLINE_CHECK(o, rudp_create_context(nullptr, nullptr, &id) == kNoContext);
        for (const s32 extra : more) {
            ONLINE_CHECK(o, rudp_terminate(extra) == 0);
        }

        const p2p_sockaddr bob = RudpWorld::bob_address();
        p2p_sockaddr lan = bob;
        lan.address = htonl(0xC0A80002);
        const p2p_sockaddr stranger = RudpWorld::bob_address(9);
        // The calls run while the array is being initialised, in the order written; the loop
        // afterwards only compares. The failed calls on c must leave it usable, since later rows
        // and the checks after the loop go on using it. Setting an option on an unknown context is
        // the odd one out: it expects 0, not kBadContext.
        const struct {
            const char* name;
            s32 result;
            s32 expected;
        } rows[] = {
            {"initiate before bind", rudp_initiate(unbound, &bob, sizeof bob, 0), kNotBound},
            {"initiate to 192.168.0.2", rudp_initiate(c, &lan, sizeof lan, 0), kBadArgument},
            {"initiate to a member that is not a peer", rudp_initiate(c, &stranger, sizeof stranger, 0), kBadArgument},
            {"initiate without an address", rudp_initiate(c, nullptr, 0, 0), kBadArgument},
            {"initiate an unknown context", rudp_initiate(99, &bob, sizeof bob, 0), kBadContext},
            {"bind an unknown context", rudp_bind(0, w.socket, 1, 0), kBadContext},
            {"write 9,001 bytes", rudp_write(c, std::string(9001, 'x').data(), 9001, 0), kBadArgument},
            {"write null data", rudp_write(c, nullptr, 4, 0), kBadArgument},
            {"write to an unknown context", rudp_write(17, "x", 1, 0), kBadContext},
            {"read nothing, flag bit 0", rudp_read(c, nullptr, 0, 1, nullptr), kWouldBlock},
            {"read an unknown context", rudp_read(40, nullptr, 0, 1, nullptr), kBadContext},
            {"size of an unknown context", rudp_size_readable(40), kBadContext},
            {"count of an unknown context", rudp_packets_to_read(40), kBadContext},
            {"option of an unknown context", rudp_set_option(40, 7, &id, 4), 0},
            {"terminate an unknown context", rudp_terminate(40), kBadContext},
        };
        for (const auto& row : rows) {
            // Prints the row's name and the code it got, because a single check inside the loop
            // could not tell which row failed. The text reaches the test log through r.err.
            if (row.result != row.expected) {
                std::fprintf(stderr, "%s: %#x\n", row.name, static_cast<u32>(row.result));
                return 1;
            }
        }
        // Option 7 set to 1 does for the whole context what flag bit 0 does for one read: the next
        // read passes flags 0 and still returns kWouldBlock at once instead of waiting.
        const s32 on = 1;
        ONLINE_CHECK(o, rudp_set_option(c, 7, &on, 4) == 0);
        ONLINE_CHECK(o, rudp_read(c, nullptr, 0, 0, nullptr) == kWouldBlock);
        ONLINE_CHECK(o, o.printed_line("P2P: Rudp context 1 connects to 192.168.0.2 vport 77 (member 0)"));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Bob leaves the opens unanswered, so the context has to give up by itself. Events 1 and 3 must
// each come once with kTimedOut, and later writes get kClosed.
TEST(RudpLifecycle, AConnectTimeOutFailsTheContext) {
    // The default of 20 s runs scaled (5 s); option 9 asks for 500 ms. The
    // scale also shortens the 10 s after which a silent member is lost, and
    // that loss fails the context with the same code: at a scale of 4 it
    // takes 2.5 s without a datagram from Bob, longer than a loaded machine
    // keeps a thread waiting.
    for (const s32 timeout : {0, 500}) {
        const kwtest::Result r = kwtest::run_in_child([timeout] {
            // A time-out of 0 stands for the default and runs at scale 4, so 20 s become the 5,000
            // ms checked below. The 500 ms round runs at scale 1, where option 9 is not shortened.
            RudpWorld w(timeout ? 1 : 4);
            auto& o = w.o;
            kwtest::BobOptions bob;
            bob.answer_opens = false;
            ONLINE_CHECK(o, w.open(bob, false));
            if (timeout) {
                ONLINE_CHECK(o, rudp_set_option(w.context, 9, &timeout, 4) == 0);
            }
            // Taken before rudp_initiate, so the measured span can only be longer than the
            // context's own wait. The check on it is a lower bound; the 20 s limit of the wait
            // leaves room for a slow machine.
            const auto start = steady_clock::now();
            const p2p_sockaddr to = RudpWorld::bob_address();
            ONLINE_CHECK(o, rudp_initiate(w.context, &to, sizeof to, 0) == 0);
            ONLINE_CHECK(o, kwtest::eventually([&] { return kwtest::rudp_event_count(1, 1, kTimedOut) == 1; }, 20000));
            ONLINE_CHECK(o, steady_clock::now() - start >= milliseconds(timeout ? 500 : 5000));
            ONLINE_CHECK(o, kwtest::rudp_event_count(1, 3, kTimedOut) == 1);
            ONLINE_CHECK(o, o.printed_line("P2P: Rudp context 1 to member 2 failed (0x8077000b)"));
            // One every 120 ms (scaled).
            ONLINE_CHECK(o, w.bob_received([](const auto& d) { return d.type == 4; }) >= 2);
            // The time-out is reported through the events only. A call made afterwards sees a
            // closed context, hence kClosed and not kTimedOut.
            ONLINE_CHECK(o, rudp_write(w.context, "x", 1, 0) == kClosed);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << "time-out " << timeout << "\n" << r.err;
    }
}

TEST(RudpLifecycle, ThePeerClosesTheContext) {
    const kwtest::Result r = kwtest::run_in_child([] {
        RudpWorld w;
        auto& o = w.o;
        ONLINE_CHECK(o, w.open());
        ONLINE_CHECK(o, kwtest::rudp_event_count(1, 2) == 1 && kwtest::rudp_event_count(1, 4) == 1);
        ONLINE_CHECK(o, o.printed_line("P2P: Rudp context 1 connected to member 2 (vport 3000 -> 77)"));
        // Sent ahead of the close so that a message is still unread when the context ends.
        w.bob_message(1, "last words");
        w.bob_sends(w.reliable(7));
        ONLINE_CHECK(o, kwtest::eventually([] { return kwtest::rudp_event_count(1, 1) == 1; }, 10000));
        ONLINE_CHECK(o, o.printed_line("P2P: member 2 closed Rudp context 1"));
        char buffer[32];
        // What arrived before the close stays readable: "last words" is 10 bytes. Only when the
        // queue is empty does a read report kClosed, while a write is refused straight away.
        ONLINE_CHECK(o, rudp_read(1, buffer, sizeof buffer, 0, nullptr) == 10);
        ONLINE_CHECK(o, rudp_read(1, buffer, sizeof buffer, 0, nullptr) == kClosed);
        ONLINE_CHECK(o, rudp_write(1, "x", 1, 0) == kClosed);
        // A repeated close must neither raise event 1 again nor print a second line. Nothing can
        // be waited for when nothing should happen, so the test sleeps and then compares the
        // counts.
        w.bob_sends(w.reliable(7));
        std::this_thread::sleep_for(milliseconds(200));
        ONLINE_CHECK(o, kwtest::rudp_event_count(1, 1) == 1 && o.count("P2P: member 2 closed Rudp context 1") == 1);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Two ways to lose a member, with the same outcome for the context: events 1 and 3 once each, and
// a blocked read that returns. Only the error in the events tells the two apart.
TEST(RudpLifecycle, AMemberThatLeavesOrFallsSilentFailsItsContexts) {
    for (const bool leaves : {true, false}) {
        const kwtest::Result r = kwtest::run_in_child([leaves] {
            RudpWorld w(leaves ? 1 : 10); // silence is fatal after a scaled 10 s
            auto& o = w.o;
            ONLINE_CHECK(o, w.open());
            // A blocked reader wakes with the failure.
            std::atomic<s32> read{0};
            // Flags 0 and no option 7 make this read wait, and Bob sends no message, so only the
            // failure can end it. The result is atomic because this thread writes it and the
            // test's thread reads it.
            std::thread reader([&] {
                char buffer[8];
                read = rudp_read(w.context, buffer, sizeof buffer, 0, nullptr);
            });
            // Gives the reader time to get into rudp_read, so that the failure finds a waiting
            // call to wake.
            std::this_thread::sleep_for(milliseconds(100));
            if (leaves) {
                p2p_member_left(kwtest::kBob);
            } else {
                w.stop_answering();
            }
            // Leaving counts as a close and silence as a time-out, but only in the events. The
            // reader gets kClosed either way.
            const s32 error = leaves ? kClosed : kTimedOut;
            ONLINE_CHECK(o, kwtest::eventually([&] { return kwtest::rudp_event_count(1, 3, error) == 1; }, 10000));
            reader.join();
            ONLINE_CHECK(o, read.load() == kClosed);
            ONLINE_CHECK(o, kwtest::rudp_event_count(1, 1, error) == 1);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << (leaves ? "leaves" : "silent") << "\n" << r.err;
    }
}

// Written by on_released and polled by the test, hence atomic: the handler need not run on the
// test's thread.
std::atomic<int> released_calls{0};
// Starts true and can only turn false, so one wrong call is remembered whatever follows it.
std::atomic<bool> released_right{true};
// Only its address matters: it is handed over with the handler and must come back unchanged as the
// argument.
int released_argument;

// Checks the one event expected here: number 2 for socket 0x7000, with no data and no address. The
// verdict is stored before the counter goes up, so a test that sees the count at 1 also sees the
// verdict of that call.
s32 on_released(s32 event, s32 socket, const u8* data, u64 size, const void* address, u32 address_size,
                void* argument) {
    released_right = released_right && event == 2 && socket == 0x7000 && !data && !size && !address &&
                     !address_size && argument == &released_argument;
    ++released_calls;
    return 0;
}

// Two contexts share one socket. Ending the first must not release it; ending the second must,
// exactly once.
TEST(RudpLifecycle, TheLastContextOnASocketReleasesIt) {
    const kwtest::Result r = kwtest::run_in_child([] {
        RudpWorld w;
        auto& o = w.o;
        setenv("KW_ONLINE_DEBUG", "1", 1);
        ONLINE_CHECK(o, w.open());
        ONLINE_CHECK(o, rudp_set_event_handler(on_released, &released_argument) == 0);
        s32 second = 0;
        // Same socket, other vport (3001 beside 3000). This context is never initiated, yet being
        // bound is enough to keep the socket in use.
        ONLINE_CHECK(o, rudp_create_context(nullptr, nullptr, &second) == 0 && rudp_bind(second, w.socket, 3001, 0) == 0);
        ONLINE_CHECK(o, rudp_terminate(w.context) == 0);
        // A connected context says goodbye.
        ONLINE_CHECK(o, kwtest::eventually([&] { return w.bob_received([](const auto& d) { return d.type == 7; }) == 1; },
                                           10000));
        // Leaves time for a release that comes too early to show up before the count is checked
        // for 0.
        std::this_thread::sleep_for(milliseconds(200));
        ONLINE_CHECK(o, released_calls.load() == 0);
        ONLINE_CHECK(o, rudp_terminate(second) == 0);
        ONLINE_CHECK(o, kwtest::eventually([] { return released_calls.load() == 1; }, 10000));
        // Waiting for a count of 1 would not notice a second release; this pause gives one time to
        // arrive.
        std::this_thread::sleep_for(milliseconds(200));
        ONLINE_CHECK(o, released_calls.load() == 1 && released_right.load());
        ONLINE_CHECK(o, o.printed_line("P2P: Rudp context 1 terminated"));
        ONLINE_CHECK(o, o.printed_line("P2P: Rudp released socket 0x7000"));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Each kind of debug line must appear at least once, while a call repeated a hundred times must
// not flood the output.
TEST(RudpLifecycle, DebugLinesStayWithinTheirBudget) {
    const kwtest::Result r = kwtest::run_in_child([] {
        RudpWorld w;
        auto& o = w.o;
        // Set before open() because the creation and bind lines expected below come from the
        // set-up it does.
        setenv("KW_ONLINE_DEBUG", "1", 1);
        ONLINE_CHECK(o, w.open());
        const s32 on = 1;
        rudp_set_option(w.context, 7, &on, 4);
        w.bob_message(1, "abc");
        ONLINE_CHECK(o, kwtest::eventually([&] { return rudp_packets_to_read(w.context) == 1; }, 10000));
        // A read without a buffer and with flag bit 0 neither waits nor takes the message, so the
        // call can be repeated with one message still waiting.
        for (int i = 0; i < 100; ++i) {
            rudp_read(w.context, nullptr, 0, 1, nullptr);
        }
        const std::string lines[] = {
            "P2P: Rudp context 1 created",
            "P2P: Rudp context 1 bound to socket 0x7000 vport 3000 (mux 0)",
            "P2P: Rudp context 1 event 2 (error 0)",
            "P2P: Rudp context 1 option 7 = 1",
            "P2P: Rudp data #1 from member 2 to vport 3000, 3 bytes: 61 62 63",
            "P2P: sceRudpGetNumberOfPacketsToRead(1) = 1",
            "P2P: sceRudpRead(context 1, 0 bytes, flags 0x1, info none): 1 message(s) waiting",
        };
        for (const std::string& line : lines) {
            ONLINE_CHECK(o, o.printed_line(line));
        }
        int debug = 0;
        for (const std::string& line : kwtest::lines_of(o.printed())) {
            // rfind(text, 0) == 0 asks whether the line starts with the text. The whole condition
            // is one bool, so a line that matches several parts still adds only 1.
            debug += line.rfind("P2P: sceRudp", 0) == 0 || line.rfind("P2P: Rudp data", 0) == 0 ||
                     line.find(" event ") != std::string::npos || line.find(" created") != std::string::npos ||
                     line.find(" bound to socket 0x7000 vport 3000 (mux") != std::string::npos ||
                     line.find(" option ") != std::string::npos;
        }
        // If each of the 100 reads printed its line, they alone would pass 60.
        ONLINE_CHECK(o, debug <= 60);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Both players run the runtime, each in its own child, and each initiates
// to the other at once: both connect, with events 2 and 4 once on each side.
int one_side(u16 me, u16 other, u16 my_port, u16 other_port) {
    // The port travels through the environment, so it has to be set before p2p_start.
    setenv("KW_P2P_PORT", std::to_string(my_port).c_str(), 1);
    // A value inherited from the surrounding environment must not take part: the two sides are
    // given each other's loopback address directly.
    unsetenv("KW_VANTNET_SERVER");
    KW_CHILD_CHECK(p2p_start() == 0);
    p2p_room_joined(kwtest::kRoom, me);
    p2p_member(other, other == 1 ? "Ann" : "Bob", htonl(INADDR_LOOPBACK), htons(other_port));
    const s32 socket = net_socket("match", 2, 6, 0);
    s32 context = 0;
    KW_CHILD_CHECK(rudp_create_context(kwtest::record_rudp_event, nullptr, &context) == 0);
    KW_CHILD_CHECK(rudp_bind(context, socket, 5000, 0) == 0);
    // The two processes don't start in step, so each waits until the other is established before
    // it initiates.
    KW_CHILD_CHECK(kwtest::eventually([&] { return p2p_member_established(other); }, 20000));
    p2p_sockaddr to{};
    to.family = 2;
    to.address = p2p_virtual_address(other);
    to.vport = htons(5000);
    KW_CHILD_CHECK(rudp_initiate(context, &to, sizeof to, 0) == 0);
    KW_CHILD_CHECK(kwtest::eventually([&] { return kwtest::rudp_event_count(context, 2) == 1; }, 20000));
    const std::string mine = "from " + std::to_string(me);
    KW_CHILD_CHECK(rudp_write(context, mine.data(), mine.size(), 0) == static_cast<s32>(mine.size()));
    char buffer[32];
    // Flags 0 make this wait for the other side's message, so neither process needs to know when
    // the other writes.
    const s32 n = rudp_read(context, buffer, sizeof buffer, 0, nullptr);
    KW_CHILD_CHECK(n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == "from " + std::to_string(other));
    std::this_thread::sleep_for(milliseconds(500)); // the other side reads, and late events would show
    KW_CHILD_CHECK(kwtest::rudp_event_count(context, 2) == 1 && kwtest::rudp_event_count(context, 4) == 1);
    return 0;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The socket
// is then closed so that a child can bind the number. It is returned in host order, as both the
// environment variable and htons in one_side expect.
u16 free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(RudpLifecycle, BothSidesOpeningAtOnceConnect) {
    const u16 ann_port = free_udp_port();
    const u16 bob_port = free_udp_port();
    // The child is Bob; before it starts a thread it forks Ann, and fails
    // when either side does.
    const kwtest::Result r = kwtest::run_in_child([&] {
        const pid_t ann = fork();
        if (ann == 0) {
            const int status = one_side(1, 2, ann_port, bob_port);
            // _exit runs no exit handlers and flushes no stdio buffers, which keeps the forked
            // copy out of its parent's clean-up. Output still buffered would be lost without this
            // flush.
            std::fflush(nullptr);
            _exit(status);
        }
        const int bob = one_side(2, 1, bob_port, ann_port);
        int ann_status = -1;
        // A signal can interrupt waitpid with EINTR before Ann has ended; only then is the call
        // repeated.
        while (waitpid(ann, &ann_status, 0) < 0 && errno == EINTR) {
        }
        // The exit code says who failed: 10 plus Bob's status (1 becomes 11), otherwise Ann's own
        // status, or 99 if she did not exit normally, for instance when killed by a signal.
        return bob != 0 ? 10 + bob : WIFEXITED(ann_status) ? WEXITSTATUS(ann_status) : 99;
    });
    EXPECT_EQ(r.status, 0) << r.err << r.out;
}

} // namespace
