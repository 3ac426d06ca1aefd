// SHA-1 and SHA-256 block compression with the CPU's SHA instructions; only called after
// CpuFeatures::HasShaNi() said yes.
#include <immintrin.h>

#include "crypto/ShaBlocks.h"

namespace ShaBlocks {

// Works in groups of four rounds on vectors. The state stays in registers across blocks and h is
// written once at the end; with zero blocks the loaded values are simply stored back. The target
// attribute lets this function use the instructions without raising the requirements of the rest
// of the program.
__attribute__((target("sha,sse4.1,ssse3"))) void Sha1ShaNi(uint32_t h[5], const unsigned char* p,
                                                           size_t blocks)
{
    // Reverses all sixteen bytes. That turns big-endian words into host order and also puts the
    // first word of the sixteen bytes in the top lane, where the SHA-1 instructions expect the
    // earliest round.
    const __m128i mask = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    // 0x1B reverses the four lanes, so h[0] moves from the bottom lane to the top one. The load is
    // unaligned, as h need only be aligned for uint32_t.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
    // The fifth state word sits in the top lane with zeros below. The zeros matter: the first
    // group adds a whole vector of message words to this register.
    __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    __m128i e1, w0, w1, w2, w3;
    for (; blocks--; p += 64) {
        // Both copies must be taken before the first group changes the registers; they are added
        // back after round 79.
        const __m128i abcdSave = abcd;
        const __m128i e0Save = e0;
        // Rounds 0-3
        w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0)), mask);
        // A plain add, because h[4] is already the finished e value. The later groups use
        // sha1nexte instead, which first rotates its input left by 30.
        e0 = _mm_add_epi32(e0, w0);
        // Keeps the state from before these four rounds. Its a value, rotated by 30, is the e of
        // the next group, so e0 and e1 take turns as current e and saved state.
        e1 = abcd;
        // The last argument selects the round function and constant for rounds 0 to 19, so no
        // constant is added to the words by hand.
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        // Rounds 4-7
        w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), mask);
        // Derives e from the saved state and adds it to the top word of w1; the other three words
        // pass through unchanged.
        e1 = _mm_sha1nexte_epu32(e1, w1);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
        // First of three steps that turn w0 from words 0-3 into words 16-19: it combines the words
        // 16 and 14 places back. w0 may be overwritten now because its rounds are done.
        w0 = _mm_sha1msg1_epu32(w0, w1);
        // Rounds 8-11
        w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), mask);
        e0 = _mm_sha1nexte_epu32(e0, w2);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        w1 = _mm_sha1msg1_epu32(w1, w2);
        // Second step: the words 8 places back. For word 16 that is word 8, the first one in w2.
        w0 = _mm_xor_si128(w0, w2);
        // Rounds 12-15
        w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), mask);
        e1 = _mm_sha1nexte_epu32(e1, w3);
        e0 = abcd;
        // Third step: the words 3 places back, and the rotation by one. Word 19 depends on word
        // 16, which the instruction works out itself. w0 now holds words 16-19 and must be ready
        // before the next group.
        w0 = _mm_sha1msg2_epu32(w0, w3);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
        // From here three schedule registers are in progress at once, each at a different one of
        // the three steps. w2 is overwritten only after w1 and w0 have read it above.
        w2 = _mm_sha1msg1_epu32(w2, w3);
        w1 = _mm_xor_si128(w1, w3);
        // Rounds 16-19
        e0 = _mm_sha1nexte_epu32(e0, w0);
        e1 = abcd;
        w1 = _mm_sha1msg2_epu32(w1, w0);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        w3 = _mm_sha1msg1_epu32(w3, w0);
        w2 = _mm_xor_si128(w2, w0);
        // Rounds 20-23
        e1 = _mm_sha1nexte_epu32(e1, w1);
        e0 = abcd;
        w2 = _mm_sha1msg2_epu32(w2, w1);
        // The selector becomes 1 for rounds 20 to 39. It has to be a compile-time constant, one
        // reason the groups are written out.
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 1);
        w0 = _mm_sha1msg1_epu32(w0, w1);
        w3 = _mm_xor_si128(w3, w1);
        // Rounds 24-27
        e0 = _mm_sha1nexte_epu32(e0, w2);
        e1 = abcd;
        w3 = _mm_sha1msg2_epu32(w3, w2);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 1);
        w1 = _mm_sha1msg1_epu32(w1, w2);
        w0 = _mm_xor_si128(w0, w2);
        // Rounds 28-31
        e1 = _mm_sha1nexte_epu32(e1, w3);
        e0 = abcd;
        w0 = _mm_sha1msg2_epu32(w0, w3);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 1);
        w2 = _mm_sha1msg1_epu32(w2, w3);
        w1 = _mm_xor_si128(w1, w3);
        // Rounds 32-35
        e0 = _mm_sha1nexte_epu32(e0, w0);
        e1 = abcd;
        w1 = _mm_sha1msg2_epu32(w1, w0);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 1);
        w3 = _mm_sha1msg1_epu32(w3, w0);
        w2 = _mm_xor_si128(w2, w0);
        // Rounds 36-39
        e1 = _mm_sha1nexte_epu32(e1, w1);
        e0 = abcd;
        w2 = _mm_sha1msg2_epu32(w2, w1);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 1);
        w0 = _mm_sha1msg1_epu32(w0, w1);
        w3 = _mm_xor_si128(w3, w1);
        // Rounds 40-43
        e0 = _mm_sha1nexte_epu32(e0, w2);
        e1 = abcd;
        w3 = _mm_sha1msg2_epu32(w3, w2);
        // Selector 2 for rounds 40 to 59.
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 2);
        w1 = _mm_sha1msg1_epu32(w1, w2);
        w0 = _mm_xor_si128(w0, w2);
        // Rounds 44-47
        e1 = _mm_sha1nexte_epu32(e1, w3);
        e0 = abcd;
        w0 = _mm_sha1msg2_epu32(w0, w3);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 2);
        w2 = _mm_sha1msg1_epu32(w2, w3);
        w1 = _mm_xor_si128(w1, w3);
        // Rounds 48-51
        e0 = _mm_sha1nexte_epu32(e0, w0);
        e1 = abcd;
        w1 = _mm_sha1msg2_epu32(w1, w0);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 2);
        w3 = _mm_sha1msg1_epu32(w3, w0);
        w2 = _mm_xor_si128(w2, w0);
        // Rounds 52-55
        e1 = _mm_sha1nexte_epu32(e1, w1);
        e0 = abcd;
        w2 = _mm_sha1msg2_epu32(w2, w1);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 2);
        w0 = _mm_sha1msg1_epu32(w0, w1);
        w3 = _mm_xor_si128(w3, w1);
        // Rounds 56-59
        e0 = _mm_sha1nexte_epu32(e0, w2);
        e1 = abcd;
        w3 = _mm_sha1msg2_epu32(w3, w2);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 2);
        w1 = _mm_sha1msg1_epu32(w1, w2);
        w0 = _mm_xor_si128(w0, w2);
        // Rounds 60-63
        e1 = _mm_sha1nexte_epu32(e1, w3);
        e0 = abcd;
        w0 = _mm_sha1msg2_epu32(w0, w3);
        // Selector 3 for the last twenty rounds.
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
        w2 = _mm_sha1msg1_epu32(w2, w3);
        w1 = _mm_xor_si128(w1, w3);
        // Rounds 64-67
        e0 = _mm_sha1nexte_epu32(e0, w0);
        e1 = abcd;
        w1 = _mm_sha1msg2_epu32(w1, w0);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);
        // Starts words 76-79, the last four of the schedule.
        w3 = _mm_sha1msg1_epu32(w3, w0);
        w2 = _mm_xor_si128(w2, w0);
        // Rounds 68-71
        e1 = _mm_sha1nexte_epu32(e1, w1);
        e0 = abcd;
        w2 = _mm_sha1msg2_epu32(w2, w1);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
        // No sha1msg1 from here on, because it would begin words 80 and up, which do not exist.
        w3 = _mm_xor_si128(w3, w1);
        // Rounds 72-75
        e0 = _mm_sha1nexte_epu32(e0, w2);
        e1 = abcd;
        w3 = _mm_sha1msg2_epu32(w3, w2);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);
        // Rounds 76-79
        e1 = _mm_sha1nexte_epu32(e1, w3);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
        // Gets the final e from the state before rounds 76-79 and adds the saved e in the same
        // instruction. The lower lanes come from e0Save and so stay zero, as the plain add at the
        // top of the loop needs.
        e0 = _mm_sha1nexte_epu32(e0, e0Save);
        abcd = _mm_add_epi32(abcd, abcdSave);
    }
    // Undoes the lane reversal so that a lands in h[0] again.
    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), abcd);
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

// Keeps the state in two registers in the arrangement the SHA-256 instructions demand, and
// converts it from and to the order of h only once per call. Zero blocks leave the values of h
// unchanged.
__attribute__((target("sha,sse4.1,ssse3"))) void Sha256ShaNi(uint32_t h[8], const unsigned char* p,
                                                             size_t blocks)
{
    // Swaps the bytes within each word but leaves the words in order, unlike the SHA-1 mask: here
    // the earliest word belongs in the lowest lane.
    const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1); // CDAB
    __m128i s1 =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B); // EFGH
    // The lane names in these comments run from the top lane down. Shifting the pair by eight
    // bytes joins AB from tmp with EF from s1. This must come before the next line, which
    // overwrites s1.
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);                                              // ABEF
    s1 = _mm_blend_epi16(s1, tmp, 0xF0);                                                   // CDGH
    __m128i w0, w1, w2, w3, msg;
    for (; blocks--; p += 64) {
        // Saved in the ABEF and CDGH arrangement, so they can be added back without any
        // reordering.
        const __m128i s0Save = s0, s1Save = s1;
        // Rounds 0-3
        w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 0)), mask);
        // Unlike the message, K256 is read with an aligned load, which faults on an address that
        // is not a multiple of 16. The table's alignas(16) and offsets in steps of four words
        // ensure that.
        msg = _mm_add_epi32(w0, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 0)));
        // Does two rounds with the low two words of msg. The result is the new ABEF and lands in
        // s1, while the old ABEF in s0 now serves as CDGH.
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        // Moves the upper two sums down, since the instruction reads only the low half.
        msg = _mm_shuffle_epi32(msg, 0x0E);
        // The second pair of rounds swaps the roles back, so after each group of four s0 is ABEF
        // and s1 is CDGH again.
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
        // Rounds 4-7
        w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), mask);
        msg = _mm_add_epi32(w1, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 4)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
        // Begins words 16-19 in w0: to the words 16 places back it adds the mixed words 15 places
        // back. w1 supplies word 4, which the last lane needs.
        w0 = _mm_sha256msg1_epu32(w0, w1);
        // Rounds 8-11
        w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), mask);
        msg = _mm_add_epi32(w2, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 8)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
        w1 = _mm_sha256msg1_epu32(w1, w2);
        // Rounds 12-15
        w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), mask);
        msg = _mm_add_epi32(w3, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 12)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        // Adds the words 7 places back. They straddle two registers: for words 16-19 they are
        // words 9-12, three from w2 and one from w3.
        w0 = _mm_add_epi32(w0, _mm_alignr_epi8(w3, w2, 4));
        // Adds the mixed words 2 places back and completes w0. Words 18 and 19 need words 16 and
        // 17, which the instruction produces on the way.
        w0 = _mm_sha256msg2_epu32(w0, w3);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
        // Must follow the alignr above, which still needs the unmodified words 9 to 11 from w2.
        w2 = _mm_sha256msg1_epu32(w2, w3);
        // Rounds 16-19
        msg = _mm_add_epi32(w0, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 16)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        w1 = _mm_add_epi32(w1, _mm_alignr_epi8(w0, w3, 4));
        w1 = _mm_sha256msg2_epu32(w1, w0);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
        w3 = _mm_sha256msg1_epu32(w3, w0);
        // Rounds 20-23
        msg = _mm_add_epi32(w1, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 20)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        w2 = _mm_add_epi32(w2, _mm_alignr_epi8(w1, w0, 4));
        w2 = _mm_sha256msg2_epu32(w2, w1);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
        w0 = _mm_sha256msg1_epu32(w0, w1);
        // Rounds 24-27
        msg = _mm_add_epi32(w2, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 24)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        w3 = _mm_add_epi32(w3, _mm_alignr_epi8(w2, w1, 4));
        w3 = _mm_sha256msg2_epu32(w3, w2);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
        w1 = _mm_sha256msg1_epu32(w1, w2);
        // Rounds 28-31
        msg = _mm_add_epi32(w3, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 28)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        w0 = _mm_add_epi32(w0, _mm_alignr_epi8(w3, w2, 4));
        w0 = _mm_sha256msg2_epu32(w0, w3);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
        w2 = _mm_sha256msg1_epu32(w2, w3);
        // Rounds 32-35
        msg = _mm_add_epi32(w0, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 32)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        w1 = _mm_add_epi32(w1, _mm_alignr_epi8(w0, w3, 4));
        w1 = _mm_sha256msg2_epu32(w1, w0);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
        w3 = _mm_sha256msg1_epu32(w3, w0);
        // Rounds 36-39
        msg = _mm_add_epi32(w1, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 36)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        w2 = _mm_add_epi32(w2, _mm_alignr_epi8(w1, w0, 4));
        w2 = _mm_sha256msg2_epu32(w2, w1);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
        w0 = _mm_sha256msg1_epu32(w0, w1);
        // Rounds 40-43
        msg = _mm_add_epi32(w2, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 40)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        w3 = _mm_add_epi32(w3, _mm_alignr_epi8(w2, w1, 4));
        w3 = _mm_sha256msg2_epu32(w3, w2);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
        w1 = _mm_sha256msg1_epu32(w1, w2);
        // Rounds 44-47
        msg = _mm_add_epi32(w3, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 44)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        w0 = _mm_add_epi32(w0, _mm_alignr_epi8(w3, w2, 4));
        w0 = _mm_sha256msg2_epu32(w0, w3);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
        w2 = _mm_sha256msg1_epu32(w2, w3);
        // Rounds 48-51
        msg = _mm_add_epi32(w0, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 48)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        w1 = _mm_add_epi32(w1, _mm_alignr_epi8(w0, w3, 4));
        w1 = _mm_sha256msg2_epu32(w1, w0);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
        // The last sha256msg1: it begins words 60-63, and nothing after them is needed.
        w3 = _mm_sha256msg1_epu32(w3, w0);
        // Rounds 52-55
        msg = _mm_add_epi32(w1, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 52)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        w2 = _mm_add_epi32(w2, _mm_alignr_epi8(w1, w0, 4));
        w2 = _mm_sha256msg2_epu32(w2, w1);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
        // Rounds 56-59
        msg = _mm_add_epi32(w2, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 56)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        // Completes words 60-63 for the final group, so the schedule ends here.
        w3 = _mm_add_epi32(w3, _mm_alignr_epi8(w2, w1, 4));
        w3 = _mm_sha256msg2_epu32(w3, w2);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
        // Rounds 60-63
        msg = _mm_add_epi32(w3, _mm_load_si128(reinterpret_cast<const __m128i*>(K256 + 60)));
        s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
        msg = _mm_shuffle_epi32(msg, 0x0E);
        s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
        // Adds the state from before this block, lane by lane modulo 2^32; the next block starts
        // from the sums.
        s0 = _mm_add_epi32(s0, s0Save);
        s1 = _mm_add_epi32(s1, s1Save);
    }
    // Turns the two registers back into the order of h. In the names below the rightmost letter is
    // the lowest lane, so DCBA is stored as a, b, c, d.
    tmp = _mm_shuffle_epi32(s0, 0x1B);   // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xB1);    // DCHG
    s0 = _mm_blend_epi16(tmp, s1, 0xF0); // DCBA
    // tmp is still needed here for FE, so the blend above writes to s0 and leaves tmp alone.
    s1 = _mm_alignr_epi8(s1, tmp, 8);    // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), s1);
}

} // namespace ShaBlocks
