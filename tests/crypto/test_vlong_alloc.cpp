// Big numbers when an allocation fails: every operation is run with its k-th allocation
// failing, for every k until it succeeds. The operands (also values shared between handles)
// must come out unchanged and every handle must still be released exactly once (ASan reports
// a double release or a leak).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "TestUtil.h"
#include "crypto/RSAPublicKey.h"
#include "crypto/vlong.h"

using namespace testutil;

namespace {

// -1: no failure planned; k >= 0: the allocation after k more succeeds fails (once).
std::atomic<long> g_failAfter{-1};

// Counts g_failAfter down and throws when it is 0. With 2 planned, two allocations succeed and the
// third throws, leaving -1 behind, so later allocations work again.
void* Allocate(std::size_t n)
{
    long k = g_failAfter.load();
    while (k >= 0) {
        if (k == 0) {
            // Only the thread that swaps 0 for -1 throws. If another thread got there first, the
            // failed exchange reloads k and the loop decides again.
            if (g_failAfter.compare_exchange_strong(k, -1))
                throw std::bad_alloc();
        } else if (g_failAfter.compare_exchange_strong(k, k - 1)) {
            break;
        }
    }
    // malloc(0) may return null, so at least one byte is requested and null can only mean failure.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

// Turns the planned failure into a null return, since an exception leaving a noexcept function
// would end the program. These requests use up the countdown too.
void* AllocateNoThrow(std::size_t n) noexcept
{
    try {
        return Allocate(n);
    } catch (...) {
        return nullptr;
    }
}

} // namespace

// Replaces the global operator for the whole program, not just for these tests. While g_failAfter
// is -1 it simply forwards to malloc.
void* operator new(std::size_t n)
{
    return Allocate(n);
}
void* operator new[](std::size_t n)
{
    return Allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return AllocateNoThrow(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return AllocateNoThrow(n);
}
// All forms of new take memory from malloc, so all forms of delete must give it back with free.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
// The language calls this form when a constructor throws inside a nothrow new expression.
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

namespace {

// Allocates memory itself, so call it only while no failure is planned; otherwise it would take
// the failure meant for the operation under test.
std::string Show(const vlong& v)
{
    unsigned len = (v.bits() + 7) / 8;
    Bytes b(len);
    v.to_hex(b.data(), len);
    return (v.is_neg() ? "-" : "") + hexString(b, kDigestHex);
}

vlong V(const Bytes& b, bool neg = false)
{
    vlong v(b.data(), static_cast<unsigned>(b.size()));
    return neg ? vlong(0) - v : v;
}

} // namespace

TEST(VlongAllocationFailure, OperandsSurviveAndEveryHandleIsReleasedOnce)
{
    // The operands are 48 and 20 bytes long, and the modulus is odd with its top bit set.
    const Bytes ab = Random(48), cb = Random(20), mb = [] {
        Bytes m = Random(64);
        m[0] |= 0x80;
        m[63] |= 1;
        return m;
    }();
    const vlong a0 = V(ab), c0 = V(cb, true), m0 = V(mb);
    // A smaller odd modulus keeps the allocation counts of modinv and monty low.
    const vlong small = V(Bytes(mb.end() - 12, mb.end())) + vlong::pow2(95);
    // Recorded before any failure is planned, as the reference for every later round.
    const std::string aShown = Show(a0), cShown = Show(c0);

    // Each case works on copies that share their values with a0, c0 and m0, then changes them.
    struct Case {
        const char* name;
        std::function<vlong(vlong&, vlong&, const vlong&)> run;
    } const cases[] = {
        {"+= of a shared value",
         [](vlong& a, vlong& c, const vlong&) {
             // s starts out sharing its value with a, and += must give s a value of its own before
             // changing it. A failure midway must not reach a.
             vlong s = a;
             s += c;
             return s;
         }},
        {"-= of a shared value",
         [](vlong& a, vlong& c, const vlong&) {
             // The result is a - c - a = -c, which is positive because c is negative.
             vlong s = a;
             s -= c;
             s -= a;
             return s;
         }},
        {"+= with the larger magnitude on the right",
         [](vlong& a, vlong& c, const vlong&) {
             // c is negative and much shorter than a, so the sum takes its sign from a, the right
             // operand.
             vlong s = c;
             s += a;
             return s;
         }},
        {"-= giving a sign change",
         [](vlong& a, vlong& c, const vlong&) {
             // s starts positive and loses the larger a, so it ends negative, as 5 - 9 gives -4.
             vlong s = vlong(0) - c;
             s -= a;
             return s;
         }},
        {"* / %", [](vlong& a, vlong& c, const vlong&) { return (a * c) / c + a % c; }},
        {"modexp", [](vlong& a, vlong& c, const vlong& m) { return modexp(a, vlong(0) - c, m); }},
        {"modinv", [&small](vlong& a, vlong&, const vlong&) { return modinv(a % small, small); }},
        {"monty",
         [&small](vlong& a, vlong&, const vlong&) {
             // Built inside the run, so allocations made by the constructor can fail as well as
             // those made by exp.
             monty mt(small);
             return mt.exp(a % small, vlong(17));
         }},
        {"import",
         [](vlong&, vlong&, const vlong&) {
             Bytes b(9, 0x5A);
             return vlong(b.data(), 9);
         }},
    };
    for (const auto& c : cases) {
        std::string want;
        {
            // One run without failures gives the expected result; the inner scope drops these
            // copies before the counting starts.
            vlong a = a0, cc = c0;
            want = Show(c.run(a, cc, m0));
        }
        bool finished = false;
        int failures = 0;
        // An operation with three allocations fails for k = 0, 1 and 2 and finishes at k = 3,
        // where the countdown is never used up. The upper bound stops a case that would keep
        // failing.
        for (long k = 0; !finished && k < 100000; ++k) {
            // Copied before the countdown is armed, so that nothing done here counts as part of
            // the operation.
            vlong a = a0, cc = c0;
            std::string got;
            g_failAfter = k;
            try {
                vlong r = c.run(a, cc, m0);
                // Disarmed before Show, whose own allocations would otherwise use up what is left
                // of the countdown.
                g_failAfter = -1;
                got = Show(r);
                finished = true;
            } catch (const std::bad_alloc&) {
                // A planned failure has already reset the counter, but a genuine malloc failure
                // would leave it armed.
                g_failAfter = -1;
                ++failures;
            }
            g_failAfter = -1;
            // Checked after failed and successful rounds alike. a0 is compared too, because the
            // copy a shares its value and damage could reach it.
            ASSERT_EQ(Show(a), aShown) << c.name << ", allocation " << k;
            ASSERT_EQ(Show(cc), cShown) << c.name << ", allocation " << k;
            ASSERT_EQ(Show(a0), aShown) << c.name << ", allocation " << k;
            if (finished) {
                EXPECT_EQ(got, want) << c.name;
            }
        }
        EXPECT_TRUE(finished) << c.name;
        // Without at least one failure the case would pass without having tested anything.
        EXPECT_GT(failures, 0) << c.name << ": no allocation was made to fail";
    }
}

// Repeats the countdown for building a key and encrypting with it, until one attempt gets through
// without a failure.
TEST(VlongAllocationFailure, RSAPublicKeyFailsCleanlyThenEncryptsRight)
{
    Bytes n = Random(128), e{0x01, 0x00, 0x01}, in = Random(128), want(128), got(128);
    n[0] |= 0x80;
    n[127] |= 1;
    // With its top bit cleared the input is below the modulus, whose top bit is set.
    in[0] &= 0x7F;
    RSAPublicKey(e.data(), 3, n.data(), 128).Encrypt(in.data(), 128, want.data());
    int failures = 0;
    for (long k = 0;; ++k) {
        g_failAfter = k;
        try {
            // The key is rebuilt in each attempt, so failures fall in the constructor as well as
            // in Encrypt, and an unfinished attempt releases what it holds while unwinding.
            RSAPublicKey key(e.data(), 3, n.data(), 128);
            key.Encrypt(in.data(), 128, got.data());
            g_failAfter = -1;
            break;
        } catch (const std::bad_alloc&) {
            g_failAfter = -1;
            ++failures;
        }
        // The loop has no condition of its own; this limit ends it if no attempt ever succeeds.
        ASSERT_LT(k, 100000);
    }
    EXPECT_GT(failures, 0);
    // got is reused by all attempts, so the last one must leave all 128 bytes right whatever
    // earlier ones wrote.
    EXPECT_EQ(hexString(got, kDigestHex), hexString(want, kDigestHex));
}
