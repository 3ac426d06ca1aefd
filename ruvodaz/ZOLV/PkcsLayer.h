#pragma once
// The PIN tool's only road to the card: it loads the token library at run time and offers one
// operation per user action (find the card, read its PIN state, change or unlock a PIN, log in to
// an administrator card, poll for card events). Operations return a tool status (table below);
// the window turns it into a message. PINs are typed in the token library's own dialogs (the
// layer passes NULL PINs), except the PUK unlock, which uses the tool's build of the unlock dialog.
//
// Tool status: 0 success; 5 the administrator card's response could not be computed, or the
// user-card session could not be closed; 7 the chosen card is an administrator card; 9 unlock
// failed; 10 the token library could not be loaded or initialised; 11 no challenge; 12 the PIN
// information could not be read; 13 no reader name for the slot; 15 card selection failed; 17 no
// slot with a token has this reader name; 20 the administrator PIN is locked; 21 login failed; 23
// cancelled or card removed (never shown); 24 PIN change failed; 25 biometric enrolment failed; 27
// reader list or selection dialog failed; 28 new PIN refused; 29 PIN locked; 30 wrong PIN (tries
// beside it); 32 card not personalised; 33 no reader; 34 new PIN length out of range; 36 the
// synchronised DS PIN and user PIN are not in step; 37 the PUK is locked during an unlock.
#include "ZOLV/ZOLVLoadPkcsLibLinux.h"
#include "ZOLV/ZOLVMessagesLinux.h"
#include "ZOLV/ZOLVSelectCardLinux.h"
#include "CStringTable.h"

#include <string>

struct PinsTypeAndStatus {
    bool SIG_PIN_Synched = false;
    bool SIGexists = false;
    bool BIOexists = false;
    bool PINexists = false;
    bool PINblocked = false;
    bool BIOblocked = false;
    bool soPINTypeChallResp = false;
    bool soPINblocked = false;
    bool UserPinsExpired = false;
};

// Which PIN a change or unlock is about; all false means the biometric data.
struct curPin {
    bool PIN = false;
    bool SIG = false;
    bool Admin = false;
};

class PkcsLayer {
public:
    // libraryPath: the token library to load; empty means the build's one fixed path.
    explicit PkcsLayer(const std::string& libraryPath = std::string());
    ~PkcsLayer();
    PkcsLayer(const PkcsLayer&) = delete;
    PkcsLayer& operator=(const PkcsLayer&) = delete;

    bool InitializePKCS();
    void deInitializePKCS();
    long SetSlotIDFromReaderName(const char* readerName);
    long ReturnNumOfUsers();
    long CheckUserPinInfo(bool* IsDivOnCard, bool* isSigExist, bool* isSigLocked,
                          bool* isSigPukLocked, bool* isBioExist, bool* isBioBlocked,
                          bool* isPINExist, bool* isPINBlocked, bool* isSoTypeCR, bool* isSoBlocked,
                          bool* UserPinsExpired, char* label, bool* pinsSynched);
    long GetPINsTypeAndStat(CK_SLOT_ID slot);
    long ChangePIN(curPin cur, unsigned int* numRetry, bool pinsSynched, bool pinExist,
                   bool sigExist);
    long UnlockPINnoAdmin(curPin cur, bool pin, bool sig, bool bio, bool synch, bool pinExist,
                          bool sigExist, const char* label, int labelLen);
    long UnlockCRNoAdmin(curPin cur, bool pin, bool sig, bool bio, bool synch, bool pinExist,
                         bool sigExist, const char* label, int labelLen);
    long AdminCardLogin();
    long Unlock(const unsigned char* newPIN, int newPINLen, bool unlockPIN, bool unlockBio,
                const unsigned char* divData, int divLen);
    long CancellGetChallenge();
    CK_RV WaitForSlotEvent();
    long ConvertSlotidToReaderName(CK_SLOT_ID slot, char* readerName, size_t room = 100);
    long ConvertReaderNameToSlotid(CK_SLOT_ID* slot, const char* readerName);
    bool ItIsAdminCard(CK_SLOT_ID slot);
    long UserBioPinOnly(bool* bioOnly);
    long BioEnrollnoAdmin();
    long UserCardSOLogin();

    // The slot every operation works on, and the library this layer loads.
    CK_SLOT_ID UserSlot() const { return g_userSlotID; }
    const std::string& LibraryPath() const { return m_libraryPath; }

private:
    long GetResponse(const unsigned char* challenge, const unsigned char* divData, int divLen,
                     bool raw, unsigned char* response, unsigned int* responseLen);
    long UnlockPINChallenge(CK_SLOT_ID userSlot, const char* readerName,
                            const unsigned char* response, unsigned int responseLen,
                            const unsigned char* newPIN, int newPINLen, PinsTypeAndStatus state,
                            bool unblockPIN, bool unblockBio);
    void FindSupportedCards();
    void AdminCardLogoff();
    void AdminLogoffSession();
    // Remaining tries (byte 1) of a PIN information control, or 0 when the control fails.
    unsigned int TriesOf(CK_SLOT_ID slot, CK_ULONG command);
    CK_RV Control(CK_SLOT_ID slot, CK_ULONG command, unsigned char* data, CK_ULONG* length);
    CK_RV CallSetPIN2(CK_SESSION_HANDLE s, CK_BYTE userType);
    CK_RV Control2(const char* readerName, CK_ULONG command, unsigned char* data, CK_ULONG* length);

public:
    CK_FUNCTION_LIST* m_pFunctionList = nullptr;
    CK_C_GetFunctionList pGFL = nullptr;
    CK_RV rv = CKR_OK;
    unsigned char m_adminID[56] = {};
    int m_AdminIDLen = 0;
    bool m_PkcsInitialized = false;
    bool writeLog = false;
    bool m_IsSynchronized = false;
    bool m_IsDsSupported = false;
    PinsTypeAndStatus userPinTypeAndStat;
    PinsTypeAndStatus adminPinTypeAndStat;
    CK_SLOT_ID g_userSlotID = 0;
    CK_SLOT_ID g_adminSlotID = 0;
    CK_SESSION_HANDLE m_hSession = 0;
    ZOLVLoadPkcsLibLinux ZOLVLodPkcsLib;
    ZOLVMessagesLinux ZOLVMesg;
    ZOLVSelectCardLinux ZOLVSelCard;
    CStringTable m_CStringTable;

private:
    std::string m_libraryPath;
};
