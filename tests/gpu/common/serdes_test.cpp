// The record archive: the byte layout of what is written and the bound of
// every read, including counts taken from damaged files.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "common/serdes.h"

namespace {

using Serialization::Archive;
using Serialization::Reader;
using Serialization::Writer;

TEST(Serdes, ScalarsAreTheirLittleEndianImages) {
    Archive archive;
    Writer writer{archive};
    writer.Write(u32{7});
    writer.Write(u64{1});
    EXPECT_EQ(archive.bytes, (std::vector<u8>{7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(archive.cursor, 12u);
    writer.Write(nullptr, 0);
    EXPECT_EQ(archive.cursor, 12u);
}

TEST(Serdes, ReadsStopAtTheEnd) {
    Archive archive{std::vector<u8>{1, 2, 3}};
    Reader reader{archive};
    u32 word = 0;
    EXPECT_FALSE(reader.Read(word));
    EXPECT_EQ(archive.cursor, 0u);
    u8 bytes[3]{};
    EXPECT_TRUE(reader.Read(bytes, 3));
    EXPECT_EQ(archive.cursor, 3u);
    EXPECT_EQ(bytes[2], 3);
    EXPECT_TRUE(reader.Read(bytes, 0));
    EXPECT_FALSE(archive.Advance(1));
    EXPECT_TRUE(archive.Advance(0));
}

TEST(Serdes, ListsRoundTripAndLeaveTrailingBytes) {
    Archive archive;
    Writer writer{archive};
    const std::vector<u32> words{10, 20, 30};
    writer.WriteList<u32>(words);
    writer.Write(u8{0xEE});
    EXPECT_EQ(archive.bytes.size(), 8u + 12u + 1u);

    Archive in{std::move(archive.bytes)};
    Reader reader{in};
    std::vector<u32> back{1};
    ASSERT_TRUE(reader.ReadList<u32>(back));
    EXPECT_EQ(back, (std::vector<u32>{1, 10, 20, 30}));
    EXPECT_EQ(in.Remaining(), 1u);
}

TEST(Serdes, CountsFromDamagedFilesAreRefused) {
    // Counts whose byte size wraps or passes the remaining bytes; the list is
    // not grown for them.
    for (const u64 count : {std::numeric_limits<u64>::max(), u64{1} << 62, u64{0x4000000000000001}, u64{3}}) {
        Archive archive;
        Writer writer{archive};
        writer.Write(count);
        writer.Write(u64{0x1111111111111111});
        Archive in{std::move(archive.bytes)};
        Reader reader{in};
        std::vector<u32> list;
        EXPECT_FALSE(reader.ReadList<u32>(list)) << count;
        EXPECT_TRUE(list.empty()) << count;
    }
}

} // namespace
