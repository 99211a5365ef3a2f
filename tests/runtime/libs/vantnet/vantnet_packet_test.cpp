/*
 * Checks the parts of the vantNet protocol that need no connection: splitting a server address,
 * viewing reply and notification bodies, reading and limiting headers, encoding requests, and the
 * bytes of the generated messages. Binary inputs and results are mostly written as hex text, with
 * from_hex building the input and hex_of turning the output back, so a mismatch prints readably.
 * The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vantnet.pb.h"
#include "vantnet_packet.h"

namespace {

// A size of 0 returns an empty string without touching data, so the body tests can pass the null
// pointer of a missing part. The output is upper case, and expected text must match that.
std::string hex_of(const void* data, std::size_t size) {
    std::string out;
    char byte[4];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(byte, sizeof byte, "%02X", static_cast<const unsigned char*>(data)[i]);
        out += byte;
    }
    return out;
}

std::string hex_of(const std::string& bytes) { return hex_of(bytes.data(), bytes.size()); }

std::vector<u8> from_hex(const std::string& text) {
    std::vector<u8> out;
    // Writing the bound as i + 1 avoids the underflow that size() - 1 would have on empty text. A
    // last unpaired digit is ignored.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<u8>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

TEST(VantnetPacket, ServerTextSplitsAtTheLastColon) {
    // Port 0 marks port text that cannot be used, with the host and the text still split off. Only
    // a missing colon selects the default 31313; "h:" has an empty port and gives 0.
    const struct {
        const char* text;
        const char* host;
        const char* port_text;
        u16 port;
    } cases[] = {
        {"h:5000", "h", "5000", 5000},
        {"h", "h", "31313", 31313},
        {"a:b:77", "a:b", "77", 77},
        {"h:", "h", "", 0},
        {"h:70000", "h", "70000", 0},
        {"h:12x", "h", "12x", 0},
    };
    for (const auto& c : cases) {
        const vantnet_server_address a = vantnet_split_server(c.text);
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port_text, c.port_text) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
    }
    // A host name is cut to 255 characters.
    EXPECT_EQ(vantnet_split_server(std::string(300, 'x').c_str()).host.size(), 255u);
}

TEST(VantnetPacket, ReplyBodyViews) {
    // The first byte is the result, and all bytes after it are the raw part. A message is found
    // only when the raw part starts with a 4-byte little-endian length that the remaining bytes
    // can satisfy: in "0002000000082A" the raw part has 6 bytes, the length is 2 and the message
    // is 082A. With length 9 the raw part is still returned, but no message. An empty body reads
    // as result 255.
    const struct {
        const char* body;
        u8 result;
        u32 raw;            // 0: none
        const char* message; // empty: none
    } cases[] = {
        {"", 255, 0, ""},
        {"00", 0, 0, ""},
        {"0500000000", 5, 4, ""},
        {"0002000000082A", 0, 6, "082A"},
        {"0009000000082A", 0, 6, ""},
        {"0006000000082A", 0, 6, ""}, // one past the end
        {"00", 0, 0, ""},
        {"0700", 7, 1, ""},
    };
    for (const auto& c : cases) {
        const std::vector<u8> body = from_hex(c.body);
        const vantnet_reply_view v = vantnet_reply_body(body.data(), static_cast<u32>(body.size()));
        EXPECT_EQ(v.result, c.result) << c.body;
        EXPECT_EQ(v.raw_length, c.raw) << c.body;
        EXPECT_EQ(v.raw != nullptr, c.raw != 0) << c.body;
        EXPECT_EQ(hex_of(v.message, v.message_length), c.message) << c.body;
        EXPECT_EQ(v.message != nullptr, c.message[0] != '\0') << c.body;
    }
}

TEST(VantnetPacket, NotificationBodies) {
    // A leading 4-byte length is removed when it fits: length 4 followed by 4 bytes passes just
    // those 4. Length 5 before the same bytes does not fit, so the whole body passes unchanged, as
    // does one too short to hold a length. Length 0 leaves nothing, reported as null.
    const struct {
        const char* body;
        const char* passed;
    } cases[] = {
        {"0400000008011002", "08011002"},
        {"0500000008011002", "0500000008011002"},
        {"0801", "0801"},
        {"00000000", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::vector<u8> body = from_hex(c.body);
        const vantnet_bytes b = vantnet_notification_body(body.data(), static_cast<u32>(body.size()));
        EXPECT_EQ(hex_of(b.data, b.length), c.passed) << c.body;
        EXPECT_EQ(b.data == nullptr, c.passed[0] == '\0') << c.body;
    }
}

TEST(VantnetPacket, HeaderLimitsAndGreeting) {
    // The lower limit is the 15-byte header itself and the upper one is 8 MiB; both limits are
    // accepted.
    for (const auto& [total, ok] : std::vector<std::pair<u32, bool>>{
             {14, false}, {15, true}, {19, true}, {8388608, true}, {8388609, false}, {0xFFFFFFFF, false}}) {
        EXPECT_EQ(vantnet_total_acceptable(total), ok) << total;
    }
    const std::vector<u8> bytes = from_hex("03AAAA1300000001020304050607080700000000");
    const vantnet_packet_header h = vantnet_read_header(bytes.data());
    // Copies: the packed fields may not be bound to references.
    EXPECT_EQ(u8{h.type}, 3);
    EXPECT_EQ(u16{h.command}, 0xAAAA);
    EXPECT_EQ(u32{h.total}, 19u);
    EXPECT_EQ(u64{h.id}, 0x0807060504030201ull);
    // Type and total decide this, as the next two lines show by changing one at a time. The
    // unusual command and id do not matter.
    EXPECT_TRUE(vantnet_is_greeting(h));
    EXPECT_FALSE(vantnet_is_greeting({1, 0, 19, 0}));
    EXPECT_FALSE(vantnet_is_greeting({3, 0, 23, 0}));
}

TEST(VantnetPacket, RequestLayout) {
    std::vector<u8> packet;
    const u8 prefix[12] = {'C', 'O', 'M', 'M', '1', '2', '3', '4', '5', '_', '0', '0'};
    const u8 message[2] = {0x08, 0x2A};
    ASSERT_TRUE(vantnet_encode_request(34, 0x0102, prefix, 12, message, 2, &packet));
    // The total 0x21 is 33 = 15 header + 12 prefix + 4 length + 2 message bytes. The message
    // length comes after the prefix and does not count it.
    EXPECT_EQ(hex_of(packet.data(), packet.size()),
              "002200210000000201000000000000" + hex_of(prefix, 12) + "02000000082A");
    // The same vector is used again and must come out at exactly 19 bytes, so encoding replaces
    // the old content instead of appending to it.
    ASSERT_TRUE(vantnet_encode_request(12, 9, nullptr, 0, nullptr, 0, &packet));
    EXPECT_EQ(hex_of(packet.data(), packet.size()), "000C00130000000900000000000000" "00000000");
    // One byte too many: with the 19 bytes of header and length the total would be 8388609. The
    // second call leaves off the last byte and reaches the limit exactly.
    const std::vector<u8> big(8388608 - 19 + 1);
    EXPECT_FALSE(vantnet_encode_request(104, 1, nullptr, 0, big.data(), static_cast<u32>(big.size()), &packet));
    EXPECT_TRUE(vantnet_encode_request(104, 1, nullptr, 0, big.data(), static_cast<u32>(big.size() - 1), &packet));
    EXPECT_EQ(packet.size(), 8388608u);
}

// The generated classes write what a plain proto3 field writer would; the
// expected bytes are written out by hand.
TEST(VantnetMessages, BytesAsTheFieldRulesWriteThem) {
    vantnet::LeaveRoomRequest leave; // a zero field is left out
    leave.set_room_id(0);
    leave.set_request_id(5);
    vantnet::CreateRoomReply created; // an empty sub-message that was set is written
    created.mutable_room();
    vantnet::SearchRoomRequest search; // one tag per attribute id
    search.add_attribute_ids(1);
    // 300 needs two varint bytes: the low 7 bits 0x2C with the continuation bit give AC, and the
    // remaining 2 gives 02.
    search.add_attribute_ids(300);
    vantnet::RecordScoreRequest score; // a negative score is a 10-byte varint
    score.set_board(1);
    score.set_score(-1);
    vantnet::BinAttribute attribute; // bytes need not be UTF-8
    attribute.set_id(0x58);
    attribute.set_data(std::string("\xFF\x00\xFE", 3));
    vantnet::Room room; // sub-messages nest, repeated ones in order
    room.mutable_info()->set_room_id(7);
    room.add_members()->set_member_id(2);
    // A member with nothing set is still written, as tag 12 and length 0, so the number of members
    // survives.
    room.add_members();
    const struct {
        // Points at the messages above, which must outlive the table. The common base class lets
        // one loop serialize all of the types.
        const google::protobuf::MessageLite* message;
        const char* bytes;
    } cases[] = {
        {&leave, "1005"},
        {&created, "4A00"},
        {&search, "480148AC02"},
        {&score, "0801" "18FFFFFFFFFFFFFFFFFF01"},
        {&attribute, "0858" "1203FF00FE"},
        {&room, "0A024807" "12021002" "1200"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_of(c.message->SerializeAsString()), c.bytes) << c.message->GetTypeName();
    }
    vantnet::BinAttribute parsed;
    ASSERT_TRUE(parsed.ParseFromString(attribute.SerializeAsString()));
    EXPECT_EQ(parsed.data(), std::string("\xFF\x00\xFE", 3));
    // A malformed message is refused whole.
    EXPECT_FALSE(parsed.ParseFromString(std::string("\x08\x01\x12\x09xx", 5)));
}

} // namespace
