// Exported functions of the NIMBA commands without object template.
#include "card/commands/NIMBACard.h"
#include "card/commands/NIMBACardCommands.h"
#include "card/commands/NIMBACardFrame.h"

// The command class given as template argument decides what is sent; RunCommand takes the talker
// and sw first, then the command's own arguments, of which there are none here. Check both
// results: the return value is a TalkResult code, while sw carries the card's own answer, so
// status bytes 69 82 arrive as 0x6982.
ZET_EXPORT TalkResult NIMBACardActivate(void* talker, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardActivateApdu>(talker, sw);
}

// Has the same signature as NIMBACardActivate, so the command class is the one thing that tells
// the two apart.
ZET_EXPORT TalkResult NIMBACardDeactivate(void* talker, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardDeactivateApdu>(talker, sw);
}

// sw is the last parameter here but goes ahead of data in the call, as it does for each RunCommand
// in these functions.
ZET_EXPORT TalkResult NIMBACardClearSecurityStatus(void* talker, const uint8_t* data,
                                                   uint32_t dataLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardClearSecurityStatusApdu>(talker, sw, data, dataLength);
}

// Takes neither a key nor a ticket, so a caller cannot limit it to one of them.
ZET_EXPORT TalkResult NIMBACardInvalidateAllTickets(void* talker, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardInvalidateAllTicketsApdu>(talker, sw);
}

// identifier and tag are both 16 bits wide, so exchanging them compiles without complaint.
// *replyLength must hold the capacity of reply on entry and is overwritten with the bytes copied;
// set it again before reusing the same variable, or a short answer shrinks the room of the next
// call.
ZET_EXPORT TalkResult NIMBACardGetData(void* talker, uint16_t identifier, uint16_t tag,
                                       uint8_t* reply, uint32_t* replyLength, uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardGetDataApdu>(talker, reply, replyLength, sw,
                                                           identifier, tag);
}

// tag is one byte, unlike the 16-bit tag of NIMBACardGetData. A caller passing 0x5F50 would have
// it narrowed to 0x50 before this function sees it.
ZET_EXPORT TalkResult NIMBACardPutData(void* talker, uint8_t tag, const uint8_t* data,
                                       uint32_t dataLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardPutDataApdu>(talker, sw, tag, data, dataLength);
}

// Sends through RunReplyCommand, which takes the reply buffer, its length and sw before the
// command's arguments; aid and aidLength therefore come last in the call though they come first in
// the signature.
ZET_EXPORT TalkResult NIMBACardSelectApplet(void* talker, const uint8_t* aid, uint32_t aidLength,
                                            uint8_t* reply, uint32_t* replyLength, uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardSelectAppletApdu>(talker, reply, replyLength, sw, aid,
                                                                aidLength);
}

// data and second are two separate blocks, each followed by its own length. Both pairs have the
// same types, so their order is the only thing that keeps them apart.
ZET_EXPORT TalkResult NIMBACardExternalAuth(void* talker, uint8_t key, const uint8_t* data,
                                            uint32_t dataLength, const uint8_t* second,
                                            uint32_t secondLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardExternalAuthApdu>(talker, sw, key, data, dataLength,
                                                           second, secondLength);
}

// Unlike NIMBACardExternalAuth it takes a single data block and hands response data back, so it
// needs a reply buffer and a capacity in *replyLength.
ZET_EXPORT TalkResult NIMBACardExternalAuthAndGetTicket(void* talker, uint8_t key,
                                                        const uint8_t* data, uint32_t dataLength,
                                                        uint8_t* reply, uint32_t* replyLength,
                                                        uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardExternalAuthAndGetTicketApdu>(
        talker, reply, replyLength, sw, key, data, dataLength);
}

// ticket comes without a length, so this function cannot tell the command class how many bytes are
// readable there. The caller must pass a complete ticket; dataLength belongs to data alone.
ZET_EXPORT TalkResult NIMBACardExternalAuthTicket(void* talker, uint8_t key, const uint8_t* ticket,
                                                  const uint8_t* data, uint32_t dataLength,
                                                  uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardExternalAuthTicketApdu>(talker, sw, key, ticket, data,
                                                                 dataLength);
}

// Takes the same key and two blocks as NIMBACardExternalAuth, in the same order, but also returns
// response data.
ZET_EXPORT TalkResult NIMBACardInternalAuth(void* talker, uint8_t key, const uint8_t* data,
                                            uint32_t dataLength, const uint8_t* second,
                                            uint32_t secondLength, uint8_t* reply,
                                            uint32_t* replyLength, uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardInternalAuthApdu>(
        talker, reply, replyLength, sw, key, data, dataLength, second, secondLength);
}

// The key number is the whole input: no PIN or other proof is passed along with it.
ZET_EXPORT TalkResult NIMBACardUnlockKey(void* talker, uint8_t key, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardUnlockKeyApdu>(talker, sw, key);
}

// a, b and c are forwarded in the order given. All three are single bytes, so a changed order here
// or in a caller goes unnoticed by the compiler.
ZET_EXPORT TalkResult NIMBACardGetECCPublicData(void* talker, uint8_t a, uint8_t b, uint8_t c,
                                                uint8_t* reply, uint32_t* replyLength, uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardGetECCPublicDataApdu>(talker, reply, replyLength, sw,
                                                                    a, b, c);
}

// The response is copied into the caller's reply buffer and stays there. The talker wipes the
// buffers it owns, not this one, so the caller must clear it if the content is secret.
ZET_EXPORT TalkResult NIMBACardEstablishSharedSecret(void* talker, uint8_t key, const uint8_t* data,
                                                     uint32_t dataLength, uint8_t* reply,
                                                     uint32_t* replyLength, uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardEstablishSharedSecretApdu>(talker, reply, replyLength,
                                                                         sw, key, data, dataLength);
}

// Takes two selector bytes where NIMBACardGetECCPublicData takes three; both are forwarded in
// order.
ZET_EXPORT TalkResult NIMBACardGetBioPublicData(void* talker, uint8_t a, uint8_t b, uint8_t* reply,
                                                uint32_t* replyLength, uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardGetBioPublicDataApdu>(talker, reply, replyLength, sw,
                                                                    a, b);
}

// fingers is a byte array with its own count in fingersLength, separate from the key number before
// it.
ZET_EXPORT TalkResult NIMBACardDeleteBioFingers(void* talker, uint8_t key, const uint8_t* fingers,
                                                uint32_t fingersLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardDeleteBioFingersApdu>(talker, sw, key, fingers,
                                                               fingersLength);
}

// p1 reaches the command class as given, with no range check at this level.
ZET_EXPORT TalkResult NIMBACardListFiles(void* talker, uint8_t p1, uint8_t* reply,
                                         uint32_t* replyLength, uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardListFilesApdu>(talker, reply, replyLength, sw, p1);
}

// algorithm comes before key, and both are single bytes: a call with 1, 2 means algorithm 1 and
// key 2. There is no reply buffer, so nothing but the status word comes back from the card.
ZET_EXPORT TalkResult NIMBACardGenerateKeyPair(void* talker, uint8_t algorithm, uint8_t key,
                                               const uint8_t* data, uint32_t dataLength,
                                               uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardGenerateKeyPairApdu>(talker, sw, algorithm, key, data,
                                                              dataLength);
}

// The command class is named NIMBACardGenerateSMKeyPairApdu, without the RSA of this function's
// name; search for that name to find the command. No parameter selects a key or a size.
ZET_EXPORT TalkResult NIMBACardGenerateRSASMKeyPair(void* talker, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardGenerateSMKeyPairApdu>(talker, sw);
}

// mark comes before key, and as both are bytes a swapped call still compiles.
ZET_EXPORT TalkResult NIMBACardGetPublicKey(void* talker, uint8_t mark, uint8_t key, uint8_t* reply,
                                            uint32_t* replyLength, uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardGetPublicKeyApdu>(talker, reply, replyLength, sw,
                                                                mark, key);
}

// Seldom needed with PcscTalker: its transmit already follows a 61xx answer with GET RESPONSE and
// gathers the pieces, so the other reply functions receive the joined data.
ZET_EXPORT TalkResult NIMBACardGetResponse(void* talker, uint8_t le, uint8_t* reply,
                                           uint32_t* replyLength, uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardGetResponseApdu>(talker, reply, replyLength, sw, le);
}

// input goes before prefix, both here and in the call, although a prefix might be expected first.
// Each pointer must stay next to its own length.
ZET_EXPORT TalkResult NIMBACardSign(void* talker, uint8_t key, const uint8_t* input,
                                    uint32_t inputLength, const uint8_t* prefix,
                                    uint32_t prefixLength, uint8_t* reply, uint32_t* replyLength,
                                    uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardSignApdu>(talker, reply, replyLength, sw, key, input,
                                                        inputLength, prefix, prefixLength);
}

// Takes the data first and the signature second. No reply buffer is involved, so the outcome of
// the check has to be read from sw; a TalkResult of success alone does not say that the signature
// matched.
ZET_EXPORT TalkResult NIMBACardVerify(void* talker, uint8_t key, const uint8_t* data,
                                      uint32_t dataLength, const uint8_t* signature,
                                      uint32_t signatureLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardVerifyApdu>(talker, sw, key, data, dataLength, signature,
                                                     signatureLength);
}

// *replyLength must state the room for the response, which is a different figure from dataLength.
ZET_EXPORT TalkResult NIMBACardEncrypt(void* talker, uint8_t key, const uint8_t* data,
                                       uint32_t dataLength, uint8_t* reply, uint32_t* replyLength,
                                       uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardEncryptApdu>(talker, reply, replyLength, sw, key,
                                                           data, dataLength);
}

// Same shape as NIMBACardEncrypt with another command class. The reply may hold deciphered data in
// the caller's own memory, and wiping that memory is the caller's task.
ZET_EXPORT TalkResult NIMBACardDecrypt(void* talker, uint8_t key, const uint8_t* data,
                                       uint32_t dataLength, uint8_t* reply, uint32_t* replyLength,
                                       uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardDecryptApdu>(talker, reply, replyLength, sw, key,
                                                           data, dataLength);
}

// le is 16 bits wide, so it can ask for up to 65535 bytes, but value is a single byte here and 16
// bits in NIMBACardUpdateBinaryEx: 0x0102 fits there and would be narrowed to 0x02 here.
ZET_EXPORT TalkResult NIMBACardReadBinaryEx(void* talker, uint8_t value, uint16_t le,
                                            uint8_t* reply, uint32_t* replyLength, uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardReadBinaryExApdu>(talker, reply, replyLength, sw,
                                                                value, le);
}

// value keeps its full 16 bits on the way to the command class.
ZET_EXPORT TalkResult NIMBACardUpdateBinaryEx(void* talker, uint16_t value, const uint8_t* data,
                                              uint32_t dataLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardUpdateBinaryExApdu>(talker, sw, value, data, dataLength);
}

// reference and mode are adjacent bytes, and firstSize and secondSize adjacent 16-bit numbers, so
// neither pair is protected by its types. Each size ends at 65535; a caller's 65536 would arrive
// as 0.
ZET_EXPORT TalkResult NIMBACardReallocateBinaryFile(void* talker, uint8_t reference, uint8_t mode,
                                                    uint16_t firstSize, uint16_t secondSize,
                                                    const uint8_t* data, uint32_t dataLength,
                                                    uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardReallocateBinaryFileApdu>(
        talker, sw, reference, mode, firstSize, secondSize, data, dataLength);
}

// first and second are forwarded in the caller's order, each with its length. Both may be secrets:
// the parameters are const, so the caller's copies are left as they were.
ZET_EXPORT TalkResult NIMBACardResetRetryCounter(void* talker, uint8_t key, const uint8_t* first,
                                                 uint32_t firstLength, const uint8_t* second,
                                                 uint32_t secondLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardResetRetryCounterApdu>(talker, sw, key, first, firstLength,
                                                                second, secondLength);
}

// name and sec are independent blocks with separate lengths; reference is the byte that picks the
// target.
ZET_EXPORT TalkResult NIMBACardUpdateFileAttributes(void* talker, uint8_t reference,
                                                    const uint8_t* name, uint32_t nameLength,
                                                    const uint8_t* sec, uint32_t secLength,
                                                    uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardUpdateFileAttributesApdu>(talker, sw, reference, name,
                                                                   nameLength, sec, secLength);
}

// Takes exactly the parameters of NIMBACardUpdateFileAttributes, so calling the wrong one of the
// two compiles and sends a different command.
ZET_EXPORT TalkResult NIMBACardUpdateDFAttributes(void* talker, uint8_t reference,
                                                  const uint8_t* name, uint32_t nameLength,
                                                  const uint8_t* sec, uint32_t secLength,
                                                  uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardUpdateDFAttributesApdu>(talker, sw, reference, name,
                                                                 nameLength, sec, secLength);
}

// Has a third block, proprietary, between name and sec. A caller adapted from the file or DF
// variant must insert it there, not at the end.
ZET_EXPORT TalkResult NIMBACardUpdateKeyAttributes(void* talker, uint8_t key, const uint8_t* name,
                                                   uint32_t nameLength, const uint8_t* proprietary,
                                                   uint32_t proprietaryLength, const uint8_t* sec,
                                                   uint32_t secLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardUpdateKeyAttributesApdu>(
        talker, sw, key, name, nameLength, proprietary, proprietaryLength, sec, secLength);
}

// A wrong PIN is the card's answer, not an exception, so look at sw as well as the result: status
// bytes 63 C2 arrive as 0x63C2. PcscTalker wipes its own copy of the command, but pin is const and
// remains in the caller's memory.
ZET_EXPORT TalkResult NIMBACardVerifyPIN(void* talker, uint8_t key, const uint8_t* pin,
                                         uint32_t pinLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardVerifyPINApdu>(talker, sw, key, pin, pinLength);
}

// Interchangeable with NIMBACardVerifyPIN as far as the compiler is concerned, but it sends
// another command class.
ZET_EXPORT TalkResult NIMBACardSecureVerifyPIN(void* talker, uint8_t key, const uint8_t* pin,
                                               uint32_t pinLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardSecureVerifyPINApdu>(talker, sw, key, pin, pinLength);
}

// Adds a reply buffer to the parameters of NIMBACardSecureVerifyPIN; the bytes copied are counted
// in *replyLength, the status word is given separately in sw.
ZET_EXPORT TalkResult NIMBACardSecureVerifyPINAndGetTicket(void* talker, uint8_t key,
                                                           const uint8_t* pin, uint32_t pinLength,
                                                           uint8_t* reply, uint32_t* replyLength,
                                                           uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardSecureVerifyPINAndGetTicketApdu>(
        talker, reply, replyLength, sw, key, pin, pinLength);
}

// The non-Secure counterpart of the function above: same parameters, different command class.
ZET_EXPORT TalkResult NIMBACardVerifyPINAndGetTicket(void* talker, uint8_t key, const uint8_t* pin,
                                                     uint32_t pinLength, uint8_t* reply,
                                                     uint32_t* replyLength, uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardVerifyPINAndGetTicketApdu>(talker, reply, replyLength,
                                                                         sw, key, pin, pinLength);
}

// As in NIMBACardExternalAuthTicket, ticket has no length of its own, and dataLength does not
// cover it. A buffer shorter than the command class reads would be overrun.
ZET_EXPORT TalkResult NIMBACardVerifyTicket(void* talker, uint8_t key, const uint8_t* ticket,
                                            const uint8_t* data, uint32_t dataLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardVerifyTicketApdu>(talker, sw, key, ticket, data,
                                                           dataLength);
}

// Differs from NIMBACardVerifyTicket by its command class alone; the same demand for a complete
// ticket applies.
ZET_EXPORT TalkResult NIMBACardVerifyBioTicket(void* talker, uint8_t key, const uint8_t* ticket,
                                               const uint8_t* data, uint32_t dataLength,
                                               uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardVerifyBioTicketApdu>(talker, sw, key, ticket, data,
                                                              dataLength);
}

// The command has no arguments of its own, so the call ends with sw after the three common reply
// parameters.
ZET_EXPORT TalkResult NIMBACardGetSecurityStatus(void* talker, uint8_t* reply,
                                                 uint32_t* replyLength, uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardGetSecurityStatusApdu>(talker, reply, replyLength,
                                                                     sw);
}

// tag is passed on with all its 16 bits, as in NIMBACardGetData but without an identifier before
// it.
ZET_EXPORT TalkResult NIMBACardGetCapabilities(void* talker, uint16_t tag, uint8_t* reply,
                                               uint32_t* replyLength, uint16_t* sw)
{
    return NIMBALib::RunReplyCommand<NIMBACardGetCapabilitiesApdu>(talker, reply, replyLength, sw,
                                                                   tag);
}

// Five blocks, c1 to c5, each with its length directly after it. All pairs share the same types,
// so a pair left in the wrong place compiles and sends the wrong block; keep the order in step
// with the command class.
ZET_EXPORT TalkResult NIMBACardGenerateECCMKeyPair(void* talker, const uint8_t* c1,
                                                   uint32_t c1Length, const uint8_t* c2,
                                                   uint32_t c2Length, const uint8_t* c3,
                                                   uint32_t c3Length, const uint8_t* c4,
                                                   uint32_t c4Length, const uint8_t* c5,
                                                   uint32_t c5Length, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardGenerateECCMKeyPairApdu>(
        talker, sw, c1, c1Length, c2, c2Length, c3, c3Length, c4, c4Length, c5, c5Length);
}

// offset is 16 bits wide, so a write can start no further than byte 65535. sfi follows offset
// directly here, while NIMBACardReadBinary has length between them.
ZET_EXPORT TalkResult NIMBACardUpdateBinary(void* talker, uint16_t offset, uint8_t sfi,
                                            const uint8_t* data, uint32_t dataLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardUpdateBinaryApdu>(talker, sw, offset, sfi, data,
                                                           dataLength);
}

// *replyLength comes back as the bytes copied, which is what a caller reading on should add to
// offset: 200 bytes from offset 0 make the next offset 200, even if length asked for more. Restore
// *replyLength to the buffer's capacity before that next call.
ZET_EXPORT TalkResult NIMBACardReadBinary(void* talker, uint16_t offset, uint16_t length,
                                          uint8_t sfi, uint8_t* reply, uint32_t* replyLength,
                                          uint16_t* sw)
{
    // offset and length are both 16 bits wide, so their order in this call is not checked by the
    // compiler.
    return NIMBALib::RunReplyCommand<NIMBACardReadBinaryApdu>(talker, reply, replyLength, sw,
                                                              offset, length, sfi);
}
