#pragma once
// The NIMBA encodings of access conditions. A NIMBA security-attribute block is a sequence of
// two-byte entries, one per operation of the card OS in the card OS's order: a qualifier byte,
// then the number of the key object that must be verified (00 with qualifier 00: always; FF:
// never). Working files and data objects have 4 entries (8 bytes), DFs 6 (12 bytes), key objects
// 7 (14 bytes). The user's key object follows the token's user key type: 1 user PIN, 3 fingerprint
// only, 4 user PIN or fingerprint, 5 user PIN and fingerprint; other values are not supported.
//
// getAC rewrites the object's own buffer and returns it (valid while the object lives); a type
// that the encoding does not know, or a user key type that a type needs and that is not supported,
// throws ckeFunctionFailed. getMatchingType decodes card bytes back into a type, or throws
// ckeFunctionFailed when no type of the user key type encodes to them. The decoders compare the
// first 8, 12 or 14 bytes given; for bytes read from the card, the overloads with a length refuse
// fewer bytes than that (ckeFunctionFailed) instead of reading past them.
#include <cstddef>

#include "token/IAccessCondition.h"
#include "token/IBaseCardAPI.h"

// Key objects that the encodings name.
namespace NimbaKeyObjects {
constexpr unsigned char SO = 0x10;
constexpr unsigned char USER_PIN = 0x20;
constexpr unsigned char FINGERPRINT = 0x23;
constexpr unsigned char USER_PIN_OR_FINGERPRINT = 0x24;
constexpr unsigned char USER_PIN_AND_FINGERPRINT = 0x25;
constexpr unsigned char SO_OR_USER = 0x30;
constexpr unsigned char SO_OR_USER_OR_TRANSPORT2 = 0x32;
constexpr unsigned char SO_OR_USER_PIN = 0x35;
} // namespace NimbaKeyObjects

// Working files, and data objects through the second face.
class NimbaEFAccessCondition : public IEFAccessCondition, public IDOFAccessCondition {
public:
    static constexpr size_t AC_LENGTH = 8;

    // The last argument is kept and not read by the encoding.
    NimbaEFAccessCondition(unsigned int type, unsigned char userKeyType, unsigned int extra);

    unsigned char* getAC();
    static IEFAccessCondition::ETypes getMatchingType(const unsigned char* bytes,
                                                      unsigned char userKeyType);
    static IEFAccessCondition::ETypes getMatchingType(const unsigned char* bytes, size_t length,
                                                      unsigned char userKeyType);

    unsigned char GetUserSecCond() const;
    unsigned char GetUserOrAdminSecCond() const;
    unsigned char GetUserOrAdminOrTransportSecCond() const;

    IEFAccessCondition::ETypes GetType() const { return m_type; }
    unsigned char GetUserKeyType() const { return m_userKeyType; }
    unsigned int GetExtra() const { return m_extra; }

private:
    IEFAccessCondition::ETypes m_type;
    unsigned int m_extra;
    unsigned char m_userKeyType;
    unsigned char m_ac[AC_LENGTH];
};

class NimbaDFAccessCondition : public IDFAccessCondition {
public:
    static constexpr size_t AC_LENGTH = 12;

    // The flag and the secure-messaging kind are kept; they do not change the encoding.
    NimbaDFAccessCondition(unsigned int type, unsigned char userKeyType, bool flag,
                           unsigned int smType);

    unsigned char* getAC();
    static IDFAccessCondition::ETypes getMatchingType(const unsigned char* bytes,
                                                      unsigned char userKeyType);
    static IDFAccessCondition::ETypes getMatchingType(const unsigned char* bytes, size_t length,
                                                      unsigned char userKeyType);

    unsigned char GetUserSecCond() const;
    unsigned char GetUserOrAdminSecCond() const;

    IDFAccessCondition::ETypes GetType() const { return m_type; }
    IBaseCardAPI::ESMTypes GetSMType() const { return m_smType; }
    unsigned char GetUserKeyType() const { return m_userKeyType; }
    bool GetFlag() const { return m_flag; }

private:
    IDFAccessCondition::ETypes m_type;
    IBaseCardAPI::ESMTypes m_smType;
    unsigned char m_userKeyType;
    bool m_flag;
    unsigned char m_ac[AC_LENGTH];
};

// Key objects. The attempts word is what the creating code passes (the database's PIN attempts
// information for the user PIN, the fingerprint unblock count for the fingerprint key); the
// encoding reads only its bits 16-23 (user PIN unblock count) and bits 0-7 (fingerprint unblock
// count), where 0xFF means no unblocking.
class NimbaIEFAccessCondition : public IIEFAccessCondition {
public:
    static constexpr size_t AC_LENGTH = 14;

    // The secure-messaging kind is kept; it does not change the encoding.
    NimbaIEFAccessCondition(unsigned int type, unsigned char userKeyType, unsigned int attempts,
                            unsigned int smType);

    unsigned char* getAC();
    static IIEFAccessCondition::ETypes
    getMatchingType(const unsigned char* bytes, unsigned char userKeyType, unsigned int attempts);
    static IIEFAccessCondition::ETypes getMatchingType(const unsigned char* bytes, size_t length,
                                                       unsigned char userKeyType,
                                                       unsigned int attempts);

    unsigned char GetUserSecCond() const;
    unsigned char GetUserOrAdminForPINSecCond() const;
    unsigned char GetUserOrAdminForBioSecCond() const;

    IIEFAccessCondition::ETypes GetType() const { return m_type; }
    IBaseCardAPI::ESMTypes GetSMType() const { return m_smType; }
    unsigned char GetUserKeyType() const { return m_userKeyType; }
    unsigned int GetAttempts() const { return m_attempts; }

private:
    IIEFAccessCondition::ETypes m_type;
    IBaseCardAPI::ESMTypes m_smType;
    unsigned char m_userKeyType;
    unsigned int m_attempts;
    unsigned char m_ac[AC_LENGTH];
};
