// Exported functions of the NIMBA object-creation, value-change and fingerprint commands.
#include "card/commands/NIMBACard.h"
#include "card/commands/NIMBACardFrame.h"
#include "card/commands/NIMBACardObjectCommands.h"

// Turns flat argument lists into single card commands that create files, keys and PINs, replace
// key and PIN values or check a fingerprint. Each function only picks a command class and hands
// its arguments to a frame template, which checks the talker and output pointers, builds the
// command on the stack, sends it and stores the status word. The remaining arguments reach the
// constructor by position, in the order of the parameter list. A result of kTalkOK says that the
// exchange took place, while the card's own verdict is in sw, so callers have to look at both.
ZET_EXPORT TalkResult NIMBACardCreateDF(void* talker, uint16_t identifier, uint16_t size,
                                        const uint8_t* name, uint32_t nameLength,
                                        const uint8_t* sec, uint16_t* sw)
{
    // sw moves from last place to second because the frame uses talker and sw itself and forwards
    // only the rest to the constructor. talker is tested first, so with both pointers null the
    // result is kTalkNullHandle, not kTalkBadArgument.
    return NIMBALib::RunCommand<NIMBACardCreateDFApdu>(talker, sw, identifier, size, name,
                                                       nameLength, sec);
}

// The parameters match those of NIMBACardCreateDF and NIMBACardCreateBinary, so the class named in
// the template argument alone decides which kind of object the card is asked to create.
ZET_EXPORT TalkResult NIMBACardCreateDOF(void* talker, uint16_t identifier, uint16_t size,
                                         const uint8_t* name, uint32_t nameLength,
                                         const uint8_t* sec, uint16_t* sw)
{
    // sw is written only after send has returned 0. If building or sending the command fails, the
    // caller's variable keeps its old value and must not be taken for an answer of the card.
    return NIMBALib::RunCommand<NIMBACardCreateDOFApdu>(talker, sw, identifier, size, name,
                                                        nameLength, sec);
}

// Unlike name, sec is a bare pointer without a length. The command class alone decides how many
// bytes it reads there, so the caller's buffer must be at least that long.
ZET_EXPORT TalkResult NIMBACardCreateBinary(void* talker, uint16_t identifier, uint16_t size,
                                            const uint8_t* name, uint32_t nameLength,
                                            const uint8_t* sec, uint16_t* sw)
{
    // identifier and size are both uint16_t and stand side by side, so swapping them would still
    // compile: a call with 0x5001 and 0x0010 would then ask for identifier 0x0010 and size 0x5001.
    return NIMBALib::RunCommand<NIMBACardCreateBinaryApdu>(talker, sw, identifier, size, name,
                                                           nameLength, sec);
}

// Carries the key reference and the new value only. Name, try counters and sec are parameters of
// NIMBACardCreateAESKey and cannot be given here.
ZET_EXPORT TalkResult NIMBACardChangeAESKey(void* talker, uint8_t key, const uint8_t* value,
                                            uint32_t valueLength, uint16_t* sw)
{
    // The frame is noexcept and turns exceptions into result codes: the error classes it lists are
    // mapped, and anything else, such as std::bad_alloc, gives 1. Callers therefore see no
    // exception from this call.
    return NIMBALib::RunCommand<NIMBACardChangeAESKeyApdu>(talker, sw, key, value, valueLength);
}

// tries and maxTries are passed on as given and are not compared with each other here.
ZET_EXPORT TalkResult NIMBACardCreateAESKey(void* talker, uint8_t key, uint8_t keyType,
                                            const uint8_t* name, uint32_t nameLength, uint8_t tries,
                                            uint8_t maxTries, const uint8_t* value,
                                            uint32_t valueLength, const uint8_t* sec, uint16_t* sw)
{
    // Forwarding is by position, and name and value have the same pointer and length types. Each
    // pointer must stay next to its own length, or the constructor would combine one buffer with
    // the size of the other.
    return NIMBALib::RunCommand<NIMBACardCreateAESKeyApdu>(
        talker, sw, key, keyType, name, nameLength, tries, maxTries, value, valueLength, sec);
}

ZET_EXPORT TalkResult NIMBACardChangeDESKey(void* talker, uint8_t key, const uint8_t* value,
                                            uint32_t valueLength, uint16_t* sw)
{
    // Only the pointer to the key bytes is forwarded through the frame. The caller's buffer must
    // stay valid until the function returns; the command object is gone by then.
    return NIMBALib::RunCommand<NIMBACardChangeDESKeyApdu>(talker, sw, key, value, valueLength);
}

// Takes the same arguments as NIMBACardCreateDESKey, and no parameter asks for the ticket variant,
// so the caller chooses it by calling this function. Only the status word comes back, no reply
// data.
ZET_EXPORT TalkResult NIMBACardCreateDESKeyWithTicket(void* talker, uint8_t key, uint8_t keyType,
                                                      const uint8_t* name, uint32_t nameLength,
                                                      uint8_t tries, uint8_t maxTries,
                                                      const uint8_t* value, uint32_t valueLength,
                                                      const uint8_t* sec, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardCreateDESKeyWithTicketApdu>(
        talker, sw, key, keyType, name, nameLength, tries, maxTries, value, valueLength, sec);
}

ZET_EXPORT TalkResult NIMBACardCreateDESKey(void* talker, uint8_t key, uint8_t keyType,
                                            const uint8_t* name, uint32_t nameLength, uint8_t tries,
                                            uint8_t maxTries, const uint8_t* value,
                                            uint32_t valueLength, const uint8_t* sec, uint16_t* sw)
{
    // Any nonzero result of send becomes kTalkTransmitFailed; the original number is not handed to
    // the caller.
    return NIMBALib::RunCommand<NIMBACardCreateDESKeyApdu>(
        talker, sw, key, keyType, name, nameLength, tries, maxTries, value, valueLength, sec);
}

// expression is forwarded as raw bytes with its length and is not parsed here. There are no try
// counters, unlike in the key and PIN creation functions.
ZET_EXPORT TalkResult NIMBACardCreateLogicalExpression(void* talker, uint8_t key,
                                                       const uint8_t* name, uint32_t nameLength,
                                                       const uint8_t* expression,
                                                       uint32_t expressionLength,
                                                       const uint8_t* sec, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardCreateLogicalExpressionApdu>(
        talker, sw, key, name, nameLength, expression, expressionLength, sec);
}

// The PIN is counted by pinLength, not ended by a zero. For the text "1234" the caller passes 4;
// passing 5 would hand over the terminator as a fifth byte. There is no parameter for the old PIN.
ZET_EXPORT TalkResult NIMBACardChangePIN(void* talker, uint8_t key, const uint8_t* pin,
                                         uint32_t pinLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardChangePINApdu>(talker, sw, key, pin, pinLength);
}

// Eleven uint8_t parameters stand in a row from tries to maxRepeats, so the compiler cannot notice
// two of them exchanged. proprietaryByte9 sits in the middle, between minUpperCase and minDigits,
// and must be supplied even by callers who only care about the limits around it.
ZET_EXPORT TalkResult NIMBACardCreatePINWithTicketAndSecureVerify(
    void* talker, uint8_t key, const uint8_t* name, uint32_t nameLength, uint8_t tries,
    uint8_t maxTries, uint8_t unblocks, uint8_t minLength, uint8_t maxLength, uint8_t minUpperCase,
    uint8_t proprietaryByte9, uint8_t minDigits, uint8_t minLetters, uint8_t minOthers,
    uint8_t maxRepeats, const uint8_t* pin, uint32_t pinLength, const uint8_t* sec, uint16_t* sw)
{
    // The limits are forwarded without comparison. With minLength 4 and maxLength 8 exchanged by
    // mistake, the constructor would receive a minimum of 8 and a maximum of 4.
    return NIMBALib::RunCommand<NIMBACardCreatePINWithTicketAndSecureVerifyApdu>(
        talker, sw, key, name, nameLength, tries, maxTries, unblocks, minLength, maxLength,
        minUpperCase, proprietaryByte9, minDigits, minLetters, minOthers, maxRepeats, pin,
        pinLength, sec);
}

ZET_EXPORT TalkResult NIMBACardCreatePINWithTicket(
    void* talker, uint8_t key, const uint8_t* name, uint32_t nameLength, uint8_t tries,
    uint8_t maxTries, uint8_t unblocks, uint8_t minLength, uint8_t maxLength, uint8_t minUpperCase,
    uint8_t proprietaryByte9, uint8_t minDigits, uint8_t minLetters, uint8_t minOthers,
    uint8_t maxRepeats, const uint8_t* pin, uint32_t pinLength, const uint8_t* sec, uint16_t* sw)
{
    // Of the nineteen parameters seventeen reach the constructor; talker and sw stay with the
    // frame. The list is the same for all three PIN creation functions, so a new policy byte has
    // to be added at the same place in each if they are to stay interchangeable.
    return NIMBALib::RunCommand<NIMBACardCreatePINWithTicketApdu>(
        talker, sw, key, name, nameLength, tries, maxTries, unblocks, minLength, maxLength,
        minUpperCase, proprietaryByte9, minDigits, minLetters, minOthers, maxRepeats, pin,
        pinLength, sec);
}

ZET_EXPORT TalkResult NIMBACardCreatePIN(void* talker, uint8_t key, const uint8_t* name,
                                         uint32_t nameLength, uint8_t tries, uint8_t maxTries,
                                         uint8_t unblocks, uint8_t minLength, uint8_t maxLength,
                                         uint8_t minUpperCase, uint8_t proprietaryByte9,
                                         uint8_t minDigits, uint8_t minLetters, uint8_t minOthers,
                                         uint8_t maxRepeats, const uint8_t* pin, uint32_t pinLength,
                                         const uint8_t* sec, uint16_t* sw)
{
    // A refusal by the card is not an error result. If send returns 0 and the status word is 69
    // 82, *sw becomes 0x6982 and the function still returns kTalkOK.
    return NIMBALib::RunCommand<NIMBACardCreatePINApdu>(
        talker, sw, key, name, nameLength, tries, maxTries, unblocks, minLength, maxLength,
        minUpperCase, proprietaryByte9, minDigits, minLetters, minOthers, maxRepeats, pin,
        pinLength, sec);
}

// Also returns response data. *replyLength must hold the capacity of reply before the call, and a
// null reply or replyLength gives kTalkBadArgument before a command is built, so nothing is sent.
ZET_EXPORT TalkResult NIMBACardVerifyBioAndGetTicket(void* talker, uint8_t key, uint8_t finger,
                                                     const uint8_t* data, uint32_t dataLength,
                                                     uint8_t* reply, uint32_t* replyLength,
                                                     uint16_t* sw)
{
    // This template expects reply, replyLength and sw right after talker. sw is stored before the
    // reply is copied, so it is valid even when the buffer is too small: with a capacity of 8 and
    // 20 bytes of response, 8 bytes are copied, the result is 27 and sw still holds the card's
    // status.
    return NIMBALib::RunReplyCommand<NIMBACardVerifyBioAndGetTicketApdu>(
        talker, reply, replyLength, sw, key, finger, data, dataLength);
}

// Uses the frame without a reply, so response data would not reach the caller. The outcome of the
// comparison has to be read from sw, not from the result code.
ZET_EXPORT TalkResult NIMBACardVerifyBio(void* talker, uint8_t key, uint8_t finger,
                                         const uint8_t* data, uint32_t dataLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardVerifyBioApdu>(talker, sw, key, finger, data, dataLength);
}

// Replaces three separate values in one command, each with its own length. The pairs are forwarded
// as they are, without a null or length check at this level.
ZET_EXPORT TalkResult NIMBACardChangeBiometricKey(void* talker, uint8_t key, uint8_t finger,
                                                  const uint8_t* device, uint32_t deviceLength,
                                                  const uint8_t* privateData,
                                                  uint32_t privateDataLength,
                                                  const uint8_t* publicData,
                                                  uint32_t publicDataLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardChangeBiometricKeyApdu>(
        talker, sw, key, finger, device, deviceLength, privateData, privateDataLength, publicData,
        publicDataLength);
}

// The byte after key is keyType here but finger in NIMBACardChangeBiometricKey. Both are uint8_t,
// so arguments copied from one call to the other compile with a different meaning.
ZET_EXPORT TalkResult NIMBACardCreateBiometricKey(
    void* talker, uint8_t key, uint8_t keyType, const uint8_t* name, uint32_t nameLength,
    uint8_t tries, uint8_t maxTries, const uint8_t* device, uint32_t deviceLength,
    const uint8_t* privateData, uint32_t privateDataLength, const uint8_t* publicData,
    uint32_t publicDataLength, const uint8_t* sec, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardCreateBiometricKeyApdu>(
        talker, sw, key, keyType, name, nameLength, tries, maxTries, device, deviceLength,
        privateData, privateDataLength, publicData, publicDataLength, sec);
}

// The public key comes before the private key, the reverse of NIMBACardCreateBiometricKey, where
// privateData precedes publicData.
ZET_EXPORT TalkResult NIMBACardCreatePrivateECCKey(
    void* talker, uint8_t key, uint16_t size, uint8_t keyClass, uint8_t keyType,
    const uint8_t* name, uint32_t nameLength, uint8_t tries, uint8_t maxTries, const uint8_t* c1,
    uint32_t c1Length, const uint8_t* c2, uint32_t c2Length, const uint8_t* c3, uint32_t c3Length,
    const uint8_t* c4, uint32_t c4Length, const uint8_t* c5, uint32_t c5Length,
    const uint8_t* publicKey, uint32_t publicKeyLength, const uint8_t* privateKey,
    uint32_t privateKeyLength, const uint8_t* sec, uint16_t* sw)
{
    // keyClass comes first after size and keyType second. The RSA creation functions have keyType
    // first and proprietaryByte3 second, so these two bytes cannot be carried over between the
    // families by position.
    return NIMBALib::RunCommand<NIMBACardCreatePrivateECCKeyApdu>(
        talker, sw, key, size, keyClass, keyType, name, nameLength, tries, maxTries, c1, c1Length,
        c2, c2Length, c3, c3Length, c4, c4Length, c5, c5Length, publicKey, publicKeyLength,
        privateKey, privateKeyLength, sec);
}

// Has the parameters of NIMBACardCreatePrivateECCKey without the publicKey and privateKey pairs,
// so the caller supplies no key value; c1 to c5 are still passed.
ZET_EXPORT TalkResult NIMBACardCreateEmptyPrivateECCKey(
    void* talker, uint8_t key, uint16_t size, uint8_t keyClass, uint8_t keyType,
    const uint8_t* name, uint32_t nameLength, uint8_t tries, uint8_t maxTries, const uint8_t* c1,
    uint32_t c1Length, const uint8_t* c2, uint32_t c2Length, const uint8_t* c3, uint32_t c3Length,
    const uint8_t* c4, uint32_t c4Length, const uint8_t* c5, uint32_t c5Length, const uint8_t* sec,
    uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardCreateEmptyPrivateECCKeyApdu>(
        talker, sw, key, size, keyClass, keyType, name, nameLength, tries, maxTries, c1, c1Length,
        c2, c2Length, c3, c3Length, c4, c4Length, c5, c5Length, sec);
}

ZET_EXPORT TalkResult NIMBACardCreatePublicECCKey(
    void* talker, uint8_t key, uint16_t size, uint8_t keyClass, uint8_t keyType,
    const uint8_t* name, uint32_t nameLength, uint8_t tries, uint8_t maxTries, const uint8_t* c1,
    uint32_t c1Length, const uint8_t* c2, uint32_t c2Length, const uint8_t* c3, uint32_t c3Length,
    const uint8_t* c4, uint32_t c4Length, const uint8_t* c5, uint32_t c5Length,
    const uint8_t* publicKey, uint32_t publicKeyLength, const uint8_t* sec, uint16_t* sw)
{
    // With no private key in the list, sec follows publicKeyLength directly. The try counters are
    // forwarded for a public key too.
    return NIMBALib::RunCommand<NIMBACardCreatePublicECCKeyApdu>(
        talker, sw, key, size, keyClass, keyType, name, nameLength, tries, maxTries, c1, c1Length,
        c2, c2Length, c3, c3Length, c4, c4Length, c5, c5Length, publicKey, publicKeyLength, sec);
}

// Takes e, n, primes and partialPrimes but no d. primes and partialPrimes are each one buffer with
// one total length; how the bytes divide is left to the command class.
ZET_EXPORT TalkResult NIMBACardChangePrivateCRTRSAKey(void* talker, uint8_t key, const uint8_t* e,
                                                      uint32_t eLength, const uint8_t* n,
                                                      uint32_t nLength, const uint8_t* primes,
                                                      uint32_t primesLength,
                                                      const uint8_t* partialPrimes,
                                                      uint32_t partialPrimesLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardChangePrivateCRTRSAKeyApdu>(
        talker, sw, key, e, eLength, n, nLength, primes, primesLength, partialPrimes,
        partialPrimesLength);
}

ZET_EXPORT TalkResult NIMBACardCreatePrivateCRTRSAKey(
    void* talker, uint8_t key, uint16_t size, uint8_t keyType, uint8_t proprietaryByte3,
    const uint8_t* name, uint32_t nameLength, uint8_t tries, uint8_t maxTries, const uint8_t* e,
    uint32_t eLength, const uint8_t* n, uint32_t nLength, const uint8_t* primes,
    uint32_t primesLength, const uint8_t* partialPrimes, uint32_t partialPrimesLength,
    const uint8_t* sec, uint16_t* sw)
{
    // The four value pairs stand between maxTries and sec in the same order as in
    // NIMBACardChangePrivateCRTRSAKey, so both calls can be fed from the same variables.
    return NIMBALib::RunCommand<NIMBACardCreatePrivateCRTRSAKeyApdu>(
        talker, sw, key, size, keyType, proprietaryByte3, name, nameLength, tries, maxTries, e,
        eLength, n, nLength, primes, primesLength, partialPrimes, partialPrimesLength, sec);
}

// Takes three values, with d between e and n. NIMBACardChangePrivateRSAKey2 takes the last two of
// them.
ZET_EXPORT TalkResult NIMBACardChangePrivateRSAKey3(void* talker, uint8_t key, const uint8_t* e,
                                                    uint32_t eLength, const uint8_t* d,
                                                    uint32_t dLength, const uint8_t* n,
                                                    uint32_t nLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardChangePrivateRSAKey3Apdu>(talker, sw, key, e, eLength, d,
                                                                   dLength, n, nLength);
}

ZET_EXPORT TalkResult NIMBACardChangePrivateRSAKey2(void* talker, uint8_t key, const uint8_t* d,
                                                    uint32_t dLength, const uint8_t* n,
                                                    uint32_t nLength, uint16_t* sw)
{
    // The first pair after key is d, whereas the other RSA change functions start with e. Since
    // both are a pointer and a length, an exponent e passed here would be forwarded as d.
    return NIMBALib::RunCommand<NIMBACardChangePrivateRSAKey2Apdu>(talker, sw, key, d, dLength, n,
                                                                   nLength);
}

ZET_EXPORT TalkResult NIMBACardCreatePrivateRSAKey3(
    void* talker, uint8_t key, uint16_t size, uint8_t keyType, uint8_t proprietaryByte3,
    const uint8_t* name, uint32_t nameLength, uint8_t tries, uint8_t maxTries, const uint8_t* e,
    uint32_t eLength, const uint8_t* d, uint32_t dLength, const uint8_t* n, uint32_t nLength,
    const uint8_t* sec, uint16_t* sw)
{
    // name and the three values make four pairs of the same types, so only their order tells the
    // constructor which is which.
    return NIMBALib::RunCommand<NIMBACardCreatePrivateRSAKey3Apdu>(
        talker, sw, key, size, keyType, proprietaryByte3, name, nameLength, tries, maxTries, e,
        eLength, d, dLength, n, nLength, sec);
}

ZET_EXPORT TalkResult NIMBACardCreatePrivateRSAKey2(
    void* talker, uint8_t key, uint16_t size, uint8_t keyType, uint8_t proprietaryByte3,
    const uint8_t* name, uint32_t nameLength, uint8_t tries, uint8_t maxTries, const uint8_t* d,
    uint32_t dLength, const uint8_t* n, uint32_t nLength, const uint8_t* sec, uint16_t* sw)
{
    // e is not a parameter here, so a caller who wants to supply it uses
    // NIMBACardCreatePrivateRSAKey3.
    return NIMBALib::RunCommand<NIMBACardCreatePrivateRSAKey2Apdu>(
        talker, sw, key, size, keyType, proprietaryByte3, name, nameLength, tries, maxTries, d,
        dLength, n, nLength, sec);
}

// Takes e and primes only; the CRT variant also wants n and partialPrimes, and the numbered
// variants want d and n.
ZET_EXPORT TalkResult NIMBACardChangePrivateRSAKey(void* talker, uint8_t key, const uint8_t* e,
                                                   uint32_t eLength, const uint8_t* primes,
                                                   uint32_t primesLength, uint16_t* sw)
{
    return NIMBALib::RunCommand<NIMBACardChangePrivateRSAKeyApdu>(talker, sw, key, e, eLength,
                                                                  primes, primesLength);
}

ZET_EXPORT TalkResult NIMBACardCreatePrivateRSAKey(void* talker, uint8_t key, uint16_t size,
                                                   uint8_t keyType, uint8_t proprietaryByte3,
                                                   const uint8_t* name, uint32_t nameLength,
                                                   uint8_t tries, uint8_t maxTries,
                                                   const uint8_t* e, uint32_t eLength,
                                                   const uint8_t* primes, uint32_t primesLength,
                                                   const uint8_t* sec, uint16_t* sw)
{
    // size and primesLength travel separately; neither is derived from the other or checked
    // against it here.
    return NIMBALib::RunCommand<NIMBACardCreatePrivateRSAKeyApdu>(
        talker, sw, key, size, keyType, proprietaryByte3, name, nameLength, tries, maxTries, e,
        eLength, primes, primesLength, sec);
}

// The parameter types equal those of NIMBACardChangePrivateRSAKey and
// NIMBACardChangePrivateRSAKey2, so calling the wrong one of the three compiles and passes the
// values on under another meaning.
ZET_EXPORT TalkResult NIMBACardChangePublicRSAKey(void* talker, uint8_t key, const uint8_t* e,
                                                  uint32_t eLength, const uint8_t* n,
                                                  uint32_t nLength, uint16_t* sw)
{
    // The lengths count bytes. Without leading zeros, a 2048-bit modulus and the exponent 65537
    // (01 00 01) give nLength 256 and eLength 3.
    return NIMBALib::RunCommand<NIMBACardChangePublicRSAKeyApdu>(talker, sw, key, e, eLength, n,
                                                                 nLength);
}

ZET_EXPORT TalkResult NIMBACardCreatePublicRSAKey(
    void* talker, uint8_t key, uint16_t size, uint8_t keyType, uint8_t proprietaryByte3,
    const uint8_t* name, uint32_t nameLength, uint8_t tries, uint8_t maxTries, const uint8_t* e,
    uint32_t eLength, const uint8_t* n, uint32_t nLength, const uint8_t* sec, uint16_t* sw)
{
    // size is forwarded next to nLength without a comparison, so the caller has to keep the stated
    // size and the modulus consistent.
    return NIMBALib::RunCommand<NIMBACardCreatePublicRSAKeyApdu>(
        talker, sw, key, size, keyType, proprietaryByte3, name, nameLength, tries, maxTries, e,
        eLength, n, nLength, sec);
}
