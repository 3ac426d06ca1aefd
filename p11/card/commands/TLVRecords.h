/*
 * Declares two layers of tag-length-value records. The primitive classes store one byte string
 * within bounds, and the constructed classes hold such primitives as members and contribute them
 * through an AddElements override. A caller passes TLVBytes views, and for some records a tag, to
 * a constructor and then gives the record to EncodeRecord for its bytes. Several classes differ
 * from their base by nothing but the tag, 0x62 in place of the default.
 */
#pragma once
// Key-data records of the NIMBA object-creation and key-loading commands. Each constructor
// stores its byte strings with SetString, so a value outside its bounds raises
// TLVDynamicStringValue::IllegalSizeClass; the command constructors turn that into
// NIMBALib::InvalidParametersError. A null pointer or a zero length is an empty string.
#include "card/commands/TLV.h"

// ---- primitive values ----

class TLVBoundedString : public TLVDynamicStringObject {
public:
    // There is no default constructor, so a derived record has to supply the bounds in its own
    // constructor. TLVECCCurveData uses this class directly for its five parameters.
    TLVBoundedString(int32_t minimum, int32_t maximum, const uint8_t* data, uint32_t length,
                     int tag = -1);
};

// Declares the constructor without a body and without bounds. A name added to the list below
// therefore also needs an out-of-line definition that passes minimum and maximum to
// TLVBoundedString.
#define ZET_TLV_VALUE_RECORD(NAME)                                                                 \
    class NAME : public TLVBoundedString {                                                         \
    public:                                                                                        \
        NAME(const uint8_t* data, uint32_t length);                                                \
    };

ZET_TLV_VALUE_RECORD(TLVPINKeyData)
ZET_TLV_VALUE_RECORD(TLVLEKeyData)
ZET_TLV_VALUE_RECORD(TLVDESKeyData)
ZET_TLV_VALUE_RECORD(TLVAESKeyData)
ZET_TLV_VALUE_RECORD(TLVFileNameData)
ZET_TLV_VALUE_RECORD(TLVBiometricFinger)
ZET_TLV_VALUE_RECORD(TLVBiometricDeviceNameData)
ZET_TLV_VALUE_RECORD(TLVBiometricPrivateData)
ZET_TLV_VALUE_RECORD(TLVBiometricPublicData)
ZET_TLV_VALUE_RECORD(TLVPublicECCKeyData)
ZET_TLV_VALUE_RECORD(TLVPrivateECCKeyData)
ZET_TLV_VALUE_RECORD(TLVPublicRSAExponentData)
ZET_TLV_VALUE_RECORD(TLVPublicRSAModulusData)
ZET_TLV_VALUE_RECORD(TLVPrivateRSAExponentData)
ZET_TLV_VALUE_RECORD(TLVPrivateRSAPrimesData)
ZET_TLV_VALUE_RECORD(TLVPrivateRSAPartialPrimesData)

#undef ZET_TLV_VALUE_RECORD

// A byte string as the records take it.
struct TLVBytes {
    // Borrowed, neither copied nor freed here: the bytes must stay alive until the record's
    // constructor has stored them. The default members describe the empty string.
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

// ---- constructed records ----

class TLVConstructedRecord : public TLVDataObject {
public:
    TLVConstructedRecord() : TLVDataObject(constructed) {}
};

class TLVBiometricVerificationData : public TLVConstructedRecord {
public:
    TLVBiometricVerificationData(uint8_t finger, TLVBytes privateData);
    void AddElements() override;

private:
    // Members are built in declaration order, so a finger that fails its bounds raises before the
    // private data is stored.
    TLVBiometricFinger m_finger;
    TLVBiometricPrivateData m_private;
};

class TLVBiometricKeyData : public TLVConstructedRecord {
public:
    TLVBiometricKeyData(uint8_t finger, TLVBytes deviceName, TLVBytes privateData,
                        TLVBytes publicData, int tag = 0xEA);
    void AddElements() override;

private:
    TLVBiometricFinger m_finger;
    TLVBiometricDeviceNameData m_device;
    TLVBiometricPrivateData m_private;
    TLVBiometricPublicData m_public;
};

// Adds no elements of its own: the inherited AddElements serves both tags, so a change to the
// base's elements changes this record too.
class TLVBiometricKeyData2 : public TLVBiometricKeyData {
public:
    TLVBiometricKeyData2(uint8_t finger, TLVBytes deviceName, TLVBytes privateData,
                         TLVBytes publicData)
        : TLVBiometricKeyData(finger, deviceName, privateData, publicData, 0x62)
    {}
};

// Derives from TLVConstructedRecord and not from TLVBiometricKeyData, so the private and public
// elements do not exist here at all, rather than being present but empty.
class TLVEmptyBiometricKeyData : public TLVConstructedRecord {
public:
    TLVEmptyBiometricKeyData(uint8_t finger, TLVBytes deviceName);
    void AddElements() override;

private:
    TLVBiometricFinger m_finger;
    TLVBiometricDeviceNameData m_device;
};

// The five curve parameters of an elliptic-curve key.
struct TLVCurve {
    TLVBytes c1, c2, c3, c4, c5;
};

class TLVECCCurveData : public TLVConstructedRecord {
public:
    TLVECCCurveData(int tag, const TLVCurve& curve);
    void AddElements() override;

protected:
    // Empty type that selects the protected constructor. During a base constructor a virtual call
    // reaches the base's own AddElements, so a derived record must make the call itself once its
    // members exist.
    struct Deferred {};
    // For the records that add further elements after the curve: AddElements is theirs to call.
    TLVECCCurveData(int tag, const TLVCurve& curve, Deferred);
    // The five parameters are private, so this is how a derived AddElements puts them into the
    // record next to its own keys.
    void AddCurveElements();

private:
    TLVBoundedString m_c1, m_c2, m_c3, m_c4, m_c5;
};

class TLVPublicECCData : public TLVECCCurveData {
public:
    TLVPublicECCData(int tag, const TLVCurve& curve, TLVBytes publicKey);
    void AddElements() override;

private:
    TLVPublicECCKeyData m_public;
};

class TLVPrivateECCData : public TLVECCCurveData {
public:
    // The public key comes before the private key here, but m_private is declared first and so is
    // built and checked first. Both are TLVBytes, so the compiler won't notice swapped arguments.
    TLVPrivateECCData(int tag, const TLVCurve& curve, TLVBytes publicKey, TLVBytes privateKey);
    void AddElements() override;

private:
    TLVPrivateECCKeyData m_private;
    TLVPublicECCKeyData m_public;
};

class TLVPublicRSAKeyData : public TLVConstructedRecord {
public:
    TLVPublicRSAKeyData(TLVBytes publicExponent, TLVBytes modulus, int tag = 0x71);
    void AddElements() override;

private:
    TLVPublicRSAExponentData m_exponent;
    TLVPublicRSAModulusData m_modulus;
};

class TLVPublicRSAKeyData2 : public TLVPublicRSAKeyData {
public:
    TLVPublicRSAKeyData2(TLVBytes e, TLVBytes n) : TLVPublicRSAKeyData(e, n, 0x62) {}
};

// Carries the public exponent and the primes, the latter as one byte string, and has no modulus
// element.
class TLVPrivateRSAKeyData : public TLVConstructedRecord {
public:
    TLVPrivateRSAKeyData(TLVBytes publicExponent, TLVBytes primes, int tag = 0x71);
    void AddElements() override;

private:
    TLVPublicRSAExponentData m_exponent;
    TLVPrivateRSAPrimesData m_primes;
};

class TLVPrivateRSAKeyData2 : public TLVPrivateRSAKeyData {
public:
    TLVPrivateRSAKeyData2(TLVBytes e, TLVBytes p) : TLVPrivateRSAKeyData(e, p, 0x62) {}
};

class TLVPrivateRSAKey3Data : public TLVConstructedRecord {
public:
    TLVPrivateRSAKey3Data(TLVBytes privateExponent, TLVBytes modulus, int tag = 0x71);
    void AddElements() override;

private:
    TLVPrivateRSAExponentData m_private;
    TLVPublicRSAModulusData m_modulus;
};

class TLVPrivateRSAKey3Data2 : public TLVPrivateRSAKey3Data {
public:
    TLVPrivateRSAKey3Data2(TLVBytes d, TLVBytes n) : TLVPrivateRSAKey3Data(d, n, 0x62) {}
};

class TLVPrivateRSAKey4Data : public TLVConstructedRecord {
public:
    // The arguments run exponent, modulus, private exponent, while the members are declared with
    // the private exponent before the modulus. Initialisation follows the members.
    TLVPrivateRSAKey4Data(TLVBytes publicExponent, TLVBytes modulus, TLVBytes privateExponent,
                          int tag = 0x71);
    void AddElements() override;

private:
    TLVPublicRSAExponentData m_exponent;
    TLVPrivateRSAExponentData m_private;
    TLVPublicRSAModulusData m_modulus;
};

class TLVPrivateRSAKey5Data : public TLVPrivateRSAKey4Data {
public:
    // Keeps the argument order of the base: e, n, d. TLVPrivateRSAKey3Data2 takes d before n, so
    // calls cannot be moved between the two unchanged.
    TLVPrivateRSAKey5Data(TLVBytes e, TLVBytes n, TLVBytes d) : TLVPrivateRSAKey4Data(e, n, d, 0x62)
    {}
};

class TLVPrivateCRTRSAKeyData : public TLVConstructedRecord {
public:
    TLVPrivateCRTRSAKeyData(TLVBytes publicExponent, TLVBytes modulus, TLVBytes primes,
                            TLVBytes partialPrimes, int tag = 0x71);
    void AddElements() override;

private:
    TLVPublicRSAExponentData m_exponent;
    TLVPublicRSAModulusData m_modulus;
    TLVPrivateRSAPrimesData m_primes;
    TLVPrivateRSAPartialPrimesData m_partialPrimes;
};

class TLVPrivateCRTRSAChangeKeyData : public TLVPrivateCRTRSAKeyData {
public:
    TLVPrivateCRTRSAChangeKeyData(TLVBytes e, TLVBytes n, TLVBytes p, TLVBytes pp)
        : TLVPrivateCRTRSAKeyData(e, n, p, pp, 0x62)
    {}
};

// Encodes a record into a fresh buffer.
TLVBuffer EncodeRecord(const WritableObject& record);
