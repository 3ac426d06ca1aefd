/* libZETP11's card-command API, callable from C and C++: one function per NIMBA card command,
 * and the two functions that carry a talker's secure-messaging keys and counter. Each takes the
 * talker handle of the ZETTalk functions (zet_talk.h), then its command's arguments, for a command
 * with response data the reply buffer and its length (in the capacity, out the bytes copied), and
 * last the status word SW1 << 8 | SW2. Results are TalkResult codes. */
#ifndef ZET_NIMBA_CARD_H
#define ZET_NIMBA_CARD_H

#include <stddef.h>
#include <stdint.h>

#include "zet/zet_talk.h"

// The answer to a select-file command, parsed from its FCP template. It crosses the exported
// interface: the offsets are fixed; numbers are native integers holding the big-endian values.
typedef struct SelectResponse {
    // With unused1 this fills two bytes, so that fileSize starts at offset 2 without hidden
    // padding.
    uint8_t status87; // value of DO 87
    uint8_t unused1;
    // A DO 80 value of 01 00 reads as 256 on any host, so callers must not swap the bytes again.
    uint16_t fileSize;  // DO 80
    // Look at isShortId before using this field, since 0 alone does not tell whether the file has
    // an identifier of the other kind.
    uint16_t fileId;    // DO 83 of two bytes; 0 with a short identifier
    // Not a C string: a name of 16 bytes leaves no room for a terminator, so dfNameLength has to
    // bound every read.
    uint8_t dfName[16]; // DO 84
    uint8_t dfNameLength;
    // Follows the name and its length directly: 6 + 16 + 1 = 23, the offset asserted below.
    uint8_t lifeCycle;    // DO 8A
    uint8_t security[14]; // DO 86
    // Fills the gap up to the 32-bit field: security starts at 24, and 24 + 14 + 2 = 40, a
    // multiple of four.
    uint8_t unused2[2];
    // Four bytes wide although security has room for only 14 bytes; a narrower type would move the
    // fields behind it and break the layout.
    uint32_t securityLength;
    // The record is zeroed before it is filled, so 0 here covers both a two-byte DO 83 and an
    // answer that had no DO 83.
    uint8_t isShortId; // 1 when DO 83 had one byte
    uint8_t shortId;
    // DO 85 is spread over three arrays because bytes 4 and 5 are split. Its 15 bytes therefore
    // take 4 + 4 + 9 = 17 bytes of the record.
    uint8_t proprietary[4];        // DO 85 bytes 0..3
    // Each entry holds 0 to 15, and two bytes become four entries, so an index here is not a DO 85
    // byte number.
    uint8_t proprietaryNibbles[4]; // DO 85 bytes 4 and 5, one nibble each
    // Entry i is byte i + 6 of DO 85, so entry 8 is byte 14, the last one the record has room for.
    uint8_t proprietaryTail[9];    // DO 85 bytes 6..14
    // Offset 63, which brings the record to 64 bytes, a multiple of its four-byte alignment, so
    // nothing is added at the end.
    uint8_t unused3;
} SelectResponse;
/* The record's size and offsets are fixed: static_assert in C++, _Static_assert in C11. */
#ifdef __cplusplus
#define ZET_RECORD_ASSERT static_assert
#else
// The macro lets one set of assertions serve both languages; it is undefined again below so that
// it does not leak into the including code.
#define ZET_RECORD_ASSERT _Static_assert
#endif
// Caller and library may be built separately, so a changed field or packing option has to stop the
// build here instead of shifting data at run time.
ZET_RECORD_ASSERT(sizeof(SelectResponse) == 64, "the select record is 64 bytes");
// The offsets confirm the sums of the fields before them, such as 1 + 1 + 2 + 2 = 6 for dfName.
// They say nothing about the order of equal-sized fields between the named ones, so keep that
// order by hand.
ZET_RECORD_ASSERT(offsetof(SelectResponse, dfName) == 6 &&
                      offsetof(SelectResponse, lifeCycle) == 23 &&
                      offsetof(SelectResponse, securityLength) == 40 &&
                      offsetof(SelectResponse, isShortId) == 44 &&
                      offsetof(SelectResponse, proprietary) == 46 &&
                      offsetof(SelectResponse, proprietaryTail) == 54,
                  "select record layout");
#undef ZET_RECORD_ASSERT

// Commands with rules of their own.
ZET_C_API TalkResult NIMBACardDeleteFile(void* talker, uint16_t* sw);
// Like NIMBACardDeleteFile it takes no identifier, so nothing in the call itself says which object
// is meant.
ZET_C_API TalkResult NIMBACardDeleteDF(void* talker, uint16_t* sw);
// Le is the buffer's length; the data is copied whatever the status word.
ZET_C_API TalkResult NIMBACardGetChallenge(void* talker, uint8_t* buffer, uint32_t* length,
                                           uint16_t* sw);
// With a record, the answer's FCP template fills it (zeroed first); without, no answer is asked for.
ZET_C_API TalkResult NIMBACardSelectFile(void* talker, uint8_t p1, const uint8_t* data,
                                         uint32_t dataLength, SelectResponse* record, uint16_t* sw);
// After 90 00 the talker's secure messaging runs with the key block and the card's challenge.
ZET_C_API TalkResult NIMBACardOpenSecureMessaging(void* talker, const uint8_t* hostValue,
                                                  uint32_t hostValueLength, const uint8_t* keys,
                                                  uint32_t keyLength, uint16_t* sw);
// The parameter types are those of NIMBACardOpenSecureMessaging, so the compiler does not notice
// when one is called in place of the other.
ZET_C_API TalkResult NIMBACardOpenECCSecureMessaging(void* talker, const uint8_t* hostValue,
                                                     uint32_t hostValueLength, const uint8_t* keys,
                                                     uint32_t keyLength, uint16_t* sw);
// Takes no key block, unlike the two functions above. A caller that holds the keys itself can hand
// them to a talker with NIMBATalkerSetSecureMessagingKeysAndCounter.
ZET_C_API TalkResult NIMBACardOpenSecureMessagingNotInTalker(void* talker, const uint8_t* hostValue,
                                                             uint32_t hostValueLength,
                                                             uint16_t* sw);
// Ends secure messaging, then sends its command in clear.
ZET_C_API TalkResult NIMBACardCloseSecureMessaging(void* talker, uint16_t* sw);
// There is no sw argument because this concerns the talker's state and not a card's answer. The
// counter has no length argument, so its buffer must have the full size the library writes. The
// keys buffer holds live session keys afterwards.
ZET_C_API TalkResult NIMBATalkerGetSecureMessagingKeysAndCounter(void* talker, uint8_t* keys,
                                                                 uint32_t* keyLength,
                                                                 uint8_t* counter);
// The length goes by value here and by pointer in the getter. The getter returns nothing that
// corresponds to macKeyAt16, so a caller that moves a session to another talker has to know that
// value itself.
ZET_C_API TalkResult NIMBATalkerSetSecureMessagingKeysAndCounter(void* talker, const uint8_t* keys,
                                                                 uint32_t keyLength,
                                                                 uint8_t macKeyAt16,
                                                                 const uint8_t* counter);

// Commands of the common frame.
ZET_C_API TalkResult NIMBACardActivate(void* talker, uint16_t* sw);
// The status word has SW1 in the high byte: 90 and 00 arrive as 0x9000, 63 and C2 as 0x63C2.
ZET_C_API TalkResult NIMBACardDeactivate(void* talker, uint16_t* sw);
// The pointer and its length form a pair, and the length is all that tells the function where the
// bytes end.
ZET_C_API TalkResult NIMBACardClearSecurityStatus(void* talker, const uint8_t* data,
                                                  uint32_t dataLength, uint16_t* sw);
// No ticket or key is named, so the call offers no way to pick out a single ticket.
ZET_C_API TalkResult NIMBACardInvalidateAllTickets(void* talker, uint16_t* sw);
// The identifier and the tag are neighbours of the same type, so the compiler accepts them in the
// wrong order.
ZET_C_API TalkResult NIMBACardGetData(void* talker, uint16_t identifier, uint16_t tag,
                                      uint8_t* reply, uint32_t* replyLength, uint16_t* sw);
// The tag has one byte here but two in NIMBACardGetData. A value such as 0x7F49 would be narrowed
// to 0x49 on the way in.
ZET_C_API TalkResult NIMBACardPutData(void* talker, uint8_t tag, const uint8_t* data,
                                      uint32_t dataLength, uint16_t* sw);
// Set replyLength to the capacity again before each call. After a 20-byte answer in a 256-byte
// buffer the variable holds 20, and the next call would take that for the capacity.
ZET_C_API TalkResult NIMBACardSelectApplet(void* talker, const uint8_t* aid, uint32_t aidLength,
                                           uint8_t* reply, uint32_t* replyLength, uint16_t* sw);
// The two byte strings stay separate, each with its own length, so the caller does not have to
// join them.
ZET_C_API TalkResult NIMBACardExternalAuth(void* talker, uint8_t key, const uint8_t* data,
                                           uint32_t dataLength, const uint8_t* second,
                                           uint32_t secondLength, uint16_t* sw);
// Has a reply buffer where NIMBACardExternalAuth has its second input string, so the two argument
// lists cannot be exchanged.
ZET_C_API TalkResult NIMBACardExternalAuthAndGetTicket(void* talker, uint8_t key,
                                                       const uint8_t* data, uint32_t dataLength,
                                                       uint8_t* reply, uint32_t* replyLength,
                                                       uint16_t* sw);
// The ticket comes without a length, unlike the data after it. The caller must supply a whole
// ticket, because the function has no way to be told of a shorter one.
ZET_C_API TalkResult NIMBACardExternalAuthTicket(void* talker, uint8_t key, const uint8_t* ticket,
                                                 const uint8_t* data, uint32_t dataLength,
                                                 uint16_t* sw);
// The second input comes before the reply; its length goes by value, while replyLength is a
// pointer because it is also written.
ZET_C_API TalkResult NIMBACardInternalAuth(void* talker, uint8_t key, const uint8_t* data,
                                           uint32_t dataLength, const uint8_t* second,
                                           uint32_t secondLength, uint8_t* reply,
                                           uint32_t* replyLength, uint16_t* sw);
// Only the key reference goes in, so no PIN or key value can be presented through this call.
ZET_C_API TalkResult NIMBACardUnlockKey(void* talker, uint8_t key, uint16_t* sw);
// The three selector bytes have the same type, so their order rests with the caller alone.
ZET_C_API TalkResult NIMBACardGetECCPublicData(void* talker, uint8_t a, uint8_t b, uint8_t c,
                                               uint8_t* reply, uint32_t* replyLength, uint16_t* sw);
// The result lands in the caller's own buffer and stays there until the caller clears it.
ZET_C_API TalkResult NIMBACardEstablishSharedSecret(void* talker, uint8_t key, const uint8_t* data,
                                                    uint32_t dataLength, uint8_t* reply,
                                                    uint32_t* replyLength, uint16_t* sw);
ZET_C_API TalkResult NIMBACardGetBioPublicData(void* talker, uint8_t a, uint8_t b, uint8_t* reply,
                                               uint32_t* replyLength, uint16_t* sw);
// The fingers are a counted list, so one call can name several, whereas NIMBACardVerifyBio takes a
// single finger byte.
ZET_C_API TalkResult NIMBACardDeleteBioFingers(void* talker, uint8_t key, const uint8_t* fingers,
                                               uint32_t fingersLength, uint16_t* sw);
// A plain byte and not an enumeration, so the compiler accepts any p1 from 0 to 255.
ZET_C_API TalkResult NIMBACardListFiles(void* talker, uint8_t p1, uint8_t* reply,
                                        uint32_t* replyLength, uint16_t* sw);
// The algorithm stands before the key reference, while many functions here put the key right after
// the talker. There is no reply buffer, so the public half has to be fetched separately.
ZET_C_API TalkResult NIMBACardGenerateKeyPair(void* talker, uint8_t algorithm, uint8_t key,
                                              const uint8_t* data, uint32_t dataLength,
                                              uint16_t* sw);
// Neither a key reference nor a size is passed, so the caller has no say in either.
ZET_C_API TalkResult NIMBACardGenerateRSASMKeyPair(void* talker, uint16_t* sw);
// The mark comes before the key, and both are bytes, so a swapped pair compiles.
ZET_C_API TalkResult NIMBACardGetPublicKey(void* talker, uint8_t mark, uint8_t key, uint8_t* reply,
                                           uint32_t* replyLength, uint16_t* sw);
// In ISO 7816-4 a short Le of 00 asks for up to 256 bytes. The buffer's capacity is given
// separately in replyLength and should suit that meaning.
ZET_C_API TalkResult NIMBACardGetResponse(void* talker, uint8_t le, uint8_t* reply,
                                          uint32_t* replyLength, uint16_t* sw);
// Input and prefix are both counted byte strings, with the prefix second in the list in spite of
// its name; exchanging them compiles.
ZET_C_API TalkResult NIMBACardSign(void* talker, uint8_t key, const uint8_t* input,
                                   uint32_t inputLength, const uint8_t* prefix,
                                   uint32_t prefixLength, uint8_t* reply, uint32_t* replyLength,
                                   uint16_t* sw);
// There is no buffer for the outcome. The card's verdict is in the status word, so look at sw as
// well as at the TalkResult.
ZET_C_API TalkResult NIMBACardVerify(void* talker, uint8_t key, const uint8_t* data,
                                     uint32_t dataLength, const uint8_t* signature,
                                     uint32_t signatureLength, uint16_t* sw);
// The output need not be as long as the input, so size the reply buffer by the key's algorithm and
// not by dataLength.
ZET_C_API TalkResult NIMBACardEncrypt(void* talker, uint8_t key, const uint8_t* data,
                                      uint32_t dataLength, uint8_t* reply, uint32_t* replyLength,
                                      uint16_t* sw);
// The parameter list equals that of NIMBACardEncrypt, so only the name sets the direction. The
// plain text remains in the caller's buffer.
ZET_C_API TalkResult NIMBACardDecrypt(void* talker, uint8_t key, const uint8_t* data,
                                      uint32_t dataLength, uint8_t* reply, uint32_t* replyLength,
                                      uint16_t* sw);
// With 16 bits le can ask for more than 255 bytes, which the one-byte le of NIMBACardGetResponse
// cannot express; replyLength has to offer room for them.
ZET_C_API TalkResult NIMBACardReadBinaryEx(void* talker, uint8_t value, uint16_t le, uint8_t* reply,
                                           uint32_t* replyLength, uint16_t* sw);
// The value has two bytes here and one in NIMBACardReadBinaryEx, so it cannot be carried over
// unchanged: 0x0102 would become 0x02 there.
ZET_C_API TalkResult NIMBACardUpdateBinaryEx(void* talker, uint16_t value, const uint8_t* data,
                                             uint32_t dataLength, uint16_t* sw);
// The byte pair and the 16-bit pair can each be swapped without a compiler error. Neither size can
// exceed 65535.
ZET_C_API TalkResult NIMBACardReallocateBinaryFile(void* talker, uint8_t reference, uint8_t mode,
                                                   uint16_t firstSize, uint16_t secondSize,
                                                   const uint8_t* data, uint32_t dataLength,
                                                   uint16_t* sw);
ZET_C_API TalkResult NIMBACardResetRetryCounter(void* talker, uint8_t key, const uint8_t* first,
                                                uint32_t firstLength, const uint8_t* second,
                                                uint32_t secondLength, uint16_t* sw);
// Here sec has its own length, whereas the creation functions further down take it as a bare
// pointer.
ZET_C_API TalkResult NIMBACardUpdateFileAttributes(void* talker, uint8_t reference,
                                                   const uint8_t* name, uint32_t nameLength,
                                                   const uint8_t* sec, uint32_t secLength,
                                                   uint16_t* sw);
// Same parameter list as NIMBACardUpdateFileAttributes, so only the function's name says that a DF
// is meant.
ZET_C_API TalkResult NIMBACardUpdateDFAttributes(void* talker, uint8_t reference,
                                                 const uint8_t* name, uint32_t nameLength,
                                                 const uint8_t* sec, uint32_t secLength,
                                                 uint16_t* sw);
// The proprietary bytes stand between name and sec, so an argument list for the file or DF version
// does not fit here.
ZET_C_API TalkResult NIMBACardUpdateKeyAttributes(void* talker, uint8_t key, const uint8_t* name,
                                                  uint32_t nameLength, const uint8_t* proprietary,
                                                  uint32_t proprietaryLength, const uint8_t* sec,
                                                  uint32_t secLength, uint16_t* sw);
// The length counts the PIN's bytes without a terminator: for the text 1234 pass 4, not the 5 that
// sizeof gives for the literal.
ZET_C_API TalkResult NIMBACardVerifyPIN(void* talker, uint8_t key, const uint8_t* pin,
                                        uint32_t pinLength, uint16_t* sw);
ZET_C_API TalkResult NIMBACardSecureVerifyPIN(void* talker, uint8_t key, const uint8_t* pin,
                                              uint32_t pinLength, uint16_t* sw);
ZET_C_API TalkResult NIMBACardSecureVerifyPINAndGetTicket(void* talker, uint8_t key,
                                                          const uint8_t* pin, uint32_t pinLength,
                                                          uint8_t* reply, uint32_t* replyLength,
                                                          uint16_t* sw);
// The reply reports its length, but NIMBACardVerifyTicket takes a ticket without one. Check the
// returned count before passing the ticket on.
ZET_C_API TalkResult NIMBACardVerifyPINAndGetTicket(void* talker, uint8_t key, const uint8_t* pin,
                                                    uint32_t pinLength, uint8_t* reply,
                                                    uint32_t* replyLength, uint16_t* sw);
// Only the data is counted; the ticket must be complete, as for NIMBACardExternalAuthTicket.
ZET_C_API TalkResult NIMBACardVerifyTicket(void* talker, uint8_t key, const uint8_t* ticket,
                                           const uint8_t* data, uint32_t dataLength, uint16_t* sw);
ZET_C_API TalkResult NIMBACardVerifyBioTicket(void* talker, uint8_t key, const uint8_t* ticket,
                                              const uint8_t* data, uint32_t dataLength,
                                              uint16_t* sw);
ZET_C_API TalkResult NIMBACardGetSecurityStatus(void* talker, uint8_t* reply, uint32_t* replyLength,
                                                uint16_t* sw);
// Takes a two-byte tag like NIMBACardGetData, but no identifier before it.
ZET_C_API TalkResult NIMBACardGetCapabilities(void* talker, uint16_t tag, uint8_t* reply,
                                              uint32_t* replyLength, uint16_t* sw);
// Object creation. The single-byte arguments of the key and PIN functions are bytes of the new
// object's proprietary information (DO 85), named after what they are there: key type, key
// class, the attempt counter and its maximum (one nibble each), a PIN's unblock counters and its
// rules; a byte with no meaning of its own here is named by its place (proprietaryByte3).
ZET_C_API TalkResult NIMBACardCreateDF(void* talker, uint16_t identifier, uint16_t size,
                                       const uint8_t* name, uint32_t nameLength, const uint8_t* sec,
                                       uint16_t* sw);
// The identifier and the size are neighbours of the same type. Swapping 0x0102 and 256 compiles
// and asks for identifier 0x0100 with size 258.
ZET_C_API TalkResult NIMBACardCreateDOF(void* talker, uint16_t identifier, uint16_t size,
                                        const uint8_t* name, uint32_t nameLength,
                                        const uint8_t* sec, uint16_t* sw);
// The size is 16 bits wide, so a caller with a larger integer must check it first: 65536 would
// arrive as 0. As in the other creation functions, sec has no length, so it must point to the full
// block.
ZET_C_API TalkResult NIMBACardCreateBinary(void* talker, uint16_t identifier, uint16_t size,
                                           const uint8_t* name, uint32_t nameLength,
                                           const uint8_t* sec, uint16_t* sw);
// Only the value goes in; the name, the attempt counters and sec are arguments of
// NIMBACardCreateAESKey alone.
ZET_C_API TalkResult NIMBACardChangeAESKey(void* talker, uint8_t key, const uint8_t* value,
                                           uint32_t valueLength, uint16_t* sw);
// The two attempt counts share one byte of DO 85, so neither can exceed 15. With both at 3 that
// byte is 0x33.
ZET_C_API TalkResult NIMBACardCreateAESKey(void* talker, uint8_t key, uint8_t keyType,
                                           const uint8_t* name, uint32_t nameLength, uint8_t tries,
                                           uint8_t maxTries, const uint8_t* value,
                                           uint32_t valueLength, const uint8_t* sec, uint16_t* sw);
ZET_C_API TalkResult NIMBACardChangeDESKey(void* talker, uint8_t key, const uint8_t* value,
                                           uint32_t valueLength, uint16_t* sw);
// The ticket variant is chosen by calling this function and not by a flag; the arguments are the
// same as for NIMBACardCreateDESKey, and no ticket is passed.
ZET_C_API TalkResult NIMBACardCreateDESKeyWithTicket(void* talker, uint8_t key, uint8_t keyType,
                                                     const uint8_t* name, uint32_t nameLength,
                                                     uint8_t tries, uint8_t maxTries,
                                                     const uint8_t* value, uint32_t valueLength,
                                                     const uint8_t* sec, uint16_t* sw);
// The key type and the value's length are independent arguments, so the caller has to keep them in
// agreement.
ZET_C_API TalkResult NIMBACardCreateDESKey(void* talker, uint8_t key, uint8_t keyType,
                                           const uint8_t* name, uint32_t nameLength, uint8_t tries,
                                           uint8_t maxTries, const uint8_t* value,
                                           uint32_t valueLength, const uint8_t* sec, uint16_t* sw);
// An expression takes no attempt counts, unlike the keys and PINs around it.
ZET_C_API TalkResult NIMBACardCreateLogicalExpression(void* talker, uint8_t key,
                                                      const uint8_t* name, uint32_t nameLength,
                                                      const uint8_t* expression,
                                                      uint32_t expressionLength, const uint8_t* sec,
                                                      uint16_t* sw);
// Takes one PIN only, so the call has no place for a previous value.
ZET_C_API TalkResult NIMBACardChangePIN(void* talker, uint8_t key, const uint8_t* pin,
                                        uint32_t pinLength, uint16_t* sw);
// Eleven single-byte arguments run from tries to maxRepeats. The compiler notices when one is left
// out but not when two are swapped.
ZET_C_API TalkResult NIMBACardCreatePINWithTicketAndSecureVerify(
    void* talker, uint8_t key, const uint8_t* name, uint32_t nameLength, uint8_t tries,
    uint8_t maxTries, uint8_t unblocks, uint8_t minLength, uint8_t maxLength, uint8_t minUpperCase,
    uint8_t proprietaryByte9, uint8_t minDigits, uint8_t minLetters, uint8_t minOthers,
    uint8_t maxRepeats, const uint8_t* pin, uint32_t pinLength, const uint8_t* sec, uint16_t* sw);
// The list is the same as for the function above, so only the name selects the variant.
ZET_C_API TalkResult NIMBACardCreatePINWithTicket(
    void* talker, uint8_t key, const uint8_t* name, uint32_t nameLength, uint8_t tries,
    uint8_t maxTries, uint8_t unblocks, uint8_t minLength, uint8_t maxLength, uint8_t minUpperCase,
    uint8_t proprietaryByte9, uint8_t minDigits, uint8_t minLetters, uint8_t minOthers,
    uint8_t maxRepeats, const uint8_t* pin, uint32_t pinLength, const uint8_t* sec, uint16_t* sw);
// The rules have to agree with one another and with the PIN given beside them. Four digits and
// four letters need a maxLength of at least 8, and a minLength of 6 contradicts a pinLength of 4.
ZET_C_API TalkResult NIMBACardCreatePIN(void* talker, uint8_t key, const uint8_t* name,
                                        uint32_t nameLength, uint8_t tries, uint8_t maxTries,
                                        uint8_t unblocks, uint8_t minLength, uint8_t maxLength,
                                        uint8_t minUpperCase, uint8_t proprietaryByte9,
                                        uint8_t minDigits, uint8_t minLetters, uint8_t minOthers,
                                        uint8_t maxRepeats, const uint8_t* pin, uint32_t pinLength,
                                        const uint8_t* sec, uint16_t* sw);
// Five pointer and length pairs, with no key reference, size or name as in
// NIMBACardCreatePrivateECCKey.
ZET_C_API TalkResult NIMBACardGenerateECCMKeyPair(void* talker, const uint8_t* c1,
                                                  uint32_t c1Length, const uint8_t* c2,
                                                  uint32_t c2Length, const uint8_t* c3,
                                                  uint32_t c3Length, const uint8_t* c4,
                                                  uint32_t c4Length, const uint8_t* c5,
                                                  uint32_t c5Length, uint16_t* sw);
// In ISO 7816-4 a short file identifier in the binary commands leaves 8 bits for the offset, and
// without one there are 15. The 16-bit type is wider than both, so the caller has to mind the
// range.
ZET_C_API TalkResult NIMBACardUpdateBinary(void* talker, uint16_t offset, uint8_t sfi,
                                           const uint8_t* data, uint32_t dataLength, uint16_t* sw);
ZET_C_API TalkResult NIMBACardVerifyBioAndGetTicket(void* talker, uint8_t key, uint8_t finger,
                                                    const uint8_t* data, uint32_t dataLength,
                                                    uint8_t* reply, uint32_t* replyLength,
                                                    uint16_t* sw);
ZET_C_API TalkResult NIMBACardVerifyBio(void* talker, uint8_t key, uint8_t finger,
                                        const uint8_t* data, uint32_t dataLength, uint16_t* sw);
// Three counted strings in a fixed order; private and public data are neighbours of the same type,
// so a swap goes unnoticed by the compiler.
ZET_C_API TalkResult NIMBACardChangeBiometricKey(void* talker, uint8_t key, uint8_t finger,
                                                 const uint8_t* device, uint32_t deviceLength,
                                                 const uint8_t* privateData,
                                                 uint32_t privateDataLength,
                                                 const uint8_t* publicData,
                                                 uint32_t publicDataLength, uint16_t* sw);
// Takes a name, attempt counts and sec in addition to the three strings of
// NIMBACardChangeBiometricKey, but no finger byte.
ZET_C_API TalkResult NIMBACardCreateBiometricKey(
    void* talker, uint8_t key, uint8_t keyType, const uint8_t* name, uint32_t nameLength,
    uint8_t tries, uint8_t maxTries, const uint8_t* device, uint32_t deviceLength,
    const uint8_t* privateData, uint32_t privateDataLength, const uint8_t* publicData,
    uint32_t publicDataLength, const uint8_t* sec, uint16_t* sw);
// The public key comes before the private one. Both are counted byte strings, so a swapped pair
// compiles and puts the private value where the public one belongs.
ZET_C_API TalkResult NIMBACardCreatePrivateECCKey(
    void* talker, uint8_t key, uint16_t size, uint8_t keyClass, uint8_t keyType,
    const uint8_t* name, uint32_t nameLength, uint8_t tries, uint8_t maxTries, const uint8_t* c1,
    uint32_t c1Length, const uint8_t* c2, uint32_t c2Length, const uint8_t* c3, uint32_t c3Length,
    const uint8_t* c4, uint32_t c4Length, const uint8_t* c5, uint32_t c5Length,
    const uint8_t* publicKey, uint32_t publicKeyLength, const uint8_t* privateKey,
    uint32_t privateKeyLength, const uint8_t* sec, uint16_t* sw);
// Same list as above without the two key values, so no private key has to exist in the host's
// memory for this call.
ZET_C_API TalkResult NIMBACardCreateEmptyPrivateECCKey(
    void* talker, uint8_t key, uint16_t size, uint8_t keyClass, uint8_t keyType,
    const uint8_t* name, uint32_t nameLength, uint8_t tries, uint8_t maxTries, const uint8_t* c1,
    uint32_t c1Length, const uint8_t* c2, uint32_t c2Length, const uint8_t* c3, uint32_t c3Length,
    const uint8_t* c4, uint32_t c4Length, const uint8_t* c5, uint32_t c5Length, const uint8_t* sec,
    uint16_t* sw);
// In the ECC functions keyClass comes before keyType; the RSA functions have keyType first and
// then proprietaryByte3. Both are byte pairs, so a copied call compiles with the wrong order.
ZET_C_API TalkResult NIMBACardCreatePublicECCKey(
    void* talker, uint8_t key, uint16_t size, uint8_t keyClass, uint8_t keyType,
    const uint8_t* name, uint32_t nameLength, uint8_t tries, uint8_t maxTries, const uint8_t* c1,
    uint32_t c1Length, const uint8_t* c2, uint32_t c2Length, const uint8_t* c3, uint32_t c3Length,
    const uint8_t* c4, uint32_t c4Length, const uint8_t* c5, uint32_t c5Length,
    const uint8_t* publicKey, uint32_t publicKeyLength, const uint8_t* sec, uint16_t* sw);
// The primes share one pointer and length, as do the partial primes, so the caller joins the parts
// of each block beforehand.
ZET_C_API TalkResult NIMBACardChangePrivateCRTRSAKey(void* talker, uint8_t key, const uint8_t* e,
                                                     uint32_t eLength, const uint8_t* n,
                                                     uint32_t nLength, const uint8_t* primes,
                                                     uint32_t primesLength,
                                                     const uint8_t* partialPrimes,
                                                     uint32_t partialPrimesLength, uint16_t* sw);
// The size is an argument of its own beside four counted strings, so the caller has to keep them
// consistent.
ZET_C_API TalkResult NIMBACardCreatePrivateCRTRSAKey(
    void* talker, uint8_t key, uint16_t size, uint8_t keyType, uint8_t proprietaryByte3,
    const uint8_t* name, uint32_t nameLength, uint8_t tries, uint8_t maxTries, const uint8_t* e,
    uint32_t eLength, const uint8_t* n, uint32_t nLength, const uint8_t* primes,
    uint32_t primesLength, const uint8_t* partialPrimes, uint32_t partialPrimesLength,
    const uint8_t* sec, uint16_t* sw);
// The digit in the name matches the number of counted strings: e, d and n here, d and n in the
// next function.
ZET_C_API TalkResult NIMBACardChangePrivateRSAKey3(void* talker, uint8_t key, const uint8_t* e,
                                                   uint32_t eLength, const uint8_t* d,
                                                   uint32_t dLength, const uint8_t* n,
                                                   uint32_t nLength, uint16_t* sw);
ZET_C_API TalkResult NIMBACardChangePrivateRSAKey2(void* talker, uint8_t key, const uint8_t* d,
                                                   uint32_t dLength, const uint8_t* n,
                                                   uint32_t nLength, uint16_t* sw);
// Needs the same three strings as NIMBACardChangePrivateRSAKey3, placed after the attempt counts
// and before sec.
ZET_C_API TalkResult NIMBACardCreatePrivateRSAKey3(
    void* talker, uint8_t key, uint16_t size, uint8_t keyType, uint8_t proprietaryByte3,
    const uint8_t* name, uint32_t nameLength, uint8_t tries, uint8_t maxTries, const uint8_t* e,
    uint32_t eLength, const uint8_t* d, uint32_t dLength, const uint8_t* n, uint32_t nLength,
    const uint8_t* sec, uint16_t* sw);
ZET_C_API TalkResult NIMBACardCreatePrivateRSAKey2(
    void* talker, uint8_t key, uint16_t size, uint8_t keyType, uint8_t proprietaryByte3,
    const uint8_t* name, uint32_t nameLength, uint8_t tries, uint8_t maxTries, const uint8_t* d,
    uint32_t dLength, const uint8_t* n, uint32_t nLength, const uint8_t* sec, uint16_t* sw);
// This form takes the primes as one block and neither d nor n.
ZET_C_API TalkResult NIMBACardChangePrivateRSAKey(void* talker, uint8_t key, const uint8_t* e,
                                                  uint32_t eLength, const uint8_t* primes,
                                                  uint32_t primesLength, uint16_t* sw);
ZET_C_API TalkResult NIMBACardCreatePrivateRSAKey(void* talker, uint8_t key, uint16_t size,
                                                  uint8_t keyType, uint8_t proprietaryByte3,
                                                  const uint8_t* name, uint32_t nameLength,
                                                  uint8_t tries, uint8_t maxTries, const uint8_t* e,
                                                  uint32_t eLength, const uint8_t* primes,
                                                  uint32_t primesLength, const uint8_t* sec,
                                                  uint16_t* sw);
// The parameter types equal those of NIMBACardChangePrivateRSAKey, where the primes stand in place
// of n. A mix-up compiles, so make sure that no private value is passed here.
ZET_C_API TalkResult NIMBACardChangePublicRSAKey(void* talker, uint8_t key, const uint8_t* e,
                                                 uint32_t eLength, const uint8_t* n,
                                                 uint32_t nLength, uint16_t* sw);
// The types also match NIMBACardCreatePrivateRSAKey, so the compiler cannot tell a public key's
// call from a private one's.
ZET_C_API TalkResult NIMBACardCreatePublicRSAKey(
    void* talker, uint8_t key, uint16_t size, uint8_t keyType, uint8_t proprietaryByte3,
    const uint8_t* name, uint32_t nameLength, uint8_t tries, uint8_t maxTries, const uint8_t* e,
    uint32_t eLength, const uint8_t* n, uint32_t nLength, const uint8_t* sec, uint16_t* sw);
// Here sfi follows the length, while NIMBACardUpdateBinary has it right after the offset. When
// reading in steps, advance the offset by the count returned in replyLength, since a read can
// yield fewer bytes than asked for.
ZET_C_API TalkResult NIMBACardReadBinary(void* talker, uint16_t offset, uint16_t length,
                                         uint8_t sfi, uint8_t* reply, uint32_t* replyLength,
                                         uint16_t* sw);

#endif
