// Headers and data fields of the NIMBA commands that carry no object template.
#include "card/commands/NIMBACardCommands.h"

#include <cstring>

#include "card/IApduTalker.h"
#include "card/NIMBAErrors.h"
#include "card/commands/TLVRecords.h"

using NIMBALib::Apdu;
using NIMBALib::AppendBytes;
using NIMBALib::AppendExplicitLength;
using NIMBALib::HiByte;
using NIMBALib::LoByte;
using NIMBALib::MarkedKey;
using NIMBALib::Present;
using OSServices::WipedBytes;

namespace NIMBALib {

// Lengths are written in long form even below 128, where BER would also allow a single byte: 5
// becomes 81 05, 300 becomes 82 01 2C. From 65536 up it throws before adding anything, although a
// tag the caller has already pushed stays in out.
void AppendExplicitLength(WipedBytes& out, std::size_t length)
{
    if (length < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(length));
    } else if (length <= 0xFFFF) {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length & 0xFF));
    } else {
        throw InvalidParametersError();
    }
}

// Adds nothing when Present rejects the pair, so optional input can be passed straight through. A
// caller that writes a length first must therefore set that length to zero for absent data, or the
// object would announce bytes that never follow.
void AppendBytes(WipedBytes& out, const uint8_t* data, uint32_t length)
{
    if (!Present(data, length))
        return;
    // A data field no talker could send is refused before the caller's bytes are copied.
    if (out.size() + static_cast<std::size_t>(length) > kMaxCommandLength)
        throw InvalidParametersError();
    out.insert(out.end(), data, data + length);
}

// *length is the write offset on entry and the new offset on return. The terminating zero is
// written but not counted, so a following call overwrites it and the names form one string. With
// *length 0 and name "ABC", six bytes are written and *length becomes 5. No capacity is passed in:
// the caller must leave strlen(name) + 3 bytes free after the offset, and name must not be null.
void WriteCommandName(uint8_t* buffer, uint32_t* length, const char* name)
{
    if (buffer == nullptr || length == nullptr)
        return;
    const std::size_t n = std::strlen(name);
    uint8_t* at = buffer + *length;
    std::memcpy(at, name, n);
    at[n] = '\r';
    at[n + 1] = '\n';
    at[n + 2] = 0;
    *length += static_cast<uint32_t>(n + 2);
}

} // namespace NIMBALib

namespace {

// For commands that make no sense without data; optional fields go through SetDataIfPresent
// instead, which lets the command go out without them.
void Require(const uint8_t* data, uint32_t length)
{
    if (!Present(data, length))
        throw NIMBALib::MissingParametersError();
}

// An empty vector makes no setOutData call at all, so data() of an empty vector is never handed
// on.
void SetData(Apdu& apdu, const WipedBytes& data)
{
    if (!data.empty())
        apdu.setOutData(data.data(), static_cast<uint32_t>(data.size()));
}

void SetDataIfPresent(Apdu& apdu, const uint8_t* data, uint32_t length)
{
    if (Present(data, length))
        apdu.setOutData(data, length);
}

// Tag, explicit length and value: the form of the builders' own data objects.
void AppendObject(WipedBytes& out, uint8_t tag, const uint8_t* data, uint32_t length)
{
    // An absent value still yields a complete object of length zero, e.g. 81 81 00 for tag 81.
    // With the bytes AA BB CC the same tag gives 81 81 03 AA BB CC.
    out.push_back(tag);
    AppendExplicitLength(out, Present(data, length) ? length : 0);
    AppendBytes(out, data, length);
}

// 62, explicit length, content.
WipedBytes Template62(const WipedBytes& content)
{
    WipedBytes out;
    out.push_back(0x62);
    AppendExplicitLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The attribute template of the update-attributes commands, built in an area of 100 bytes with
// single-byte lengths: longer input is refused rather than cut.
WipedBytes AttributeTemplate(const uint8_t* name, uint32_t nameLength, bool alwaysName,
                             bool withProprietary, const uint8_t* proprietary,
                             uint32_t proprietaryLength, const uint8_t* sec, uint32_t secLength)
{
    // The three lengths are zeroed for absent input before any check, because the length bytes
    // below are written from these variables while AppendBytes skips absent data on its own; both
    // must agree.
    if (!Present(name, nameLength))
        nameLength = 0;
    if (!Present(proprietary, proprietaryLength))
        proprietaryLength = 0;
    if (!Present(sec, secLength))
        secLength = 0;
    // In BER a length byte of 128 or more announces further length bytes, so 127 is the most a
    // single byte can carry. The check also keeps the narrowing casts below from losing bits.
    if (nameLength >= 128 || proprietaryLength >= 128 || secLength >= 128)
        throw NIMBALib::InvalidParametersError();
    WipedBytes body;
    // The key variant sends 84 00 for a missing name; the file and DF variants drop the object
    // altogether.
    if (alwaysName || nameLength != 0) {
        body.push_back(0x84);
        body.push_back(static_cast<uint8_t>(nameLength));
        AppendBytes(body, name, nameLength);
    }
    if (withProprietary) {
        body.push_back(0x85);
        body.push_back(static_cast<uint8_t>(proprietaryLength));
        AppendBytes(body, proprietary, proprietaryLength);
    }
    // Object 86 is sent in every variant, as 86 00 when there is no input for it.
    body.push_back(0x86);
    body.push_back(static_cast<uint8_t>(secLength));
    AppendBytes(body, sec, secLength);
    // The 3 stands for the header 62 81 and the length byte, which leaves at most 97 bytes of
    // body. A 4-byte name with 3 bytes for object 86 makes a body of 6 + 5 = 11, so the field
    // starts 62 81 0B.
    if (body.size() + 3 > 100)
        throw NIMBALib::InvalidParametersError();
    WipedBytes out = {0x62, 0x81, static_cast<uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Works out P1 while the base class is being constructed, with the same Present test that
// SetDataIfPresent applies later, so P1 is 01 exactly when the second block is handed over.
uint8_t AuthP1(const uint8_t* second, uint32_t secondLength)
{
    return Present(second, secondLength) ? 0x01 : 0x00;
}

// Ticket (4 bytes) followed by the data, which may be empty.
WipedBytes TicketAndData(const uint8_t* ticket, const uint8_t* data, uint32_t length)
{
    // Only the pointer can be checked; exactly four bytes are read from it, so the caller must
    // supply at least that many.
    if (ticket == nullptr)
        throw NIMBALib::MissingParametersError();
    WipedBytes out(ticket, ticket + 4);
    AppendBytes(out, data, length);
    return out;
}

} // namespace

// ---- card state and data objects ----

NIMBACardActivateApdu::NIMBACardActivateApdu() : Apdu(0x00, 0x44, 0x00, 0x00) {}

NIMBACardDeactivateApdu::NIMBACardDeactivateApdu() : Apdu(0x00, 0x04, 0x00, 0x00) {}

// Shares instruction 28 with the invalidate-all command below, which is told apart by P1 and P2
// both being FF.
NIMBACardClearSecurityStatusApdu::NIMBACardClearSecurityStatusApdu(const uint8_t* data,
                                                                   uint32_t length)
    : Apdu(0x80, 0x28, 0x00, 0x00)
{
    SetDataIfPresent(*this, data, length);
}

NIMBACardInvalidateAllTicketsApdu::NIMBACardInvalidateAllTicketsApdu()
    : Apdu(0x80, 0x28, 0xFF, 0xFF)
{}

// The identifier travels in P1 and P2. For identifier 0003 no data field is sent and tag is
// ignored; otherwise the field is a tag list (5C) naming one three-byte tag that starts with 53,
// so tag 1234 gives 5C 03 53 12 34.
NIMBACardGetDataApdu::NIMBACardGetDataApdu(uint16_t identifier, uint16_t tag)
    : Apdu(0x00, 0xCB, HiByte(identifier), LoByte(identifier))
{
    if (identifier != 0x0003) {
        const uint8_t data[5] = {0x5C, 0x03, 0x53, HiByte(tag), LoByte(tag)};
        setOutData(data, sizeof data);
    }
    setNeedResponse();
}

// The field is a 9C object holding 00 and the tag, then a 53 object holding the value. Tag 05 with
// the bytes AA BB gives 9C 02 00 05 53 81 02 AA BB. Empty data is refused, so this command cannot
// be used to write an empty object.
NIMBACardPutDataApdu::NIMBACardPutDataApdu(uint8_t tag, const uint8_t* data, uint32_t length)
    : Apdu(0x00, 0xDB, 0x3F, 0xFF)
{
    Require(data, length);
    WipedBytes field = {0x9C, 0x02, 0x00, tag, 0x53};
    AppendExplicitLength(field, length);
    AppendBytes(field, data, length);
    SetData(*this, field);
}

NIMBACardGetCapabilitiesApdu::NIMBACardGetCapabilitiesApdu(uint16_t tag)
    : Apdu(0x80, 0xCB, HiByte(tag), LoByte(tag))
{
    setNeedResponse();
}

NIMBACardGetSecurityStatusApdu::NIMBACardGetSecurityStatusApdu() : Apdu(0x80, 0xCE, 0x00, 0x00)
{
    setNeedResponse();
}

// The caller states the wanted number of bytes through setLe, where most commands here that expect
// an answer call setNeedResponse.
NIMBACardGetChallengeApdu::NIMBACardGetChallengeApdu(uint32_t le) : Apdu(0x00, 0x84, 0x00, 0x00)
{
    setLe(le);
}

NIMBACardGetResponseApdu::NIMBACardGetResponseApdu(uint8_t le) : Apdu(0x00, 0xC0, 0x00, 0x00)
{
    setLe(le);
}

// ---- files ----

NIMBACardSelectAppletApdu::NIMBACardSelectAppletApdu(const uint8_t* aid, uint32_t length)
    : Apdu(0x00, 0xA4, 0x04, 0x00)
{
    // P1 04 is selection by name in ISO 7816-4. Without an AID the command goes out with no data
    // field.
    SetDataIfPresent(*this, aid, length);
    setNeedResponse();
}

// P2 and the request for a response hang on the same flag: true gives P2 0C and setNeedResponse,
// false gives P2 00 and no request. Change the two together.
NIMBACardSelectFileApdu::NIMBACardSelectFileApdu(bool replyWanted, uint8_t p1, const uint8_t* data,
                                                 uint32_t length)
    : Apdu(0x80, 0xA4, p1, replyWanted ? 0x0C : 0x00)
{
    SetDataIfPresent(*this, data, length);
    if (replyWanted)
        setNeedResponse();
}

NIMBACardListFilesApdu::NIMBACardListFilesApdu(uint8_t p1) : Apdu(0x80, 0x30, p1, 0x00)
{
    setNeedResponse();
}

NIMBACardDeleteFileApdu::NIMBACardDeleteFileApdu(uint8_t p1) : Apdu(0x00, 0xE4, p1, 0x00) {}

namespace {
uint8_t TransferP1(uint16_t offset, uint8_t sfi)
{
    // With a short file identifier, P1 carries it with the top bit set and the high byte of the
    // offset is dropped, so only offsets 0 to 255 can be expressed. Sfi 3 with offset 0010 gives
    // P1 83, P2 10; sfi 0 with offset 0110 gives P1 01, P2 10. Without an identifier the offset
    // must stay below 8000, or its own top bit would mark P1 as the other form.
    return sfi != 0 ? static_cast<uint8_t>(sfi | 0x80) : HiByte(offset);
}
} // namespace

// Only the header is fixed here; this constructor sets no expected length.
OneChunkReadBinaryApdu::OneChunkReadBinaryApdu(uint16_t offset, uint8_t sfi)
    : Apdu(0x00, 0xB0, TransferP1(offset, sfi), LoByte(offset))
{}

// Addresses the file just as the read command does. The bytes to be written are not a parameter
// and have to be set on the object afterwards.
OneChunkUpdateBinaryApdu::OneChunkUpdateBinaryApdu(uint16_t offset, uint8_t sfi)
    : Apdu(0x00, 0xD6, TransferP1(offset, sfi), LoByte(offset))
{}

NIMBACardReadBinaryExApdu::NIMBACardReadBinaryExApdu(uint8_t value, uint16_t le)
    : Apdu(0x00, 0xB1, 0x00, 0x00)
{
    const uint8_t data[2] = {0x00, value};
    setOutData(data, sizeof data);
    setLe(le);
}

// Object 80 carries the 16-bit value high byte first, object 81 the data, both inside a 62
// template. Value 0102 with the single byte AA gives 62 81 08 80 02 01 02 81 81 01 AA.
NIMBACardUpdateBinaryExApdu::NIMBACardUpdateBinaryExApdu(uint16_t value, const uint8_t* data,
                                                         uint32_t length)
    : Apdu(0x80, 0xD7, 0x00, 0x00)
{
    WipedBytes content = {0x80, 0x02, HiByte(value), LoByte(value)};
    AppendObject(content, 0x81, data, length);
    SetData(*this, Template62(content));
}

// The mode goes out in P2 and also decides which inputs count: mode 1 uses only the first size,
// mode 2 only the second size and the data, any other mode all of them.
NIMBACardReallocateBinaryFileApdu::NIMBACardReallocateBinaryFileApdu(
    uint8_t reference, uint8_t mode, uint16_t firstSize, uint16_t secondSize, const uint8_t* data,
    uint32_t length)
    : Apdu(0x80, 0x32, MarkedKey(reference), mode)
{
    WipedBytes field;
    // Both sizes keep their place, two bytes each, and the unused one is sent as zero so that the
    // layout never shifts. Mode 1 with first size 0200 gives 02 00 00 00 whatever secondSize
    // holds.
    field.push_back(mode == 2 ? 0 : HiByte(firstSize));
    field.push_back(mode == 2 ? 0 : LoByte(firstSize));
    field.push_back(mode == 1 ? 0 : HiByte(secondSize));
    field.push_back(mode == 1 ? 0 : LoByte(secondSize));
    // Outside mode 1 the 62 object is present even without data, then as 62 81 00.
    if (mode != 1)
        AppendObject(field, 0x62, data, length);
    SetData(*this, field);
}

NIMBACardUpdateFileAttributesApdu::NIMBACardUpdateFileAttributesApdu(uint8_t reference,
                                                                     const uint8_t* name,
                                                                     uint32_t nameLength,
                                                                     const uint8_t* sec,
                                                                     uint32_t secLength)
    : Apdu(0x80, 0xE8, MarkedKey(reference), 0x00)
{
    SetData(*this, AttributeTemplate(name, nameLength, false, false, nullptr, 0, sec, secLength));
}

// Same template as for files; P2 38 instead of 00 is what sets the two commands apart.
NIMBACardUpdateDFAttributesApdu::NIMBACardUpdateDFAttributesApdu(uint8_t reference,
                                                                 const uint8_t* name,
                                                                 uint32_t nameLength,
                                                                 const uint8_t* sec,
                                                                 uint32_t secLength)
    : Apdu(0x80, 0xE8, MarkedKey(reference), 0x38)
{
    SetData(*this, AttributeTemplate(name, nameLength, false, false, nullptr, 0, sec, secLength));
}

// Unlike the file and DF variants, objects 84 and 85 are both sent even when empty. With no input
// at all the field is 62 81 06 84 00 85 00 86 00.
NIMBACardUpdateKeyAttributesApdu::NIMBACardUpdateKeyAttributesApdu(
    uint8_t key, const uint8_t* name, uint32_t nameLength, const uint8_t* proprietary,
    uint32_t proprietaryLength, const uint8_t* sec, uint32_t secLength)
    : Apdu(0x80, 0xE8, MarkedKey(key), 0x00)
{
    SetData(*this, AttributeTemplate(name, nameLength, true, true, proprietary, proprietaryLength,
                                     sec, secLength));
}

// ---- authentication and PINs ----

NIMBACardExternalAuthApdu::NIMBACardExternalAuthApdu(uint8_t key, const uint8_t* data,
                                                     uint32_t length, const uint8_t* second,
                                                     uint32_t secondLength)
    : Apdu(0x80, 0x82, AuthP1(second, secondLength), MarkedKey(key))
{
    // Missing data throws from the constructor, so no half-built command reaches the caller.
    Require(data, length);
    setOutData(data, length);
    SetDataIfPresent(*this, second, secondLength);
}

// P1 02 marks the variant that returns a ticket, hence the response request that the plain
// external authentication does not make.
NIMBACardExternalAuthAndGetTicketApdu::NIMBACardExternalAuthAndGetTicketApdu(uint8_t key,
                                                                             const uint8_t* data,
                                                                             uint32_t length)
    : Apdu(0x80, 0x82, 0x02, MarkedKey(key))
{
    Require(data, length);
    setOutData(data, length);
    setNeedResponse();
}

// P1 03 presents a ticket together with the data. Here the data is mandatory, whereas the ticket
// commands for PIN and biometrics accept a ticket alone.
NIMBACardExternalAuthTicketApdu::NIMBACardExternalAuthTicketApdu(uint8_t key, const uint8_t* ticket,
                                                                 const uint8_t* data,
                                                                 uint32_t length)
    : Apdu(0x80, 0x82, 0x03, MarkedKey(key))
{
    Require(data, length);
    SetData(*this, TicketAndData(ticket, data, length));
}

NIMBACardInternalAuthApdu::NIMBACardInternalAuthApdu(uint8_t key, const uint8_t* data,
                                                     uint32_t length, const uint8_t* second,
                                                     uint32_t secondLength)
    : Apdu(0x80, 0x88, AuthP1(second, secondLength), MarkedKey(key))
{
    Require(data, length);
    setOutData(data, length);
    SetDataIfPresent(*this, second, secondLength);
    setNeedResponse();
}

// Without a PIN only the header is sent; in ISO 7816-4 a VERIFY without data asks for the
// verification state instead of presenting a value.
NIMBACardVerifyPINApdu::NIMBACardVerifyPINApdu(uint8_t key, const uint8_t* pin, uint32_t length)
    : Apdu(0x00, 0x20, 0x00, MarkedKey(key))
{
    SetDataIfPresent(*this, pin, length);
}

// Differs from the plain PIN command only in its class byte, 80 instead of 00; the PIN itself is
// passed on unchanged.
NIMBACardSecureVerifyPINApdu::NIMBACardSecureVerifyPINApdu(uint8_t key, const uint8_t* pin,
                                                           uint32_t length)
    : Apdu(0x80, 0x20, 0x00, MarkedKey(key))
{
    SetDataIfPresent(*this, pin, length);
}

NIMBACardVerifyPINAndGetTicketApdu::NIMBACardVerifyPINAndGetTicketApdu(uint8_t key,
                                                                       const uint8_t* pin,
                                                                       uint32_t length)
    : Apdu(0x00, 0x20, 0x02, MarkedKey(key))
{
    SetDataIfPresent(*this, pin, length);
    setNeedResponse();
}

NIMBACardSecureVerifyPINAndGetTicketApdu::NIMBACardSecureVerifyPINAndGetTicketApdu(
    uint8_t key, const uint8_t* pin, uint32_t length)
    : Apdu(0x80, 0x20, 0x02, MarkedKey(key))
{
    SetDataIfPresent(*this, pin, length);
    setNeedResponse();
}

// The field is the four ticket bytes followed directly by the data, with no tags or lengths
// between them.
NIMBACardVerifyTicketApdu::NIMBACardVerifyTicketApdu(uint8_t key, const uint8_t* ticket,
                                                     const uint8_t* data, uint32_t length)
    : Apdu(0x00, 0x20, 0x03, MarkedKey(key))
{
    SetData(*this, TicketAndData(ticket, data, length));
}

NIMBACardVerifyBioTicketApdu::NIMBACardVerifyBioTicketApdu(uint8_t key, const uint8_t* ticket,
                                                           const uint8_t* data, uint32_t length)
    : Apdu(0x00, 0x22, 0x03, MarkedKey(key))
{
    SetData(*this, TicketAndData(ticket, data, length));
}

// The key number goes into P2 exactly as passed, without MarkedKey. The reset command below does
// the same, and so do the signature and cipher commands.
NIMBACardUnlockKeyApdu::NIMBACardUnlockKeyApdu(uint8_t key) : Apdu(0x80, 0x2C, 0x00, key) {}

NIMBACardResetRetryCounterApdu::NIMBACardResetRetryCounterApdu(uint8_t key, const uint8_t* first,
                                                               uint32_t firstLength,
                                                               const uint8_t* second,
                                                               uint32_t secondLength)
    : Apdu(0x00, 0x2C, 0x00, key)
{
    SetDataIfPresent(*this, first, firstLength);
    SetDataIfPresent(*this, second, secondLength);
}

NIMBACardDeleteBioFingersApdu::NIMBACardDeleteBioFingersApdu(uint8_t key, const uint8_t* fingers,
                                                             uint32_t count)
    : Apdu(0x80, 0x24, 0x00, MarkedKey(key))
{
    if (!Present(fingers, count))
        count = 0;
    // The limit of ten also keeps both lengths in one byte: the outer one is count + 2, so 12 at
    // most. Two fingers give 62 04 EA 02 and the two bytes; none give 62 02 EA 00.
    if (count > 10)
        throw NIMBALib::InvalidParametersError();
    WipedBytes field = {0x62, static_cast<uint8_t>(count + 2), 0xEA, static_cast<uint8_t>(count)};
    AppendBytes(field, fingers, count);
    SetData(*this, field);
}

// ---- keys and cryptography ----

NIMBACardGenerateKeyPairApdu::NIMBACardGenerateKeyPairApdu(uint8_t algorithm, uint8_t key,
                                                           const uint8_t* data, uint32_t length)
    : Apdu(0x00, 0x47, 0x00, MarkedKey(key))
{
    // Object 80 names the algorithm and is always present. Algorithm 07 without further data gives
    // the field AC 81 03 80 01 07.
    WipedBytes content = {0x80, 0x01, algorithm};
    // Tested here because AppendObject would otherwise send an empty object 81 instead of leaving
    // it out.
    if (Present(data, length))
        AppendObject(content, 0x81, data, length);
    WipedBytes field = {0xAC};
    AppendExplicitLength(field, content.size());
    field.insert(field.end(), content.begin(), content.end());
    SetData(*this, field);
}

NIMBACardGenerateSMKeyPairApdu::NIMBACardGenerateSMKeyPairApdu() : Apdu(0x80, 0x46, 0x00, 0x00) {}

NIMBACardGenerateECCMKeyPairApdu::NIMBACardGenerateECCMKeyPairApdu(const uint8_t* c1, uint32_t l1,
                                                                   const uint8_t* c2, uint32_t l2,
                                                                   const uint8_t* c3, uint32_t l3,
                                                                   const uint8_t* c4, uint32_t l4,
                                                                   const uint8_t* c5, uint32_t l5)
    : Apdu(0x80, 0x46, 0x00, 0x01)
{
    // Whatever is thrown while encoding, running out of memory included, reaches the caller as
    // InvalidParametersError, so callers have one error type to handle for this command's data.
    try {
        // The three arrays run in parallel: component i is encoded with a lower bound of 0, its
        // own maximum and its own tag. The order is fixed and the tags are not consecutive, since
        // 94 is skipped, so a tag cannot be computed from the index.
        const TLVBytes c[5] = {{c1, l1}, {c2, l2}, {c3, l3}, {c4, l4}, {c5, l5}};
        const int32_t maximum[5] = {256, 256, 256, 512, 257};
        const int tags[5] = {0x90, 0x91, 0x92, 0x93, 0x95};
        TLVBuffer buffer;
        for (int i = 0; i < 5; ++i)
            TLVBoundedString(0, maximum[i], c[i].data, c[i].length, tags[i]).Encode(buffer);
        setOutData(buffer.GetData(), buffer.GetSize());
    } catch (...) {
        throw NIMBALib::InvalidParametersError();
    }
}

// A non-zero mark sets the top bit of the key number in P2, so key 05 is sent as 85.
NIMBACardGetPublicKeyApdu::NIMBACardGetPublicKeyApdu(uint8_t mark, uint8_t key)
    : Apdu(0x80, 0x48, 0x00, mark != 0 ? static_cast<uint8_t>(key | 0x80) : key)
{
    setNeedResponse();
}

// A non-zero a forces P2 to 80 and b is then ignored. P1 is 00 when c is non-zero and 10 when it
// is zero, so a = 0, b = 05, c = 0 gives P1 10, P2 05.
NIMBACardGetECCPublicDataApdu::NIMBACardGetECCPublicDataApdu(uint8_t a, uint8_t b, uint8_t c)
    : Apdu(0x80, 0x48, c != 0 ? 0x00 : 0x10, a != 0 ? 0x80 : b)
{
    setNeedResponse();
}

// The parameters are crossed over in the header: b becomes P1 and a becomes P2.
NIMBACardGetBioPublicDataApdu::NIMBACardGetBioPublicDataApdu(uint8_t a, uint8_t b)
    : Apdu(0x80, 0x48, b, a)
{
    setNeedResponse();
}

NIMBACardEstablishSharedSecretApdu::NIMBACardEstablishSharedSecretApdu(uint8_t key,
                                                                       const uint8_t* data,
                                                                       uint32_t length)
    : Apdu(0x80, 0x4A, 0x00, MarkedKey(key))
{
    SetDataIfPresent(*this, data, length);
    setNeedResponse();
}

// The prefix is sent ahead of the input although it comes later in the parameter list, and both
// share one object 80. A 19-byte prefix with a 32-byte input gives 80 81 33, then prefix and
// input.
NIMBACardSignApdu::NIMBACardSignApdu(uint8_t key, const uint8_t* input, uint32_t inputLength,
                                     const uint8_t* prefix, uint32_t prefixLength)
    : Apdu(0x00, 0x2A, 0x9E, key)
{
    if (!Present(input, inputLength))
        inputLength = 0;
    if (!Present(prefix, prefixLength))
        prefixLength = 0;
    WipedBytes field = {0x80};
    // Added as size_t, so where that type has 64 bits the sum cannot wrap round to a small length;
    // a total above 65535 is then refused by AppendExplicitLength.
    AppendExplicitLength(field, static_cast<std::size_t>(inputLength) + prefixLength);
    AppendBytes(field, prefix, prefixLength);
    AppendBytes(field, input, inputLength);
    SetData(*this, field);
    setNeedResponse();
}

// Data (80) and signature (9E) travel as two objects in one 62 template. No response is requested,
// so the outcome has to be read from the status word.
NIMBACardVerifyApdu::NIMBACardVerifyApdu(uint8_t key, const uint8_t* data, uint32_t length,
                                         const uint8_t* signature, uint32_t signatureLength)
    : Apdu(0x00, 0x2A, 0x00, key)
{
    WipedBytes content;
    AppendObject(content, 0x80, data, length);
    AppendObject(content, 0x9E, signature, signatureLength);
    SetData(*this, Template62(content));
}

// P1 82 asks for a cryptogram and the object tag 80 marks the input as plain data. Decryption
// below swaps the two values; P2 holds the key in both.
NIMBACardEncryptApdu::NIMBACardEncryptApdu(uint8_t key, const uint8_t* data, uint32_t length)
    : Apdu(0x00, 0x2A, 0x82, key)
{
    WipedBytes field;
    AppendObject(field, 0x80, data, length);
    SetData(*this, field);
    setNeedResponse();
}

NIMBACardDecryptApdu::NIMBACardDecryptApdu(uint8_t key, const uint8_t* data, uint32_t length)
    : Apdu(0x00, 0x2A, 0x80, key)
{
    WipedBytes field;
    AppendObject(field, 0x82, data, length);
    SetData(*this, field);
    setNeedResponse();
}

// ---- secure messaging ----

NIMBACardOpenSecureMessagingApdu::NIMBACardOpenSecureMessagingApdu(const uint8_t* data,
                                                                   uint32_t length)
    : Apdu(0x80, 0x86, 0x00, 0x00)
{
    SetDataIfPresent(*this, data, length);
    setNeedResponse();
}

// P2 01 is the only difference from the command above, which sends 00; the data is passed through
// unwrapped in both.
NIMBACardOpenECCSecureMessagingApdu::NIMBACardOpenECCSecureMessagingApdu(const uint8_t* data,
                                                                         uint32_t length)
    : Apdu(0x80, 0x86, 0x00, 0x01)
{
    SetDataIfPresent(*this, data, length);
    setNeedResponse();
}

// Closing uses the same instruction 86 as opening, told apart by FF in both P1 and P2, and carries
// no data.
NIMBACardCloseSecureMessagingApdu::NIMBACardCloseSecureMessagingApdu()
    : Apdu(0x80, 0x86, 0xFF, 0xFF)
{}
