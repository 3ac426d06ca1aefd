/*
 * Builds the key-data, file-name and biometric records from caller-supplied byte ranges. Each
 * constructor copies its input into length-bounded string members, sets the record's tag and then
 * calls AddElements, which links the members under fixed tags. The order of those AddElement calls
 * is the order of the encoded octets. A part outside its bounds throws during construction, and
 * EncodeRecord turns a finished record into a buffer.
 */
#include "card/commands/TLVRecords.h"

namespace {
// An empty string would fail the exponent's minimum of one octet, so these bytes are passed
// instead.
const uint8_t kEmptyExponent[3] = {0, 0, 0};
}

TLVBoundedString::TLVBoundedString(int32_t minimum, int32_t maximum, const uint8_t* data,
                                   uint32_t length, int tag)
    : TLVDynamicStringObject(minimum, maximum)
{
    // A negative tag means none of its own: the parent's AddElement supplies it later.
    if (tag >= 0)
        SetTag(TLVTag(static_cast<int16_t>(tag)));
    // Null counts as absent whatever length came with it. It gives an empty value where the
    // minimum is 0 and IllegalSizeClass where it is 1 or more.
    if (data == nullptr)
        length = 0;
    // Called even for empty input, since the base constructor has filled the value with spaces up
    // to the maximum.
    SetString(data, length);
}

// MIN and MAX are inclusive octet counts, and MIN must be below MAX or the value's constructor
// throws. Only the range is checked: a TLVDESKeyData of 9 octets is accepted, one of 7 is not.
#define ZET_TLV_VALUE_DEF(NAME, MIN, MAX, TAG)                                                     \
    NAME::NAME(const uint8_t* data, uint32_t length)                                               \
        : TLVBoundedString(MIN, MAX, data, length, TAG)                                            \
    {}

ZET_TLV_VALUE_DEF(TLVPINKeyData, 1, 16, 0x81)
ZET_TLV_VALUE_DEF(TLVLEKeyData, 1, 65535, 0x81)
ZET_TLV_VALUE_DEF(TLVDESKeyData, 8, 24, 0x82)
ZET_TLV_VALUE_DEF(TLVAESKeyData, 16, 32, 0x82)
ZET_TLV_VALUE_DEF(TLVFileNameData, 1, 16, 0x84)
ZET_TLV_VALUE_DEF(TLVBiometricFinger, 0, 1, -1)
ZET_TLV_VALUE_DEF(TLVBiometricDeviceNameData, 1, 32, -1)
ZET_TLV_VALUE_DEF(TLVBiometricPrivateData, 0, 10000, -1)
ZET_TLV_VALUE_DEF(TLVBiometricPublicData, 0, 10000, -1)
ZET_TLV_VALUE_DEF(TLVPublicECCKeyData, 0, 512, -1)
ZET_TLV_VALUE_DEF(TLVPrivateECCKeyData, 0, 256, -1)
ZET_TLV_VALUE_DEF(TLVPublicRSAModulusData, 0, 512, -1)
ZET_TLV_VALUE_DEF(TLVPrivateRSAExponentData, 0, 512, -1)
ZET_TLV_VALUE_DEF(TLVPrivateRSAPrimesData, 0, 512, -1)
ZET_TLV_VALUE_DEF(TLVPrivateRSAPartialPrimesData, 0, 768, -1)

#undef ZET_TLV_VALUE_DEF

// The card takes an absent public exponent as the three bytes 00 00 00.
TLVPublicRSAExponentData::TLVPublicRSAExponentData(const uint8_t* data, uint32_t length)
    : TLVBoundedString(1, 8, (data == nullptr || length == 0) ? kEmptyExponent : data,
                       (data == nullptr || length == 0) ? 3 : length)
{}

// ---- biometric ----

TLVBiometricVerificationData::TLVBiometricVerificationData(uint8_t finger, TLVBytes privateData)
    : m_finger(&finger, 1), m_private(privateData.data, privateData.length)
{
    // The address of the finger parameter was needed just while m_finger copied it. With finger 1
    // and private data AA BB CC the record encodes as 62 08 83 01 01 81 03 AA BB CC.
    SetTag(TLVTag(0x62));
    AddElements();
}

void TLVBiometricVerificationData::AddElements()
{
    AddElement(m_finger, 0x83);
    AddElement(m_private, 0x81);
}

TLVBiometricKeyData::TLVBiometricKeyData(uint8_t finger, TLVBytes deviceName, TLVBytes privateData,
                                         TLVBytes publicData, int tag)
    : m_finger(&finger, 1), m_device(deviceName.data, deviceName.length),
      m_private(privateData.data, privateData.length), m_public(publicData.data, publicData.length)
{
    SetTag(TLVTag(static_cast<int16_t>(tag)));
    AddElements();
}

void TLVBiometricKeyData::AddElements()
{
    // Private or public data that is absent still appears as an object of length zero, such as 81
    // 00. The device name needs at least one octet.
    AddElement(m_finger, 0x83);
    AddElement(m_device, 0x84);
    AddElement(m_private, 0x81);
    AddElement(m_public, 0x82);
}

TLVEmptyBiometricKeyData::TLVEmptyBiometricKeyData(uint8_t finger, TLVBytes deviceName)
    : m_finger(&finger, 1), m_device(deviceName.data, deviceName.length)
{
    SetTag(TLVTag(static_cast<int16_t>(0xEA)));
    AddElements();
}

void TLVEmptyBiometricKeyData::AddElements()
{
    // Here the device name precedes the finger, the reverse of TLVBiometricKeyData, and the data
    // objects 81 and 82 are left out altogether.
    AddElement(m_device, 0x84);
    AddElement(m_finger, 0x83);
}

// ---- elliptic curves ----

TLVECCCurveData::TLVECCCurveData(int tag, const TLVCurve& curve, Deferred)
    : m_c1(0, 256, curve.c1.data, curve.c1.length), m_c2(0, 256, curve.c2.data, curve.c2.length),
      m_c3(0, 256, curve.c3.data, curve.c3.length), m_c4(0, 512, curve.c4.data, curve.c4.length),
      m_c5(0, 257, curve.c5.data, curve.c5.length)
{
    // No AddElements call here: during base construction it would resolve to this class's version,
    // and a derived record that then added its own list would hold the curve twice. Constructors
    // that delegate or derive from this one make the call themselves.
    SetTag(TLVTag(static_cast<int16_t>(tag)));
}

TLVECCCurveData::TLVECCCurveData(int tag, const TLVCurve& curve)
    : TLVECCCurveData(tag, curve, Deferred())
{
    AddElements();
}

void TLVECCCurveData::AddCurveElements()
{
    // Shared by the curve-only, public and private records, so a change here alters all three
    // encodings. An absent part is written with length zero, not omitted.
    AddElement(m_c1, 0x90);
    AddElement(m_c2, 0x91);
    AddElement(m_c3, 0x92);
    AddElement(m_c4, 0x93);
    AddElement(m_c5, 0x95);
}

void TLVECCCurveData::AddElements()
{
    AddCurveElements();
}

TLVPublicECCData::TLVPublicECCData(int tag, const TLVCurve& curve, TLVBytes publicKey)
    : TLVECCCurveData(tag, curve, Deferred()), m_public(publicKey.data, publicKey.length)
{
    // Safe to link now, since both the curve members and m_public have been constructed.
    AddElements();
}

void TLVPublicECCData::AddElements()
{
    AddCurveElements();
    AddElement(m_public, 0x97);
}

TLVPrivateECCData::TLVPrivateECCData(int tag, const TLVCurve& curve, TLVBytes publicKey,
                                     TLVBytes privateKey)
    : TLVECCCurveData(tag, curve, Deferred()), m_private(privateKey.data, privateKey.length),
      m_public(publicKey.data, publicKey.length)
{
    AddElements();
}

void TLVPrivateECCData::AddElements()
{
    AddCurveElements();
    // The private key is written before the public one, although the constructor takes them the
    // other way round.
    AddElement(m_private, 0x96);
    AddElement(m_public, 0x97);
}

// ---- RSA ----

TLVPublicRSAKeyData::TLVPublicRSAKeyData(TLVBytes e, TLVBytes n, int tag)
    : m_exponent(e.data, e.length), m_modulus(n.data, n.length)
{
    SetTag(TLVTag(static_cast<int16_t>(tag)));
    AddElements();
}

void TLVPublicRSAKeyData::AddElements()
{
    // Exponent 01 00 01 takes 5 octets (90 03 01 00 01) and a 256-octet modulus takes 260 (91 82
    // 01 00 and the data). The content length is then 265, written as 82 01 09.
    AddElement(m_exponent, 0x90);
    AddElement(m_modulus, 0x91);
}

TLVPrivateRSAKeyData::TLVPrivateRSAKeyData(TLVBytes e, TLVBytes primes, int tag)
    : m_exponent(e.data, e.length), m_primes(primes.data, primes.length)
{
    SetTag(TLVTag(static_cast<int16_t>(tag)));
    AddElements();
}

void TLVPrivateRSAKeyData::AddElements()
{
    // The modulus is not part of this form; the primes go in as one byte string whose inner
    // division is not checked.
    AddElement(m_exponent, 0x90);
    AddElement(m_primes, 0x93);
}

TLVPrivateRSAKey3Data::TLVPrivateRSAKey3Data(TLVBytes d, TLVBytes n, int tag)
    : m_private(d.data, d.length), m_modulus(n.data, n.length)
{
    SetTag(TLVTag(static_cast<int16_t>(tag)));
    AddElements();
}

void TLVPrivateRSAKey3Data::AddElements()
{
    // Tag 92 comes before 91, so the tags do not ascend; sorting these calls would change the
    // encoding.
    AddElement(m_private, 0x92);
    AddElement(m_modulus, 0x91);
}

TLVPrivateRSAKey4Data::TLVPrivateRSAKey4Data(TLVBytes e, TLVBytes n, TLVBytes d, int tag)
    : m_exponent(e.data, e.length), m_private(d.data, d.length), m_modulus(n.data, n.length)
{
    SetTag(TLVTag(static_cast<int16_t>(tag)));
    AddElements();
}

void TLVPrivateRSAKey4Data::AddElements()
{
    // The same pair as in TLVPrivateRSAKey3Data with the public exponent in front. An absent
    // exponent is still written, as 90 03 00 00 00.
    AddElement(m_exponent, 0x90);
    AddElement(m_private, 0x92);
    AddElement(m_modulus, 0x91);
}

TLVPrivateCRTRSAKeyData::TLVPrivateCRTRSAKeyData(TLVBytes e, TLVBytes n, TLVBytes p, TLVBytes pp,
                                                 int tag)
    : m_exponent(e.data, e.length), m_modulus(n.data, n.length), m_primes(p.data, p.length),
      m_partialPrimes(pp.data, pp.length)
{
    SetTag(TLVTag(static_cast<int16_t>(tag)));
    AddElements();
}

void TLVPrivateCRTRSAKeyData::AddElements()
{
    // Here the modulus comes second, directly after the exponent, unlike in the two forms above
    // that carry tag 92.
    AddElement(m_exponent, 0x90);
    AddElement(m_modulus, 0x91);
    AddElement(m_primes, 0x93);
    AddElement(m_partialPrimes, 0x94);
}

TLVBuffer EncodeRecord(const WritableObject& record)
{
    TLVBuffer buffer;
    record.Encode(buffer);
    // The buffer holds its own copy of the octets, so it stays valid after the record is gone.
    return buffer;
}
