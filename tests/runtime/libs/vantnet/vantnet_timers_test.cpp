// The client's timers (reply window, keep-alive, connect limit) with the
// online time divisor, and many requests at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "vantnet.h"
#include "vantnet.pb.h"
#include "online_child.h"

namespace {
namespace vantnet_timers {

using kwtest::FakeVantnet;
using kwtest::OnlineChild;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Both counters are globals because the session callback is a plain function with no context
// argument. Each test body runs in its own forked child, so counts start at the parent's untouched
// zero and one test cannot add to another's.
std::atomic<int> sessions_up{0};
std::atomic<int> sessions_down{0};

void count_session(int up) { (up ? sessions_up : sessions_down).fetch_add(1); }

// Scans every request the fake server has recorded and keeps the largest id, or 0 when it has
// recorded none. The silent server test takes this as the mark that a later sign-in has to exceed.
u64 highest_id(const FakeVantnet& fake) {
    u64 id = 0;
    for (const kwtest::FakeRequest& r : fake.requests()) {
        id = std::max(id, r.id);
    }
    return id;
}

// Runs n threads that each call fn(index) at once; returns when all have.
template <typename Fn>
void at_once(int n, Fn fn) {
    // The latch must count exactly the threads started below. With a larger count every thread
    // would wait forever in arrive_and_wait, and with a smaller one some could run fn before the
    // others exist.
    std::latch start(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        // The index is captured by value because the loop goes on changing i while the threads
        // start. The latch and fn are captured by reference, which holds only because all threads
        // are joined before this function returns.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            fn(i);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

TEST(VantnetTimers, NoAnswerWithinTheWindowAndLateRepliesAreDropped) {
    const kwtest::Result r = kwtest::run_in_child([] {
        OnlineChild o(100); // a 150 ms reply window
        ONLINE_CHECK(o, vantnet_sign_in() == 0);
        o.fake.drop_reply(104, 1);
        // Starting from 0 means that the 255 checked below must have been written by the failing
        // call.
        u8 result = 0;
        const auto start = steady_clock::now();
        ONLINE_CHECK(o, vantnet_request(104, nullptr, &result, nullptr, nullptr) == -1 && result == 255);
        // Only a lower bound is checked. A loaded machine may take longer than the window, but a
        // request must not give up before it.
        ONLINE_CHECK(o, steady_clock::now() - start >= milliseconds(150));
        ONLINE_CHECK(o, o.printed_line("vantNet: no answer to command 104"));
        // A reply that comes after the window finds no waiter; the next
        // request gets its own.
        std::atomic<int> answered{0};
        // The handler numbers its answers, so the late reply carries 1 and the reply to the second
        // request carries 2. The final check for result 2 therefore fails if the late reply is
        // handed to the wrong request.
        o.fake.set_handler(103, [&](const kwtest::FakeRequest&) {
            kwtest::FakeReply reply;
            reply.result = static_cast<u8>(++answered);
            return reply;
        });
        // 600 ms is four times the 150 ms window, so this reply cannot arrive in time.
        o.fake.set_reply_delay_ms(103, 600);
        ONLINE_CHECK(o, vantnet_request(103, nullptr, &result, nullptr, nullptr) == -1);
        ONLINE_CHECK(o, o.printed_line("vantNet: no answer to command 103"));
        // The request gave up after about 150 ms, so 900 ms more reaches about 1050 ms, well after
        // the reply sent at 600 ms. It has come in by then with nobody waiting for it.
        std::this_thread::sleep_for(milliseconds(900));
        o.fake.set_reply_delay_ms(103, 0);
        ONLINE_CHECK(o, vantnet_request(103, nullptr, &result, nullptr, nullptr) == 0 && result == 2);
        // A request that times out must not cost the connection: both timeouts and the final
        // success share the one accepted connection.
        ONLINE_CHECK(o, o.fake.accepted() == 1 && o.count("vantNet: the connection to the server closed") == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(VantnetTimers, ASilentServerIsReportedOnceAndTheNextRequestConnectsAgain) {
    const kwtest::Result r = kwtest::run_in_child([] {
        OnlineChild o(100); // keep-alive every 200 ms
        vantnet_set_session(count_session);
        ONLINE_CHECK(o, vantnet_sign_in() == 0);
        // Command 12 is the keep-alive. Two of them show that the periodic exchange is running
        // before the server goes silent.
        ONLINE_CHECK(o, kwtest::eventually([&] { return o.fake.requests(12).size() >= 2; }, 10000));
        const u64 before = highest_id(o.fake);
        o.fake.set_silent_after_sign_in(true);
        ONLINE_CHECK(o, kwtest::eventually([&] { return o.printed_line("vantNet: the server stopped answering"); },
                                           10000));
        std::this_thread::sleep_for(milliseconds(1000)); // five more keep-alive periods
        ONLINE_CHECK(o, o.count("vantNet: the server stopped answering") == 1);
        ONLINE_CHECK(o, o.printed_line("vantNet: no answer to command 12"));
        // The sign-in raised the up count once and the silence raised the down count once. The
        // extra periods slept through above would show a repeated callback here.
        ONLINE_CHECK(o, sessions_down.load() == 1 && sessions_up.load() == 1);
        o.fake.set_silent_after_sign_in(false);
        u8 result = 255;
        // Nothing signs in explicitly here: the request itself has to open the new connection and
        // sign in before it is sent.
        ONLINE_CHECK(o, vantnet_request(100, nullptr, &result, nullptr, nullptr) == 0 && result == 0);
        ONLINE_CHECK(o, o.fake.accepted() == 2 && sessions_up.load() == 2);
        const auto logins = o.fake.requests(0);
        // Command 0 is the sign-in. The second one arrives on connection 2, and its id is above
        // every id seen before the silence, so request ids carry on across connections instead of
        // starting again.
        ONLINE_CHECK(o, logins.size() == 2 && logins[1].connection == 2 && logins[1].id > before);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(VantnetTimers, RequestsQueuedBehindAFailingSignInShareItsFailure) {
    const kwtest::Result r = kwtest::run_in_child([] {
        OnlineChild o(5); // a 3 s connect and greeting limit
        o.fake.set_silent_after_accept(true);
        std::atomic<int> failed{0};
        const auto start = steady_clock::now();
        // Nobody has signed in yet, so all eight requests depend on the same first sign-in, which
        // the silent server lets run into its limit.
        at_once(8, [&](int) {
            u8 result = 0;
            failed += vantnet_request(100, nullptr, &result, nullptr, nullptr) == -1 && result == 255;
        });
        ONLINE_CHECK(o, failed.load() == 8);
        // Eight attempts one after another would take about 8 * 3 = 24 s. Staying under 6 s, with
        // one accepted connection and one message, shows that the waiting requests took over the
        // result of the single attempt.
        ONLINE_CHECK(o, steady_clock::now() - start < milliseconds(2 * 3000));
        ONLINE_CHECK(o, o.fake.accepted() == 1);
        ONLINE_CHECK(o, o.count("vantNet: " + o.where() + " did not answer as a vantNet server") == 1);
        // The next request tries again.
        o.fake.set_silent_after_accept(false);
        ONLINE_CHECK(o, vantnet_sign_in() == 0 && o.fake.accepted() == 2);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(VantnetConcurrency, ShuffledRepliesReachTheirOwnRequests) {
    const kwtest::Result r = kwtest::run_in_child([] {
        OnlineChild o;
        o.fake.set_shuffle(8, 1234);
        o.fake.set_handler(104, [](const kwtest::FakeRequest& request) {
            kwtest::FakeReply reply;
            // Field 1 of the request comes back as field 3 of the reply. The client side reads
            // these as world_id and total, so a reply given to another request shows as a
            // mismatch.
            reply.message = kwtest::pb::uint_field(3, kwtest::pb::number(request.fields, 1));
            return reply;
        });
        ONLINE_CHECK(o, vantnet_sign_in() == 0);
        std::atomic<int> matched{0};
        at_once(16, [&](int thread) {
            for (int i = 0; i < 50; ++i) {
                vantnet::SearchRoomRequest search;
                // Each thread has its own block of 1000 and i stays below 50, so no two requests
                // share an id: thread 3 at i = 4 sends 3005. The + 1 avoids 0, which an answer
                // without a total would also read as.
                search.set_world_id(static_cast<u64>(thread * 1000 + i + 1));
                u8 result = 255;
                u8* reply = nullptr;
                u32 length = 0;
                vantnet::SearchRoomReply answer;
                if (vantnet_request(104, &search, &result, &reply, &length) == 0 && result == 0 &&
                    answer.ParseFromArray(reply, static_cast<int>(length)) && answer.total() == search.world_id()) {
                    ++matched;
                }
                // The reply buffer belongs to the caller. It is still null if the request set
                // none, and free accepts that.
                std::free(reply);
            }
        });
        ONLINE_CHECK(o, matched.load() == 16 * 50);
        ONLINE_CHECK(o, o.all_decoded());
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

std::string with_total(u32 total) {
    std::string bytes = FakeVantnet::packet(2, 10, 0, "");
    // Overwrites the four bytes at offset 3, in host byte order, with a total that does not match
    // the packet's real size. The case 8388609 is 8 MiB plus one byte.
    std::memcpy(bytes.data() + 3, &total, 4);
    return bytes;
}

TEST(VantnetConcurrency, ALostConnectionWakesEveryWaiter) {
    const struct {
        const char* name;
        std::string push; // empty: the fake closes the connection
    } cases[] = {
        {"closed", ""},
        {"total 14", with_total(14)},
        {"total 8388609", with_total(8388609)},
    };
    for (const auto& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            OnlineChild o; // a 15 s reply window
            vantnet_set_session(count_session);
            ONLINE_CHECK(o, vantnet_sign_in() == 0);
            o.fake.drop_reply(104, 0);
            std::atomic<int> failed{0};
            const auto start = steady_clock::now();
            std::thread trigger([&] {
                // Waits until the server has received all eight requests, so that the loss meets
                // eight waiters and not some requests still to be sent.
                kwtest::eventually([&] { return o.fake.requests(104).size() == 8; }, 10000);
                if (c.push.empty()) {
                    o.fake.close_connections();
                } else {
                    o.fake.push(c.push);
                }
            });
            at_once(8, [&](int) { failed += vantnet_request(104, nullptr, nullptr, nullptr, nullptr) == -1; });
            trigger.join();
            ONLINE_CHECK(o, failed.load() == 8);
            // 12 s is below the 15 s reply window, so the waiters must have been woken by the loss
            // and not by their own timeouts.
            ONLINE_CHECK(o, steady_clock::now() - start < milliseconds(12000));
            ONLINE_CHECK(o, o.count("vantNet: the connection to the server closed") == 1);
            ONLINE_CHECK(o, o.count("vantNet: no answer to command 104") == 8);
            // Polled, because the session callback may come after the waiting requests have
            // already returned.
            ONLINE_CHECK(o, kwtest::eventually([] { return sessions_down.load() == 1; }, 10000));
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    }
}

} // namespace vantnet_timers
} // namespace
