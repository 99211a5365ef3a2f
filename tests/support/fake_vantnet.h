// A small matching server of our own for the online tests: it listens on
// 127.0.0.1 on a port the kernel chooses, greets, answers sign-in and the
// commands the tests script, records every request, and can misbehave on
// demand (silence, wrong greetings, refusals, dropped, late or shuffled
// replies, closed connections, pushed packets). Its messages are read and
// written with a proto3 field codec of its own, not the client's classes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kwtest {

// The proto3 wire format, written from its rules.
namespace pb {

struct Field {
    std::uint32_t number = 0;
    std::uint32_t wire = 0;   // 0 varint, 1 fixed 64, 2 length-delimited, 5 fixed 32
    std::uint64_t value = 0;  // wire types 0, 1 and 5
    std::string data;         // wire type 2
};

// Every field in order, or nothing when the bytes are not a message.
std::optional<std::vector<Field>> parse(std::string_view bytes);
// The first field with that number, or null.
const Field* find(const std::vector<Field>& fields, std::uint32_t number);
std::uint64_t number(const std::vector<Field>& fields, std::uint32_t field);
std::string text(const std::vector<Field>& fields, std::uint32_t field);

std::string varint(std::uint64_t value);
// Nothing for 0, as proto3 writes.
std::string uint_field(std::uint32_t number, std::uint64_t value);
// Nothing for empty data.
std::string bytes_field(std::uint32_t number, std::string_view data);
// Always written, empty or not.
std::string msg_field(std::uint32_t number, std::string_view message);

} // namespace pb

// One packet the client sent.
struct FakeRequest {
    int connection = 0; // accepted connections count from 1
    std::uint8_t type = 0;
    std::uint16_t command = 0;
    std::uint32_t total = 0;
    std::uint64_t id = 0;
    std::string prefix;  // the 12 bytes before the leaderboard commands' length
    std::string message;
    bool decoded = false; // the message parsed, and the length agreed with the total
    std::vector<pb::Field> fields;
    std::string bytes; // the whole packet
};

// One scripted leaderboard entry; an empty online id is sent as such.
struct FakeRank {
    std::string online_id;
    std::uint64_t value2 = 0, value3 = 0, value4 = 0, flag = 0, value6 = 0, value8 = 0;
    std::string comment;   // sent for every entry when any entry has a comment
    std::string game_info; // likewise
};

struct FakeReply {
    std::uint8_t result = 0;
    std::string message;
    std::optional<std::string> body; // replaces everything after the result byte
};

class FakeVantnet {
public:
    FakeVantnet();
    ~FakeVantnet();
    FakeVantnet(const FakeVantnet&) = delete;
    FakeVantnet& operator=(const FakeVantnet&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>", for KW_VANTNET_SERVER.
    std::string server() const;

    // Greeting bytes sent at accept (default: type 3, total 19, protocol 7);
    // close_after closes the connection right after them.
    void set_greeting(std::string bytes, bool close_after = false);
    static std::string greeting(std::uint8_t type, std::uint32_t total, std::uint32_t protocol);
    // Accepts and never sends anything.
    void set_silent_after_accept(bool silent);
    // The account id the login of an online id answers (default: 1, 2, ...
    // in order of first login).
    void set_account(const std::string& online_id, std::uint64_t account);
    // The result code of every later request of the command (default 0).
    void set_result(std::uint16_t command, std::uint8_t result);
    // Result codes for the next requests of the command, in order.
    void queue_results(std::uint16_t command, std::vector<std::uint8_t> results);
    // The k-th request of the command (from 1) gets no reply; 0: none does.
    void drop_reply(std::uint16_t command, int k);
    // Replies to the command go out ms late.
    void set_reply_delay_ms(std::uint16_t command, int ms);
    // Replies are held until `batch` wait (or 300 ms passed) and then sent
    // in an order shuffled by a seeded generator (the seed is printed).
    void set_shuffle(std::size_t batch, std::uint32_t seed);
    // Answers the command (when no knob above decides first).
    void set_handler(std::uint16_t command, std::function<FakeReply(const FakeRequest&)> handler);
    // No reply to anything on a connection once its presence (13) was answered.
    void set_silent_after_sign_in(bool silent);
    // Reads nothing more from a connection once it is signed in, so that
    // what the client sends piles up in the sockets' buffers.
    void set_deaf_after_sign_in(bool deaf);
    // Closes every open connection now.
    void close_connections();
    // Writes a packet to the newest open connection.
    void push(std::string packet);
    // A notification {2, kind, total, 0} with the u32 length and the message.
    void notify(std::uint16_t kind, std::string_view message);
    static std::string packet(std::uint8_t type, std::uint16_t command, std::uint64_t id, std::string_view body);

    // Its UDP side, on ports of its own at the same address: the signalling
    // port answers address queries with the address and port it saw; the
    // relay pairs two senders that register one token and forwards
    // relayed datagrams between them.
    std::uint16_t signaling_port() const { return signaling_port_; }
    std::uint16_t relay_port() const { return relay_port_; }
    // The UDP port an online id's address query came from (0: none yet).
    std::uint16_t udp_port_of(const std::string& online_id) const;
    // Relayed datagrams are lost (percent) and delayed (up to ms) by a
    // seeded generator; the seed is printed.
    void set_relay_loss(int percent, int delay_ms, std::uint32_t seed);
    // Reliable messages the relay lost (datagrams of type 5, and of type 9
    // for the new message a bundle carries), by the member id that sent them.
    std::map<std::uint16_t, int> lost_reliable_messages() const;
    // Registrations are recorded but not confirmed.
    void withhold_relay_ready(bool withhold);
    // The first confirmation of each registered token is lost, as the
    // relay's loss may lose one.
    void lose_first_relay_ready(bool lose);
    // Confirmations lost so far (by the loss or the knob above).
    int lost_relay_readies() const;
    struct Datagram {
        bool relay = false; // received on the relay port, else the signalling port
        std::uint16_t from_port = 0;
        std::string bytes;
    };
    // Every datagram its UDP ports received.
    std::vector<Datagram> datagrams() const;
    // Sends bytes of the test's from the relay or the signalling port to
    // 127.0.0.1:to_port.
    void send_udp(bool from_relay, std::uint16_t to_port, std::string bytes);
    // A room message notification (kind 11): {2 room, 3 sender, 10 payload}.
    void room_message(std::uint64_t room, std::uint16_t sender, std::string_view payload);

    // Its matching side: once on, the room commands (100 to 116) that no
    // handler or scripted refusal answers are served from rooms of its own,
    // one member per connection (by the online id it signed in with), and
    // the other members hear of every change (kind 10) and room message
    // (kind 11).
    void enable_matching();
    // Create and join replies (101, 102) without their room field.
    void omit_room(std::uint16_t command);
    // Search replies list this many empty rooms instead of the matches.
    void pad_search(std::size_t rooms);
    // A member without a connection joins the room (with a member attribute
    // 0x10 of that data, when given), and its members are told: its member
    // id (0 without such a room).
    std::uint16_t add_member(std::uint64_t room, const std::string& online_id, std::uint16_t udp_port,
                             const std::string& attribute = {});
    // A room of the test's with integer attributes, for searches: its id.
    std::uint64_t add_room(std::vector<std::pair<std::uint64_t, std::uint64_t>> ints, std::string owner);
    bool room_exists(std::uint64_t room) const;
    std::vector<std::uint16_t> room_members(std::uint64_t room) const;

    // Its leaderboard side: once on, the record (31) and ranking (34 to 36)
    // commands that no handler or scripted result answers are checked for
    // the communication id as their prefix (another prefix is refused with
    // result 3) and answered from the script: 31 with the u32 rank after
    // the result byte, the rankings with a u32 length and a rank list of
    // the entries, their comments and game information, the sort date and
    // the total.
    void enable_scores(std::string communication_id, std::uint32_t record_rank, std::vector<FakeRank> entries,
                       std::uint64_t last_sort_date = 0, std::uint64_t total = 0);
    // The rank list message of entries, as the rankings answer it.
    static std::string rank_list(const std::vector<FakeRank>& entries, std::uint64_t last_sort_date,
                                 std::uint64_t total);

    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> requests(std::uint16_t command) const;
    int accepted() const;
    int open_connections() const;

    // Closes the sockets and joins the thread (also done on destruction).
    void stop();

private:
    struct Connection {
        int fd = -1;
        int serial = 0;
        std::string in;
        bool signed_in = false;
        std::string online_id;
    };
    struct RoomMember {
        std::uint16_t id = 0;
        std::string online_id;
        int connection = 0; // 0: the test's
        std::uint64_t team = 0;
        std::uint64_t flags = 0;
        std::vector<std::string> attributes; // BinAttribute messages
        std::uint16_t udp_port = 0;
    };
    struct Room {
        std::uint64_t id = 0;
        std::uint64_t max_slots = 0;
        std::uint64_t flags = 0;
        std::uint16_t owner = 0;
        std::uint16_t next_member = 1;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ints;
        std::vector<std::string> internal; // BinAttribute messages
        std::vector<RoomMember> members;
        std::string owner_name;
    };
    struct Pending {
        int serial = 0;
        std::string bytes;
        std::uint64_t due_ms = 0;
    };

    struct UdpOut {
        int fd = -1;
        std::uint16_t to_port = 0;
        std::string bytes;
        std::uint64_t due_ms = 0;
    };

    void loop();
    void receive_udp(int fd, bool relay);
    void send_udp_due();
    void count_lost_reliable(const std::string& frame);
    void accept_one();
    void read_from(Connection& c);
    void handle(Connection& c, const std::string& bytes);
    FakeReply answer(Connection& c, const FakeRequest& request, bool* reply);
    FakeReply match(Connection& c, const FakeRequest& request);
    FakeReply score(const FakeRequest& request) const;
    std::string member_message(const RoomMember& m, std::uint16_t owner) const;
    std::string room_reply(const Room& room, std::uint16_t me) const;
    // The members of a closed connection leave their rooms.
    void forget_connection(int serial);
    // A notification to the members of the room with a connection, but `skip`.
    void tell_room(const Room& room, std::uint16_t skip, std::uint16_t kind, const std::string& message);
    void send_due();
    void write_to(int serial, const std::string& bytes);
    void close_connection(std::size_t index);
    void wake();

    int listen_fd_ = -1;
    int signaling_fd_ = -1;
    int relay_fd_ = -1;
    std::uint16_t signaling_port_ = 0;
    std::uint16_t relay_port_ = 0;
    int wake_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    bool stopping_ = false;

    mutable std::mutex lock_;
    std::vector<Connection> connections_;
    int accepted_ = 0;
    std::string greeting_;
    bool close_after_greeting_ = false;
    bool silent_after_accept_ = false;
    bool silent_after_sign_in_ = false;
    bool deaf_after_sign_in_ = false;
    std::map<std::string, std::uint64_t> accounts_;
    std::uint64_t next_account_ = 1;
    std::map<std::uint16_t, std::uint8_t> results_;
    std::map<std::uint16_t, std::vector<std::uint8_t>> queued_;
    std::map<std::uint16_t, int> drop_;
    std::map<std::uint16_t, int> seen_;
    std::map<std::uint16_t, std::function<FakeReply(const FakeRequest&)>> handlers_;
    std::map<std::uint16_t, int> delay_ms_;
    std::size_t shuffle_batch_ = 0;
    std::mt19937 shuffle_rng_;
    std::vector<Pending> held_;
    std::uint64_t held_since_ms_ = 0;
    std::vector<Pending> pending_;
    std::vector<std::string> pushes_;
    bool close_all_ = false;
    std::vector<FakeRequest> requests_;
    std::map<std::string, std::uint16_t> udp_ports_;
    std::map<std::string, std::vector<std::uint16_t>> relay_pairs_; // token -> registered ports
    int loss_percent_ = 0;
    int max_delay_ms_ = 0;
    std::mt19937 relay_rng_;
    bool withhold_ready_ = false;
    bool lose_first_ready_ = false;
    int lost_readies_ = 0;
    std::map<std::uint16_t, int> lost_reliable_;
    std::map<std::string, int> readies_; // token and port -> registrations confirmed or lost
    std::vector<Datagram> datagrams_;
    std::vector<UdpOut> udp_out_;
    bool matching_ = false;
    std::map<std::uint64_t, Room> rooms_;
    std::uint64_t next_room_ = 0x5600000001;
    std::map<std::uint16_t, bool> omit_room_;
    long pad_search_ = -1;
    bool scores_ = false;
    std::string comid_;
    std::uint32_t record_rank_ = 0;
    std::vector<FakeRank> ranks_;
    std::uint64_t sort_date_ = 0;
    std::uint64_t rank_total_ = 0;
};

// Polls the condition every 5 ms until it holds or timeout_ms pass.
bool eventually(const std::function<bool()>& condition, int timeout_ms);

} // namespace kwtest
