#pragma once
// What the Init calls of the crypto operations share: the key object held for the call, the
// login rule, the usage attribute, the key type and the pairing of key type and mechanism, and
// the key length the operator is given.
#include <vector>

#include "services/zetPkcs11.h"

class CPKCSObject;
class ISession;

namespace ZetApi {

class CCallHolds;

// The key of hKey held for reading until the call's holds are given back (a token key checked
// against its card first). No such object: ckeKeyHandleInvalid; ckePinExpired passes.
CPKCSObject& HoldKey(CCallHolds& holds, CK_OBJECT_HANDLE hKey);

// A private key is used only by a session with a user login: ckeUserNotLoggedIn otherwise.
void RequireUserForPrivateKey(const ISession& session, const CPKCSObject& key);

// A usage attribute (CKA_SIGN, CKA_ENCRYPT...) refuses the key when it is absent or the one byte
// CK_FALSE: ckeKeyFunctionNotPermitted.
void RequireUsage(const CPKCSObject& key, CK_ATTRIBUTE_TYPE usage);

// The key's CKA_KEY_TYPE, read by the object model's CK_ULONG rule (a value of 4 or 8 bytes): a
// missing attribute, no value or a value of any other length is ckeKeyHandleInvalid, so that
// nothing is read past the value.
CK_ULONG KeyTypeOf(const CPKCSObject& key);

// The mechanisms each family of key types may be used with by one Init call.
struct CKeyPairing {
    std::vector<CK_MECHANISM_TYPE> des;
    std::vector<CK_MECHANISM_TYPE> des3; // two- and three-key triple DES
    std::vector<CK_MECHANISM_TYPE> aes;
    std::vector<CK_MECHANISM_TYPE> rsa;
};

bool Listed(const std::vector<CK_MECHANISM_TYPE>& list, CK_MECHANISM_TYPE mechanism);

// The key length the operator's Init is given for a key of keyType with mechanism: DES 8, DES2
// 16, DES3 24, AES the value length of the key object (which must be this library's secret key,
// else ckeKeyHandleInvalid), RSA the length of CKA_MODULUS (missing or without a value:
// ckeKeyHandleInvalid), any other type 0 with every mechanism. A mechanism that does not fit the
// key type is ckeKeyFunctionNotPermitted.
unsigned long KeyLengthFor(CPKCSObject& key, CK_ULONG keyType, CK_MECHANISM_TYPE mechanism,
                           const CKeyPairing& pairing);

// The length of the key's CKA_MODULUS; ckeKeyHandleInvalid when it is missing or has no value.
unsigned long ModulusLengthOf(const CPKCSObject& key);

} // namespace ZetApi
