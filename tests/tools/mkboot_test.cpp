/*
 * Checks the boot files that mkboot makes from an ELF shared object and a manifest. One test reads
 * the sample's ready-made files, one per format version, and compares them with values worked out
 * from game.so. The others run the program on edited manifests, damaged ELF bytes or awkward
 * output paths, then look at its status, error text and output. Both ways go through parse_boot, a
 * reader kept here that turns the bytes into a Boot. Image offsets equal the ELF's virtual
 * addresses, so the two can be compared directly.
 */
#include <gtest/gtest.h>

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "build_path.h"
#include "process.h"

namespace {

using u64 = std::uint64_t;
using Bytes = std::vector<std::uint8_t>;

constexpr u64 kPage = 4096;
// The same bit values as ELF's PF_X, PF_W and PF_R, so segment flags compare without translation.
constexpr u64 kExec = 1, kWrite = 2, kRead = 4;

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    // A missing file throws, so that it cannot pass for an empty one.
    if (!f) {
        throw std::runtime_error("cannot read " + path);
    }
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

std::string sample_so() { return kwtest::sample_dir() + "/game.so"; }

std::string sample_manifest() {
    const Bytes b = read_file(kwtest::build_path(KW_SAMPLE_SOURCE_DIR "/game.manifest"));
    return std::string(b.begin(), b.end());
}

template <class T>
T get(const Bytes& b, u64 at) {
    // Written as a subtraction so that a huge offset cannot wrap around: eight bytes at offset 8
    // of a 10-byte file fail because 8 > 10 - 8.
    if (at > b.size() || sizeof(T) > b.size() - at) {
        throw std::out_of_range("read past the end");
    }
    T v;
    // Copied rather than cast, because `at` need not be aligned for T.
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Unlike get, this does not check the range: the caller must pass an offset with room for a whole
// T.
template <class T>
void put(Bytes& b, u64 at, const T& v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

// A boot file read as its format lays it out; throws std::out_of_range when
// the bytes end early.
struct Boot {
    std::string magic;
    u64 image_size = 0, entry = 0, capabilities = 0, procparam = 0;
    // Address, initialised size, total size and alignment, in the order of the PT_TLS fields;
    // zeros before version 4.
    std::array<u64, 4> main_tls{};
    std::vector<std::array<u64, 7>> modules; // versions 3 and 4: the implied TLS id 2 filled in
    // A binding is import index, target offset and kind; a segment is offset, size and flags.
    std::vector<std::array<u64, 3>> bindings, segments;
    std::vector<std::string> imports;
    // Place, kind, value and addend. The value is an image offset for kind 0 and an index into
    // `imports` for kinds 1 and 2.
    std::vector<std::array<u64, 4>> relocations;
    Bytes image;
};

// `at` is a cursor that both lambdas move, so the order of the reads below is the file format
// itself. Moving one statement shifts everything after it.
Boot parse_boot(const Bytes& b) {
    Boot out;
    u64 at = 8;
    auto next = [&] {
        const u64 v = get<u64>(b, at);
        at += 8;
        return v;
    };
    auto words = [&](auto* row) {
        for (u64& w : *row) {
            w = next();
        }
    };
    // Must come before the magic is copied, since that copy takes eight bytes without a check of
    // its own.
    if (b.size() < 8) {
        throw std::out_of_range("no magic");
    }
    out.magic.assign(b.begin(), b.begin() + 8);
    // The eighth character is the version digit: "Q7PROBE3" gives 3. The rest of the magic is left
    // for the tests to compare.
    const int version = out.magic[7] - '0';
    out.image_size = next();
    out.entry = next();
    // The declarators are evaluated left to right, so the counts are read in this order. The
    // tables themselves come in another one: bindings, segments, imports, relocations.
    const u64 segments = next(), relocations = next(), imports = next();
    out.capabilities = version >= 2 ? next() : 0;
    u64 bindings = 0;
    // Version 5 counts its modules and puts procparam and the main TLS before them.
    if (version == 5) {
        out.procparam = next();
        words(&out.main_tls);
        for (u64 n = next(); n > 0; --n) {
            words(&out.modules.emplace_back());
        }
        bindings = next();
    } else if (version >= 3) {
        // Versions 3 and 4 hold exactly one module of six words with no count, and procparam
        // follows the binding count instead of leading.
        std::array<u64, 7> m{};
        for (std::size_t i = 0; i < 6; ++i) {
            m[i] = next();
        }
        m[6] = 2;
        out.modules.push_back(m);
        bindings = next();
        out.procparam = next();
        if (version == 4) {
            words(&out.main_tls);
        }
    }
    for (; bindings > 0; --bindings) {
        words(&out.bindings.emplace_back());
    }
    for (u64 n = segments; n > 0; --n) {
        words(&out.segments.emplace_back());
    }
    for (u64 n = imports; n > 0; --n) {
        // Called for its range check alone, so that strnlen below stays inside the file.
        get<std::array<char, 128>>(b, at);
        const char* name = reinterpret_cast<const char*>(b.data() + at);
        // A name that fills all 128 bytes has no terminator, hence the bounded length.
        out.imports.emplace_back(name, strnlen(name, 128));
        at += 128;
    }
    for (u64 n = relocations; n > 0; --n) {
        words(&out.relocations.emplace_back());
    }
    // Whatever follows the tables is the image. Each read before this was checked, so `at` is at
    // most the file's size. With empty tables, version 1 has its image at 8 + 5 * 8 = 48.
    out.image.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
    return out;
}

// Keeps the order of the file, which the sample test relies on when it pairs PT_LOADs with boot
// segments.
std::vector<Elf64_Phdr> program_headers(const Bytes& so, Elf64_Word type) {
    const auto eh = get<Elf64_Ehdr>(so, 0);
    std::vector<Elf64_Phdr> out;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        const auto ph = get<Elf64_Phdr>(so, eh.e_phoff + i * sizeof(Elf64_Phdr));
        if (ph.p_type == type) {
            out.push_back(ph);
        }
    }
    return out;
}

// Gives the file offset of a header, so that a test can patch a field in place. `nth` counts from
// 0 among headers of that type.
u64 phdr_offset(const Bytes& so, Elf64_Word type, unsigned nth) {
    const auto eh = get<Elf64_Ehdr>(so, 0);
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        const u64 at = eh.e_phoff + i * sizeof(Elf64_Phdr);
        // The && keeps `nth` from counting headers of other types: with nth = 2 the third match is
        // returned.
        if (get<Elf64_Phdr>(so, at).p_type == type && nth-- == 0) {
            return at;
        }
    }
    throw std::runtime_error("no such program header");
}

// Finds a section through the section name table. The names are read without a range check, so
// `so` must be a whole ELF file.
Elf64_Shdr section(const Bytes& so, const char* name) {
    const auto eh = get<Elf64_Ehdr>(so, 0);
    const auto names = get<Elf64_Shdr>(so, eh.e_shoff + eh.e_shstrndx * sizeof(Elf64_Shdr));
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const auto sh = get<Elf64_Shdr>(so, eh.e_shoff + i * sizeof(Elf64_Shdr));
        if (std::strcmp(reinterpret_cast<const char*>(so.data() + names.sh_offset + sh.sh_name), name) == 0) {
            return sh;
        }
    }
    throw std::runtime_error(std::string("no section ") + name);
}

// The range must fit in one segment; its end may touch the segment's end. With a segment of 0x200
// bytes at 0x1000, eight bytes at 0x11f8 fit and at 0x11f9 do not. The pointer goes into
// `b.segments` and lives no longer than that.
const std::array<u64, 3>* segment_holding(const Boot& b, u64 offset, u64 size) {
    for (const auto& s : b.segments) {
        if (offset >= s[0] && offset + size <= s[0] + s[1]) {
            return &s;
        }
    }
    return nullptr;
}

// The imports of the sample game, as the runtime's binding table names them,
// and the two it takes from libSceSample (sceSampleNotAFunction, never bound,
// and sceSampleGetAnswer, bound natively).
const std::vector<std::string> kSampleImports = {
    "8zTFvBIAIN8#libc",         "Q3VBxCXhUHs#libc",         "+P6FRGH4LfA#libc",      "DfivPArhucg#libc",
    "j4ViWNHEgww#libc",         "8G2LB+A3rzg#libc",         "tsvEmnenz48#libc",      "uMei1W9uyNo#libc",
    "bzQExy189ZI#libc",         "3GPpjQdAMTw#libc",         "9rAeANT2tyE#libc",      "f7uOxY9mM1U#libkernel",
    "Ou3iL1abvng#libkernel",    "vNe1w4diLCs#libkernel",    "959qrazPIrg#libkernel", "9D5Z3TMjnj4#libSceSample",
    "Qra6hwx0hJw#libSceSample",
};
const std::string kMemset = "8zTFvBIAIN8#libc";
const std::string kGetAnswer = "Qra6hwx0hJw#libSceSample";
// The sample's one import that is used as data: relocations of kind 2 must name it and those of
// kind 1 must not.
const std::string kStackGuard = "f7uOxY9mM1U#libkernel";

TEST(MkbootSample, BootFilesOfEveryVersion) {
    const Bytes so = read_file(sample_so());
    const std::vector<Elf64_Phdr> loads = program_headers(so, PT_LOAD);
    const std::vector<Elf64_Phdr> tls = program_headers(so, PT_TLS);
    // The version 4 check below indexes tls[0].
    ASSERT_EQ(tls.size(), 1u);
    u64 image_end = 0;
    for (const Elf64_Phdr& ph : loads) {
        // The image starts at address 0, so its size is the highest end of a segment in memory.
        image_end = std::max(image_end, ph.p_vaddr + ph.p_memsz);
    }

    for (int version = 1; version <= 5; ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        const Bytes bytes = read_file(kwtest::sample_dir() + "/boot-v" + std::to_string(version) + ".bin");
        Boot b;
        // A file that ends early makes the parser throw; the test stops there instead of comparing
        // a half-filled Boot.
        ASSERT_NO_THROW(b = parse_boot(bytes));
        EXPECT_EQ(b.magic, "Q7PROBE" + std::to_string(version));
        // The sample manifest asks for capabilities 1; version 1 has no such field and parses as
        // 0.
        EXPECT_EQ(b.capabilities, version >= 2 ? 1u : 0u);
        EXPECT_EQ(b.image_size, image_end);
        // An assertion, because the comparisons below index the image by virtual address.
        ASSERT_EQ(b.image.size(), image_end);

        // Segments are the PT_LOADs (read-only data, code, data): their file
        // bytes copied, the rest zero.
        ASSERT_EQ(b.segments.size(), loads.size());
        std::vector<u64> flags;
        for (std::size_t i = 0; i < loads.size(); ++i) {
            const Elf64_Phdr& ph = loads[i];
            EXPECT_EQ(b.segments[i], (std::array<u64, 3>{ph.p_vaddr, ph.p_memsz, ph.p_flags & 7u}));
            EXPECT_EQ(ph.p_vaddr % kPage, 0u);
            flags.push_back(b.segments[i][2]);
            EXPECT_TRUE(std::equal(so.begin() + static_cast<std::ptrdiff_t>(ph.p_offset),
                                   so.begin() + static_cast<std::ptrdiff_t>(ph.p_offset + ph.p_filesz),
                                   b.image.begin() + static_cast<std::ptrdiff_t>(ph.p_vaddr)));
            // The tail from p_filesz to p_memsz has no bytes in the ELF file and must come out as
            // zeros.
            EXPECT_TRUE(std::all_of(b.image.begin() + static_cast<std::ptrdiff_t>(ph.p_vaddr + ph.p_filesz),
                                    b.image.begin() + static_cast<std::ptrdiff_t>(ph.p_vaddr + ph.p_memsz),
                                    [](std::uint8_t v) { return v == 0; }));
        }
        EXPECT_EQ(flags, (std::vector<u64>{kRead, kRead | kExec, kRead | kWrite}));
        const auto* entry_segment = segment_holding(b, b.entry, 1);
        ASSERT_NE(entry_segment, nullptr);
        EXPECT_EQ((*entry_segment)[2], kRead | kExec);

        // One import per symbol.
        const std::set<std::string> names(b.imports.begin(), b.imports.end());
        // The set drops repeats, so equal sizes mean that no name occurs twice.
        EXPECT_EQ(names.size(), b.imports.size());
        // Exactly the used ones: the manifest also declares imports that only
        // the scenarios use.
        EXPECT_EQ(names, std::set<std::string>(kSampleImports.begin(), kSampleImports.end()));

        std::set<u64> slots, used_imports;
        std::array<int, 3> kinds{};
        for (const auto& [where, kind, value, addend] : b.relocations) {
            // Must stop the test here, because `kind` indexes the three counters on the next step.
            ASSERT_LE(kind, 2u);
            ++kinds[kind];
            EXPECT_TRUE(slots.insert(where).second) << "two relocations of " << where;
            // A relocation fills eight bytes, and all of them must lie in one writable segment.
            const auto* s = segment_holding(b, where, 8);
            ASSERT_NE(s, nullptr) << where;
            EXPECT_EQ((*s)[2], kRead | kWrite);
            // Kind 0 points into the image itself: the addend is already part of the value, and
            // the import checks below do not apply.
            if (kind == 0) {
                EXPECT_EQ(addend, 0u);
                EXPECT_LT(value, b.image_size);
                continue;
            }
            ASSERT_LT(value, b.imports.size());
            used_imports.insert(value);
            if (kind == 1) {
                EXPECT_EQ(addend, 0u);
                EXPECT_NE(b.imports[value], kStackGuard);
            } else {
                EXPECT_EQ(b.imports[value], kStackGuard);
                EXPECT_TRUE(addend == 0 || addend == 4) << addend;
            }
        }
        // The number of plain relocations depends on how the sample is built, so only their
        // presence is checked.
        EXPECT_GT(kinds[0], 0);
        EXPECT_GT(kinds[1], 0);
        EXPECT_EQ(kinds[2], 2); // the guard's read and its high half through a pointer
        // Indexes are collected once each, so equal counts mean that no import is listed without a
        // relocation using it.
        EXPECT_EQ(used_imports.size(), b.imports.size());

        if (version >= 3) {
            // procparam is an image offset. Two known fields at 0 and 16 show that it points at
            // the start of the structure.
            EXPECT_EQ(get<u64>(b.image, b.procparam), 64u);
            EXPECT_EQ(get<std::uint32_t>(b.image, b.procparam + 16), 0x04508101u);
            ASSERT_EQ(b.modules.size(), 1u);
            const auto& [base, size, init, tls_offset, tls_total, tls_init, tls_id] = b.modules[0];
            const auto* code = segment_holding(b, base, size); // the libc module's code
            ASSERT_NE(code, nullptr);
            EXPECT_EQ((*code)[2], kRead | kExec);
            // The module starts inside the code segment, not at its start, so its range comes from
            // the manifest's symbols rather than from the segment.
            EXPECT_GT(base, (*code)[0]);
            EXPECT_TRUE(init >= base && init < base + size);
            EXPECT_EQ(tls_id, 2u);
            EXPECT_EQ(tls_total, 32u);
            EXPECT_EQ(tls_init, 16u);
            // Needed before the image is indexed at this offset.
            ASSERT_NE(segment_holding(b, tls_offset, tls_total), nullptr);
            // Offsets 0 and 15 are the first and last of the 16 initialised bytes, so both ends of
            // the TLS data are checked.
            EXPECT_EQ(b.image[tls_offset], 0x10);
            EXPECT_EQ(b.image[tls_offset + 15], 0x1f);

            std::vector<std::string> bound;
            for (const auto& [index, offset, kind] : b.bindings) {
                ASSERT_LT(index, b.imports.size());
                bound.push_back(b.imports[index]);
                EXPECT_EQ(kind, 1u);
                EXPECT_TRUE(offset >= base && offset < base + size);
            }
            // Compared as a list, so the order of the bindings counts too, and an import without a
            // binding must not appear.
            EXPECT_EQ(bound, (std::vector<std::string>{kMemset, kGetAnswer}));
        } else {
            // Versions 1 and 2 have no fields for modules or bindings.
            EXPECT_TRUE(b.modules.empty());
            EXPECT_TRUE(b.bindings.empty());
        }
        if (version >= 4) {
            EXPECT_EQ(b.main_tls, (std::array<u64, 4>{tls[0].p_vaddr, tls[0].p_filesz, tls[0].p_memsz, tls[0].p_align}));
            EXPECT_EQ(b.main_tls[1], 8u);
        } else {
            EXPECT_EQ(b.main_tls, (std::array<u64, 4>{}));
        }
    }
    // Version 5 is what the sample manifest names, so the default file must match that one byte
    // for byte.
    EXPECT_EQ(read_file(kwtest::sample_dir() + "/boot.bin"), read_file(kwtest::sample_dir() + "/boot-v5.bin"));
}

// `boot` is filled only when `wrote` is true; otherwise it stays empty.
struct MkbootRun {
    kwtest::Result result;
    bool wrote = false;
    Boot boot;
};

// Runs the program in a fresh folder and takes all results into memory before that folder goes out
// of scope. The ELF file goes last on the command line, after the options.
MkbootRun mkboot(const std::string& manifest, const Bytes& so, const std::vector<std::string>& options = {}) {
    kwtest::TempDir dir;
    std::vector<std::string> argv = {kwtest::mkboot_path(), "--manifest", dir.write("game.manifest", manifest),
                                     "--out", dir.file("boot.bin")};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir.write("game.so", so.data(), so.size()));
    MkbootRun run;
    run.result = kwtest::run(argv);
    // Looked up apart from the exit status, so that a test can tell a refusal that still left a
    // file behind.
    run.wrote = std::filesystem::exists(dir.file("boot.bin"));
    if (run.wrote) {
        // Output that is too short for its own tables throws here and fails the calling test.
        run.boot = parse_boot(read_file(dir.file("boot.bin")));
    }
    return run;
}

// Changes the first occurrence only. A missing text throws, since otherwise a case would run on
// the unedited manifest and test nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) {
        throw std::runtime_error("the sample manifest has no '" + from + "'");
    }
    return text.replace(at, from.size(), to);
}

TEST(Mkboot, VersionAndMetadataFromTheManifest) {
    const Bytes so = read_file(sample_so());
    // A second module over the whole image and a main TLS given by hand.
    const std::string manifest =
        replaced(replaced(sample_manifest(), "version 5\n", "version 3\n"), "capabilities 1\n", "capabilities 0\n") +
        "module module_start\ntls game_procparam 8 16 8\n";

    // The option must win over the manifest's own version 3.
    MkbootRun r = mkboot(manifest, so, {"--version", "5"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.boot.magic, "Q7PROBE5");
    EXPECT_EQ(r.boot.capabilities, 0u);
    ASSERT_EQ(r.boot.modules.size(), 2u);
    // A module line without a range covers the whole image, from 0 to its size.
    EXPECT_EQ(r.boot.modules[1][0], 0u);
    EXPECT_EQ(r.boot.modules[1][1], r.boot.image_size);
    // Both module lines name module_start, so the initialisers agree.
    EXPECT_EQ(r.boot.modules[1][2], r.boot.modules[0][2]);
    EXPECT_EQ(r.boot.modules[1][6], 0u);
    // The manifest's tls line replaces the values of PT_TLS: the symbol's address, 8 initialised
    // bytes, 16 in total, alignment 8.
    EXPECT_EQ(r.boot.main_tls, (std::array<u64, 4>{r.boot.procparam, 8, 16, 8}));

    r = mkboot(manifest, so, {"--version", "4"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    // The version 4 layout has room for one module, so the second one in the manifest is left out
    // without an error.
    EXPECT_EQ(r.boot.modules.size(), 1u);
    EXPECT_EQ(r.boot.main_tls, (std::array<u64, 4>{r.boot.procparam, 8, 16, 8}));

    r = mkboot(manifest, so); // the manifest's version
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.boot.magic, "Q7PROBE3");
    EXPECT_EQ(r.boot.modules.size(), 1u);

    r = mkboot(manifest, so, {"--version", "2"});
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.boot.magic, "Q7PROBE2");
    // The manifest still has modules and bindings, but version 2 cannot carry them; they are
    // dropped and the run succeeds.
    EXPECT_TRUE(r.boot.modules.empty());
    EXPECT_TRUE(r.boot.bindings.empty());
    // The image is all that follows the tables, so one stray word written before it would make it
    // eight bytes too long.
    EXPECT_EQ(r.boot.image.size(), r.boot.image_size);
}

TEST(Mkboot, RefusesBadInput) {
    const Bytes so = read_file(sample_so());
    const std::string manifest = sample_manifest();
    // Taken from the intact file; the cases patch copies with the same layout, so these offsets
    // hold there too.
    const auto rela_plt = section(so, ".rela.plt");
    const auto rela_dyn = section(so, ".rela.dyn");

    // One broken input. An empty function leaves its side as it is, so each case departs from the
    // working sample in one respect.
    struct Case {
        const char* name;
        std::function<void(std::string&)> edit_manifest;
        std::function<void(Bytes&)> edit_so;
        std::vector<std::string> options;
        std::string message; // expected in the error
    };
    auto lines = [](const std::string& from, const std::string& to) {
        // Captures copies: the function is called after `lines` has returned, when its arguments
        // are gone.
        return [=](std::string& m) { m = replaced(m, from, to); };
    };
    // Several messages stop at "0x", because the address that follows depends on the build of the
    // sample.
    const std::vector<Case> cases = {
        {"undeclared import", lines("import strlen libc function\n", ""), {}, {},
         "undefined symbol strlen (relocation at 0x"},
        {"entry symbol missing", lines("entry _start", "entry no_such_entry"), {}, {},
         "entry symbol no_such_entry is not defined in "},
        {"procparam symbol missing", lines("procparam game_procparam", "procparam nothing"), {}, {},
         "procparam symbol nothing is not defined"},
        {"entry not executable", lines("entry _start", "entry game_procparam"), {}, {},
         "entry game_procparam is not in an executable segment"},
        {"unknown directive", [](std::string& m) { m += "frobnicate 1\n"; }, {}, {}, "unknown directive 'frobnicate'"},
        {"binding of an undeclared import", [](std::string& m) { m += "bind strcpy libc_memset\n"; }, {}, {},
         "bind strcpy: no 'import' line for it"},
        {"binding outside every module", lines("bind memset libc_memset", "bind memset game_procparam"), {}, {},
         "binding of memset to game_procparam: the target lies outside every module's range"},
        {"function bound outside code",
         [&](std::string& m) {
             // The range is dropped as well: the module then covers the whole image, so the data
             // target gets past the range check and reaches the one for executable segments.
             m = replaced(replaced(m, "bind memset libc_memset", "bind memset game_procparam"),
                          "module module_start range libc_module_begin libc_module_end", "module module_start");
         },
         {}, {}, "a function's target must be in an executable segment"},
        {"module init outside its range", lines("module module_start", "module _start"), {}, {},
         "module 0: initialiser _start lies outside its range"},
        {"function used as data", lines("import memset libc function", "import memset libc data"), {}, {},
         "data import memset used as a function"},
        {"bad version option", {}, {}, {"--version", "6"}, "--version must be 1 to 5"},
        {"not an ELF file", {}, [](Bytes& b) { b.assign({'h', 'e', 'l', 'l', 'o', '\n'}); }, {}, "not an ELF file"},
        {"empty file", {}, [](Bytes& b) { b.clear(); }, {}, "not an ELF file"},
        {"not x86-64", {}, [](Bytes& b) { put<Elf64_Half>(b, offsetof(Elf64_Ehdr, e_machine), EM_AARCH64); }, {},
         "not an x86-64 ELF file"},
        {"truncated header", {}, [](Bytes& b) { b.resize(40); }, {}, "truncated ELF header"},
        {"truncated sections", {}, [](Bytes& b) { b.resize(b.size() - 100); }, {}, "truncated section headers"},
        {"unaligned segment", {},
         [](Bytes& b) {
             // The third PT_LOAD is the data segment; 0x10 more takes its address off the page
             // boundary.
             const u64 at = phdr_offset(b, PT_LOAD, 2) + offsetof(Elf64_Phdr, p_vaddr);
             put<u64>(b, at, get<u64>(b, at) + 0x10);
         },
         {}, "is not page aligned (4096)"},
        {"segments sharing a page", {},
         [](Bytes& b) {
             // Makes the code segment two pages longer in memory, so that it runs into the data
             // segment after it.
             const u64 at = phdr_offset(b, PT_LOAD, 1) + offsetof(Elf64_Phdr, p_memsz);
             put<u64>(b, at, get<u64>(b, at) + 2 * kPage);
         },
         {}, "share a page"},
        {"unsupported relocation type", {},
         [&](Bytes& b) {
             // Swaps the type of the first entry and keeps its symbol, so that the type is the
             // sole thing to object to.
             const u64 at = rela_dyn.sh_offset + offsetof(Elf64_Rela, r_info);
             put<u64>(b, at, ELF64_R_INFO(ELF64_R_SYM(get<u64>(b, at)), R_X86_64_TPOFF64));
         },
         {}, "unsupported relocation R_X86_64_TPOFF64 at 0x"},
        {"function import with addend", {},
         [&](Bytes& b) { put<std::int64_t>(b, rela_plt.sh_offset + offsetof(Elf64_Rela, r_addend), 8); }, {},
         "with addend 8 at 0x"},
        {"relocation outside the image", {},
         [&](Bytes& b) { put<u64>(b, rela_plt.sh_offset + offsetof(Elf64_Rela, r_offset), 0x7ffffff8); }, {},
         "does not lie inside a PT_LOAD segment"},
        {"symbol index out of range", {},
         [&](Bytes& b) {
             // Keeps the usual type and changes the symbol index alone, to one far past the
             // sample's table.
             const u64 at = rela_plt.sh_offset + offsetof(Elf64_Rela, r_info);
             put<u64>(b, at, ELF64_R_INFO(100000, R_X86_64_JUMP_SLOT));
         },
         {}, "beyond its symbol table"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh copies for each case, so that edits do not pile up.
        std::string m = manifest;
        Bytes b = so;
        // Calling an empty std::function would throw.
        if (c.edit_manifest) {
            c.edit_manifest(m);
        }
        if (c.edit_so) {
            c.edit_so(b);
        }
        const MkbootRun r = mkboot(m, b, c.options);
        EXPECT_EQ(r.result.status, 1);
        EXPECT_FALSE(r.wrote);
        // Searching backwards from position 0 can match at the start alone, so this tests for a
        // prefix.
        EXPECT_EQ(r.result.err.rfind("mkboot: ", 0), 0u) << r.result.err;
        EXPECT_NE(r.result.err.find(c.message), std::string::npos) << r.result.err;
    }
}

// Cuts and byte changes anywhere in the tables must give an error or a file,
// never a crash.
TEST(Mkboot, SurvivesDamagedElfFiles) {
    const Bytes so = read_file(sample_so());
    const std::string manifest = sample_manifest();
    const auto eh = get<Elf64_Ehdr>(so, 0);
    std::vector<Bytes> inputs;
    // The step is just over a 23rd of the file, which gives at most 23 cuts, from the empty file
    // up to one short of whole. For 23000 bytes the step is 1001 and the last cut is 22022.
    for (u64 size = 0; size < so.size(); size += so.size() / 23 + 1) {
        inputs.emplace_back(so.begin(), so.begin() + static_cast<std::ptrdiff_t>(size));
    }
    std::vector<u64> offsets;
    // Starts after the 16 identification bytes, so the file still looks like ELF and the damage
    // reaches the later checks.
    for (u64 at = 16; at < sizeof(Elf64_Ehdr); at += 3) {
        offsets.push_back(at);
    }
    // 13 shares no factor with the 56 bytes of a program header, so the hits land on different
    // fields from one header to the next. The 29 below does the same for the 64 bytes of a section
    // header.
    for (u64 at = eh.e_phoff; at < eh.e_phoff + eh.e_phnum * sizeof(Elf64_Phdr); at += 13) {
        offsets.push_back(at);
    }
    for (u64 at = eh.e_shoff; at < eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr); at += 29) {
        offsets.push_back(at);
    }
    for (u64 at : offsets) {
        Bytes b = so;
        // Flips the upper four bits, which changes any byte: 0x01 becomes 0xf1.
        b[at] ^= 0xf0;
        inputs.push_back(std::move(b));
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const MkbootRun r = mkboot(manifest, inputs[i]);
        // Damage may go unnoticed, so both results are fine, but no other status is. The index
        // tells which input failed.
        ASSERT_TRUE(r.result.status == 0 || r.result.status == 1) << "input " << i << ": status " << r.result.status;
        if (r.result.status == 1) {
            EXPECT_EQ(r.result.err.rfind("mkboot: ", 0), 0u) << r.result.err;
        } else {
            EXPECT_TRUE(r.wrote);
        }
    }
}

// The output replaces only a regular file or a new path: a FIFO, a folder or
// a link stays what it was, and so does a FIFO where the temporary file goes.
TEST(Mkboot, OutputReplacesOnlyRegularFiles) {
    kwtest::TempDir dir;
    const std::string manifest = dir.write("game.manifest", sample_manifest());
    const std::string so = sample_so();
    // The mkboot helper picks its own new output path; here the path is what is being tested.
    auto run_to = [&](const std::string& out) {
        return kwtest::run({kwtest::mkboot_path(), "--manifest", manifest, "--out", out, so});
    };
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    // The link's target is not created, so following the link would find nothing.
    ASSERT_EQ(symlink("elsewhere", dir.file("link").c_str()), 0);
    // The program writes to the output's name plus ".tmp" first, so this blocks busy.bin although
    // that path itself is free.
    ASSERT_EQ(mkfifo(dir.file("busy.bin.tmp").c_str(), 0644), 0);
    for (const char* name : {"fifo", "folder", "link", "busy.bin"}) {
        const kwtest::Result r = run_to(dir.file(name));
        EXPECT_EQ(r.status, 1) << name;
        // The error must name the path that is in the way, which for busy.bin is the temporary
        // one.
        EXPECT_NE(r.err.find("mkboot: refusing to replace " + dir.file(name) + (std::string(name) == "busy.bin" ? ".tmp" : "") +
                             ": not a regular file"),
                  std::string::npos)
            << r.err;
    }
    // lstat looks at the link itself; stat would follow it to the missing target and fail.
    struct stat st {};
    EXPECT_TRUE(lstat(dir.file("fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    EXPECT_TRUE(lstat(dir.file("folder").c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    EXPECT_TRUE(lstat(dir.file("link").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    EXPECT_TRUE(lstat(dir.file("busy.bin.tmp").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    // Refusing the temporary file must not leave an output under the final name.
    EXPECT_FALSE(std::filesystem::exists(dir.file("busy.bin")));

    const std::string old = dir.write("old.bin", "old");
    EXPECT_EQ(run_to(old).status, 0);
    // The inputs are the sample's own with no options, so the old content must give way to exactly
    // the sample's boot.bin.
    EXPECT_EQ(read_file(old), read_file(kwtest::sample_dir() + "/boot.bin"));
    EXPECT_EQ(run_to(dir.file("new.bin")).status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("new.bin")));
}

} // namespace
