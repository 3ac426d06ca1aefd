/*
 * Pairs each exported card command with a ready-made call, so one loop can drive them all through
 * a single signature. A test walks CommonFrame(), passes a handle, a reply buffer with its length
 * and a status word to call, and uses the reply flag to know whether the buffer takes part. The
 * arguments come from a few shared constant buffers, which the lambdas read when they run, not
 * when the table is built. Entries should therefore not be called from another file's static
 * initialisers, where those buffers may not exist yet.
 */
#pragma once
// Every exported card-command function of the common frame, with arguments its command accepts,
// as one table for the tests that drive them all.
#include <cstdint>
#include <functional>
#include <vector>

#include "card/commands/NIMBACard.h"

namespace cmdtest {

// Counts up from first and wraps after FF; ExportedSeq(3, 0x30) gives 30 31 32. It is defined
// above the constants because their initialisers call it.
inline std::vector<uint8_t> ExportedSeq(std::size_t n, uint8_t first)
{
    std::vector<uint8_t> b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// ASCII digits, so the bytes are 31 32 33 34. Many entries also use it as filler for buffers that
// have nothing to do with a PIN; changing its length changes all of those commands.
inline const std::vector<uint8_t> kPin = {'1', '2', '3', '4'};
// Bytes 30 to 3F. Sixteen bytes suit both an AES-128 key and a two-key triple-DES key, so the AES
// and DES entries share it. It contains the bytes of kPin, so the value of a byte alone does not
// tell the two apart.
inline const std::vector<uint8_t> k16 = ExportedSeq(16, 0x30);
inline const std::vector<uint8_t> kDev = {'D', 'E', 'V'};
// 65537, the usual RSA public exponent, with the high byte first.
inline const std::vector<uint8_t> kExp = {0x01, 0x00, 0x01};
// Bytes A0 to A7, a short filler for key parts. It is no working key: the entries exercise how a
// command is built, not the arithmetic.
inline const std::vector<uint8_t> kMod = ExportedSeq(8, 0xA0);
// Bytes C0 to CD. Entries pass this buffer without a length, just before the status word, so the
// callee alone decides how much it reads; do not shorten it.
inline const std::vector<uint8_t> kSec = ExportedSeq(14, 0xC0);
// Narrows size_t to the 32-bit length the exported functions take; the buffers here are a few
// bytes long, so nothing is lost.
inline uint32_t L(const std::vector<uint8_t>& b)
{
    return static_cast<uint32_t>(b.size());
}

// One row of the table. The lambdas capture nothing, so a row holds no state and can be called
// repeatedly, with a different handle each time.
struct Exported {
    // Must be kept equal to the function called in the lambda by hand; nothing ties the two
    // together.
    const char* name;
    // True when call forwards the reply buffer and its length. When false, the lambda ignores
    // both, and whatever the caller stored there stays unchanged.
    bool reply;
    // Arguments in order: handle, reply buffer, reply length, status word. The result is the
    // exported function's own return value, passed on unchanged.
    std::function<int32_t(void*, uint8_t*, uint32_t*, uint16_t*)> call;
};

// Every function of the common frame, with arguments its command accepts.
inline const std::vector<Exported>& CommonFrame()
{
    // Built on the first call and then shared by every caller; since the function is inline, all
    // files of the program see the same table. Returned by const reference, so no test can alter
    // it for another.
    static const std::
        vector<Exported>
            table =
                {
                    {"NIMBACardActivate", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Takes nothing but the handle and the status word, so no argument buffer
                         // is involved.
                         return NIMBACardActivate(h, sw);
                     }},
                    {"NIMBACardDeactivate", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         return NIMBACardDeactivate(h, sw);
                     }},
                    {"NIMBACardClearSecurityStatus", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // The buffer goes in as pointer and length, here 4 bytes. The same
                         // pairing recurs in the entries below, so a pointer and its L() must
                         // always name the same constant.
                         return NIMBACardClearSecurityStatus(h, kPin.data(), L(kPin), sw);
                     }},
                    {"NIMBACardInvalidateAllTickets", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         return NIMBACardInvalidateAllTickets(h, sw);
                     }},
                    {"NIMBACardGetData", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // Two 16-bit values that differ from each other and in their own bytes:
                         // swapping the arguments, or the bytes of 0x0102 into 0x0201, changes the
                         // call.
                         return NIMBACardGetData(h, 0x1001, 0x0102, r, rl, sw);
                     }},
                    {"NIMBACardPutData", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // The 1 goes before the data; only the 4 bytes of kPin are described by
                         // the length.
                         return NIMBACardPutData(h, 1, kPin.data(), L(kPin), sw);
                     }},
                    {"NIMBACardSelectApplet", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // Input pair first, then the reply pair, then the status word: the order
                         // all entries with both kinds of buffer follow.
                         return NIMBACardSelectApplet(h, kPin.data(), L(kPin), r, rl, sw);
                     }},
                    {"NIMBACardExternalAuth", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Both pairs are the same 4 bytes, so a test comparing commands cannot
                         // notice the two being exchanged.
                         return NIMBACardExternalAuth(h, 0x11, kPin.data(), L(kPin), kPin.data(),
                                                      L(kPin), sw);
                     }},
                    {"NIMBACardExternalAuthAndGetTicket", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // One input pair where the plain variant above has two; the reply pair
                         // takes the place of the second.
                         return NIMBACardExternalAuthAndGetTicket(h, 0x11, kPin.data(), L(kPin), r,
                                                                  rl, sw);
                     }},
                    {"NIMBACardExternalAuthTicket", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // The first kPin pointer has no length; the 4 belongs to the second
                         // pointer only. The callee must know the size of the first by itself.
                         return NIMBACardExternalAuthTicket(h, 0x11, kPin.data(), kPin.data(),
                                                            L(kPin), sw);
                     }},
                    {"NIMBACardInternalAuth", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // Two input pairs and a reply, so both directions carry data in one call.
                         return NIMBACardInternalAuth(h, 0x11, kPin.data(), L(kPin), kPin.data(),
                                                      L(kPin), r, rl, sw);
                     }},
                    {"NIMBACardUnlockKey", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // The number 0x11 alone selects the target; no data follows it.
                         return NIMBACardUnlockKey(h, 0x11, sw);
                     }},
                    {"NIMBACardGetECCPublicData", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // All three selectors are 1, so their order is not checked by this row.
                         return NIMBACardGetECCPublicData(h, 1, 1, 1, r, rl, sw);
                     }},
                    {"NIMBACardEstablishSharedSecret", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // Sends 4 bytes of filler, which is no valid curve point; a scripted
                         // answer does not depend on it.
                         return NIMBACardEstablishSharedSecret(h, 0x11, kPin.data(), L(kPin), r, rl,
                                                               sw);
                     }},
                    {"NIMBACardGetBioPublicData", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // One selector fewer than the ECC variant, otherwise the same shape.
                         return NIMBACardGetBioPublicData(h, 1, 1, r, rl, sw);
                     }},
                    {"NIMBACardDeleteBioFingers", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         return NIMBACardDeleteBioFingers(h, 0x11, kPin.data(), L(kPin), sw);
                     }},
                    {"NIMBACardListFiles", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // The flag must be true here although only a number goes in, because the
                         // answer comes back through r and rl.
                         return NIMBACardListFiles(h, 1, r, rl, sw);
                     }},
                    {"NIMBACardGenerateKeyPair", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // The 1 and 0x11 differ, so exchanging them would change the command.
                         return NIMBACardGenerateKeyPair(h, 1, 0x11, kPin.data(), L(kPin), sw);
                     }},
                    {"NIMBACardGenerateRSASMKeyPair", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Has no parameters to vary, unlike the entry above, which takes two
                         // numbers and a buffer.
                         return NIMBACardGenerateRSASMKeyPair(h, sw);
                     }},
                    {"NIMBACardGetPublicKey", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // Same two numbers as the key-pair entry, but with a reply instead of
                         // input data.
                         return NIMBACardGetPublicKey(h, 1, 0x11, r, rl, sw);
                     }},
                    {"NIMBACardGetResponse", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // The 1 is passed by value and is separate from the capacity behind rl.
                         return NIMBACardGetResponse(h, 1, r, rl, sw);
                     }},
                    {"NIMBACardSign", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // Two input pairs of 4 bytes each come before the reply pair.
                         return NIMBACardSign(h, 0x11, kPin.data(), L(kPin), kPin.data(), L(kPin),
                                              r, rl, sw);
                     }},
                    {"NIMBACardVerify", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Same inputs as the signing entry, but only the status word reports the
                         // outcome, hence no reply.
                         return NIMBACardVerify(h, 0x11, kPin.data(), L(kPin), kPin.data(), L(kPin),
                                                sw);
                     }},
                    {"NIMBACardEncrypt", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // Input and output are separate buffers: kPin is const and must not be
                         // overwritten in place.
                         return NIMBACardEncrypt(h, 0x11, kPin.data(), L(kPin), r, rl, sw);
                     }},
                    {"NIMBACardDecrypt", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // Same argument list as the encrypting entry, so the two rows differ only
                         // in the function called.
                         return NIMBACardDecrypt(h, 0x11, kPin.data(), L(kPin), r, rl, sw);
                     }},
                    {"NIMBACardReadBinaryEx", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // 0x0102 has two different bytes, so a swapped byte order would show as
                         // 0x0201.
                         return NIMBACardReadBinaryEx(h, 1, 0x0102, r, rl, sw);
                     }},
                    {"NIMBACardUpdateBinaryEx", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Lacks the leading 1 of the reading counterpart and brings 4 bytes of
                         // data instead of a reply.
                         return NIMBACardUpdateBinaryEx(h, 0x0102, kPin.data(), L(kPin), sw);
                     }},
                    {"NIMBACardReallocateBinaryFile", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // The two 1s are equal and so are the two 0x0102s, so exchanging either
                         // pair goes unnoticed; only the position of the pairs matters here.
                         return NIMBACardReallocateBinaryFile(h, 1, 1, 0x0102, 0x0102, kPin.data(),
                                                              L(kPin), sw);
                     }},
                    {"NIMBACardResetRetryCounter", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Two separate 4-byte buffers with equal contents; each still needs its
                         // own length.
                         return NIMBACardResetRetryCounter(h, 0x11, kPin.data(), L(kPin),
                                                           kPin.data(), L(kPin), sw);
                     }},
                    {"NIMBACardUpdateFileAttributes", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // A null pointer with length 0 passes an empty first buffer, so this row
                         // covers the case where it is absent; the second buffer has 4 bytes.
                         return NIMBACardUpdateFileAttributes(h, 1, nullptr, 0u, kPin.data(),
                                                              L(kPin), sw);
                     }},
                    {"NIMBACardUpdateDFAttributes", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Same arguments as the entry above, including the empty first buffer.
                         return NIMBACardUpdateDFAttributes(h, 1, nullptr, 0u, kPin.data(), L(kPin),
                                                            sw);
                     }},
                    {"NIMBACardUpdateKeyAttributes", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // One empty buffer followed by two of 4 bytes, 8 bytes of input in total.
                         return NIMBACardUpdateKeyAttributes(h, 0x11, nullptr, 0u, kPin.data(),
                                                             L(kPin), kPin.data(), L(kPin), sw);
                     }},
                    {"NIMBACardVerifyPIN", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // No reply: the outcome is seen in the status word and the return value.
                         return NIMBACardVerifyPIN(h, 0x11, kPin.data(), L(kPin), sw);
                     }},
                    {"NIMBACardSecureVerifyPIN", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Takes exactly the arguments of the plain variant, so a test can compare
                         // the two directly.
                         return NIMBACardSecureVerifyPIN(h, 0x11, kPin.data(), L(kPin), sw);
                     }},
                    {"NIMBACardSecureVerifyPINAndGetTicket", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // The only difference from the variant without a ticket is the reply pair
                         // placed before the status word.
                         return NIMBACardSecureVerifyPINAndGetTicket(h, 0x11, kPin.data(), L(kPin),
                                                                     r, rl, sw);
                     }},
                    {"NIMBACardVerifyPINAndGetTicket", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // Keeps the same inputs as the secure variant, number 0x11 and 4 bytes.
                         return NIMBACardVerifyPINAndGetTicket(h, 0x11, kPin.data(), L(kPin), r, rl,
                                                               sw);
                     }},
                    {"NIMBACardVerifyTicket", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // As in the external-auth ticket entry, the first pointer travels without
                         // a length and the 4 describes the second one.
                         return NIMBACardVerifyTicket(h, 0x11, kPin.data(), kPin.data(), L(kPin),
                                                      sw);
                     }},
                    {"NIMBACardVerifyBioTicket", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Same shape as the entry above; the pointer without a length comes first
                         // here too.
                         return NIMBACardVerifyBioTicket(h, 0x11, kPin.data(), kPin.data(), L(kPin),
                                                         sw);
                     }},
                    {"NIMBACardGetSecurityStatus", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // Nothing goes in but the handle, yet the reply pair is needed.
                         return NIMBACardGetSecurityStatus(h, r, rl, sw);
                     }},
                    {"NIMBACardGetCapabilities", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // A 16-bit selector whose bytes differ, then the reply pair.
                         return NIMBACardGetCapabilities(h, 0x0102, r, rl, sw);
                     }},
                    {"NIMBACardCreateDF", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // The empty buffer is followed directly by kSec, which carries no length
                         // of its own.
                         return NIMBACardCreateDF(h, 0x1001, 0x10, nullptr, 0u, kSec.data(), sw);
                     }},
                    {"NIMBACardCreateDOF", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Identical arguments to the entry above, so any difference in the
                         // commands comes from the functions.
                         return NIMBACardCreateDOF(h, 0x1001, 0x10, nullptr, 0u, kSec.data(), sw);
                     }},
                    {"NIMBACardCreateBinary", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Shares the argument list of the two entries above; a changed signature
                         // in one of the three does not affect the others.
                         return NIMBACardCreateBinary(h, 0x1001, 0x10, nullptr, 0u, kSec.data(),
                                                      sw);
                     }},
                    {"NIMBACardChangeAESKey", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Changing a key needs only its number and value; the creating variant
                         // adds the numbers, the empty buffer and kSec.
                         return NIMBACardChangeAESKey(h, 0x11, k16.data(), L(k16), sw);
                     }},
                    {"NIMBACardCreateAESKey", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // The 16 key bytes have a length, the 14 bytes of kSec after them do not.
                         return NIMBACardCreateAESKey(h, 0x11, 1, nullptr, 0u, 1, 1, k16.data(),
                                                      L(k16), kSec.data(), sw);
                     }},
                    {"NIMBACardChangeDESKey", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Passes the same 16 bytes as the AES entry, here as two 8-byte halves
                         // for triple DES.
                         return NIMBACardChangeDESKey(h, 0x11, k16.data(), L(k16), sw);
                     }},
                    {"NIMBACardCreateDESKeyWithTicket", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Argument for argument the same as the variant without a ticket below.
                         return NIMBACardCreateDESKeyWithTicket(
                             h, 0x11, 1, nullptr, 0u, 1, 1, k16.data(), L(k16), kSec.data(), sw);
                     }},
                    {"NIMBACardCreateDESKey", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         return NIMBACardCreateDESKey(h, 0x11, 1, nullptr, 0u, 1, 1, k16.data(),
                                                      L(k16), kSec.data(), sw);
                     }},
                    {"NIMBACardCreateLogicalExpression", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // An empty buffer and a 4-byte one side by side, so exchanging the two
                         // pairs would be visible.
                         return NIMBACardCreateLogicalExpression(h, 0x11, nullptr, 0u, kPin.data(),
                                                                 L(kPin), kSec.data(), sw);
                     }},
                    {"NIMBACardChangePIN", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         return NIMBACardChangePIN(h, 0x11, kPin.data(), L(kPin), sw);
                     }},
                    {"NIMBACardCreatePINWithTicketAndSecureVerify", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Eleven 1s stand between the empty buffer and the PIN. Being equal, they
                         // show that all are accepted but not that each lands in its own place;
                         // their count must match the signature.
                         return NIMBACardCreatePINWithTicketAndSecureVerify(
                             h, 0x11, nullptr, 0u, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, kPin.data(),
                             L(kPin), kSec.data(), sw);
                     }},
                    {"NIMBACardCreatePINWithTicket", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Again eleven 1s, so the three PIN-creating entries agree in all their
                         // arguments.
                         return NIMBACardCreatePINWithTicket(h, 0x11, nullptr, 0u, 1, 1, 1, 1, 1, 1,
                                                             1, 1, 1, 1, 1, kPin.data(), L(kPin),
                                                             kSec.data(), sw);
                     }},
                    {"NIMBACardCreatePIN", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         return NIMBACardCreatePIN(h, 0x11, nullptr, 0u, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                   1, 1, kPin.data(), L(kPin), kSec.data(), sw);
                     }},
                    {"NIMBACardGenerateECCMKeyPair", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Five pairs of the same 4 bytes, 20 bytes of input in all, and no key
                         // number.
                         return NIMBACardGenerateECCMKeyPair(
                             h, kPin.data(), L(kPin), kPin.data(), L(kPin), kPin.data(), L(kPin),
                             kPin.data(), L(kPin), kPin.data(), L(kPin), sw);
                     }},
                    {"NIMBACardUpdateBinary", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // The 0 and the 1 differ, so exchanging them would change the call.
                         return NIMBACardUpdateBinary(h, 0, 1, kPin.data(), L(kPin), sw);
                     }},
                    {"NIMBACardVerifyBioAndGetTicket", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // The 1 between the key number and the data is an argument of its own,
                         // not part of the 4-byte buffer.
                         return NIMBACardVerifyBioAndGetTicket(h, 0x11, 1, kPin.data(), L(kPin), r,
                                                               rl, sw);
                     }},
                    {"NIMBACardVerifyBio", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         return NIMBACardVerifyBio(h, 0x11, 1, kPin.data(), L(kPin), sw);
                     }},
                    {"NIMBACardChangeBiometricKey", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Three parts of 3, 8 and 8 bytes, 19 in all. The different length of
                         // kDev makes a mix-up with the first kMod visible.
                         return NIMBACardChangeBiometricKey(h, 0x11, 1, kDev.data(), L(kDev),
                                                            kMod.data(), L(kMod), kMod.data(),
                                                            L(kMod), sw);
                     }},
                    {"NIMBACardCreateBiometricKey", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // The same 19 bytes of parts as the changing variant, framed by the empty
                         // buffer, two 1s and kSec.
                         return NIMBACardCreateBiometricKey(
                             h, 0x11, 1, nullptr, 0u, 1, 1, kDev.data(), L(kDev), kMod.data(),
                             L(kMod), kMod.data(), L(kMod), kSec.data(), sw);
                     }},
                    {"NIMBACardCreatePrivateECCKey", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Five 4-byte parts and two of 8 bytes give 36 bytes. 0x0100 is 256 and
                         // does not fit in one byte, so a parameter cut to 8 bits would become 0.
                         // The small numbers 1, 2, 3 and 4 all differ, so a swapped pair shows.
                         return NIMBACardCreatePrivateECCKey(
                             h, 0x11, 0x0100, 1, 2, nullptr, 0, 3, 4, kPin.data(), L(kPin),
                             kPin.data(), L(kPin), kPin.data(), L(kPin), kPin.data(), L(kPin),
                             kPin.data(), L(kPin), kMod.data(), L(kMod), kMod.data(), L(kMod),
                             kSec.data(), sw);
                     }},
                    {"NIMBACardCreateEmptyPrivateECCKey", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // The same five 4-byte parts without the two kMod buffers: 20 bytes
                         // instead of 36.
                         return NIMBACardCreateEmptyPrivateECCKey(
                             h, 0x11, 0x0100, 1, 2, nullptr, 0, 3, 4, kPin.data(), L(kPin),
                             kPin.data(), L(kPin), kPin.data(), L(kPin), kPin.data(), L(kPin),
                             kPin.data(), L(kPin), kSec.data(), sw);
                     }},
                    {"NIMBACardCreatePublicECCKey", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // One kMod where the private variant has two, so 28 bytes of parts.
                         return NIMBACardCreatePublicECCKey(
                             h, 0x11, 0x0100, 1, 2, nullptr, 0, 3, 4, kPin.data(), L(kPin),
                             kPin.data(), L(kPin), kPin.data(), L(kPin), kPin.data(), L(kPin),
                             kPin.data(), L(kPin), kMod.data(), L(kMod), kSec.data(), sw);
                     }},
                    {"NIMBACardChangePrivateCRTRSAKey", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Four parts: the 3-byte exponent and three of 8 bytes, 27 in all. The
                         // three kMod buffers are equal, so only the place of kExp can be checked.
                         return NIMBACardChangePrivateCRTRSAKey(h, 0x11, kExp.data(), L(kExp),
                                                                kMod.data(), L(kMod), kMod.data(),
                                                                L(kMod), kMod.data(), L(kMod), sw);
                     }},
                    {"NIMBACardCreatePrivateCRTRSAKey", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // The same 27 bytes as the changing variant, with the numbers in front
                         // and kSec behind.
                         return NIMBACardCreatePrivateCRTRSAKey(
                             h, 0x11, 0x0100, 1, 2, nullptr, 0, 3, 4, kExp.data(), L(kExp),
                             kMod.data(), L(kMod), kMod.data(), L(kMod), kMod.data(), L(kMod),
                             kSec.data(), sw);
                     }},
                    {"NIMBACardChangePrivateRSAKey3", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // kExp plus two kMod parts, 19 bytes: one part fewer than the CRT form.
                         return NIMBACardChangePrivateRSAKey3(h, 0x11, kExp.data(), L(kExp),
                                                              kMod.data(), L(kMod), kMod.data(),
                                                              L(kMod), sw);
                     }},
                    {"NIMBACardChangePrivateRSAKey2", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Two parts of 8 bytes and no kExp, which sets it apart from the
                         // three-part form above.
                         return NIMBACardChangePrivateRSAKey2(h, 0x11, kMod.data(), L(kMod),
                                                              kMod.data(), L(kMod), sw);
                     }},
                    {"NIMBACardCreatePrivateRSAKey3", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // The three-part list follows the numbers; its order, kExp first, matches
                         // the changing variant.
                         return NIMBACardCreatePrivateRSAKey3(
                             h, 0x11, 0x0100, 1, 2, nullptr, 0, 3, 4, kExp.data(), L(kExp),
                             kMod.data(), L(kMod), kMod.data(), L(kMod), kSec.data(), sw);
                     }},
                    {"NIMBACardCreatePrivateRSAKey2", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // Creates from 16 bytes in two equal parts, so exchanging them leaves the
                         // command unchanged.
                         return NIMBACardCreatePrivateRSAKey2(h, 0x11, 0x0100, 1, 2, nullptr, 0, 3,
                                                              4, kMod.data(), L(kMod), kMod.data(),
                                                              L(kMod), kSec.data(), sw);
                     }},
                    {"NIMBACardChangePrivateRSAKey", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // kExp and kMod have lengths 3 and 8, so an exchange of the two would be
                         // seen.
                         return NIMBACardChangePrivateRSAKey(h, 0x11, kExp.data(), L(kExp),
                                                             kMod.data(), L(kMod), sw);
                     }},
                    {"NIMBACardCreatePrivateRSAKey", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         return NIMBACardCreatePrivateRSAKey(h, 0x11, 0x0100, 1, 2, nullptr, 0, 3,
                                                             4, kExp.data(), L(kExp), kMod.data(),
                                                             L(kMod), kSec.data(), sw);
                     }},
                    {"NIMBACardChangePublicRSAKey", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         // The same inputs as the private counterpart; only the function called
                         // differs.
                         return NIMBACardChangePublicRSAKey(h, 0x11, kExp.data(), L(kExp),
                                                            kMod.data(), L(kMod), sw);
                     }},
                    {"NIMBACardCreatePublicRSAKey", false,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         (void)r;
                         (void)rl;
                         return NIMBACardCreatePublicRSAKey(h, 0x11, 0x0100, 1, 2, nullptr, 0, 3, 4,
                                                            kExp.data(), L(kExp), kMod.data(),
                                                            L(kMod), kSec.data(), sw);
                     }},
                    {"NIMBACardReadBinary", true,
                     [](void* h, uint8_t* r, uint32_t* rl, uint16_t* sw) {
                         // Three different numbers, 0, 10 and 1, so any two exchanged would change
                         // the call.
                         return NIMBACardReadBinary(h, 0, 10, 1, r, rl, sw);
                     }},
                };
    // The reference stays valid until the program's static objects are destroyed.
    return table;
}

} // namespace cmdtest
