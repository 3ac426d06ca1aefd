// Data fields of the object-creation, value-change and fingerprint commands.
#include "card/commands/NIMBACardObjectCommands.h"

#include "card/NIMBAErrors.h"
#include "card/commands/TLVRecords.h"

using NIMBALib::Apdu;
using NIMBALib::HiByte;
using NIMBALib::LoByte;
using NIMBALib::MarkedKey;
using NIMBALib::Present;
using OSServices::WipedBytes;

namespace {

// All create commands share this instruction byte; the byte after it in the Apdu constructor tells
// the kinds apart: 0x38 for a DF, 0x39 for a DOF, 0x01 for a binary file and 0x08 for PINs,
// logical expressions and keys.
constexpr uint8_t kCreate = 0xE0;
constexpr uint8_t kPinProprietaryLength = 14;
// The security lengths fix how many bytes are read through the caller's sec pointer, so a caller
// must supply at least 14 bytes for a key or PIN, 12 for a DF and 8 for a binary file or DOF.
constexpr uint8_t kKeySecurityLength = 14;
constexpr uint8_t kDFSecurityLength = 12;
constexpr uint8_t kFileSecurityLength = 8;

// Used for values a command cannot do without. It runs before Encode, so an absent value is
// reported as MissingParametersError and not as the InvalidParametersError that Encode makes of
// every failure.
void Require(const uint8_t* data, uint32_t length)
{
    if (!Present(data, length))
        throw NIMBALib::MissingParametersError();
}

// The security attributes are read without a length: a null pointer would be read from.
const uint8_t* RequireSecurity(const uint8_t* sec)
{
    if (sec == nullptr)
        throw NIMBALib::MissingParametersError();
    return sec;
}

// Builds and encodes a record; a value outside its bounds (or any other failure) is an invalid
// argument of the command.
template <class Build>
TLVBuffer Encode(Build build)
{
    // The record is built inside the try block, which is why callers pass a lambda and not a
    // finished record: an exception thrown while the record is constructed would otherwise escape
    // before this function was entered.
    try {
        return EncodeRecord(build());
    } catch (...) {
        throw NIMBALib::InvalidParametersError();
    }
}

// The name is optional. Without one the result is an empty buffer, which Append turns into no
// bytes at all, so the template simply lacks a name object; a name that is present but refused by
// the record still fails the command.
TLVBuffer NameObject(const uint8_t* name, uint32_t nameLength)
{
    if (!Present(name, nameLength))
        return TLVBuffer();
    return Encode([&] { return TLVFileNameData(name, nameLength); });
}

// Packs two counts into one byte, x in the high half and y in the low half: Nibbles(3, 5) gives
// 0x35. Only the low four bits of each survive, so the usable range is 0 to 15.
uint8_t Nibbles(uint8_t x, uint8_t y)
{
    return static_cast<uint8_t>((x & 0x0F) << 4 | (y & 0x0F));
}

// Adds the encoded bytes unchanged, with no tag or length of its own; an empty buffer leaves out
// as it was.
void Append(WipedBytes& out, const TLVBuffer& buffer)
{
    out.insert(out.end(), buffer.GetData(), buffer.GetData() + buffer.GetSize());
}

// 62 and the template length: 81 L below 256, 82 HH LL from 256 on.
void TemplateHeader(WipedBytes& out, std::size_t length)
{
    // The length must be that of the finished body, so callers assemble the body first and write
    // the header into a second buffer. A body of 60 bytes gets 62 81 3C, one of 300 bytes gets 62
    // 82 01 2C.
    out.push_back(0x62);
    NIMBALib::AppendExplicitLength(out, length);
}

// FCP template of a key object: life cycle, identifier 00 k, size, name, proprietary bytes,
// 14 bytes of security attributes, then the key-data record.
void SetKeyTemplate(Apdu& apdu, uint8_t key, uint16_t size, const uint8_t* name,
                    uint32_t nameLength, const WipedBytes& proprietary, const uint8_t* sec,
                    const TLVBuffer& keyData)
{
    // Checked before anything is assembled, because the insert further down reads 14 bytes from
    // this pointer with no other guard.
    RequireSecurity(sec);
    const TLVBuffer nameObject = NameObject(name, nameLength);
    // These eleven bytes are three complete objects: 8A 01 04, then 83 02 00 key, then 80 02 with
    // the size, high byte first. A size of 0x0100 is written as 80 02 01 00.
    WipedBytes body = {0x8A, 0x01, 0x04, 0x83,         0x02,        0x00,
                       key,  0x80, 0x02, HiByte(size), LoByte(size)};
    Append(body, nameObject);
    body.push_back(0x85);
    // One length byte is enough here: the proprietary block is 14 bytes for a PIN and 5 for the
    // other key objects. A block of 128 bytes or more would need the longer BER length form.
    body.push_back(static_cast<uint8_t>(proprietary.size()));
    body.insert(body.end(), proprietary.begin(), proprietary.end());
    body.push_back(0x86);
    body.push_back(kKeySecurityLength);
    body.insert(body.end(), sec, sec + kKeySecurityLength);
    // The key data comes last, already carrying its own tag and length. Without a name, what
    // precedes it in the body is 11 + 7 + 16 = 34 bytes for a five-byte proprietary block and 11 +
    // 16 + 16 = 43 for a PIN.
    Append(body, keyData);
    WipedBytes field;
    TemplateHeader(field, body.size());
    field.insert(field.end(), body.begin(), body.end());
    apdu.setOutData(field.data(), static_cast<uint32_t>(field.size()));
}

// FCP template of a directory or file. Without an identifier object the template is that of a
// DOF, which has no size either.
void SetFileTemplate(Apdu& apdu, const uint8_t* identifierObject, bool withSize, uint16_t size,
                     const uint8_t* name, uint32_t nameLength, const uint8_t* sec,
                     uint8_t secLength)
{
    // The caller chooses secLength, and that many bytes are read from sec below, so the pointer is
    // tested first.
    RequireSecurity(sec);
    const TLVBuffer nameObject = NameObject(name, nameLength);
    WipedBytes body = {0x8A, 0x01, 0x04};
    // Exactly four bytes are copied without a check. Each of the callers passes a local array
    // holding tag 83, length 02 and the two identifier bytes.
    body.insert(body.end(), identifierObject, identifierObject + 4);
    // Leaving the size out drops the whole object, tag and length included, so the template
    // becomes four bytes shorter and does not carry a zero size.
    if (withSize)
        body.insert(body.end(), {0x80, 0x02, HiByte(size), LoByte(size)});
    Append(body, nameObject);
    body.push_back(0x86);
    // The length byte and the number of bytes copied after it come from the same argument, so the
    // two cannot drift apart.
    body.push_back(secLength);
    body.insert(body.end(), sec, sec + secLength);
    WipedBytes field;
    TemplateHeader(field, body.size());
    field.insert(field.end(), body.begin(), body.end());
    apdu.setOutData(field.data(), static_cast<uint32_t>(field.size()));
}

// The size field of a key object that carries its value's length.
uint16_t ValueSize(uint32_t length)
{
    // The size object holds two bytes. Without this test a length of 0x10000 would be cut to 0 by
    // the cast and the template would announce an empty value.
    if (length > 0xFFFF)
        throw NIMBALib::InvalidParametersError();
    return static_cast<uint16_t>(length);
}

// 62, explicit length and an encoded value object: the data field of the PIN, DES and AES changes.
void SetWrappedValue(Apdu& apdu, const TLVBuffer& value)
{
    // Only the header is added here, since the value object brings its own tag and length. An
    // encoded object of 18 bytes becomes 62 81 12 followed by those 18 bytes.
    WipedBytes field;
    TemplateHeader(field, value.GetSize());
    Append(field, value);
    apdu.setOutData(field.data(), static_cast<uint32_t>(field.size()));
}

// For records that form the whole data field as encoded: unlike SetWrappedValue, it puts no
// template header in front. The RSA and biometric changes and the fingerprint verification go this
// way.
void SetRecord(Apdu& apdu, const TLVBuffer& record)
{
    apdu.setOutData(record.GetData(), record.GetSize());
}

// DO 85 of a PIN: first byte, 01 00 00, the attempt nibbles, then the unblock counters and the
// eight rule bytes as they are.
WipedBytes PinProprietary(uint8_t first, uint8_t tries, uint8_t maxTries, const uint8_t (&rest)[9])
{
    // Five leading bytes and nine from rest make the 14 bytes of a PIN's block. With first 0x80
    // and three of three tries it starts 80 01 00 00 33. Taking rest as a reference to an array of
    // nine lets the compiler refuse any other length.
    WipedBytes p = {first, 0x01, 0x00, 0x00, Nibbles(tries, maxTries)};
    p.insert(p.end(), rest, rest + 9);
    return p;
}

// Pairs each pointer with its length, in argument order, for the three elliptic-curve
// constructors. Nothing is checked here; the curve is judged only when a record is built from it
// inside Encode.
TLVCurve Curve(const uint8_t* c1, uint32_t l1, const uint8_t* c2, uint32_t l2, const uint8_t* c3,
               uint32_t l3, const uint8_t* c4, uint32_t l4, const uint8_t* c5, uint32_t l5)
{
    return TLVCurve{{c1, l1}, {c2, l2}, {c3, l3}, {c4, l4}, {c5, l5}};
}

// The arguments follow the order of the constructor prefix, class before type, but the bytes are
// written type first. Class 2, type 1 and three of five tries give 03 01 02 00 35; both arguments
// are plain bytes, so the compiler would not notice a swap.
WipedBytes EccProprietary(uint8_t keyClass, uint8_t keyType, uint8_t tries, uint8_t maxTries)
{
    return {0x03, keyType, keyClass, 0x00, Nibbles(tries, maxTries)};
}

// The third byte is fixed at 0x20 for every RSA key, so there is no key-class argument as there is
// for elliptic curves. The caller picks the first byte: 0x05 for the CRT private key, 0x04 for the
// other RSA keys.
WipedBytes RsaProprietary(uint8_t first, uint8_t keyType, uint8_t proprietaryByte3, uint8_t tries,
                          uint8_t maxTries)
{
    return {first, keyType, 0x20, proprietaryByte3, Nibbles(tries, maxTries)};
}

} // namespace

// ---- files ----

NIMBACardCreateDFApdu::NIMBACardCreateDFApdu(uint16_t identifier, uint16_t size,
                                             const uint8_t* name, uint32_t nameLength,
                                             const uint8_t* sec)
    : Apdu(0x00, kCreate, 0x38, 0x00)
{
    // The identifier is written high byte first, so 0x3F00 becomes 83 02 3F 00. An unnamed DF then
    // has a body of 3 + 4 + 4 + 2 + 12 = 25 bytes, and its data field begins 62 81 19.
    const uint8_t id[4] = {0x83, 0x02, HiByte(identifier), LoByte(identifier)};
    SetFileTemplate(*this, id, true, size, name, nameLength, sec, kDFSecurityLength);
}

// Differs from the DF command only in the 0x01 parameter byte and in taking 8 security bytes where
// a DF takes 12, so an unnamed file has a body of 21 bytes.
NIMBACardCreateBinaryApdu::NIMBACardCreateBinaryApdu(uint16_t identifier, uint16_t size,
                                                     const uint8_t* name, uint32_t nameLength,
                                                     const uint8_t* sec)
    : Apdu(0x00, kCreate, 0x01, 0x00)
{
    const uint8_t id[4] = {0x83, 0x02, HiByte(identifier), LoByte(identifier)};
    SetFileTemplate(*this, id, true, size, name, nameLength, sec, kFileSecurityLength);
}

// The DOF template counts one four-byte object beyond life cycle, name and security attributes:
// the identifier, so that the length says what is written. It carries no size.
NIMBACardCreateDOFApdu::NIMBACardCreateDOFApdu(uint16_t identifier, uint16_t /*size*/,
                                               const uint8_t* name, uint32_t nameLength,
                                               const uint8_t* sec)
    : Apdu(0x00, kCreate, 0x39, 0x00)
{
    const uint8_t id[4] = {0x83, 0x02, HiByte(identifier), LoByte(identifier)};
    // The size argument is accepted, so that the signature matches the DF and binary commands, but
    // is ignored. An unnamed DOF has a body of 3 + 4 + 2 + 8 = 17 bytes.
    SetFileTemplate(*this, id, false, 0, name, nameLength, sec, kFileSecurityLength);
}

// ---- PINs and logical expressions ----

namespace {
// Common body of the three PIN constructors. Failures surface in a fixed order: a missing PIN, a
// PIN the record refuses, a length over 0xFFFF, missing security attributes, and last a bad name.
void BuildPin(Apdu& apdu, uint8_t first, uint8_t key, const uint8_t* name, uint32_t nameLength,
              uint8_t tries, uint8_t maxTries, const uint8_t (&rest)[9], const uint8_t* pin,
              uint32_t pinLength, const uint8_t* sec)
{
    Require(pin, pinLength);
    const TLVBuffer value = Encode([&] { return TLVPINKeyData(pin, pinLength); });
    WipedBytes proprietary = PinProprietary(first, tries, maxTries, rest);
    static_assert(kPinProprietaryLength == 14, "PIN proprietary information is 14 bytes");
    // The size object gets the length of the PIN itself, not that of its encoded record: an
    // eight-byte PIN is announced as 80 02 00 08.
    SetKeyTemplate(apdu, key, ValueSize(pinLength), name, nameLength, proprietary, sec, value);
}
} // namespace

// The order inside rest is the order of the bytes in the card's block, so it must stay as the
// header describes it. All of these arguments are single bytes, and exchanging two of them would
// compile and quietly change the PIN's rules.
#define NIMBA_PIN_CTOR(Class, First)                                                               \
    Class::Class(uint8_t key, const uint8_t* name, uint32_t nameLength, uint8_t tries,             \
                 uint8_t maxTries, uint8_t unblocks, uint8_t minLength, uint8_t maxLength,         \
                 uint8_t minUpperCase, uint8_t proprietaryByte9, uint8_t minDigits,                \
                 uint8_t minLetters, uint8_t minOthers, uint8_t maxRepeats, const uint8_t* pin,    \
                 uint32_t pinLength, const uint8_t* sec)                                           \
        : Apdu(0x00, kCreate, 0x08, 0x00)                                                          \
    {                                                                                              \
        const uint8_t rest[9] = {unblocks,  minLength,  maxLength, minUpperCase, proprietaryByte9, \
                                 minDigits, minLetters, minOthers, maxRepeats};                    \
        BuildPin(*this, First, key, name, nameLength, tries, maxTries, rest, pin, pinLength, sec); \
    }
// The classes differ only in the first proprietary byte. Both ticket variants have bit 0x80 set,
// and the one with secure verify adds 0x40, which makes 0xC0.
NIMBA_PIN_CTOR(NIMBACardCreatePINApdu, 0x00)
NIMBA_PIN_CTOR(NIMBACardCreatePINWithTicketApdu, 0x80)
NIMBA_PIN_CTOR(NIMBACardCreatePINWithTicketAndSecureVerifyApdu, 0xC0)
#undef NIMBA_PIN_CTOR

NIMBACardCreateLogicalExpressionApdu::NIMBACardCreateLogicalExpressionApdu(
    uint8_t key, const uint8_t* name, uint32_t nameLength, const uint8_t* expression,
    uint32_t expressionLength, const uint8_t* sec)
    : Apdu(0x00, kCreate, 0x08, 0x00)
{
    // Follows the same path as a PIN: the expression is required, then encoded, and its raw length
    // becomes the size. The five proprietary bytes are constants, which is why this command takes
    // neither a key type nor attempt counts.
    Require(expression, expressionLength);
    const TLVBuffer value = Encode([&] { return TLVLEKeyData(expression, expressionLength); });
    SetKeyTemplate(*this, key, ValueSize(expressionLength), name, nameLength,
                   {0x00, 0x01, 0x0F, 0x00, 0xA3}, sec, value);
}

// ---- symmetric and biometric keys ----

#define NIMBA_SYMMETRIC_CTOR(Class, Record, First, Algorithm)                                      \
    Class::Class(uint8_t key, uint8_t keyType, const uint8_t* name, uint32_t nameLength,           \
                 uint8_t tries, uint8_t maxTries, const uint8_t* value, uint32_t valueLength,      \
                 const uint8_t* sec)                                                               \
        : Apdu(0x00, kCreate, 0x08, 0x00)                                                          \
    {                                                                                              \
        Require(value, valueLength);                                                               \
        const TLVBuffer encoded = Encode([&] { return Record(value, valueLength); });              \
        SetKeyTemplate(*this, key, ValueSize(valueLength), name, nameLength,                       \
                       {First, keyType, Algorithm, 0x00, Nibbles(tries, maxTries)}, sec, encoded); \
    }
// The two DES commands share record type and algorithm byte 0x10 and differ only in the first
// byte, where the ticket variant adds 0x80 to 0x01. AES has its own record and 0x11. A DES key of
// type 1 with three of five tries gets the block 01 01 10 00 35.
NIMBA_SYMMETRIC_CTOR(NIMBACardCreateDESKeyApdu, TLVDESKeyData, 0x01, 0x10)
NIMBA_SYMMETRIC_CTOR(NIMBACardCreateDESKeyWithTicketApdu, TLVDESKeyData, 0x81, 0x10)
NIMBA_SYMMETRIC_CTOR(NIMBACardCreateAESKeyApdu, TLVAESKeyData, 0x01, 0x11)
#undef NIMBA_SYMMETRIC_CTOR

NIMBACardCreateBiometricKeyApdu::NIMBACardCreateBiometricKeyApdu(
    uint8_t key, uint8_t keyType, const uint8_t* name, uint32_t nameLength, uint8_t tries,
    uint8_t maxTries, const uint8_t* device, uint32_t deviceLength, const uint8_t* privateData,
    uint32_t privateLength, const uint8_t* publicData, uint32_t publicLength, const uint8_t* sec)
    : Apdu(0x00, kCreate, 0x08, 0x00)
{
    const TLVBytes dev{device, deviceLength};
    // Both data parts must be present to create a filled key. If either is absent, the key is
    // created empty, with only the device data in its record, and the part that was given is not
    // written.
    const TLVBuffer record =
        Present(privateData, privateLength) && Present(publicData, publicLength)
            ? Encode([&] {
                  return TLVBiometricKeyData(0x01, dev, {privateData, privateLength},
                                             {publicData, publicLength});
              })
            : Encode([&] { return TLVEmptyBiometricKeyData(0x01, dev); });
    // The size is always 0 here, even for a filled key, so the template carries 80 02 00 00; the
    // length of the biometric data shows only in the record itself.
    SetKeyTemplate(*this, key, 0, name, nameLength,
                   {0x80, keyType, 0x01, 0x00, Nibbles(tries, maxTries)}, sec, record);
}

// ---- elliptic-curve keys ----

NIMBACardCreatePublicECCKeyApdu::NIMBACardCreatePublicECCKeyApdu(
    NIMBA_ECC_KEY_PREFIX, const uint8_t* c1, uint32_t c1Length, const uint8_t* c2,
    uint32_t c2Length, const uint8_t* c3, uint32_t c3Length, const uint8_t* c4, uint32_t c4Length,
    const uint8_t* c5, uint32_t c5Length, const uint8_t* publicKey, uint32_t publicKeyLength,
    const uint8_t* sec)
    : Apdu(0x00, kCreate, 0x08, 0x00)
{
    const TLVCurve curve =
        Curve(c1, c1Length, c2, c2Length, c3, c3Length, c4, c4Length, c5, c5Length);
    // There is no Require in the elliptic-curve and RSA constructors. A component that the record
    // refuses is therefore reported as InvalidParametersError, while missing security attributes
    // still give MissingParametersError.
    const TLVBuffer record = Encode([&] {
        return TLVPublicECCData(0xE1, curve, {publicKey, publicKeyLength});
    });
    // The size is the caller's and goes into the template as it is; it is neither derived from the
    // record nor compared with the curve or key lengths.
    SetKeyTemplate(*this, key, size, name, nameLength,
                   EccProprietary(keyClass, keyType, tries, maxTries), sec, record);
}

NIMBACardCreatePrivateECCKeyApdu::NIMBACardCreatePrivateECCKeyApdu(
    NIMBA_ECC_KEY_PREFIX, const uint8_t* c1, uint32_t c1Length, const uint8_t* c2,
    uint32_t c2Length, const uint8_t* c3, uint32_t c3Length, const uint8_t* c4, uint32_t c4Length,
    const uint8_t* c5, uint32_t c5Length, const uint8_t* publicKey, uint32_t publicKeyLength,
    const uint8_t* privateKey, uint32_t privateKeyLength, const uint8_t* sec)
    : Apdu(0x00, kCreate, 0x08, 0x00)
{
    const TLVCurve curve =
        Curve(c1, c1Length, c2, c2Length, c3, c3Length, c4, c4Length, c5, c5Length);
    // The public key goes into the record ahead of the private one. Both are pointer and length
    // pairs of the same type, so exchanging them would compile.
    const TLVBuffer record = Encode([&] {
        return TLVPrivateECCData(0xE1, curve, {publicKey, publicKeyLength},
                                 {privateKey, privateKeyLength});
    });
    SetKeyTemplate(*this, key, size, name, nameLength,
                   EccProprietary(keyClass, keyType, tries, maxTries), sec, record);
}

NIMBACardCreateEmptyPrivateECCKeyApdu::NIMBACardCreateEmptyPrivateECCKeyApdu(
    NIMBA_ECC_KEY_PREFIX, const uint8_t* c1, uint32_t c1Length, const uint8_t* c2,
    uint32_t c2Length, const uint8_t* c3, uint32_t c3Length, const uint8_t* c4, uint32_t c4Length,
    const uint8_t* c5, uint32_t c5Length, const uint8_t* sec)
    : Apdu(0x00, kCreate, 0x08, 0x00)
{
    const TLVCurve curve =
        Curve(c1, c1Length, c2, c2Length, c3, c3Length, c4, c4Length, c5, c5Length);
    // Only the curve is recorded, so the object is created without key values. The same 0xE1 is
    // passed to the record as for the filled public and private keys.
    const TLVBuffer record = Encode([&] { return TLVECCCurveData(0xE1, curve); });
    SetKeyTemplate(*this, key, size, name, nameLength,
                   EccProprietary(keyClass, keyType, tries, maxTries), sec, record);
}

// ---- RSA keys ----

NIMBACardCreatePublicRSAKeyApdu::NIMBACardCreatePublicRSAKeyApdu(NIMBA_RSA_KEY_PREFIX,
                                                                 const uint8_t* e, uint32_t eLength,
                                                                 const uint8_t* n, uint32_t nLength,
                                                                 const uint8_t* sec)
    : Apdu(0x00, kCreate, 0x08, 0x00)
{
    // The RSA create constructors all follow this pattern: build a record from the given parts,
    // then wrap it in a key template with the caller's size. They differ in the record type and,
    // for CRT, in the first proprietary byte.
    const TLVBuffer record = Encode([&] {
        return TLVPublicRSAKeyData({e, eLength}, {n, nLength});
    });
    SetKeyTemplate(*this, key, size, name, nameLength,
                   RsaProprietary(0x04, keyType, proprietaryByte3, tries, maxTries), sec, record);
}

NIMBACardCreatePrivateRSAKeyApdu::NIMBACardCreatePrivateRSAKeyApdu(
    NIMBA_RSA_KEY_PREFIX, const uint8_t* e, uint32_t eLength, const uint8_t* primes,
    uint32_t primesLength, const uint8_t* sec)
    : Apdu(0x00, kCreate, 0x08, 0x00)
{
    // The primes arrive as one buffer with one length; it is handed on whole and not divided here.
    const TLVBuffer record = Encode([&] {
        return TLVPrivateRSAKeyData({e, eLength}, {primes, primesLength});
    });
    SetKeyTemplate(*this, key, size, name, nameLength,
                   RsaProprietary(0x04, keyType, proprietaryByte3, tries, maxTries), sec, record);
}

NIMBACardCreatePrivateRSAKey2Apdu::NIMBACardCreatePrivateRSAKey2Apdu(
    NIMBA_RSA_KEY_PREFIX, const uint8_t* d, uint32_t dLength, const uint8_t* n, uint32_t nLength,
    const uint8_t* sec)
    : Apdu(0x00, kCreate, 0x08, 0x00)
{
    // The number in the record's name does not follow the command's: the Key2 command uses the
    // Key3 record, and the Key3 command below uses the Key4 record.
    const TLVBuffer record = Encode([&] {
        return TLVPrivateRSAKey3Data({d, dLength}, {n, nLength});
    });
    SetKeyTemplate(*this, key, size, name, nameLength,
                   RsaProprietary(0x04, keyType, proprietaryByte3, tries, maxTries), sec, record);
}

NIMBACardCreatePrivateRSAKey3Apdu::NIMBACardCreatePrivateRSAKey3Apdu(
    NIMBA_RSA_KEY_PREFIX, const uint8_t* e, uint32_t eLength, const uint8_t* d, uint32_t dLength,
    const uint8_t* n, uint32_t nLength, const uint8_t* sec)
    : Apdu(0x00, kCreate, 0x08, 0x00)
{
    // The constructor takes e, d, n but the record takes e, n, d. The reordering is deliberate in
    // the call and must be kept, since the compiler cannot tell the pairs apart.
    const TLVBuffer record = Encode([&] {
        return TLVPrivateRSAKey4Data({e, eLength}, {n, nLength}, {d, dLength});
    });
    SetKeyTemplate(*this, key, size, name, nameLength,
                   RsaProprietary(0x04, keyType, proprietaryByte3, tries, maxTries), sec, record);
}

NIMBACardCreatePrivateCRTRSAKeyApdu::NIMBACardCreatePrivateCRTRSAKeyApdu(
    NIMBA_RSA_KEY_PREFIX, const uint8_t* e, uint32_t eLength, const uint8_t* n, uint32_t nLength,
    const uint8_t* primes, uint32_t primesLength, const uint8_t* partialPrimes,
    uint32_t partialPrimesLength, const uint8_t* sec)
    : Apdu(0x00, kCreate, 0x08, 0x00)
{
    const TLVBuffer record = Encode([&] {
        return TLVPrivateCRTRSAKeyData({e, eLength}, {n, nLength}, {primes, primesLength},
                                       {partialPrimes, partialPrimesLength});
    });
    // The first byte is 0x05 here, unlike the 0x04 of the other RSA keys; it has to match the CRT
    // record built above.
    SetKeyTemplate(*this, key, size, name, nameLength,
                   RsaProprietary(0x05, keyType, proprietaryByte3, tries, maxTries), sec, record);
}

#undef NIMBA_RSA_KEY_PREFIX
#undef NIMBA_ECC_KEY_PREFIX

// ---- changing values ----

NIMBACardChangePINApdu::NIMBACardChangePINApdu(uint8_t key, const uint8_t* pin, uint32_t pinLength)
    : Apdu(0x80, 0x24, 0x00, MarkedKey(key))
{
    // A change sends only the new value: the key is named in the command header through MarkedKey,
    // and size, name, attempt counts and security attributes are not part of the data field.
    Require(pin, pinLength);
    SetWrappedValue(*this, Encode([&] { return TLVPINKeyData(pin, pinLength); }));
}

NIMBACardChangeDESKeyApdu::NIMBACardChangeDESKeyApdu(uint8_t key, const uint8_t* value,
                                                     uint32_t valueLength)
    : Apdu(0x80, 0x24, 0x00, MarkedKey(key))
{
    Require(value, valueLength);
    // The same record type as in the DES create commands is used, but directly under the 62
    // header, without the template objects that surround it there.
    SetWrappedValue(*this, Encode([&] { return TLVDESKeyData(value, valueLength); }));
}

NIMBACardChangeAESKeyApdu::NIMBACardChangeAESKeyApdu(uint8_t key, const uint8_t* value,
                                                     uint32_t valueLength)
    : Apdu(0x80, 0x24, 0x00, MarkedKey(key))
{
    // An absent value fails here as a missing parameter; one with a length the AES record refuses
    // fails in the next step as an invalid one.
    Require(value, valueLength);
    SetWrappedValue(*this, Encode([&] { return TLVAESKeyData(value, valueLength); }));
}

NIMBACardChangePublicRSAKeyApdu::NIMBACardChangePublicRSAKeyApdu(uint8_t key, const uint8_t* e,
                                                                 uint32_t eLength, const uint8_t* n,
                                                                 uint32_t nLength)
    : Apdu(0x80, 0x24, 0x00, MarkedKey(key))
{
    // The change commands for RSA use record types other than those of the create commands,
    // because the record alone is the data field and nothing wraps it here. Substituting the
    // create record would alter what the card receives.
    SetRecord(*this, Encode([&] { return TLVPublicRSAKeyData2({e, eLength}, {n, nLength}); }));
}

NIMBACardChangePrivateRSAKeyApdu::NIMBACardChangePrivateRSAKeyApdu(uint8_t key, const uint8_t* e,
                                                                   uint32_t eLength,
                                                                   const uint8_t* primes,
                                                                   uint32_t primesLength)
    : Apdu(0x80, 0x24, 0x00, MarkedKey(key))
{
    SetRecord(*this, Encode([&] {
        return TLVPrivateRSAKeyData2({e, eLength}, {primes, primesLength});
    }));
}

NIMBACardChangePrivateRSAKey2Apdu::NIMBACardChangePrivateRSAKey2Apdu(uint8_t key, const uint8_t* d,
                                                                     uint32_t dLength,
                                                                     const uint8_t* n,
                                                                     uint32_t nLength)
    : Apdu(0x80, 0x24, 0x00, MarkedKey(key))
{
    // Counterpart of the Key2 create command, taking the same two parts, but with the Data2 form
    // of the record.
    SetRecord(*this, Encode([&] { return TLVPrivateRSAKey3Data2({d, dLength}, {n, nLength}); }));
}

NIMBACardChangePrivateRSAKey3Apdu::NIMBACardChangePrivateRSAKey3Apdu(
    uint8_t key, const uint8_t* e, uint32_t eLength, const uint8_t* d, uint32_t dLength,
    const uint8_t* n, uint32_t nLength)
    : Apdu(0x80, 0x24, 0x00, MarkedKey(key))
{
    // As in the matching create command, d and n change places between the constructor's arguments
    // and the record.
    SetRecord(*this, Encode([&] {
        return TLVPrivateRSAKey5Data({e, eLength}, {n, nLength}, {d, dLength});
    }));
}

NIMBACardChangePrivateCRTRSAKeyApdu::NIMBACardChangePrivateCRTRSAKeyApdu(
    uint8_t key, const uint8_t* e, uint32_t eLength, const uint8_t* n, uint32_t nLength,
    const uint8_t* primes, uint32_t primesLength, const uint8_t* partialPrimes,
    uint32_t partialPrimesLength)
    : Apdu(0x80, 0x24, 0x00, MarkedKey(key))
{
    // The four parts go in the same order as for creation, into a record type made for the change.
    SetRecord(*this, Encode([&] {
        return TLVPrivateCRTRSAChangeKeyData({e, eLength}, {n, nLength}, {primes, primesLength},
                                             {partialPrimes, partialPrimesLength});
    }));
}

NIMBACardChangeBiometricKeyApdu::NIMBACardChangeBiometricKeyApdu(
    uint8_t key, uint8_t finger, const uint8_t* device, uint32_t deviceLength,
    const uint8_t* privateData, uint32_t privateLength, const uint8_t* publicData,
    uint32_t publicLength)
    : Apdu(0x80, 0x24, 0x00, MarkedKey(key))
{
    // Unlike the create command, this one has no empty form: the private and public data are
    // always passed to the record, and if it refuses them the command fails with
    // InvalidParametersError.
    SetRecord(*this, Encode([&] {
        return TLVBiometricKeyData2(finger, {device, deviceLength}, {privateData, privateLength},
                                    {publicData, publicLength});
    }));
}

// ---- fingerprint verification ----

NIMBACardVerifyBioApdu::NIMBACardVerifyBioApdu(uint8_t key, uint8_t finger, const uint8_t* data,
                                               uint32_t dataLength)
    : Apdu(0x00, 0x22, 0x00, MarkedKey(key))
{
    // The finger and the captured data form the whole data field; the reference they are compared
    // with is chosen by the key in the header.
    SetRecord(*this, Encode([&] {
        return TLVBiometricVerificationData(finger, {data, dataLength});
    }));
}

NIMBACardVerifyBioAndGetTicketApdu::NIMBACardVerifyBioAndGetTicketApdu(uint8_t key, uint8_t finger,
                                                                       const uint8_t* data,
                                                                       uint32_t dataLength)
    : Apdu(0x00, 0x22, 0x02, MarkedKey(key))
{
    SetRecord(*this, Encode([&] {
        return TLVBiometricVerificationData(finger, {data, dataLength});
    }));
    // The data field is the same as for the plain verification. This variant differs in the 0x02
    // parameter byte and in marking the command as one that needs a response, which the ticket
    // requires.
    setNeedResponse();
}
