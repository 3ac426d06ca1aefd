#pragma once
// Access conditions as the token engine asks for them: which key object must be verified before
// each operation the card offers on a file, a DF or a key object, named by a type of the
// enumerations below. The card token turns a type into the bytes its create and set-attributes
// commands carry, and bytes read back from the card into a type again. A class of the card may
// serve several faces (a working-file condition is also a data-object condition), so the faces
// share one root.
#include <cstdint>

class IAccessCondition {
public:
    IAccessCondition() = default;
    IAccessCondition(const IAccessCondition&) = default;
    IAccessCondition& operator=(const IAccessCondition&) = default;
    virtual ~IAccessCondition() = default;
};

// A working (transparent or record) file. "First free" means the first operation of the card's
// order (reading) needs nothing.
class IEFAccessCondition : public virtual IAccessCondition {
public:
    enum ETypes : uint32_t {
        EF_ALWAYS = 1,                     // public object files and other free files
        EF_USER = 2,                       // private object files
        EF_FIRST_FREE_USER = 3,            // maker-protected and readable private object files
        EF_SO = 4,                         // every operation the SO
        EF_FIRST_FREE_SO_OR_USER = 5,      // token information, settings, container map
        EF_FIRST_FREE_SO_USER_TRANSP2 = 6, // cardcf: also transport key 2
        EF_SO_OR_USER = 7,                 // the user PIN history
        EF_FIRST_FREE_SO = 8,              // cardid, diversify data
        EF_THIRD_NEVER = 9,                // digital-signature key files
    };
};

// A DF.
class IDFAccessCondition : public virtual IAccessCondition {
public:
    enum ETypes : uint32_t {
        DF_PUBLIC = 0,
        DF_PRIVATE = 1,
        DF_P11 = 2,
        DF_MINIDRIVER = 3,
        DF_BEING_BUILT = 5,            // all free while a DF is filled
        DF_SSCD_WITH_CODES = 6,        // SSCD DF with DS activation and deactivation codes
        DF_SSCD = 7,                   // SSCD DF with the activation code only
        DF_SSCD_SET_UP_WITH_CODES = 9, // after the DS PIN set-up, from type 6
        DF_SSCD_SET_UP = 10,           // after the DS PIN set-up, from type 7
    };
};

// A data-object file.
class IDOFAccessCondition : public virtual IAccessCondition {};

// An internal file: a key object (PIN, key, composite).
class IIEFAccessCondition : public virtual IAccessCondition {
public:
    enum ETypes : uint32_t {
        IEF_FREE = 0,   // key objects chosen by the token engine
        IEF_USER = 1,   // key objects chosen by the token engine, used by the user
        IEF_SO_KEY = 2, // SO PIN or SO challenge-response key
        IEF_USER_PIN = 3,
        IEF_FINGERPRINT = 4,
        IEF_NONE = 10,                // a PIN created without a condition
        IEF_TRANSPORT_COMPOSITE = 12, // transport key 2 and the composite objects
        IEF_DS_PIN_INITIAL = 13,      // DS PIN before the DS PIN set-up
        IEF_DS_SET_UP_14 = 14,        // states of the DS PIN and DS PUK in the set-up
        IEF_DS_SET_UP_15 = 15,
        IEF_DS_SET_UP_16 = 16,
        IEF_DS_CODES = 17, // DS activation and deactivation codes
        IEF_DS_SIGNATURE_KEY = 18,
    };
};
