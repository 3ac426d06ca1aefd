#pragma once
// The card interface of the token engine in full: ICardAPI plus the operations of tickets,
// protected PIN verification, atomic file updates, the HPKC object files and the signature
// application, the secure-messaging scope guard and the secure-messaging kinds of the access
// conditions.
#include "token/ICardAPI.h"

class IBaseCardAPI : public ICardAPI {
public:
    // How a key object or DF expects its commands (kept with the access conditions).
    enum ESMTypes : unsigned int { SM_NONE = 0, SM_MAC = 1, SM_ENCRYPTED = 2 };

    // Secure messaging for the lifetime of the guard: started by the constructor, ended by the
    // destructor (a failure to end it is swallowed: the channel goes with the card connection).
    class CSecureMessaging {
    public:
        explicit CSecureMessaging(IBaseCardAPI& api) : m_api(api) { m_api.StartSecureMessaging(); }
        ~CSecureMessaging() { m_api.EndSecureMessagingQuietly(); }
        CSecureMessaging(const CSecureMessaging&) = delete;
        CSecureMessaging& operator=(const CSecureMessaging&) = delete;

    private:
        IBaseCardAPI& m_api;
    };

    // Ends secure messaging, swallowing a failure: on the failure paths the channel goes with
    // the card connection, and the failure already on its way is the one to report.
    void EndSecureMessagingQuietly()
    {
        try {
            EndSecureMessaging();
        } catch (...) {
        }
    }

    virtual void CreateHPKC(IFID& file, unsigned int counter, unsigned char* objectId,
                            unsigned int objectIdLen, unsigned char* label, unsigned int labelLen,
                            unsigned char* value1, unsigned int value1Len, unsigned char* value2,
                            unsigned int value2Len, IEFAccessCondition& ac, bool exists) = 0;
    virtual void UpdateHPKCAtomically(IFID& file, unsigned int counter, unsigned char* objectId,
                                      unsigned int objectIdLen, unsigned char* label,
                                      unsigned int labelLen, unsigned char* value1,
                                      unsigned int value1Len, unsigned char* value2,
                                      unsigned int value2Len, IEFAccessCondition& ac,
                                      bool exists) = 0;
    virtual void CreatePrivateRSAKey2(IFID& key, unsigned char* modulus, unsigned long modulusLen,
                                      unsigned char* second, unsigned long secondLen,
                                      unsigned char* third, unsigned long thirdLen,
                                      unsigned char* extra, unsigned long extraLen,
                                      IIEFAccessCondition* ac, bool replace) = 0;
    virtual void GetRSAModulusAndPubExp(IFID& key, unsigned char* modulus,
                                        unsigned long* modulusLen, unsigned char* exponent,
                                        unsigned long* exponentLen) = 0;
    virtual void CreateDivDESKey(IFID& key, unsigned char* value, unsigned long len,
                                 bool unused) = 0;

    virtual void VerifyPINAndGetTicket(IFID& pin, unsigned char* value, unsigned long len,
                                       unsigned char* ticket, unsigned int* ticketLen) = 0;
    virtual void VerifyAndDeriveTicket(IFID& pin, unsigned char* value, unsigned int len,
                                       unsigned char* ticket, unsigned int* ticketLen,
                                       bool inSecureMessaging, bool checkCardcf,
                                       unsigned char cardcfByte) = 0;
    virtual void SecureVerifyPIN(IFID& pin, unsigned char* value, unsigned long len) = 0;
    virtual void SecureVerifyPINAndGetTicket(IFID& pin, unsigned char* value, unsigned long len,
                                             unsigned char* ticket, unsigned int* ticketLen) = 0;
    virtual void CreateBiometricKey2(IFID& key, unsigned char a, unsigned char b,
                                     unsigned char* unused1, unsigned long unused1Len,
                                     unsigned char* unused2, unsigned long unused2Len,
                                     IIEFAccessCondition& ac) = 0;
    virtual void VerifyBioTicket(IFID& key, unsigned char* ticket, unsigned int len) = 0;
    virtual void ExternalAuthenticateAndGetTicket(unsigned char* cryptogram, unsigned long len,
                                                  unsigned char* ticket, unsigned int* ticketLen,
                                                  IFID* unused) = 0;

    virtual void UpdateBinaryAtomically(IFID& ef, unsigned short offset, unsigned short len,
                                        const unsigned char* data) = 0;
    virtual void ReadBinaryAndGetFileName(IFID& ef, unsigned short offset, unsigned short* len,
                                          unsigned char* buf, unsigned char* name,
                                          unsigned int* nameLen) = 0;

    virtual void ExternalAuthenticateAndDeriveTicket(IFID& key, unsigned char* cryptogram,
                                                     unsigned int len, unsigned char* ticket,
                                                     unsigned int* ticketLen,
                                                     unsigned char cardcfByte) = 0;
    virtual void GenerateSMKey() = 0;
    virtual void GetDSPINRemainingAttempts(unsigned char& out) = 0;
    virtual void GetDSPUKRemainingAttempts(unsigned char& out) = 0;
    virtual bool IsDeactivated(IFID& df) = 0;
    virtual bool CardSupportsPublicEncryptRSAkey() { return true; }
    virtual bool CardSupportsRsaCrt(bool /*isPrivate*/) { return true; }
    // Whether the card generates RSA key pairs of this modulus size, and the longest public
    // exponent (in bytes, without leading zero bytes) its key objects take.
    virtual bool GeneratesRSAKeysOf(unsigned long bits)
    {
        return bits % 128 == 0 && bits >= GetMinRSAPrivateKeySizeInBits() &&
               bits <= GetMaxRSAPrivateKeySizeInBits();
    }
    virtual unsigned long MaxRSAPublicExponentLength() { return 8; }
    virtual void GetDSPINRemainingAttemptsSecured(unsigned char& out)
    {
        GetDSPINRemainingAttempts(out);
    }
    virtual bool PinExists(IFID& pin) = 0;
};
