// The redirects (Japanese voices, the save file's language) and the traces
// of the file services.
#include <cstdlib>
#include <random>
#include <vector>

#include "guest_files_fixture.h"

namespace {

using filetest::GuestFiles;
using namespace guest_files;

// A file of any other length is handed out unchanged, which the 1000-byte case further down relies
// on. The same number also goes into the file's header at offset 12.
constexpr std::size_t kSaveBytes = 878432;

// Plays the running game's save block. Only the two bytes at offset 42, the language, are ever
// filled, so 100 bytes are enough.
std::vector<unsigned char> live_block(100, 0);
const void* live_save_block() { return live_block.data(); }
bool voices_on() { return true; }
bool voices_off() { return false; }
// Global because the callback is a plain function pointer with no room for a context. A test that
// uses it has to clear it first.
std::vector<std::string> state_files;
void record_state_file(const char* path) { state_files.emplace_back(path); }

// Copies the four bytes in host order, with no demand on alignment. Nothing checks the range, so
// at + 4 must not pass the end of the string.
void put_u32(std::string* s, std::size_t at, u32 v) { std::memcpy(s->data() + at, &v, 4); }

// A save file of the game's format made in the given language.
std::string save_file(u16 language, bool good_checksum = true) {
    std::string s(kSaveBytes, '\0');
    // The fixed seed makes each call with the same arguments give the same bytes, so separately
    // built files can be compared.
    std::mt19937 random(7);
    // The first 16 bytes are the header, set field by field below. The rest is noise, so a byte
    // changed in the wrong place shows up in the comparison.
    for (std::size_t i = 16; i < kSaveBytes; ++i) {
        s[i] = static_cast<char>(random());
    }
    put_u32(&s, 4, 1);
    put_u32(&s, 8, 2);
    put_u32(&s, 12, kSaveBytes);
    // Overwrites two of the random bytes and has to come before the sum, which covers them.
    std::memcpy(s.data() + 42, &language, 2);
    u32 sum = 0;
    for (std::size_t i = 4; i < kSaveBytes; ++i) {
        // Bytes count as signed: 0xFF adds -1, which wraps modulo 2^32, and not 255. The sum
        // starts at offset 4 because the checksum itself occupies the first four bytes.
        sum += static_cast<u32>(static_cast<s32>(static_cast<signed char>(s[i])));
    }
    put_u32(&s, 0, good_checksum ? sum : sum + 1);
    return s;
}

// Mounts a fresh host folder as /savedata0 and makes 5 the language of the running game. The tests
// write saves made in language 2 there, so a redirected read differs from the file on disk.
class SaveLanguage : public GuestFiles {
protected:
    void SetUp() override {
        GuestFiles::SetUp();
        saves = root.file("saves");
        ASSERT_EQ(mkdir(saves.c_str(), 0755), 0);
        mount("/savedata0", saves);
        const u16 game_language = 5;
        std::memcpy(live_block.data() + 42, &game_language, 2);
        // Only the save block is linked; the other neighbours keep their defaults.
        neighbours links;
        links.save_block = live_save_block;
        set_neighbours(links);
    }
    std::string saves;
};

// The file read whole, in 16-byte slices with read, and in 16-byte slices
// with pread, all in a child that has the environment given.
struct readings {
    std::string whole, slices, pslices, out;
};

// Way 0 reads with one large buffer, way 1 with 16-byte reads, way 2 with 16-byte preads. A null
// keep_language means the variable is unset, not empty. Only the first way's messages are kept in
// out.
readings read_three_ways(const char* path, const char* keep_language) {
    readings r;
    const auto child = [&](int way) {
        // Each way gets its own child, so the environment and the switches set there never reach
        // the test process or the next way.
        return kwtest::run_in_child([&] {
            if (keep_language) {
                setenv("KW_SAVE_LANGUAGE", keep_language, 1);
            } else {
                unsetenv("KW_SAVE_LANGUAGE");
            }
            unsetenv("KW_LANGUAGE");
            // Has to follow the changes to the environment, since the switches are taken from it
            // here.
            read_switches();
            const int fd = kernel_open(path, 0, 0);
            std::string bytes;
            std::vector<char> buffer(kSaveBytes);
            // With 16-byte slices the checksum lies in the first slice and the language, at offset
            // 42, in the third (32 to 47). Both must therefore be replaced by file position, not
            // by place in the buffer.
            const std::size_t chunk = way == 0 ? kSaveBytes : 16;
            for (s64 at = 0;;) {
                // Only pread uses the position counted here; read goes on from the descriptor's
                // own.
                const s64 n = way == 2 ? kernel_pread(fd, buffer.data(), chunk, at)
                                       : kernel_read(fd, buffer.data(), chunk);
                // End of file and failure both end the loop. A failed open thus yields an empty
                // string, which the comparisons in the tests reject.
                if (n <= 0) {
                    break;
                }
                bytes.append(buffer.data(), static_cast<std::size_t>(n));
                at += n;
            }
            kernel_close(fd);
            // The bytes go out through standard error, the messages through standard output.
            std::fwrite(bytes.data(), 1, bytes.size(), stderr);
            return 0;
        });
    };
    const kwtest::Result whole = child(0);
    r.whole = whole.err;
    r.out = whole.out;
    r.slices = child(1).err;
    r.pslices = child(2).err;
    return r;
}

TEST_F(SaveLanguage, SaveIsReadInTheGamesLanguageWholeOrInSlices) {
    const std::string original = save_file(2);
    root.write("saves/DATA.BIN", original);
    const readings r = read_three_ways("/savedata0/DATA.BIN", nullptr);
    std::string expected = original;
    u32 checksum;
    std::memcpy(&checksum, original.data(), 4);
    // The checksum is a plain sum of bytes, so it moves by the difference of the languages: the
    // low byte goes from 2 to 5, the high byte stays 0, and the sum grows by 3.
    put_u32(&expected, 0, checksum + 5 - 2);
    const u16 game = 5;
    std::memcpy(expected.data() + 42, &game, 2);
    EXPECT_TRUE(r.whole == expected);
    EXPECT_TRUE(r.slices == expected);
    EXPECT_TRUE(r.pslices == expected);
    EXPECT_EQ(r.out, "Language: the save was made in the game's language 2; it is read with 5, the one the game "
                     "started in (KW_LANGUAGE unset; KW_SAVE_LANGUAGE=0 keeps the save's)\n");
    EXPECT_EQ(filetest::read_host(saves + "/DATA.BIN"), original); // the file itself is untouched
}

TEST_F(SaveLanguage, UnchangedWhenKeptOrNotTheGamesSave) {
    const std::string original = save_file(2);
    root.write("saves/DATA.BIN", original);
    // The value "0" keeps the save's own language: the bytes stay as they are and no message is
    // printed.
    const readings kept = read_three_ways("/savedata0/DATA.BIN", "0");
    EXPECT_TRUE(kept.whole == original);
    EXPECT_TRUE(kept.slices == original);
    EXPECT_EQ(kept.out, "");

    const struct {
        const char* file;
        std::string bytes;
    } cases[] = {
        {"bad/DATA.BIN", save_file(2, false)},           // checksum does not match
        {"same/DATA.BIN", save_file(5)},                 // already the game's language
        {"short/DATA.BIN", save_file(2).substr(0, 1000)}, // not the save's size
        {"other/DATA.BAK", save_file(2)},                // not the save file
    };
    for (const auto& c : cases) {
        // Each case has a folder of its own, so several can use the name DATA.BIN. "bad/DATA.BIN"
        // gives the folder "bad".
        const std::string dir = std::string(c.file).substr(0, std::string(c.file).find('/'));
        mkdir((saves + "/" + dir).c_str(), 0755);
        root.write("saves/" + std::string(c.file), c.bytes);
        const readings r = read_three_ways(("/savedata0/" + std::string(c.file)).c_str(), nullptr);
        EXPECT_TRUE(r.whole == c.bytes) << c.file;
        EXPECT_TRUE(r.slices == c.bytes) << c.file;
        // An untouched file must also be a silent one: the language message belongs to a real
        // replacement.
        EXPECT_EQ(r.out, "") << c.file;
    }
}

TEST_F(GuestFiles, JapaneseVoicesReplaceEnglishOnesThatHaveAnAlternative) {
    ASSERT_EQ(mkdir((app0 + "/sound").c_str(), 0755), 0);
    app_file("sound/VOICE_X_EN.at9", "english x");
    app_file("sound/VOICE_X.at9", "neutral x");
    app_file("sound/VOICE_Y_EN.at9", "english y");
    app_file("sound/MUSIC_EN.at9", "music");
    app_file("sound/MUSIC.at9", "neutral music");

    // Read before any voice setting is linked, so the English file is the default.
    EXPECT_EQ(read_guest("/app0/sound/VOICE_X_EN.at9"), "english x");
    const kwtest::Result r = kwtest::run_in_child([this] {
        neighbours links;
        links.japanese_voices = voices_on;
        set_neighbours(links);
        // Keeps trace lines for the sound files out of standard output, which must hold the voice
        // message alone.
        setenv("KW_AUDIO_TRACE", "0", 1);
        read_switches();
        // VOICE_X is redirected by its absolute and by its relative path. VOICE_Y stays English
        // because no neutral file exists, and MUSIC_EN stays although MUSIC.at9 does.
        std::string got = read_guest("/app0/sound/VOICE_X_EN.at9") + "|" + read_guest("sound/VOICE_X_EN.at9") + "|" +
                          read_guest("/app0/sound/VOICE_Y_EN.at9") + "|" + read_guest("/app0/sound/MUSIC_EN.at9");
        std::fprintf(stderr, "%s", got.c_str());
        char host[1024];
        // The translation of a path follows the same redirect as an open, so it must give the
        // neutral file's host path.
        runtime_file_translate("/app0/sound/VOICE_X_EN.at9", host, sizeof host);
        std::fprintf(stderr, "|%s", host);
        // Takes effect at the next open, with no new call of read_switches.
        links.japanese_voices = voices_off;
        set_neighbours(links);
        std::fprintf(stderr, "|%s", read_guest("/app0/sound/VOICE_X_EN.at9").c_str());
        return 0;
    });
    EXPECT_EQ(r.err, "neutral x|neutral x|english y|music|" + app0 + "/sound/VOICE_X.at9|english x");
    EXPECT_EQ(r.out, "Voices: Japanese (VOICE_X.at9 for VOICE_X_EN.at9)\n"); // once
}

TEST_F(GuestFiles, FileAndModTraces) {
    ASSERT_EQ(mkdir((app0 + "/mods").c_str(), 0755), 0);
    app_file("mods/m.pak", "m");
    app_file("plain", "p");
    const kwtest::Result r = kwtest::run_in_child([this] {
        setenv("KW_FILE_TRACE", "1", 1);
        setenv("KW_MOD_TRACE", "1", 1);
        setenv("KW_MODS_DIR", (app0 + "/mods").c_str(), 1);
        read_switches();
        // Goes past the limit of 32 mod lines on purpose, while the file trace has no such limit
        // here: 40 opens plus the one below give 41 lines.
        for (int i = 0; i < 40; ++i) {
            kernel_close(kernel_open("/app0/mods/m.pak", 0, 0));
        }
        // Lies outside the mods folder, so it adds a file line but no mod line.
        kernel_close(kernel_open("/hostapp/plain", 0, 0));
        return 0;
    });
    const auto lines = kwtest::lines_of(r.out);
    int file_traces = 0;
    int mod_traces = 0;
    char real[4096];
    // The mod trace shows the resolved host path, so links in the temporary folder's own path have
    // to be resolved here too.
    ASSERT_NE(realpath((app0 + "/mods/m.pak").c_str(), real), nullptr);
    for (const std::string& line : lines) {
        double seconds = -1;
        char path[256];
        int fd = 0;
        // The width 255 leaves room for the final zero in path. A line that does not give all
        // three values must be a mod line.
        if (std::sscanf(line.c_str(), "File trace: %lf open %255s (fd %d)", &seconds, path, &fd) == 3) {
            ++file_traces;
            EXPECT_GE(seconds, 0.0);
            EXPECT_GE(fd, 3);
        } else {
            EXPECT_EQ(line, "Mods: open /app0/mods/m.pak -> " + std::string(real));
            ++mod_traces;
        }
    }
    EXPECT_EQ(file_traces, 41);
    EXPECT_EQ(mod_traces, 32); // at most 32 in all
    EXPECT_NE(r.out.find("open /hostapp/plain (fd "), std::string::npos);
}

TEST_F(GuestFiles, AudioTrace) {
    ASSERT_EQ(mkdir((app0 + "/sound").c_str(), 0755), 0);
    app_file("sound/s.at9", "12345");
    app_file("plain", "p");
    const kwtest::Result r = kwtest::run_in_child([] {
        setenv("KW_AUDIO_TRACE", "1", 1);
        read_switches();
        const int fd = kernel_open("/app0/sound/s.at9", 0, 0);
        const int plain = kernel_open("/app0/plain", 0, 0);
        const int dir = kernel_open("/app0/sound", 0, 0);
        char buffer[8];
        kernel_read(fd, buffer, 2);
        kernel_lseek(fd, 0, 0);
        kernel_read(plain, buffer, 1); // not a sound file: no line
        kernel_read(dir, buffer, 4);   // fails: a line for any descriptor
        kernel_pread(900, buffer, 4, 7);
        // The parent can't know the descriptor numbers, so the child prints them last and the
        // expected lines are built from them.
        std::printf("fds %d %d %d\n", fd, plain, dir);
        return 0;
    });
    const auto lines = kwtest::lines_of(r.out);
    // Five trace lines and the child's own. It must be an ASSERT, because the lines are indexed
    // below.
    ASSERT_EQ(lines.size(), 6u) << r.out;
    int fd = 0, plain = 0, dir = 0;
    ASSERT_EQ(std::sscanf(lines.back().c_str(), "fds %d %d %d", &fd, &plain, &dir), 3);
    const std::string f = std::to_string(fd);
    EXPECT_EQ(lines[0], "Audio trace: open(/app0/sound/s.at9) -> fd " + f + ", 5 bytes");
    // A read without a position is shown with @-1, while the pread below shows its real offset, 7.
    EXPECT_EQ(lines[1], "Audio trace: read(fd " + f + " /app0/sound/s.at9, 2 @-1) -> 2 (from (nil))");
    EXPECT_EQ(lines[2], "Audio trace: lseek(fd " + f + ", 0, 0) -> 0");
    // Error 21 is the host's EISDIR, for reading a folder, and 9 below is EBADF, as descriptor 900
    // is not open.
    EXPECT_EQ(lines[3], "Audio trace: read(fd " + std::to_string(dir) + ", 4) failed, errno 21");
    EXPECT_EQ(lines[4], "Audio trace: pread(fd 900, 4 @7) failed, errno 9");
}

TEST_F(GuestFiles, GameFileOpensReachTheStateTracker) {
    app_file("g", "g");
    data_file("d", "d");
    state_files.clear();
    neighbours links;
    links.state_file = record_state_file;
    set_neighbours(links);
    read_guest("g");
    read_guest("/data/d");
    read_guest("/app0/g");
    // Paths arrive as the guest wrote them, relative or absolute, and in order. The read from
    // /data is not reported.
    EXPECT_EQ(state_files, (std::vector<std::string>{"g", "/app0/g"}));
}

} // namespace
