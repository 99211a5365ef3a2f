/*
 * Tests the Discord presence code on three levels: its loop against a fake peer on a real Unix
 * socket, its search, JSON and frame functions called directly, and its exported start in a child
 * process. Harness supplies clock, settings, environment and output through hooks, so minutes of
 * loop time pass without real waiting. The peer works on its own thread in real time, so tests
 * call wait_frame() before they rely on what has arrived there. Its frame indexes run on across
 * reconnects, with the handshake at 0 and the first activity at 1 after a normal connect.
 */
#include "discord.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "discord_ipc.h"
#include "discord_json.h"
#include "discord_fake_peer.h"
#include "process.h"

namespace {

using kwtest::FakeDiscordPeer;
using json = nlohmann::json;

// The presence loop on a test clock: sleeps move the clock, the state text,
// the menu setting and the environment are the test's.
struct Harness {
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;
    std::vector<int> states;
    std::string text = "Main menu";
    bool status = true;
    u64 now = 1000;

    // The hooks hold a pointer to this Harness, so it must stay in place and outlive the presence
    // that uses them. A test can change a field between passes and the next hook call sees it.
    discord_hooks hooks() {
        discord_hooks h;
        h.status = [this] { return status; };
        h.set_state = [this](int state) { states.push_back(state); };
        h.state_text = [this] { return text; };
        h.now_ms = [this] { return now; };
        // Moves the clock by exactly the time asked for. This is what makes the 5 s and 20 s rules
        // testable in an instant.
        h.sleep_ms = [this](u32 ms) { now += ms; };
        h.print = [this](const std::string& line) { lines.push_back(line); };
        // A missing name gives nullptr, while an empty value stays an empty string; some tests
        // depend on the difference. The pointer leads into the map and holds until that entry is
        // changed.
        h.env = [this](const char* name) -> const char* {
            const auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        };
        // Fixed, so that the start timestamp in the activity can be compared exactly.
        h.wall_seconds = [] { return s64{1700000000}; };
        h.handshake_wait_ms = 2000;
        return h;
    }

    int count(const std::string& line) const { return static_cast<int>(std::count(lines.begin(), lines.end(), line)); }
};

class PresenceTest : public ::testing::Test {
protected:
    PresenceTest() : peer(dir.file("ipc")) {
        harness.env["KW_DISCORD_PIPE"] = dir.file("ipc");
        harness.env["KW_DISCORD_APP_ID"] = "424242";
    }

    // Passes until the clock has moved by ms.
    void run_for(discord_presence& presence, u64 ms) {
        const u64 end = harness.now + ms;
        while (harness.now < end) {
            presence.pass();
        }
    }

    // The order of these members matters: the peer binds its socket inside dir, so dir is built
    // first and destroyed last.
    kwtest::TempDir dir;
    FakeDiscordPeer peer;
    Harness harness;
};

// The text in parentheses is the label of the candidate that answered. The fixture sets
// KW_DISCORD_PIPE, so that name appears instead of a path.
const std::string kConnected = "[discord] connected to the Discord app (KW_DISCORD_PIPE)";
const std::string kClosed = "[discord] the Discord app closed the connection: looking for it every 20 s";

// A single pass covers connecting, the handshake and the first activity. The text mixes a quote, a
// backslash, a newline and the control byte 0x01, which each need escaping in JSON.
TEST_F(PresenceTest, HandshakeThenActivityWithEscapedTexts) {
    harness.text = "VS \"Mode\" \\ a\nb\x01";
    discord_presence presence(harness.hooks());
    presence.pass();
    ASSERT_TRUE(presence.connected());

    const auto handshake = peer.wait_frame(0);
    ASSERT_TRUE(handshake);
    EXPECT_EQ(handshake->opcode, 0u);
    EXPECT_EQ(json::parse(handshake->body), json::parse(R"({"v":1,"client_id":"424242"})"));

    const auto activity = peer.wait_frame(1);
    ASSERT_TRUE(activity);
    EXPECT_EQ(activity->opcode, 1u);
    EXPECT_NE(activity->body.find(R"(VS \"Mode\" \\ a\nb\u0001)"), std::string::npos) << activity->body;
    const json body = json::parse(activity->body);
    EXPECT_EQ(body["cmd"], "SET_ACTIVITY");
    EXPECT_EQ(body["args"]["pid"], getpid());
    EXPECT_EQ(body["args"]["activity"]["details"], harness.text);
    EXPECT_EQ(body["args"]["activity"]["timestamps"]["start"], 1700000000);
    EXPECT_EQ(body["args"]["activity"]["assets"]["large_image"], "icon");
    EXPECT_EQ(body["args"]["activity"]["assets"]["large_text"], "BRONTAGE (PS4) on PC: Kiln Ward");
    EXPECT_EQ(body["nonce"], "1");

    ASSERT_GE(harness.lines.size(), 2u);
    EXPECT_EQ(harness.lines[0], kConnected);
    // The printed line carries the text as it is, without the JSON escapes.
    EXPECT_EQ(harness.lines[1], "[discord] status: " + harness.text);
    EXPECT_EQ(harness.states, (std::vector<int>{1, 2}));
}

// The first activity goes out in the first pass. The new text is set about 1 s later and still
// held back at about 4 s; at about 5.5 s it has been sent. Ten more seconds with the same text add
// no frame.
TEST_F(PresenceTest, ChangedStateIsSentAtMostEveryFiveSeconds) {
    discord_presence presence(harness.hooks());
    presence.pass();
    ASSERT_TRUE(peer.wait_frame(1));
    run_for(presence, 1000); // same text: nothing more
    harness.text = "Settings";
    run_for(presence, 3000);
    EXPECT_EQ(peer.frames().size(), 2u);
    run_for(presence, 1500);
    const auto update = peer.wait_frame(2);
    ASSERT_TRUE(update);
    const json body = json::parse(update->body);
    EXPECT_EQ(body["args"]["activity"]["details"], "Settings");
    EXPECT_EQ(body["nonce"], "2");
    run_for(presence, 10000);
    EXPECT_EQ(peer.frames().size(), 3u);
    EXPECT_EQ(harness.count("[discord] status: Settings"), 1);
}

// Opcode 3 is the ping and 4 the pong. Both pings are in the socket before the pass, so one pass
// has to read the two and answer them in order, as frames 2 and 3.
TEST_F(PresenceTest, PingIsAnsweredWithTheSameBody) {
    discord_presence presence(harness.hooks());
    presence.pass();
    ASSERT_TRUE(peer.wait_frame(1));
    peer.send(3, R"({"ping":17})");
    // A body beyond what is kept is read whole; the pong carries the kept part.
    const std::string big(10000, 'x');
    peer.send(3, big);
    presence.pass();
    const auto pong = peer.wait_frame(2);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 4u);
    EXPECT_EQ(pong->body, R"({"ping":17})");
    const auto second = peer.wait_frame(3);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->opcode, 4u);
    EXPECT_EQ(second->body, big.substr(0, kDiscordBodyKept));
    EXPECT_TRUE(presence.connected());
}

// The first try is refused at once. After 19 s there is still one connection; 1.5 s later, past
// the 20 s mark, there are two. The second refusal prints nothing.
TEST_F(PresenceTest, RefusalIsPrintedOnceAndRetriedEveryTwentySeconds) {
    peer.set_handshake(FakeDiscordPeer::Handshake::refuse, "Invalid Client ID");
    discord_presence presence(harness.hooks());
    presence.pass();
    EXPECT_FALSE(presence.connected());
    EXPECT_EQ(harness.lines, (std::vector<std::string>{"[discord] the Discord app said no: Invalid Client ID"}));
    EXPECT_EQ(harness.states, (std::vector<int>{1, 3}));
    run_for(presence, 19000);
    EXPECT_EQ(peer.connections(), 1);
    run_for(presence, 1500);
    // Frame 1 is the handshake of the second try, because a refused client sends no activity in
    // between.
    ASSERT_TRUE(peer.wait_frame(1));
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(harness.lines.size(), 1u);
    // Once refused, the menu keeps showing the refusal, not the search.
    EXPECT_EQ(std::count(harness.states.begin(), harness.states.end(), kDiscordStateLooking), 1);

    peer.set_handshake(FakeDiscordPeer::Handshake::ready);
    // Long enough to contain the next retry, whatever part of the 20 s has already gone by.
    run_for(presence, 20000);
    EXPECT_TRUE(presence.connected());
    EXPECT_EQ(harness.count(kConnected), 1);
    EXPECT_EQ(harness.states.back(), kDiscordStateConnected);
}

TEST_F(PresenceTest, RefusalWithoutMessageAndOtherAnswers) {
    struct Case {
        FakeDiscordPeer::Handshake answer;
        std::string message;
        std::string line;
    };
    // An empty reason is replaced by a fixed text. A reply without READY is reported exactly like
    // no reply, so the line does not tell these two apart.
    const Case cases[] = {
        {FakeDiscordPeer::Handshake::refuse, "", "[discord] the Discord app said no: (no reason)"},
        {FakeDiscordPeer::Handshake::no_ready, "", "[discord] no answer from the Discord app (KW_DISCORD_PIPE)"},
        {FakeDiscordPeer::Handshake::silent, "", "[discord] no answer from the Discord app (KW_DISCORD_PIPE)"},
    };
    for (const Case& c : cases) {
        // Each case gets its own copy with an empty log and a fresh clock. The hooks must come
        // from the copy, as they point at the Harness that made them.
        Harness h = harness;
        h.env["KW_DISCORD_APP_ID"] = "1";
        peer.set_handshake(c.answer, c.message);
        auto hooks = h.hooks();
        // In the silent case no reply ever comes and the wait runs to its end, so it is kept
        // short.
        hooks.handshake_wait_ms = 200;
        discord_presence presence(hooks);
        presence.pass();
        EXPECT_FALSE(presence.connected());
        EXPECT_EQ(h.lines, (std::vector<std::string>{c.line}));
    }
}

TEST_F(PresenceTest, ClosedConnectionIsFoundAgain) {
    discord_presence presence(harness.hooks());
    presence.pass();
    ASSERT_TRUE(peer.wait_frame(1));
    // The socket is shut down before this returns, so the very next pass can already notice the
    // loss.
    peer.drop_connection();
    presence.pass();
    EXPECT_FALSE(presence.connected());
    EXPECT_EQ(harness.lines.back(), kClosed);

    // Gone for a while: the search fails quietly, then finds it back.
    peer.stop();
    // Longer than one 20 s interval, so at least one search runs while nothing is listening.
    run_for(presence, 25000);
    // The line about an app that is not running is left out once there has been a connection; the
    // closing line has already announced the search.
    EXPECT_EQ(harness.count("[discord] the Discord app is not running: looking for it every 20 s"), 0);
    peer.start();
    run_for(presence, 20000);
    EXPECT_TRUE(presence.connected());
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(harness.count(kConnected), 2);
    // A new connection starts with a handshake and sends the activity again.
    ASSERT_TRUE(peer.wait_frame(3));
    const auto frames = peer.frames();
    // Two frames from each connection: the peer keeps its record through stop() and start().
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[2].opcode, 0u);
    EXPECT_EQ(frames[3].opcode, 1u);
}

// The peer sends the close frame but leaves its socket open. wait_closed() therefore proves that
// the presence closes its own end.
TEST_F(PresenceTest, PeerClosingWithOpcodeTwoIsAClose) {
    discord_presence presence(harness.hooks());
    presence.pass();
    ASSERT_TRUE(peer.wait_frame(1));
    peer.send(2, R"({"code":1000,"message":"bye"})");
    presence.pass();
    EXPECT_FALSE(presence.connected());
    EXPECT_EQ(harness.lines.back(), kClosed);
    EXPECT_TRUE(peer.wait_closed());
}

TEST_F(PresenceTest, BadFramesAreDroppedWithALine) {
    discord_presence presence(harness.hooks());
    presence.pass();
    ASSERT_TRUE(peer.wait_frame(1));

    // The body is cut-off JSON but the header length is right, so the reader still knows where the
    // next frame begins and the connection can stay.
    peer.send(1, R"({"evt":"ERR)");
    presence.pass();
    EXPECT_TRUE(presence.connected());
    EXPECT_EQ(harness.lines.back(), "[discord] dropped a frame from the Discord app that is not JSON");

    // A length over 1 MiB cannot be skipped safely: the connection goes.
    std::string header = FakeDiscordPeer::frame_bytes(1, "").substr(0, 4);
    header += std::string("\x00\x00\x20\x00", 4); // 0x200000
    peer.send_raw(header);
    presence.pass();
    EXPECT_FALSE(presence.connected());
    const auto& lines = harness.lines;
    ASSERT_GE(lines.size(), 2u);
    // Two lines are expected, first the reason and then the usual line for a closed connection.
    EXPECT_EQ(lines[lines.size() - 2],
              "[discord] dropped a frame from the Discord app: a frame of 2097152 bytes is over the 1 MiB limit");
    EXPECT_EQ(lines.back(), kClosed);
}

// Of 25 errors the first 19 print normally, the 20th adds the note and the last 5 stay silent. The
// frames in between have a message but a null evt, so they must neither print nor use up the
// count. The newline in the message comes out as a question mark.
TEST_F(PresenceTest, ErrorEventsArePrintedTwentyTimesAtMost) {
    discord_presence presence(harness.hooks());
    presence.pass();
    ASSERT_TRUE(peer.wait_frame(1));
    for (int i = 0; i < 25; ++i) {
        peer.send(1, R"({"cmd":"SET_ACTIVITY","data":{"code":4000,"message":"bad \"x\"\n"},"evt":"ERROR"})");
        peer.send(1, R"({"cmd":"SET_ACTIVITY","evt":null,"data":{"message":"fine"}})");
    }
    presence.pass();
    EXPECT_TRUE(presence.connected());
    EXPECT_EQ(harness.count("[discord] the Discord app: bad \"x\"?"), 19);
    EXPECT_EQ(harness.count("[discord] the Discord app: bad \"x\"? (no more of these)"), 1);
}

TEST_F(PresenceTest, OffFromTheStartNeverConnects) {
    harness.status = false;
    discord_presence presence(harness.hooks());
    run_for(presence, 3000);
    EXPECT_EQ(peer.connections(), 0);
    EXPECT_EQ(harness.lines, (std::vector<std::string>{"[discord] off (Discord status in the menu)"}));
    // How often the state is reported is left open: the expected list takes the recorded length,
    // so the check is that each entry is the off state.
    EXPECT_EQ(harness.states, std::vector<int>(harness.states.size(), kDiscordStateOff));

    // Switched on: the search starts at once.
    harness.status = true;
    presence.pass();
    EXPECT_TRUE(presence.connected());
}

// The clear message has to leave before the socket closes. It names the process but carries no
// activity, and its nonce follows the "1" of the first activity.
TEST_F(PresenceTest, SwitchingOffClearsTheStatus) {
    discord_presence presence(harness.hooks());
    presence.pass();
    ASSERT_TRUE(peer.wait_frame(1));
    harness.status = false;
    presence.pass();
    EXPECT_FALSE(presence.connected());
    const auto clear = peer.wait_frame(2);
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->opcode, 1u);
    EXPECT_EQ(json::parse(clear->body),
              json::parse(R"({"cmd":"SET_ACTIVITY","args":{"pid":)" + std::to_string(getpid()) + R"(},"nonce":"2"})"));
    EXPECT_TRUE(peer.wait_closed());
    EXPECT_EQ(harness.lines.back(), "[discord] off: the status is cleared");
    // This line belongs to a presence that starts switched off; switching off later prints the
    // other one.
    EXPECT_EQ(harness.count("[discord] off (Discord status in the menu)"), 0);
    EXPECT_EQ(harness.states.back(), kDiscordStateOff);
}

TEST(DiscordSearch, NoClientIsReportedOnce) {
    kwtest::TempDir dir;
    Harness harness;
    harness.env["KW_DISCORD_PIPE"] = dir.file("absent");
    discord_presence presence(harness.hooks());
    for (int i = 0; i < 200; ++i) {
        presence.pass();
    }
    // The clock starts at 1000, so this proves that at least 60 s went by. That spans several 20 s
    // searches, yet the line appears once.
    EXPECT_GE(harness.now, 1000u + 60000u);
    EXPECT_EQ(harness.lines, (std::vector<std::string>{"[discord] the Discord app is not running: looking for it every 20 s"}));
}

// The socket number is the outermost loop, then the directory, then the place inside it: 10
// numbers, 4 directories, 6 places. The empty TMPDIR is skipped and /tmp comes last, which leaves
// XDG_RUNTIME_DIR, TMP, TEMP and /tmp.
TEST(DiscordSearch, CandidateOrder) {
    discord_search_env env;
    env.xdg_runtime_dir = "/run/user/7";
    env.tmpdir = "";
    env.tmp = "/t1";
    env.temp = "/t2";
    const auto all = discord_candidates(env);
    ASSERT_EQ(all.size(), 10u * 4u * 6u);
    const std::vector<std::string> first = {
        "/run/user/7/discord-ipc-0",
        "/run/user/7/app/com.discordapp.Discord/discord-ipc-0",
        "/run/user/7/app/com.discordapp.DiscordCanary/discord-ipc-0",
        "/run/user/7/snap.discord/discord-ipc-0",
        "/run/user/7/snap.discord-canary/discord-ipc-0",
        "/run/user/7/.flatpak/dev.vencord.Vesktop/xdg-run/discord-ipc-0",
        "/t1/discord-ipc-0",
    };
    for (std::size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(all[i].path, first[i]);
    }
    // The label leaves out the base directory, so log lines show only the part below it.
    EXPECT_EQ(all[3].label, "snap.discord/discord-ipc-0");
    // Index 18 is 3 * 6, the first place in the fourth directory. Index 24 is 4 * 6, where all
    // directories are done and number 1 begins.
    EXPECT_EQ(all[18].path, "/tmp/discord-ipc-0");
    EXPECT_EQ(all[24].path, "/run/user/7/discord-ipc-1");
    EXPECT_EQ(all.back().path, "/tmp/.flatpak/dev.vencord.Vesktop/xdg-run/discord-ipc-9");
}

// A value with a path in it is used unchanged, even a relative one. A bare name is placed in
// TMPDIR, or in /tmp when that is empty or unset. Either way it is the sole candidate, so the
// runtime directory must not show up.
TEST(DiscordSearch, PipeVariable) {
    struct Case {
        const char* pipe;
        const char* tmpdir;
        const char* path;
    };
    const Case cases[] = {
        {"/x/y/sock", "/tt", "/x/y/sock"},
        {"rel/sock", "/tt", "rel/sock"},
        {"C:\\pipe", "/tt", "C:\\pipe"},
        {"bare", "/tt", "/tt/bare"},
        {"bare", "", "/tmp/bare"},
        {"bare", nullptr, "/tmp/bare"},
    };
    for (const Case& c : cases) {
        discord_search_env env;
        env.pipe = c.pipe;
        env.tmpdir = c.tmpdir;
        env.xdg_runtime_dir = "/never";
        const auto all = discord_candidates(env);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].path, c.path);
        EXPECT_EQ(all[0].label, "KW_DISCORD_PIPE");
    }
}

TEST(DiscordSearch, FindsASocketInTheRuntimeDirectory) {
    kwtest::TempDir runtime_dir;
    kwtest::TempDir tmp;
    // Binding a socket does not create its parent directory, so it has to exist before the peer
    // starts.
    ASSERT_EQ(mkdir(runtime_dir.file("snap.discord").c_str(), 0700), 0);
    // Both sockets carry number 2, so the number cannot decide between them. The runtime directory
    // is tried before TMPDIR, and the search stops at the first that answers, leaving this peer
    // without a connection.
    FakeDiscordPeer later(tmp.file("discord-ipc-2"));
    FakeDiscordPeer first(runtime_dir.file("snap.discord/discord-ipc-2"));
    Harness harness;
    harness.env["XDG_RUNTIME_DIR"] = runtime_dir.path();
    harness.env["TMPDIR"] = tmp.path();
    discord_presence presence(harness.hooks());
    presence.pass();
    EXPECT_TRUE(presence.connected());
    EXPECT_EQ(harness.lines.at(0), "[discord] connected to the Discord app (snap.discord/discord-ipc-2)");
    EXPECT_EQ(first.connections(), 1);
    EXPECT_EQ(later.connections(), 0);
}

// Takes the bare-name rule through a real connection. The label stays the variable's name, not the
// path that was built from it.
TEST(DiscordSearch, PipeNameInsideTmpdir) {
    kwtest::TempDir tmp;
    FakeDiscordPeer peer(tmp.file("my-ipc"));
    Harness harness;
    harness.env["KW_DISCORD_PIPE"] = "my-ipc";
    harness.env["TMPDIR"] = tmp.path();
    discord_presence presence(harness.hooks());
    presence.pass();
    EXPECT_TRUE(presence.connected());
    EXPECT_EQ(harness.lines.at(0), kConnected);
}

TEST(DiscordSearch, ConnTryRefusesLongAndMissingPaths) {
    kwtest::TempDir dir;
    EXPECT_EQ(discord_conn_try(dir.file("missing")), -1);
    // A slash and 107 letters make 108 characters, the full size of sun_path on Linux, with no
    // room left for the terminating zero.
    EXPECT_EQ(discord_conn_try("/" + std::string(107, 'a')), -1);
    // A plain file exists but does not accept a connection.
    EXPECT_EQ(discord_conn_try(dir.write("plain", "x")), -1);
}

// The limit applies to the escaped text, and 248 plain letters just fit. A quote takes 2 bytes, so
// 124 are kept. A newline is charged 6, so 41 fit with 246 bytes and a 42nd would need 252. After
// 246 letters a backslash still fits with 248 bytes; after 247 it would make 249 and is dropped.
TEST(DiscordJson, DetailsAreCutOnTheEscapedSize) {
    struct Case {
        std::string text;
        std::size_t kept;
    };
    const Case cases[] = {
        {std::string(300, 'a'), 248},
        {std::string(200, '"'), 124},
        {std::string(60, '\n'), 41},
        {std::string(247, 'a') + "\\", 247},
        {std::string(246, 'a') + "\\", 247},
        {std::string(247, 'a') + "\xc3\xa9", 247}, // never half a character
        {"short", 5},
    };
    for (const Case& c : cases) {
        const std::string_view kept = discord_details_prefix(c.text);
        EXPECT_EQ(kept.size(), c.kept) << c.text;
        EXPECT_LE(discord_escaped_size(kept), kDiscordDetailsLimit);
        // Parsing the finished body shows that the cut never falls inside an escape sequence.
        const json body = json::parse(discord_activity_body(1, c.text, 2, 3));
        EXPECT_EQ(body["args"]["activity"]["details"], std::string(kept));
    }
}

// The bodies keep the key order and form the client is known to accept.
TEST(DiscordJson, BodiesInTheExpectedForm) {
    EXPECT_EQ(discord_handshake_body("123"), R"({"v":1,"client_id":"123"})");
    EXPECT_EQ(discord_clear_body(77, 4), R"({"cmd":"SET_ACTIVITY","args":{"pid":77},"nonce":"4"})");
    EXPECT_EQ(discord_activity_body(77, "VS \"x\" \\", 1700000000, 5),
              R"({"cmd":"SET_ACTIVITY","args":{"pid":77,"activity":{"details":"VS \"x\" \\","timestamps":)"
              R"({"start":1700000000},"assets":{"large_image":"icon","large_text":"BRONTAGE (PS4) on PC: Kiln Ward"}}},)"
              R"("nonce":"5"})");
    // Bytes that are not UTF-8 cannot break the body.
    const json body = json::parse(discord_activity_body(1, "a\xff\xfe", 2, 3), nullptr, false);
    ASSERT_FALSE(body.is_discarded());
    // Each bad byte becomes its own replacement character U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(body["args"]["activity"]["details"], "a\xef\xbf\xbd\xef\xbf\xbd");
}

// READY counts only as the value of evt, not as a key, and spaces around the colon do no harm. A
// message in data that is not a string is passed over for the one at the top level. Of 200 letters
// 159 are kept. Broken or empty input gives no flags and no message.
TEST(DiscordJson, RepliesAreReadByParsing) {
    struct Case {
        std::string body;
        bool json;
        bool ready;
        bool error;
        std::string message;
    };
    const Case cases[] = {
        {R"({"cmd":"DISPATCH","evt":"READY"})", true, true, false, ""},
        {R"({"evt" : "ERROR", "data": {"message" : "a\"b\\c"}})", true, false, true, "a\"b\\c"},
        {R"({"data":{"message":7},"message":"top"})", true, false, false, "top"},
        {R"({"READY":1})", true, false, false, ""},
        {"{\"message\":\"" + std::string(200, 'm') + "\"}", true, false, false, std::string(159, 'm')},
        {R"({"evt":"READY")", false, false, false, ""},
        {"", false, false, false, ""},
    };
    for (const Case& c : cases) {
        const discord_reply reply = discord_parse_reply(c.body);
        EXPECT_EQ(reply.json, c.json) << c.body;
        EXPECT_EQ(reply.ready, c.ready) << c.body;
        EXPECT_EQ(reply.error_event, c.error) << c.body;
        EXPECT_EQ(reply.message, c.message) << c.body;
    }
}

// Random and mangled byte streams through the frame reader: every frame it
// gives stays within the kept size, and the stream ends with an error, never
// a crash or a hang.
TEST(DiscordFrames, FuzzedStreams) {
    // The fixed seed makes each run produce the same streams, so a failure can be repeated.
    std::mt19937 random(1234);
    const std::string valid = FakeDiscordPeer::frame_bytes(1, R"({"cmd":"DISPATCH","evt":"READY"})") +
                              FakeDiscordPeer::frame_bytes(3, std::string(9000, 'p'));
    for (int round = 0; round < 400; ++round) {
        std::string bytes;
        // Even rounds damage up to 8 bytes of two valid frames, which gets past the header into
        // deeper code. Odd rounds are pure noise of at most 63 bytes.
        if (round % 2 == 0) {
            bytes = valid;
            const int flips = 1 + static_cast<int>(random() % 8);
            for (int i = 0; i < flips; ++i) {
                bytes[random() % bytes.size()] = static_cast<char>(random());
            }
            // Cuts anywhere from nothing to the full length, so streams also end inside a header
            // or a body.
            bytes.resize(random() % (bytes.size() + 1));
        } else {
            bytes.resize(random() % 64);
            for (char& b : bytes) {
                b = static_cast<char>(random());
            }
        }
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // Nothing reads yet, so the whole stream has to fit into the socket buffer. The longest is
        // about 9 KB.
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Ends the stream after the last byte. Without it the reader would find nothing waiting
        // and return 0 instead of the -1 expected below.
        shutdown(fds[1], SHUT_WR);
        int frames = 0;
        for (;;) {
            discord_frame frame;
            std::string why;
            const int result = discord_recv_frame(fds[0], 0, &frame, &why);
            if (result != 1) {
                EXPECT_EQ(result, -1);
                break;
            }
            ++frames;
            EXPECT_LE(frame.body.size(), kDiscordBodyKept);
            EXPECT_LE(frame.length, kDiscordBodyLimit);
            (void)discord_parse_reply(frame.body);
        }
        // Sixty-three bytes have room for up to seven empty frames, so this bound rests on the
        // fixed seed as well as on the sizes.
        EXPECT_LE(frames, 3);
        close(fds[0]);
        close(fds[1]);
    }
}

// A result of 0 means no frame has come, with or without a wait; 1 means a whole frame was read.
// The reason pointer may be null.
TEST(DiscordFrames, NothingWaitingGivesZeroAndSendsAreWhole) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    discord_frame frame;
    EXPECT_EQ(discord_recv_frame(fds[0], 0, &frame, nullptr), 0);
    EXPECT_EQ(discord_recv_frame(fds[0], 30, &frame, nullptr), 0);
    ASSERT_TRUE(discord_send_frame(fds[1], 4, "{}"));
    EXPECT_EQ(discord_recv_frame(fds[0], 0, &frame, nullptr), 1);
    EXPECT_EQ(frame.opcode, 4u);
    EXPECT_EQ(frame.body, "{}");
    close(fds[0]);
    // The peer gone: a send fails without a broken-pipe signal.
    EXPECT_FALSE(discord_send_frame(fds[1], 1, "{}"));
    close(fds[1]);
}

// A non-empty KW_PAD_FILE marks a scripted run, and so does KW_WINDOW_BACKGROUND with 1 or 10 but
// not 0. A non-empty KW_DISCORD_APP_ID overrides this and keeps the presence on; an empty one
// counts as unset.
TEST(DiscordStart, ScriptedRunRule) {
    struct Case {
        std::map<std::string, std::string> env;
        bool off;
    };
    const Case cases[] = {
        {{{"KW_PAD_FILE", "pad.txt"}}, true},
        {{{"KW_PAD_FILE", "pad.txt"}, {"KW_DISCORD_APP_ID", ""}}, true},
        {{{"KW_WINDOW_BACKGROUND", "1"}}, true},
        {{{"KW_WINDOW_BACKGROUND", "10"}}, true},
        {{{"KW_WINDOW_BACKGROUND", "0"}}, false},
        {{{"KW_PAD_FILE", ""}}, false},
        {{{"KW_PAD_FILE", "pad.txt"}, {"KW_DISCORD_APP_ID", "5"}}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        Harness h;
        h.env = c.env;
        EXPECT_EQ(discord_scripted_off(h.hooks()), c.off);
    }
    Harness h;
    h.env["KW_PAD_FILE"] = "pad.txt";
    // A scripted run is turned away with false, after its state and its line have gone out through
    // the hooks.
    EXPECT_FALSE(discord_start(h.hooks()));
    EXPECT_EQ(h.states, (std::vector<int>{kDiscordStateScripted}));
    EXPECT_EQ(h.lines, (std::vector<std::string>{"[discord] off in a scripted test run"}));
}

TEST(DiscordStart, ClientIdDefaultsWhenUnsetOrEmpty) {
    Harness h;
    // The built-in id itself is not spelled out here; the test only asks that it is not empty and
    // that an empty variable leads to the same one.
    const std::string fallback = discord_client_id(h.hooks());
    EXPECT_FALSE(fallback.empty());
    h.env["KW_DISCORD_APP_ID"] = "";
    EXPECT_EQ(discord_client_id(h.hooks()), fallback);
    h.env["KW_DISCORD_APP_ID"] = "99";
    EXPECT_EQ(discord_client_id(h.hooks()), "99");
}

// The exported start in a child process: a scripted run prints its line once
// and never contacts the client, however often it is called.
TEST(DiscordStart, RuntimeStartInAScriptedRun) {
    kwtest::TempDir dir;
    FakeDiscordPeer peer(dir.file("ipc"));
    const std::string pipe = dir.file("ipc");
    // The child keeps the changed environment and whatever the exported start leaves running away
    // from the other tests.
    const kwtest::Result r = kwtest::run_in_child([&] {
        setenv("KW_DISCORD_PIPE", pipe.c_str(), 1);
        setenv("KW_PAD_FILE", "pad.txt", 1);
        // An id inherited from the surrounding environment would override the scripted rule and
        // let the presence connect.
        unsetenv("KW_DISCORD_APP_ID");
        runtime_discord_start();
        runtime_discord_start();
        // Real time, in which a thread started against the rule would have the chance to connect
        // and be counted by the peer.
        usleep(200 * 1000);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(kwtest::lines_of(r.out), (std::vector<std::string>{"[discord] off in a scripted test run"}));
    EXPECT_EQ(peer.connections(), 0);
}

// With an application id the thread runs on its own: it connects and sends
// the state text of the tracker.
TEST(DiscordStart, RuntimeStartConnects) {
    kwtest::TempDir dir;
    const std::string pipe = dir.file("ipc");
    const kwtest::Result r = kwtest::run_in_child([&] {
        // Built inside the child, because the wait functions look at the memory of the process
        // that calls them.
        FakeDiscordPeer peer(pipe);
        setenv("KW_DISCORD_PIPE", pipe.c_str(), 1);
        setenv("KW_PAD_FILE", "pad.txt", 1);
        // The pad file alone would keep the presence off; this id is what lets it start.
        setenv("KW_DISCORD_APP_ID", "777", 1);
        runtime_discord_start();
        const auto handshake = peer.wait_frame(0);
        const auto activity = peer.wait_frame(1);
        if (!handshake || !activity) {
            return 1;
        }
        const json body = json::parse(activity->body);
        // The exit status tells the failures apart: 1 means a frame did not arrive in time, 2
        // means the contents were wrong.
        return json::parse(handshake->body)["client_id"] == "777" &&
                       body["args"]["activity"]["details"] == "Starting the game"
                   ? 0
                   : 2;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const auto lines = kwtest::lines_of(r.out);
    ASSERT_GE(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0], kConnected);
}

} // namespace
