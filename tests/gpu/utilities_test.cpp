/*
 * Unit tests for the common helpers: number conversion, clock, strings, threads, locks, signal
 * contexts, instruction decoding, enum names and the toggle mask. Checks that should end the
 * process run through run_in_child, and the parent then compares the exit status and the error
 * output; a failed assertion shows up as status 23 and a "STOP: " line. The toggle test writes a
 * process-wide mask, and sets it back to 0 when done.
 */
#include <gtest/gtest.h>

#include <ucontext.h>

#include <bit>
#include <cmath>
#include <limits>
#include <shared_mutex>
#include <string>
#include <thread>

#include "common/decoder.h"
#include "common/elf_info.h"
#include "common/enum_name.h"
#include "common/error.h"
#include "common/native_clock.h"
#include "common/number_utils.h"
#include "common/path_util.h"
#include "common/recursive_lock.h"
#include "common/shared_first_mutex.h"
#include "common/signal_context.h"
#include "common/singleton.h"
#include "common/spin_lock.h"
#include "common/string_util.h"
#include "common/thread.h"
#include "kw_toggle.h"
#include "process.h"

namespace {

TEST(NumberUtils, NormalisedConversions) {
    EXPECT_EQ(NumberUtils::U8ToUnorm(255), 1.0f);
    EXPECT_EQ(NumberUtils::U8ToUnorm(0), 0.0f);
    // EXPECT_EQ compares floats exactly, so the expected side repeats the multiplication by a
    // reciprocal, rounding included.
    EXPECT_EQ(NumberUtils::U2ToUnorm(3), 3.0f * (1.0f / 3.0f));
    EXPECT_EQ(NumberUtils::U16ToUnorm(65535), 65535.0f * (1.0f / 65535.0f));
    EXPECT_EQ(NumberUtils::S8ToSnorm(127), 1.0f);
    // The most negative value is not clamped to -1: -128 / 127 is about -1.007874, and for two
    // bits -2 / 1 is -2.
    EXPECT_NEAR(NumberUtils::S8ToSnorm(-128), -1.007874f, 1e-6f);
    EXPECT_EQ(NumberUtils::S2ToSnorm(-2), -2.0f);
    EXPECT_EQ(NumberUtils::S16ToSnorm(-32768), -32768.0f * (1.0f / 32767.0f));
    EXPECT_EQ(NumberUtils::S10ToSnorm(511), 511.0f * (1.0f / 511.0f));
}

TEST(NumberUtils, SmallFloats) {
    // Both formats have a 5-bit exponent with bias 15 and no sign; the mantissa has 6 bits in uf11
    // and 5 in uf10. So uf11(16, 32) is 2^1 * (1 + 32/64) = 3.
    const auto uf11 = [](u32 exp, u32 mantissa) { return NumberUtils::Uf11ToF32(u16((exp << 6) | mantissa)); };
    const auto uf10 = [](u32 exp, u32 mantissa) { return NumberUtils::Uf10ToF32(u16((exp << 5) | mantissa)); };
    EXPECT_EQ(uf11(31, 0), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(uf11(31, 1)));
    // The mantissa of a NaN lands unshifted in the low bits of the result: 0x7F800000 | 5.
    EXPECT_EQ(std::bit_cast<u32>(uf11(31, 5)), 0x7F800005u);
    EXPECT_EQ(uf11(15, 0), 1.0f);
    // Exponent 0 means a denormal, with no implied leading 1: 2^-14 * 1/64 = 2^-20. In uf10 the
    // step is 1/32, which gives 2^-19.
    EXPECT_EQ(uf11(0, 1), std::ldexp(1.0f, -20));
    EXPECT_EQ(uf11(16, 32), 3.0f);
    EXPECT_EQ(uf10(31, 0), std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(uf10(31, 31)));
    EXPECT_EQ(uf10(15, 16), 1.5f);
    EXPECT_EQ(uf10(0, 1), std::ldexp(1.0f, -19));

    EXPECT_EQ(NumberUtils::Uf16ToF32(0x3C00), 1.0f);
    EXPECT_EQ(NumberUtils::Uf16ToF32(0xC000), -2.0f);
    EXPECT_EQ(NumberUtils::Uf16ToF32(0x0001), std::ldexp(1.0f, -24));
    // The largest finite half: 2^15 * (1 + 1023/1024) = 65504.
    EXPECT_EQ(NumberUtils::Uf16ToF32(0x7BFF), 65504.0f);
    EXPECT_EQ(NumberUtils::Uf16ToF32(0x7C00), std::numeric_limits<float>::infinity());
    EXPECT_EQ(NumberUtils::Uf16ToF32(0xFC00), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(NumberUtils::Uf16ToF32(0x7E00)));
    // Negative zero compares equal to zero, so only the sign bit can show that it was kept.
    EXPECT_TRUE(std::signbit(NumberUtils::Uf16ToF32(0x8000)));
}

TEST(NativeClock, FrequencyRoundsToHundredKilohertz) {
    // Exactly halfway between 2,999,900,000 and 3,000,000,000, which rounds up; one less rounds
    // down.
    EXPECT_EQ(Common::RoundTscFrequency(2'999'950'000ull), 3'000'000'000ull);
    EXPECT_EQ(Common::RoundTscFrequency(2'999'949'999ull), 2'999'900'000ull);
    EXPECT_EQ(Common::RoundTscFrequency(3'000'000'000ull), 3'000'000'000ull);
    // n ticks over d nanoseconds, exact where a plain n * 10^9 would overflow.
    EXPECT_EQ(Common::TicksPerSecond(300'000'000ull, 100'000'000ull), 3'000'000'000ull);
    EXPECT_EQ(Common::TicksPerSecond(299'995'000ull, 100'000'000ull), 2'999'950'000ull);
    // Here the plain product would be 3 * 10^19, above the 64-bit limit of about 1.8 * 10^19.
    EXPECT_EQ(Common::TicksPerSecond(30'000'000'000ull, 10'000'000'000ull), 3'000'000'000ull);
    // An empty interval gives 0 instead of a division by zero.
    EXPECT_EQ(Common::TicksPerSecond(1, 0), 0u);

    const Common::NativeClock clock(3'000'000'000ull);
    EXPECT_EQ(clock.GetTscFrequency(), 3'000'000'000ull);
    const u64 base = clock.GetUptime() - 3'000'000'000ull; // one second of ticks ago
    // Only lower bounds, as time passes between the two clock reads; 999 allows for a conversion
    // that truncates just below 1000.
    EXPECT_GE(clock.GetTimeMS(base), 999u);
    EXPECT_GE(clock.GetTimeUS(base), 999'999u);
}

TEST(Strings, SplitLowerAndErrors) {
    using V = std::vector<std::string>;
    // An empty piece between separators is kept, but one after the last separator is dropped.
    // Hence "," gives one empty string and "" gives none.
    EXPECT_EQ(Common::SplitString("a,,b,", ','), (V{"a", "", "b"}));
    EXPECT_EQ(Common::SplitString("", ','), V{});
    EXPECT_EQ(Common::SplitString(",", ','), V{""});
    EXPECT_EQ(Common::SplitString("abc", ','), V{"abc"});
    // Only ASCII letters change; the two bytes of a UTF-8 letter pass through as they are.
    EXPECT_EQ(Common::ToLower("MiXeD-09\xC3\x89"), "mixed-09\xC3\x89");
    EXPECT_EQ(Common::U8stringToString(u8"gpu"), "gpu");
    EXPECT_EQ(Common::NativeErrorToString(ENOENT), "No such file or directory");
    // Set directly before the call, since other library calls may overwrite errno.
    errno = EACCES;
    EXPECT_EQ(Common::GetLastErrorMsg(), "Permission denied");
}

// Linux allows 16 bytes for a thread name, terminator included. The longer name must be cut to
// fit, because the system call rejects it whole.
TEST(Threads, NamesAreCutToFifteenBytes) {
    const auto r = kwtest::run_in_child([] {
        std::string seen;
        std::thread([&] {
            Common::SetCurrentThreadName("kilnward:DrawScan1234");
            seen = Common::GetCurrentThreadName();
        }).join();
        return seen == "kilnward:DrawSc" ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, ""); // nothing logged
}

TEST(Threads, SleepCompletes) {
    // Starts at -1 so that a 0 afterwards proves the sleep wrote it.
    std::chrono::nanoseconds left{-1};
    EXPECT_TRUE(Common::AccurateSleep(std::chrono::microseconds(100), &left, true));
    EXPECT_EQ(left.count(), 0);
}

TEST(Locks, SpinLockAndSharedFirstMutex) {
    Common::SpinLock spin;
    EXPECT_TRUE(spin.try_lock());
    // The lock is not recursive: a second try fails even on the thread that holds it.
    EXPECT_FALSE(spin.try_lock());
    spin.unlock();
    spin.lock();
    spin.unlock();

    Common::SharedFirstMutex mutex;
    mutex.lock_shared();
    // Both shared holds must be released before lock() below, which would otherwise wait for a
    // release this single thread could never make.
    mutex.lock_shared(); // readers share
    mutex.unlock_shared();
    mutex.unlock_shared();
    mutex.lock();
    mutex.unlock();
}

// Never blocks; it counts the calls that reach it, so the test can tell a real take from a nested
// one.
struct CountingMutex {
    int shared_takes = 0;
    int shared_releases = 0;
    void lock_shared() { ++shared_takes; }
    void unlock_shared() { ++shared_releases; }
};

// Only the outermost guard on a thread reaches the mutex. The inner one just raises and lowers a
// count, so its destructor must not release the lock the outer guard still relies on.
TEST(Locks, RecursiveSharedLockTakesTheLockOnce) {
    CountingMutex mutex;
    {
        Common::RecursiveSharedLock outer(mutex);
        {
            Common::RecursiveSharedLock inner(mutex);
            EXPECT_EQ(mutex.shared_takes, 1);
        }
        EXPECT_EQ(mutex.shared_releases, 0);
    }
    EXPECT_EQ(mutex.shared_takes, 1);
    EXPECT_EQ(mutex.shared_releases, 1);

    // Another thread counts on its own.
    using Common::Detail::RecursiveLockType;
    // Increment returns true for a thread's first hold and Decrement for its last. The second
    // thread also gets true while this one still holds, so the count is kept per thread as well as
    // per lock.
    EXPECT_TRUE(Common::Detail::IncrementRecursiveLock(&mutex, RecursiveLockType::Shared));
    bool other = false;
    std::thread([&] {
        other = Common::Detail::IncrementRecursiveLock(&mutex, RecursiveLockType::Shared);
        Common::Detail::DecrementRecursiveLock(&mutex, RecursiveLockType::Shared);
    }).join();
    EXPECT_TRUE(other);
    EXPECT_TRUE(Common::Detail::DecrementRecursiveLock(&mutex, RecursiveLockType::Shared));
}

TEST(Locks, ReleaseWithoutTakeIsAFailedAssertion) {
    const auto r = kwtest::run_in_child([] {
        int lock = 0;
        // Nothing was taken, so this call must end the child; reaching the return would give
        // status 0 and not 23.
        Common::Detail::DecrementRecursiveLock(&lock, Common::Detail::RecursiveLockType::Shared);
        return 0;
    });
    EXPECT_EQ(r.status, 23);
    EXPECT_NE(r.err.find("<Critical> recursive_lock.cpp:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" DecrementRecursiveLock: Assertion Failed!\nSTOP: "), std::string::npos) << r.err;
}

TEST(SignalContext, ReadsRipAndFaultKind) {
    ucontext_t context{};
    context.uc_mcontext.gregs[REG_RIP] = 0x401000;
    // The x86 page-fault error code: bit 1 (0x2) marks a write, bit 4 (0x10) an instruction fetch.
    context.uc_mcontext.gregs[REG_ERR] = 0x2;
    EXPECT_EQ(Common::GetRip(&context), reinterpret_cast<void*>(0x401000));
    EXPECT_TRUE(Common::IsWriteError(&context));
    EXPECT_FALSE(Common::IsExecuteError(&context));
    context.uc_mcontext.gregs[REG_ERR] = 0x10;
    EXPECT_FALSE(Common::IsWriteError(&context));
    EXPECT_TRUE(Common::IsExecuteError(&context));
}

TEST(Decoder, DecodesAndFormatsIntelSyntax) {
    Common::DecoderImpl decoder;
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    u8 mov[] = {0x48, 0x8B, 0x43, 0x08}; // mov rax, [rbx+8]
    ASSERT_TRUE(ZYAN_SUCCESS(decoder.decodeInstruction(instruction, operands, mov, sizeof mov)));
    EXPECT_EQ(instruction.length, 4);
    EXPECT_EQ(decoder.disassembleInst(instruction, operands, 0), "mov rax, [rbx+0x08]");
    u8 jump[] = {0xE9, 0x10, 0x00, 0x00, 0x00}; // relative: shown absolute
    ASSERT_TRUE(ZYAN_SUCCESS(decoder.decodeInstruction(instruction, operands, jump, sizeof jump)));
    // The target counts from the end of the instruction: 0x1000 + 5 bytes + 0x10 = 0x1015.
    EXPECT_EQ(decoder.disassembleInst(instruction, operands, 0x1000), "jmp 0x0000000000001015");
    // Fewer readable bytes than the instruction needs.
    EXPECT_FALSE(ZYAN_SUCCESS(decoder.decodeInstruction(instruction, operands, jump, 3)));
}

TEST(EnumName, NamesEnumerators) {
    EXPECT_EQ(Common::EnumName(Common::FS::PathType::Base), "Base");
    EXPECT_EQ(Common::EnumName(Common::FS::PathType::CustomModules), "CustomModules");
    // The first value after CustomModules; a value without an enumerator gives an empty name.
    EXPECT_EQ(Common::EnumName(static_cast<Common::FS::PathType>(19)), "");
    EXPECT_EQ(Common::EnumName(static_cast<Common::FS::PathType>(1000)), "");
}

TEST(ElfInfo, SingletonAndAccessorsBeforeInit) {
    EXPECT_EQ(Common::Singleton<Common::ElfInfo>::Instance(), Common::Singleton<Common::ElfInfo>::Instance());
    // Reading the serial before initialisation is a failed assertion, which ends the process, so
    // the child makes the call.
    const auto r = kwtest::run_in_child([] {
        const auto serial = Common::Singleton<Common::ElfInfo>::Instance()->GameSerial();
        return static_cast<int>(serial.size());
    });
    EXPECT_EQ(r.status, 23);
    EXPECT_NE(r.err.find(" GameSerial: Assertion Failed!\nSTOP: "), std::string::npos) << r.err;

    // A separate object, so setting its fields leaves the shared instance uninitialised.
    Common::ElfInfo info;
    info.initialized = true;
    info.game_serial = "CUSA00001";
    info.psf_attributes = 0x40;
    EXPECT_EQ(info.GameSerial(), "CUSA00001");
    EXPECT_EQ(info.AppVer(), "");
    EXPECT_EQ(info.GetPSFAttributes(), 0x40u);
}

TEST(KwToggle, TestsTheRuntimeMaskAtEveryCall) {
    runtime_disabled_optimizations = 0;
    for (int bit = 0; bit < 64; ++bit) {
        // The 64-bit 1 matters: shifting a 32-bit one by 32 or more is undefined.
        EXPECT_FALSE(KwToggle::Disabled(u64(1) << bit));
    }
    runtime_disabled_optimizations = 0x2000;
    EXPECT_TRUE(KwToggle::Disabled(1u << 13));
    EXPECT_FALSE(KwToggle::Disabled(1u << 12));
    // One shared bit is enough: 0x3000 holds bits 12 and 13, and only 13 is set in the mask.
    EXPECT_TRUE(KwToggle::Disabled(0x3000));
    runtime_disabled_optimizations = 0;
    EXPECT_FALSE(KwToggle::Disabled(1u << 13));
}

} // namespace
