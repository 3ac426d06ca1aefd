#pragma once
// The token settings database: the PIN policies of the user, the SO and the digital-signature PIN
// and PUK, the PIN expiry and must-change state, biometric parameters, the card type and the user
// key type, kept in three transparent files of the token's application DF as lists of items
// (tag: 2 bytes big-endian, length: 1 byte, value). EEEE holds the policy items, EEEF the items
// that change as the user PIN is used, EEED the default finger.
//
// EEEE and EEEF are shared between the processes of the machine through the per-token block: a
// file read from the card goes into the block's cache (when it fits) and every process answers
// from there. A change is made in this process's copy of the file and reaches the shared cache
// only once it is on the card, so the cache never holds a value that the card does not: a change
// stored without writing it stays private to this process until a later write of its file, and
// a write that fails is reported (ckeDeviceError), the change dropped and the shared cache
// withdrawn, so that every process reads the card again.
//
// One database is embedded in every token (CBaseToken); the card token binds it (Init). It has no
// lock: its callers serialise its use within a process and bracket card access in token
// transactions, which also serialise the processes.
#include <cstdint>
#include <ctime>
#include <functional>

#include "services/EnvServices.h"

class CFSSharedMemory;
class CFSTokenSharedMemory;
class ICardAPI;
class IFID;
class IEFAccessCondition;

class CDataBase {
public:
    enum ETags : unsigned short {
        TAG_PIN_POLICY = 704,          // EEEE, 7 bytes: policy word, retry/unblock limits, key type
        TAG_CARD_TYPE = 705,           // EEEE, 1 byte
        TAG_USER_PIN_RULES = 706,      // EEEE, 10 bytes
        TAG_SO_PIN_RULES = 707,        // EEEE, 10 bytes
        TAG_MUST_CHANGE = 708,         // EEEF, 1 byte: flags (low nibble), grace minutes (high)
        TAG_USER_PIN_MINUTES = 709,    // EEEE, 4 bytes: time limit of a user login
        TAG_USER_PIN_DAYS = 710,       // EEEE, 4 bytes: validity of the user PIN (0: none)
        TAG_USER_PIN_START_DATE = 711, // EEEF, 8 bytes: YYYYMMDD the user PIN was set
        TAG_DF_OPTION = 712,           // EEEE, 1 byte
        TAG_BIO_IMAGE_QUALITY = 713,   // EEEE, 1 byte
        TAG_BIO_THRESHOLD = 714,       // EEEE, 4 bytes
        TAG_BIO_MAX_FINGERS = 715,     // EEEE, 1 byte
        TAG_X931_KEY_GENERATION = 716, // EEEE, 1 byte
        TAG_BIO_MAX_UNLOCK = 717,      // EEEE, 1 byte
        TAG_MUST_CHANGE_TIME = 718,    // EEEF, 12 bytes: YYYYMMDD hh mm, start of the grace period
        TAG_CHANGE_AFTER_UNLOCK = 719, // EEEE, 1 byte
        TAG_DEFAULT_FINGER = 720,      // EEED, 1 byte (100: none)
        TAG_USER_PIN_LIMITS = 721,     // EEEE, 2 bytes: maximum repetitions, maximum sequence
        TAG_SO_PIN_LIMITS = 722,       // EEEE, 2 bytes
        TAG_DS_SETTINGS = 723,         // EEEE, 63 bytes: the digital-signature application
    };

    // The ten bytes handed to the card with a new PIN object, in the card's order.
    struct CPinsRestrictions {
        unsigned char minLength = 4;
        unsigned char maxLength = 255;
        unsigned char minUpperCase = 0;
        unsigned char cardRule = 0;
        unsigned char minDigits = 0;
        unsigned char minLetters = 0;
        unsigned char hostOnlyRule = 0;
        unsigned char minNonAlphanumeric = 0;
        unsigned char maxRepetitions = 255;
        unsigned char maxSequence = 255;

        unsigned char* Bytes() { return &minLength; }
    };

    // Size of the process copies of the files (a card read asks for as many bytes).
    static constexpr unsigned int kFileCopySize = 1000;
    // Offsets in the digital-signature record (tag 723).
    static constexpr unsigned int kDsRecordLength = 63;
    static constexpr unsigned int kDsActivationValue = 29;
    static constexpr unsigned int kDsActivationLength = 45;
    static constexpr unsigned int kDsDeactivationValue = 46;
    static constexpr unsigned int kDsDeactivationLength = 62;
    static constexpr unsigned int kDsCodeSize = 16;

    // The present moment (seconds since the epoch); the expiry and grace-period rules and the
    // dates stored read it.
    using Clock = std::function<time_t()>;

    CDataBase();
    explicit CDataBase(Clock clock);
    CDataBase(const CDataBase&) = delete;
    CDataBase& operator=(const CDataBase&) = delete;
    virtual ~CDataBase();

    // Binds the database to the card, the token's block and the three files; it owns the file
    // ids from now on.
    void Init(ICardAPI& card, CFSSharedMemory* shared, IFID* eeed, IFID* eeee, IFID* eeef);

    // ---- items ----
    // The value of a tag and its length; ckeDataInvalid when the tag is not present,
    // ckeGeneralError when the database is not bound. The pointer is valid until the next change.
    const unsigned char* GetValue(ETags tag, unsigned int& length);
    // Replaces the value in place (a shorter one keeps the stored length byte and the old tail
    // bytes; a longer one gives ckeDataLenRange and changes nothing) or appends the item. With
    // writeToCard the whole file is written to the card; a failure of that write gives
    // ckeDeviceError, the change is dropped and the shared cache withdrawn.
    void SetValue(ETags tag, unsigned int length, const void* value, bool writeToCard);
    // First byte; ckeDataInvalid when the tag is missing or its value empty.
    unsigned char GetUnsignedChar(ETags tag);
    void SetUnsignedChar(ETags tag, unsigned char value, bool writeToCard);
    // The value read big-endian (0 for an empty value); ckeDataInvalid when missing.
    unsigned int GetUnsignedInt(ETags tag);
    // Stored as 4 bytes, most significant first.
    void SetUnsignedInt(ETags tag, unsigned int value, bool writeToCard);
    const unsigned char* GetCharBuffer(ETags tag, unsigned int& length);
    void SetCharBuffer(ETags tag, const unsigned char* value, unsigned int length,
                       bool writeToCard);

    static bool IsEeedTag(ETags tag);
    static bool IsEeeeTag(ETags tag);
    static bool IsEeefTag(ETags tag);

    // ---- the whole set ----
    // Fills the record from the items; a missing or short item gives its "missing" values and
    // leaves the other fields; structVersion is not touched.
    void ReadPinComplexity(PINsComplexityStruct& record);
    // The record as applications get it (CBaseToken::ReadPINsComplexity, C_Control): the DS
    // activation and deactivation codes and their lengths (dsSettings bytes 29 to 62) are zero
    // unless the SO is logged in.
    void ReadPinComplexityForApplication(PINsComplexityStruct& record, bool soLoggedIn);
    // Stores every item of the record, clamped to what the card accepts; with writeToCard the
    // three files are written to the card (the first failure is raised as ckeDeviceError).
    void WritePinComplexity(const PINsComplexityStruct& record, bool writeToCard);
    // Takes the current contents of EEEE and EEEF (the shared cache where valid, else the card)
    // into the process copies, before the card is wiped.
    void BackupToMemory();
    // Creates the three files on the card from the process copies (after the card was rebuilt);
    // a pending must-change flag gets a 10-minute grace period from now. A copy of EEEE or EEEF
    // that is no item list (the zero bytes of a file whose write was cut short) or holds none is
    // replaced by the items of an empty database, as a missing file is: a file's size is fixed at
    // its creation, so every later change needs its item there. Card failures pass on.
    void RestoreFromMemory(IFID& eeee, IFID& eeef, IFID& eeed, IEFAccessCondition& access);

    // ---- policy questions and small setters (a missing item gives its default) ----
    // When 708 exists: 708 = 0 written to the card and mustChange = false.
    virtual void SetUserPINAsChanged(bool& mustChange);
    // 711 = today, written to the card.
    virtual void SetUserPINStartDate();
    // 704 reset to a plain PIN policy, written to the card.
    virtual void SetCardUserToPIN();
    // Must-change due (not for a biometric-only user) or the validity period elapsed.
    virtual bool UserPINHasExpired(unsigned char userKeyType);
    // 708 set and its grace period (from 718) run out; the argument has no effect.
    virtual bool CheckIfUserPINMustBeChanged(bool unused);
    virtual unsigned char GetSOPINHistoryCount();
    virtual bool ShouldTheUserPINChangeAfterUnlock();
    // Bytes 2 to 5 of 704, big-endian.
    virtual unsigned int GetPINsMaxAttemptsInfo();
    virtual void GetUserPINRestrictions(CPinsRestrictions& restrictions);
    virtual void GetSOPINRestrictions(CPinsRestrictions& restrictions);
    virtual bool IsDSSupported();
    // The DS activation / deactivation code: *length is the room on entry; at most 16 bytes are
    // copied, and *length is 0 when the code does not fit or is not stored.
    virtual void GetActivationPINValue(unsigned char* value, unsigned char* length);
    virtual void GetDeactivationPINValue(unsigned char* value, unsigned char* length);
    virtual void GetDSMaxNumOfKeys(unsigned char& first, unsigned char& second);
    virtual void GetDSPINRestrictions(CPinsRestrictions& restrictions, unsigned char& unblockLimit,
                                      unsigned char& retryLimit);
    virtual void GetDSPUKRestrictions(CPinsRestrictions& restrictions, unsigned char& unblockLimit,
                                      unsigned char& retryLimit);
    virtual void GetMatcherParams(unsigned char& quality, unsigned int& threshold);
    virtual unsigned char GetBioMaxUnlock();
    virtual unsigned char GetMaxBioFingers();
    // 720 stored and EEED written; a failure is ignored (the finger is a preference).
    virtual void SetDefaultFinger(unsigned char finger);
    virtual unsigned char GetDefaultFinger();
    virtual unsigned char GetCardType(bool unused);
    // 704 byte 6; 0 and values above 5 read as 1 (a typed PIN).
    virtual unsigned char GetUserKeyType();

private:
    enum EFile { FILE_EEED = 0, FILE_EEEE = 1, FILE_EEEF = 2, FILE_COUNT = 3 };

    // One settings file as this process holds it.
    struct CFileCopy {
        IFID* id = nullptr;
        unsigned char bytes[kFileCopySize] = {};
        uint16_t length = 0;
        // The copy holds changes that are not on the card yet: it answers for the file instead
        // of the shared cache.
        bool pending = false;
    };

    // Where a file's items are read from at this moment.
    struct CView {
        const unsigned char* bytes;
        uint16_t length;
    };

    // Receives one item of the complexity record; lastOfFile for the last item of its file.
    using ItemSink =
        std::function<void(ETags tag, unsigned int length, const void* value, bool lastOfFile)>;

    static EFile FileOf(ETags tag);
    // The length of the item list that starts the bytes: items of a tag other than 0 that fit.
    static uint16_t ItemListEnd(const unsigned char* bytes, uint16_t length);
    // Every item of the record, in the files' order.
    void StoreComplexity(const PINsComplexityStruct& record, const ItemSink& set);
    // Adds the file's items with the values of an empty database to its (empty) copy.
    void FillWithDefaults(EFile file);
    static CView Cached(const CFSTokenSharedMemory& block, bool eeee);
    CFSTokenSharedMemory& Block();
    void RequireCard() const;
    // The current contents of a file: the pending copy, the valid shared cache, or the card read
    // into the cache (or, when it does not fit or cannot be read, into the process copy).
    CView Current(EFile file);
    // Makes the process copy the file's working contents (pending) before a change.
    void Detach(EFile file);
    // Writes the process copy to the card and publishes it to the shared cache; a failure
    // restores the given earlier contents, withdraws the cache and raises ckeDeviceError.
    void WriteFile(EFile file, const unsigned char* before, uint16_t beforeLength);
    // The value of a tag when it is at least `need` bytes long, else null.
    const unsigned char* Item(ETags tag, unsigned int need, unsigned int& length);
    const unsigned char* Item(ETags tag, unsigned int need);
    // The first byte, or the unsigned int, of a tag; `missing` when the item is not there.
    unsigned char ByteOr(ETags tag, unsigned char missing);
    unsigned int UnsignedIntOr(ETags tag, unsigned int missing);
    // A PIN's restrictions from its rules and limits items.
    void PinRestrictions(ETags rulesTag, ETags limitsTag, CPinsRestrictions& restrictions);
    // Today as YYYYMMDD and the hour and minute as two digits each, from the clock.
    void Now(unsigned char date[8], unsigned char hour[2], unsigned char minute[2]) const;
    void CodeValue(unsigned int valueOffset, unsigned int lengthOffset, unsigned char* value,
                   unsigned char* length);
    void DsRestrictions(unsigned int first, CPinsRestrictions& restrictions,
                        unsigned char& unblockLimit, unsigned char& retryLimit,
                        unsigned char defaultUnblock);

    CFileCopy m_files[FILE_COUNT];
    CFSSharedMemory* m_shared = nullptr;
    ICardAPI* m_card = nullptr;
    Clock m_clock;
};
