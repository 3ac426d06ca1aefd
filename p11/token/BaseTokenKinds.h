#pragma once
// The card-independent kinds of CBaseToken: the well-known card files and key objects with where
// they lie on a NIMBA card, the token states, the user's key types, the credential buffers and
// the order of the admin files. CBaseToken derives from this, so the names read
// CBaseToken::FID_USER_PIN, CBaseToken::CRED_DS_PIN and so on.
#include <cstddef>
#include <cstdint>

struct CBaseTokenKinds {
    // The well-known card files and key objects; the card token maps each to its identifiers.
    enum EFileIdObjects : int {
        FID_PUBLIC_DF = 0,
        FID_PRIVATE_DF = 1,
        FID_PKCS11_DF = 2,
        FID_MINIDRIVER_DF = 3,
        FID_SSCD_DF = 4,
        FID_VERIFICATION_TYPE = 5,
        FID_TOKEN_INFO = 6,
        FID_USER_PIN_HISTORY = 7,
        FID_DIVERSIFICATION_DATA = 8,
        FID_DATABASE_EEED = 9,
        FID_OLD_DATABASE_EEED = 10,
        FID_DATABASE_EEEE = 11,
        FID_OLD_DATABASE_EEEE = 12,
        FID_DATABASE_EEEF = 13,
        FID_OLD_DATABASE_EEEF = 14,
        FID_DS_EXISTENCE_MAP = 15,
        FID_CARDCF = 16,
        FID_CACHE_BACKUP = 17,
        FID_USER_PIN = 18,
        FID_SO_PIN = 19,
        FID_DS_PIN = 20,
        FID_DS_PUK = 21,
        FID_DS_ACTIVATION_KEY = 22,
        FID_DS_DEACTIVATION_KEY = 23,
        FID_COMPOSITE_USER_KEY = 24,
        FID_TRANSPORT2_KEY = 25,
        FID_KEY_30 = 26,
        FID_KEY_35 = 27,
        FID_KEY_32 = 28,
        FID_KEY_24 = 29,
        FID_KEY_25 = 30,
        FID_COUNT = 31
    };

    // Where a well-known object lies on a NIMBA card, as card-independent data: the card token
    // turns an entry into its identifier kinds (InitFileIdObjectsMap). The path form is the
    // object in its parent DF; the creation form, where there is one, is the object's id with
    // its name inside that same DF.
    struct WellKnownFile {
        enum Parent : unsigned char { MF, PKCS11_DF, MINIDRIVER_DF, SSCD_DF };
        EFileIdObjects id;
        Parent parent;      // the DF the object lies in
        bool keyObject;     // a key object (number below) rather than a file
        unsigned short fid; // the file id, or the key number of a key object
        bool creatable;     // the token creates the object itself (it has a creation form)
        const char* name;   // the name of the creation form (null: created without a name)
    };

    // Token states.
    enum : uint32_t { TOKEN_STATE_NONE = 0, TOKEN_STATE_RECOGNISING = 1, TOKEN_STATE_VALID = 2 };
    // User key types (how the user authenticates).
    enum : unsigned char {
        KEY_TYPE_PIN = 1,
        KEY_TYPE_CHAL_RESP = 2,
        KEY_TYPE_BIOMETRIC = 3,
        KEY_TYPE_PIN_OR_BIOMETRIC = 4,
        KEY_TYPE_PIN_AND_BIOMETRIC = 5
    };
    // The six credential buffers, in their order.
    enum ECredential : int {
        CRED_USER_PIN = 0,
        CRED_USER_PIN_TICKET = 1,
        CRED_BIO_TICKET = 2,
        CRED_PINPAD_TICKET = 3,
        CRED_DS_PIN = 4,
        CRED_DS_TICKET = 5,
        CRED_COUNT = 6
    };
    struct CredentialBuffer {
        unsigned char data[24];
        uint32_t length;
    };
    static constexpr size_t kTicketKeyLength = 24;
    // The whole PC/SC reader name with its NUL (pcsc-lite's names have at most 127 bytes): the
    // token opens its reader and names its shared block by it, and readers whose names agree in
    // their first 64 characters are different readers.
    static constexpr size_t kReaderNameSize = 128;

    // The admin files' order in their table.
    enum : int {
        ADMIN_PRIVATE_KEYS = 0,
        ADMIN_PUBLIC_KEYS = 1,
        ADMIN_X509_CERTIFICATES = 2,
        ADMIN_ATTRIBUTE_CERTIFICATES = 3,
        ADMIN_DATA_OBJECTS = 4,
        ADMIN_SECRET_KEYS = 5,
        ADMIN_COUNT = 6
    };
};

static_assert(sizeof(CBaseTokenKinds::CredentialBuffer) == 28, "24 bytes and a 32-bit length");
