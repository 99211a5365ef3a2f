/*
 * Runs the vantNet client against a fake server and compares its return values, its printed lines
 * and the requests the fake recorded. Each test does its work inside kwtest::run_in_child and
 * reports through the child's status, so environment variables, the signed-in state and the
 * counters below start fresh in each row. Replies, greetings and callbacks are set up before the
 * call that uses them, since signing in consumes them straight away. In the tables, command 0 is a
 * login, 2 a registration, 12 a keep-alive and 13 the presence sent after a login succeeds.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "guest_thread_internal.h"
#include "vantnet.h"
#include "vantnet.pb.h"
#include "online_child.h"

namespace {

using kwtest::FakeVantnet;
using kwtest::OnlineChild;

// No test resets these. A table row can still expect exactly 1, because its child starts with the
// zero set here.
std::atomic<int> sessions_up{0};
std::atomic<int> sessions_down{0};

void count_session(int up) { (up ? sessions_up : sessions_down).fetch_add(1); }

// Keeps arrival order and repeats, so {0, 2, 0, 13} shows that a second login followed the
// registration, which counts per command would not.
std::vector<int> commands_of(const FakeVantnet& fake) {
    std::vector<int> out;
    for (const kwtest::FakeRequest& r : fake.requests()) {
        out.push_back(r.command);
    }
    return out;
}

// One row of the connection table: how the fake behaves, the line the
// sign-in prints, and the commands the fake then sees.
struct ConnectionCase {
    const char* name;
    // Handed to OnlineChild to shorten the client's waits. With 10, the 15 s wait becomes 1.5 s,
    // and the row must finish within 2 * 15000 / 10 = 3000 ms.
    unsigned divisor;
    std::function<void(OnlineChild&)> setup;
    std::string line; // "%s" stands for 127.0.0.1:<port>
    // Compared exactly, so an empty list also states that the client sends nothing before it has
    // accepted a greeting.
    std::vector<int> commands;
    bool signs_in;
};

TEST(VantnetConnection, GreetingsAndFailures) {
    const std::string refused = "vantNet: %s did not answer as a vantNet server";
    // The rows after the first each spoil one aspect of the exchange: the packet type, the
    // announced total, the completeness of the packet, or whether anything is sent at all. They
    // share one printed line, so a user sees the same message whichever of these went wrong.
    const ConnectionCase cases[] = {
        {"greeting", 1, [](OnlineChild&) {}, "vantNet: connected to %s (protocol 7)", {0, 13}, true},
        {"type 1", 1, [](OnlineChild& o) { o.fake.set_greeting(FakeVantnet::greeting(1, 19, 7)); }, refused, {}, false},
        {"total 23", 1, [](OnlineChild& o) { o.fake.set_greeting(FakeVantnet::greeting(3, 23, 7) + "abcd"); }, refused,
         {}, false},
        {"cut and closed", 1,
         [](OnlineChild& o) { o.fake.set_greeting(FakeVantnet::greeting(3, 19, 7).substr(0, 10), true); }, refused, {},
         false},
        {"silent", 10, [](OnlineChild& o) { o.fake.set_silent_after_accept(true); }, refused, {}, false},
    };
    for (const ConnectionCase& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            OnlineChild o(c.divisor);
            c.setup(o);
            // The port is known only once this child's fake is running, so the row's text is
            // copied and filled in here. Each line must contain "%s": without it find returns npos
            // and replace throws std::out_of_range.
            std::string line = c.line;
            line.replace(line.find("%s"), 2, o.where());
            const auto start = std::chrono::steady_clock::now();
            const int signed_in = vantnet_sign_in();
            const auto took = std::chrono::steady_clock::now() - start;
            // The client reports success as 0; comparing both sides as booleans lets one check
            // serve the accepted and the refused rows.
            ONLINE_CHECK(o, (signed_in == 0) == c.signs_in);
            ONLINE_CHECK(o, o.printed_line(line));
            // A silent server is given up within twice the scaled 15 s.
            ONLINE_CHECK(o, took < std::chrono::milliseconds(2 * 15000 / c.divisor));
            ONLINE_CHECK(o, commands_of(o.fake) == c.commands);
            ONLINE_CHECK(o, o.all_decoded());
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    }
}

TEST(VantnetConnection, NothingListeningAndNoSuchHost) {
    const kwtest::Result r = kwtest::run_in_child([] {
        OnlineChild o;
        std::string closed;
        {
            // The fake lives only for this block. Its address was a real one, and nothing listens
            // there once it is destroyed, so the connection attempt fails instead of reaching a
            // server.
            FakeVantnet gone;
            closed = gone.server();
        }
        setenv("KW_VANTNET_SERVER", closed.c_str(), 1);
        // The three outputs start with values that a failed request has to replace: result goes
        // from 0 to 255, reply from a non-null pointer to null, and length from 7 to 0. Had they
        // started at their failure values, a client that left them untouched would pass.
        u8 result = 0;
        u8* reply = reinterpret_cast<u8*>(&result);
        u32 length = 7;
        ONLINE_CHECK(o, vantnet_request(104, nullptr, &result, &reply, &length) == -1);
        ONLINE_CHECK(o, result == 255 && reply == nullptr && length == 0);
        ONLINE_CHECK(o, o.printed_line("vantNet: cannot connect to " + closed));
        // The top-level name "invalid" is reserved and never resolves, so this reaches the lookup
        // failure and not the connection failure tested above.
        setenv("KW_VANTNET_SERVER", "nosuchhost.invalid", 1);
        ONLINE_CHECK(o, vantnet_sign_in() == -1);
        ONLINE_CHECK(o, o.printed_line("vantNet: cannot find the server nosuchhost.invalid"));
        // Off: nothing is tried and nothing printed.
        setenv("KW_VANTNET_SERVER", "", 1);
        // Output from the two failures above is already there, so silence is shown by comparing
        // with this copy and not by expecting empty output.
        const std::string before = o.printed();
        ONLINE_CHECK(o, !vantnet_enabled() && vantnet_sign_in() == -1 && o.printed() == before);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// One row of the sign-in table: the fake's login and register results, the
// e-mail, and what follows.
struct SignInCase {
    const char* name;
    // Results the fake gives to successive logins. The size is also the number of logins expected
    // in the rows that sign in: {8, 0} means one refusal, then one success.
    std::vector<u8> logins;
    std::vector<u8> registers;
    // Null and "" are separate cases, and both must stop the client from registering.
    const char* email; // null: unset
    bool signs_in;
    std::vector<int> commands;
    std::vector<std::string> lines;
    // Lines that must not be printed. A row needs this where a step is meant to pass silently, as
    // with registration result 11.
    std::vector<std::string> absent;
};

TEST(VantnetSignIn, LoginRegistrationAndRefusals) {
    const std::string refused8 = "vantNet: sign-in as KilnWard refused (error 8: wrong name or password)";
    // Only error 8 together with an e-mail leads to a registration; error 5 ends the attempt even
    // though an e-mail is set. After registering, the client logs in once more whatever the
    // registration returned: results 0, 11 and 3 are all followed by a second command 0. The
    // second login then decides the outcome, so "account exists" signs in and "registration
    // refused" does not. A second error 8 is final, with no further registration.
    const SignInCase cases[] = {
        {"accepted", {0}, {}, nullptr, true, {0, 13}, {"vantNet: signed in as KilnWard (account 42)"}, {}},
        {"registered", {8, 0}, {0}, "a@b.c", true, {0, 2, 0, 13},
         {"vantNet: registered the account KilnWard", "vantNet: signed in as KilnWard (account 42)"}, {}},
        {"refused twice", {8, 8}, {0}, "a@b.c", false, {0, 2, 0}, {refused8}, {}},
        {"account exists", {8, 0}, {11}, "a@b.c", true, {0, 2, 0, 13}, {},
         {"vantNet: registered the account KilnWard", "vantNet: registration refused (error 11)"}},
        {"registration refused", {8, 8}, {3}, "a@b.c", false, {0, 2, 0},
         {"vantNet: registration refused (error 3)", refused8}, {}},
        {"empty e-mail", {8}, {}, "", false, {0}, {refused8}, {}},
        {"no e-mail", {8}, {}, nullptr, false, {0}, {refused8}, {}},
        {"other error", {5}, {}, "a@b.c", false, {0}, {"vantNet: sign-in as KilnWard refused (error 5)"}, {}},
    };
    for (const SignInCase& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            OnlineChild o;
            if (c.email) {
                setenv("KW_VANTNET_EMAIL", c.email, 1);
            }
            o.fake.set_account("KilnWard", 42);
            // Both queues must be filled before vantnet_sign_in, which may use two login results
            // and one registration result in a single call.
            o.fake.queue_results(0, c.logins);
            o.fake.queue_results(2, c.registers);
            vantnet_set_session(count_session);
            ONLINE_CHECK(o, (vantnet_sign_in() == 0) == c.signs_in);
            ONLINE_CHECK(o, commands_of(o.fake) == c.commands);
            for (const std::string& line : c.lines) {
                ONLINE_CHECK(o, o.printed_line(line));
            }
            for (const std::string& line : c.absent) {
                ONLINE_CHECK(o, !o.printed_line(line));
            }
            // The callback fires once per successful sign-in and not once per login: the
            // "registered" row logs in twice and still counts 1.
            ONLINE_CHECK(o, sessions_up.load() == (c.signs_in ? 1 : 0));
            // The account number 42 set on the fake comes back only after success; a refused
            // sign-in leaves the id at 0.
            ONLINE_CHECK(o, vantnet_user_id() == (c.signs_in ? 42u : 0u));
            if (c.signs_in) {
                const auto presence = o.fake.requests(13);
                ONLINE_CHECK(o, presence.size() == 1 && kwtest::pb::text(presence[0].fields, 1) == "KilnWard BRONTAGE");
                // Signed in: the next request sends no second login.
                u8 result = 255;
                ONLINE_CHECK(o, vantnet_request(100, nullptr, &result, nullptr, nullptr) == 0 && result == 0);
                ONLINE_CHECK(o, o.fake.requests(0).size() == c.logins.size());
            }
            // Runs zero times in rows without a registration. Those include both rows whose email
            // is null, so the comparison below has a real string to work with once the command
            // list above has matched.
            for (const kwtest::FakeRequest& reg : o.fake.requests(2)) {
                ONLINE_CHECK(o, kwtest::pb::text(reg.fields, 1) == "KilnWard" && kwtest::pb::text(reg.fields, 4) == c.email);
            }
            ONLINE_CHECK(o, o.all_decoded());
            return 0;
        });
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    }
}

TEST(VantnetSignIn, CredentialsNeverAppearInOutput) {
    const kwtest::Result r = kwtest::run_in_child([] {
        // The divisor of 100 brings the first keep-alive forward, so the wait below ends well
        // within its limit.
        OnlineChild o(100);
        setenv("KW_VANTNET_PASSWORD", "s3cret-Pw", 1);
        setenv("KW_VANTNET_SECRET", "t0ken-Zz", 1);
        setenv("KW_VANTNET_EMAIL", "mail-Qq@example.org", 1);
        // With debug output on, the lines it adds are searched for the credentials as well.
        setenv("KW_ONLINE_DEBUG", "1", 1);
        // The refusal followed by a success forces a registration, the request that carries both
        // the password and the secret. A login accepted at once would leave that path out of the
        // search.
        o.fake.queue_results(0, {8, 0});
        ONLINE_CHECK(o, vantnet_sign_in() == 0);
        // A keep-alive and a failed request print too.
        ONLINE_CHECK(o, kwtest::eventually([&] { return !o.fake.requests(12).empty(); }, 10000));
        o.fake.drop_reply(104, 0);
        vantnet_request(104, nullptr, nullptr, nullptr, nullptr);
        // Taken only after the registration, the keep-alive and the failed request, so that the
        // output of all three is in the text searched.
        const std::string out = o.printed();
        ONLINE_CHECK(o, out.find("s3cret-Pw") == std::string::npos);
        ONLINE_CHECK(o, out.find("t0ken-Zz") == std::string::npos);
        ONLINE_CHECK(o, out.find("mail-Qq") == std::string::npos);
        // The wire still carries them.
        const auto reg = o.fake.requests(2);
        ONLINE_CHECK(o, reg.size() == 1 && kwtest::pb::text(reg[0].fields, 2) == "s3cret-Pw" &&
                            kwtest::pb::text(reg[0].fields, 5) == "t0ken-Zz");
        ONLINE_CHECK(o, kwtest::pb::text(o.fake.requests(0)[0].fields, 2) == "s3cret-Pw");
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // The child's error output is searched again from outside, because the copy taken in the child
    // misses whatever was printed between that point and its exit.
    EXPECT_EQ(r.err.find("s3cret-Pw"), std::string::npos);
    EXPECT_EQ(r.err.find("t0ken-Zz"), std::string::npos);
}

// The bytes the client writes, as the fake received them, against bytes
// written out by hand.
TEST(VantnetWire, LoginAndKeepaliveBytes) {
    // Four length-prefixed fields of 5, 4, 11 and 10 bytes, 30 in all. The second is the password,
    // which takes hex digits 10 to 17; the row without a password cuts out just those digits, so
    // an unset password must leave the field out instead of sending it empty.
    const std::string body = "0A03" "416E6E" "1202" "7077" "2209" "414243443132333435" "2A08" "42524F4E54414745";
    const struct {
        const char* password; // null: unset
        // Whole packet in hex, numbers least significant byte first: type, command, total, id,
        // message length, message. With the password the message is 30 bytes (1E) and the total 15
        // + 4 + 30 = 49 (31); without it they are 26 (1A) and 45 (2D).
        std::string bytes;
    } cases[] = {
        {"pw", "00" "0000" "31000000" "0100000000000000" "1E000000" + body},
        {nullptr, "00" "0000" "2D000000" "0100000000000000" "1A000000" + body.substr(0, 10) + body.substr(18)},
    };
    for (const auto& c : cases) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            OnlineChild o(100);
            setenv("KW_VANTNET_USER", "Ann", 1);
            if (c.password) {
                setenv("KW_VANTNET_PASSWORD", c.password, 1);
            }
            ONLINE_CHECK(o, vantnet_sign_in() == 0);
            const auto logins = o.fake.requests(0);
            std::string hex;
            // at(0) throws when no login was recorded, so a missing request fails the child
            // instead of reading past the vector.
            for (const char ch : logins.at(0).bytes) {
                char two[3];
                // Without the cast, a byte of 0x80 or more in a signed char would be widened with
                // its sign and print as FFFFFF80, cut to fit the buffer.
                std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(ch));
                hex += two;
            }
            ONLINE_CHECK(o, hex == c.bytes);
            ONLINE_CHECK(o, kwtest::eventually([&] { return !o.fake.requests(12).empty(); }, 10000));
            // A keep-alive has no message but still carries the length field: 15 header bytes + 4
            // = 19.
            ONLINE_CHECK(o, o.fake.requests(12)[0].bytes.size() == 19);
            ONLINE_CHECK(o, o.all_decoded());
            return 0;
        });
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST(VantnetWire, RequestsCarryPrefixAndMessage) {
    const kwtest::Result r = kwtest::run_in_child([] {
        OnlineChild o;
        o.fake.set_handler(34, [](const kwtest::FakeRequest&) {
            kwtest::FakeReply reply;
            // The explicit length of 9 is needed because the body contains zero bytes; built from
            // the bare literal, the string would end after the first byte.
            reply.body = std::string("\x05\x00\x00\x00\x0A\x03\x08\x2A\x00", 9);
            return reply;
        });
        vantnet::RankingByRangeRequest ranking;
        ranking.set_board(3);
        ranking.set_count(10);
        u8 result = 255;
        u8* raw = nullptr;
        u32 raw_length = 0;
        ONLINE_CHECK(o, vantnet_request_raw(34, reinterpret_cast<const u8*>("COMM12345_00"), 12, &ranking, &result,
                                            &raw, &raw_length) == 0);
        // All nine bytes come back as the raw part, while the result is delivered separately and
        // is not counted in raw_length.
        ONLINE_CHECK(o, result == 0 && raw_length == 9 && raw && std::memcmp(raw, "\x05\x00\x00\x00\x0A", 5) == 0);
        // The raw buffer belongs to the caller and is released with std::free, not delete.
        std::free(raw);
        const auto sent = o.fake.requests(34);
        // The 12 prefix bytes travel outside the message, and no terminator is sent with them.
        ONLINE_CHECK(o, sent.size() == 1 && sent[0].prefix == "COMM12345_00");
        ONLINE_CHECK(o, kwtest::pb::number(sent[0].fields, 1) == 3 && kwtest::pb::number(sent[0].fields, 3) == 10);
        // Field 2 was never set, so it must be absent from the wire and not sent as a zero.
        ONLINE_CHECK(o, kwtest::pb::find(sent[0].fields, 2) == nullptr);
        vantnet::SearchRoomRequest search;
        search.add_attribute_ids(0x4C);
        search.add_attribute_ids(0x4D);
        search.add_int_filters()->set_id(83);
        ONLINE_CHECK(o, vantnet_request(104, &search, &result, nullptr, nullptr) == 0);
        const auto fields = o.fake.requests(104).at(0).fields;
        std::vector<u64> ids;
        for (const auto& f : fields) {
            // Both ids arrive as separate entries of field 9 with wire type 0. A packed list would
            // appear as a single entry of wire type 2 and fail the check below.
            if (f.number == 9) {
                ONLINE_CHECK(o, f.wire == 0);
                ids.push_back(f.value);
            }
        }
        // The extra parentheses keep the comma inside the braces from splitting the macro's
        // arguments. Vector equality also fixes the order and the count.
        ONLINE_CHECK(o, (ids == std::vector<u64>{0x4C, 0x4D}));
        ONLINE_CHECK(o, o.all_decoded());
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

std::atomic<int> notified{0};
// Not guarded by a lock. keep_notification writes it before raising the atomic counter, so a
// thread that has seen the new count may read it. This holds for one notification at a time; a
// second one could overwrite it during the read.
std::string notified_bytes;

void keep_notification(u16 kind, const u8* message, u32 length) {
    // The payload is copied by length because it may contain zero bytes. Kind 11 with two bytes
    // becomes "11:" plus those two, the 5 bytes compared below.
    notified_bytes = std::to_string(kind) + ":" + std::string(reinterpret_cast<const char*>(message), length);
    notified.fetch_add(1);
}

TEST(VantnetConnection, NotificationsAndThreads) {
    const kwtest::Result r = kwtest::run_in_child([] {
        OnlineChild o;
        // Installed before signing in, so that it is in place as soon as the connection can
        // deliver anything.
        vantnet_set_notify(keep_notification);
        ONLINE_CHECK(o, vantnet_sign_in() == 0);
        o.fake.notify(11, std::string("\x10\x05", 2));
        ONLINE_CHECK(o, kwtest::eventually([] { return notified.load() == 1; }, 10000));
        ONLINE_CHECK(o, notified_bytes == std::string("11:\x10\x05", 5));
        // The reader and keep-alive threads carry their roles in the
        // registry and "kilnward:" and the role, cut, as system names.
        std::vector<std::string> roles;
        {
            thread_registry& registry = guest_threads();
            // The list may change as threads start or end, so it is walked under its lock. The
            // names are copied into strings, which lets the checks run after the block has
            // released the lock.
            std::lock_guard guard(registry.lock);
            for (const guest_thread* t = registry.threads; t; t = t->next) {
                roles.emplace_back(t->name);
            }
        }
        ONLINE_CHECK(o, std::count(roles.begin(), roles.end(), "vantNet") == 1);
        ONLINE_CHECK(o, std::count(roles.begin(), roles.end(), "vantNetKeepalive") == 1);
        int named = 0;
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (const dirent* e = readdir(tasks)) {
                const std::string comm = kwtest::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
                // Linux keeps 15 characters of a thread name, and comm adds a newline. "kilnward:"
                // takes 9, leaving 6 for the role, so "vantNet" and "vantNetKeepalive" are both
                // cut to "vantNe". That is why the count below is 2 and why the full roles are
                // checked through the registry.
                named += comm == "kilnward:vantNe\n";
            }
            closedir(tasks);
        }
        ONLINE_CHECK(o, named == 2);
        ONLINE_CHECK(o, vantnet_server_ip() == 0x0100007F);
        ONLINE_CHECK(o, std::strcmp(vantnet_npid(), "KilnWard") == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(VantnetConnection, EnvironmentReadings) {
    const kwtest::Result r = kwtest::run_in_child([] {
        // This test needs no server and creates no OnlineChild, so failures are told apart by
        // return code: 1 for the name, 2 for a port. The 21-character name must be cut to its
        // first 16.
        setenv("KW_VANTNET_USER", "AVeryLongOnlineName20", 1);
        if (std::strcmp(vantnet_npid(), "AVeryLongOnlineN") != 0) {
            return 1;
        }
        // Text that is not entirely a number from 1 to 65535 gives the default 31314. "12a" must
        // not be read as 12, and "65536" and "-1" must not wrap into the 16-bit range.
        const struct {
            const char* text;
            u16 port;
        } ports[] = {{nullptr, 31314}, {"", 31314}, {"4000", 4000}, {"65535", 65535}, {"0", 31314},
                     {"65536", 31314}, {"12a", 31314}, {"-1", 31314}};
        for (const auto& p : ports) {
            if (p.text) {
                setenv("KW_VANTNET_UDP_PORT", p.text, 1);
            } else {
                unsetenv("KW_VANTNET_UDP_PORT");
            }
            // The variable changes on each pass within one process, so the function has to read
            // the environment at each call; a value remembered from the first row would fail at
            // "4000".
            if (vantnet_signaling_port() != p.port) {
                std::fprintf(stderr, "port %s\n", p.text ? p.text : "(unset)");
                return 2;
            }
        }
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
