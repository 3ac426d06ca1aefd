// The layer's loading, card choice, PIN state, PIN change and card watch. The unlock flows and the
// administrator-card login are in PkcsUnlock.cpp.
#include "ZOLV/PkcsLayer.h"

#include "MasterKeysCard.h"
#include "ZOLV/PkcsLayerInternal.h"
#include "services/EnvServices.h"
#include "services/zetPkcs11.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace PkcsLayerInternal;

namespace PkcsLayerInternal {

// Gives the operations one place to turn a missing function list into an exception. Their catch
// blocks convert it into a status or a false result, so the calling code can use the reference
// without testing for null.
CK_FUNCTION_LIST& Functions(CK_FUNCTION_LIST* list)
{
    if (list == nullptr)
        throw LayerError();
    return *list;
}

// A card pulled out during an operation counts as a cancel by the user. Most callers turn this
// into status 23, for which no message box is shown.
bool IsCancel(CK_RV rv)
{
    return rv == CKR_FUNCTION_CANCELED || rv == CKR_DEVICE_REMOVED;
}

} // namespace PkcsLayerInternal

// The library path is kept in this object and also handed to the ZET service and the card
// selection. All must receive the same value, so the default is settled in the initialiser before
// the body passes it on.
PkcsLayer::PkcsLayer(const std::string& libraryPath)
    : m_libraryPath(libraryPath.empty() ? ZOLVLoad::DefaultLibraryPath() : libraryPath)
{
    ZETServiceSetLibraryPath(m_libraryPath);
    ZOLVSelCard.SetLibraryPath(m_libraryPath);
}

// C_Finalize is skipped when no function list was obtained. An exception must not leave a
// destructor, since that would end the program, so it is swallowed here.
PkcsLayer::~PkcsLayer()
{
    try {
        if (m_pFunctionList != nullptr)
            m_pFunctionList->C_Finalize(nullptr);
    } catch (...) {
    }
}

// Loads the library, which fills m_pFunctionList, and then starts the ZET service on that same
// list. Both steps have to succeed. Card selection and the administrator login call this again, so
// it must tolerate being repeated on a loaded library.
bool PkcsLayer::InitializePKCS()
{
    try {
        if (ZOLVLodPkcsLib.ZOLVLoadZetPkcs(&m_pFunctionList, m_libraryPath) != 0)
            return false;
        return ZETServiceInit(m_pFunctionList) == CKR_OK;
    } catch (...) {
        return false;
    }
}

// The order matters: the logoff still needs a working library, the service is shut down next, and
// C_Finalize comes last because it invalidates the remaining sessions. An exception skips the
// steps after it, but the flag is cleared in either case.
void PkcsLayer::deInitializePKCS()
{
    try {
        AdminCardLogoff();
        ZETServiceFinalize(m_pFunctionList);
        Functions(m_pFunctionList).C_Finalize(nullptr);
    } catch (...) {
    }
    m_PkcsInitialized = false;
}

// length works in both directions: on entry it is the room in data, on return the size of the
// answer. The caller must therefore set it before each call.
CK_RV PkcsLayer::Control(CK_SLOT_ID slot, CK_ULONG command, unsigned char* data, CK_ULONG* length)
{
    if (_C_Control == nullptr)
        throw LayerError();
    // Saved first because the call overwrites *length. With room for 3 bytes and a reported answer
    // of 5, the result becomes CKR_BUFFER_TOO_SMALL and callers do not use the data.
    const CK_ULONG room = *length;
    const CK_RV result = _C_Control(slot, command, data, length);
    // An answer said to be longer than the room is no answer.
    if (result == CKR_OK && *length > room)
        return CKR_BUFFER_TOO_SMALL;
    return result;
}

// Addresses the card by reader name instead of by slot. The unlock with an administrator card uses
// it for the challenge, the authentication and the commands that end it. The returned length is
// passed on without the comparison that Control makes.
CK_RV PkcsLayer::Control2(const char* readerName, CK_ULONG command, unsigned char* data,
                          CK_ULONG* length)
{
    if (_C_Control2 == nullptr)
        throw LayerError();
    return _C_Control2(readerName, command, data, length);
}

unsigned int PkcsLayer::TriesOf(CK_SLOT_ID slot, CK_ULONG command)
{
    unsigned char info[3] = {0, 0, 0};
    CK_ULONG len = sizeof info;
    // The counter is the second byte, so an answer of one byte holds none. Callers cannot tell
    // this 0 from a PIN that really has no tries left.
    if (Control(slot, command, info, &len) != CKR_OK || len < 2)
        return 0;
    return info[1];
}

void PkcsLayer::FindSupportedCards()
{
    try {
        if (_C_GetSupportedCards == nullptr)
            return;
        CK_ULONG count = 0;
        if (_C_GetSupportedCards(nullptr, &count) != CKR_OK || count == 0)
            return;
        // Limits the allocation to 1000 records whatever count the library reports. The second
        // call receives the limited count as its room.
        count = std::min<CK_ULONG>(count, 1000);
        std::vector<SupportedCard> cards(count);
        CK_ULONG room = count;
        if (_C_GetSupportedCards(cards.data(), &room) != CKR_OK)
            return;
        // The names are not used further; the call only shows that the library answers.
    } catch (...) {
    }
}

// Returns a tool status, not a number of users, and leaves the chosen slot in g_userSlotID. One
// card is taken directly; with several cards the selection window decides. The result 7 still
// leaves the administrator card's slot selected.
long PkcsLayer::ReturnNumOfUsers()
{
    try {
        FindSupportedCards();
        if (!InitializePKCS())
            return 10;
        CK_FUNCTION_LIST& f = Functions(m_pFunctionList);
        CK_SLOT_ID slotList[kMaxSlots];
        CK_ULONG count = kMaxSlots;
        // CK_FALSE also lists readers without a card. This separates status 33, no reader at all,
        // from status 27, where readers exist but the second query finds no card in them.
        f.C_GetSlotList(CK_FALSE, slotList, &count);
        if (count == 0)
            return 33;
        // The array has room for 100 entries, so a larger count from the first query is cut to
        // that. With three readers the second query is given room for three, which is enough
        // because slots with a card are a subset.
        CK_ULONG withToken = std::min<CK_ULONG>(count, kMaxSlots);
        if (f.C_GetSlotList(CK_TRUE, slotList, &withToken) != CKR_OK || withToken == 0)
            return 27;
        withToken = std::min<CK_ULONG>(withToken, kMaxSlots);
        // With one card this is the final choice. With several it is the last card in the list and
        // remains set if the user cancels the selection window.
        g_userSlotID = slotList[withToken - 1];
        if (withToken == 1)
            return ItIsAdminCard(g_userSlotID) ? 7 : 0;
        std::vector<unsigned char> readerName;
        const long chosen = ZOLVSelCard.SelectCard(readerName, slotList, withToken);
        if (chosen == kSelectionCancelled || chosen == 23) {
            ZOLVSelCard.Close();
            return 23; // the window ends the program without a message
        }
        if (chosen != 0)
            return 15;
        CK_SLOT_ID slot = 0;
        // The name is read as zero-terminated text. A failure to find its slot is reported as 15,
        // a failed selection, and not as the 17 that the conversion itself returns.
        if (ConvertReaderNameToSlotid(&slot, reinterpret_cast<const char*>(readerName.data())) != 0)
            return 15;
        g_userSlotID = slot;
        // The result is ignored. The call takes up a slot event that may already be pending, so
        // that the next poll does not report it again.
        WaitForSlotEvent();
        return ItIsAdminCard(g_userSlotID) ? 7 : 0;
    } catch (...) {
        return 15;
    }
}

long PkcsLayer::SetSlotIDFromReaderName(const char* readerName)
{
    try {
        if (!InitializePKCS())
            return 10;
        CK_SLOT_ID slot = 0;
        const long status = ConvertReaderNameToSlotid(&slot, readerName);
        if (status != 0)
            return status;
        // Assigned after the lookup has succeeded, so an unknown reader name leaves the former
        // slot in use. An administrator card is selected as well, although 7 is returned for it.
        g_userSlotID = slot;
        return ItIsAdminCard(g_userSlotID) ? 7 : 0;
    } catch (...) {
        return 17;
    }
}

// Searches the slots that hold a card for a description equal to the name after its trailing
// blanks are removed. The comparison is exact, including upper and lower case, and the first match
// wins. *slot is written just on success.
long PkcsLayer::ConvertReaderNameToSlotid(CK_SLOT_ID* slot, const char* readerName)
{
    try {
        CK_FUNCTION_LIST& f = Functions(m_pFunctionList);
        if (readerName == nullptr || slot == nullptr)
            return 17;
        CK_SLOT_ID slotList[kMaxSlots];
        CK_ULONG count = kMaxSlots;
        if (f.C_GetSlotList(CK_TRUE, slotList, &count) != CKR_OK)
            return 17;
        count = std::min<CK_ULONG>(count, kMaxSlots);
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_SLOT_INFO info;
            // If C_GetSlotInfo fails, the description stays all blanks and trims to an empty
            // string, which cannot match a non-empty reader name.
            std::memset(&info, ' ', sizeof info);
            f.C_GetSlotInfo(slotList[i], &info);
            if (TrimmedDescription(info) == readerName) {
                *slot = slotList[i];
                return 0;
            }
        }
        return 17;
    } catch (...) {
        return 17;
    }
}

long PkcsLayer::ConvertSlotidToReaderName(CK_SLOT_ID slot, char* readerName, size_t room)
{
    try {
        CK_SLOT_INFO info;
        std::memset(&info, ' ', sizeof info);
        if (readerName == nullptr || room == 0 ||
            Functions(m_pFunctionList).C_GetSlotInfo(slot, &info) != CKR_OK)
            return 13;
        const std::string name = TrimmedDescription(info);
        // room includes the closing zero. A name of 99 characters fits into 100 bytes, and one of
        // 100 characters is refused with 13 instead of being cut, because a cut name would not
        // find its reader.
        if (name.size() + 1 > room)
            return 13;
        std::memcpy(readerName, name.c_str(), name.size() + 1);
        return 0;
    } catch (...) {
        return 13;
    }
}

// Any failure on the way, such as a reader name that cannot be read, gives false, so callers then
// go on as with a user card.
bool PkcsLayer::ItIsAdminCard(CK_SLOT_ID slot)
{
    try {
        char readerName[512] = {};
        if (ConvertSlotidToReaderName(slot, readerName, sizeof readerName) != 0)
            return false;
        return ZETAdminIsAdmin(readerName);
    } catch (...) {
        return false;
    }
}

// Collects the PIN state for the window. The results are written step by step, and some of them
// just when their control succeeds, so the caller must initialise all of them. m_IsDsSupported and
// m_IsSynchronized are stored here for later use by ChangePIN and Unlock.
long PkcsLayer::CheckUserPinInfo(bool* IsDivOnCard, bool* isSigExist, bool* isSigLocked,
                                 bool* isSigPukLocked, bool* isBioExist, bool* isBioBlocked,
                                 bool* isPINExist, bool* isPINBlocked, bool* isSoTypeCR,
                                 bool* isSoBlocked, bool* UserPinsExpired, char* label,
                                 bool* pinsSynched)
{
    long status = 0;
    try {
        m_IsDsSupported = false;
        unsigned char answer[8] = {};
        CK_ULONG len = sizeof answer;
        if (Control(g_userSlotID, CONTROL_GET_DS_SYNCH_OPTION, answer, &len) == CKR_OK) {
            m_IsSynchronized = answer[0] == 1;
            *pinsSynched = m_IsSynchronized;
        }
        std::memset(answer, 0, sizeof answer);
        len = sizeof answer;
        if (Control(g_userSlotID, CONTROL_GET_DIVERSIFY_DATA, answer, &len) == CKR_OK)
            *IsDivOnCard = true;
        // The buffer is shared by several controls. Clearing it keeps the first byte of the
        // previous answer from being taken for the reply to this one.
        std::memset(answer, 0, sizeof answer);
        len = sizeof answer;
        if (Control(g_userSlotID, CONTROL_CHECK_IF_DS_IS_SUPPORTED, answer, &len) != CKR_OK) {
            *isSigExist = false;
        } else if (answer[0] != 1) {
            m_IsDsSupported = false;
            *isSigExist = false;
        } else {
            m_IsDsSupported = true;
            *isSigExist = true;
            unsigned char info[3] = {};
            len = 2;
            // The second byte counts the remaining tries, so 0 means locked. If the control fails,
            // the caller's value stays as it was.
            if (Control(g_userSlotID, CONTROL_GET_DS_PIN_INFO, info, &len) == CKR_OK)
                *isSigLocked = info[1] == 0;
            std::memset(info, 0, sizeof info);
            len = 2;
            if (Control(g_userSlotID, CONTROL_GET_DS_PUK_INFO, info, &len) == CKR_OK)
                *isSigPukLocked = info[1] == 0;
        }
        char readerName[kReaderNameRoom] = {};
        status = ConvertSlotidToReaderName(g_userSlotID, readerName, sizeof readerName);
        if (status != 0)
            return status;
        CK_SESSION_HANDLE hUser = 0;
        CK_OBJECT_HANDLE hAdminID = 0, hDivData = 0;
        if (ZETUserSetHandle(readerName, &hUser, &hAdminID, &hDivData) == CKR_OK) {
            unsigned char divData[24] = {};
            int divLen = 8;
            // A second way to detect diversification data, through a session on the user card. The
            // bytes are not used here; success alone sets the flag. The handle is closed
            // afterwards whether or not data was found.
            if (ZETUserGetDivData(hUser, hDivData, divData, &divLen) == CKR_OK)
                *IsDivOnCard = true;
            ZETUserCloseHandle(hUser);
        }
        CK_TOKEN_INFO info;
        // Copies the 32 bytes of the token label, which PKCS#11 pads with blanks and does not end
        // with a zero. The caller's buffer needs at least 32 bytes and must supply its own
        // terminator.
        if (Functions(m_pFunctionList).C_GetTokenInfo(g_userSlotID, &info) == CKR_OK)
            std::memcpy(label, info.label, 32);
        status = GetPINsTypeAndStat(g_userSlotID);
        if (status != 0)
            return status;
        *isSoTypeCR = userPinTypeAndStat.soPINTypeChallResp;
        *isPINExist = userPinTypeAndStat.PINexists;
        *isBioExist = userPinTypeAndStat.BIOexists;
        *isBioBlocked = userPinTypeAndStat.BIOblocked;
        *isPINBlocked = userPinTypeAndStat.PINblocked;
        *isSoBlocked = userPinTypeAndStat.soPINblocked;
        *UserPinsExpired = userPinTypeAndStat.UserPinsExpired;
        return 0;
    } catch (...) {
        // The library could not be reached at all: the PIN information is not known.
        return status != 0 ? status : 12;
    }
}

// Fills userPinTypeAndStat, which CheckUserPinInfo and UserBioPinOnly read right after the call
// and Unlock passes on to UnlockPINChallenge. On an early return some fields still hold the values
// of the previous call.
long PkcsLayer::GetPINsTypeAndStat(CK_SLOT_ID slot)
{
    try {
        CK_FUNCTION_LIST& f = Functions(m_pFunctionList);
        CK_TOKEN_INFO token;
        std::memset(&token, 0, sizeof token);
        f.C_GetTokenInfo(g_userSlotID, &token);
        userPinTypeAndStat.UserPinsExpired = (token.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0;
        CK_SESSION_HANDLE h = 0;
        // The session serves as a test that the card and the library respond, and it is closed
        // before the PIN controls run. Failure to open it gives 32.
        if (f.C_OpenSession(slot, kSessionFlags, nullptr, nullptr, &h) != CKR_OK)
            return 32;
        CK_SESSION_INFO sessionInfo;
        const CK_RV infoRv = f.C_GetSessionInfo(h, &sessionInfo);
        f.C_CloseSession(h);
        if (infoRv == CKR_CRYPTOKI_NOT_INITIALIZED)
            return 32;
        unsigned char info[3] = {0, 0, 0};
        CK_ULONG len = sizeof info;
        if (Control(slot, CONTROL_GET_USER_PIN_INFO, info, &len) != CKR_OK)
            return 12;
        // An answer of 4, 3, 0 is read as follows: type 4 sets both BIOexists and PINexists, the 3
        // leaves the PIN usable, and the 0 marks the biometric data as blocked. Type 1 sets
        // PINexists alone and type 3 BIOexists alone.
        const unsigned char type = info[0];
        const bool withBio = type == 3 || type == 4 || type == 5;
        userPinTypeAndStat.BIOexists = withBio;
        userPinTypeAndStat.PINexists = type == 1 || type == 4 || type == 5;
        userPinTypeAndStat.PINblocked = info[1] == 0;
        // Without biometric data BIOblocked keeps its former value, so it has meaning just
        // together with BIOexists.
        if (withBio)
            userPinTypeAndStat.BIOblocked = info[2] == 0;
        std::memset(info, 0, sizeof info);
        if (Control(slot, CONTROL_GET_SO_PIN_INFO, info, &len) != CKR_OK)
            return 12;
        userPinTypeAndStat.soPINTypeChallResp = info[0] == 2;
        userPinTypeAndStat.soPINblocked = info[1] == 0;
        return 0;
    } catch (...) {
        return 12;
    }
}

// Picks the call that fits the chosen PIN and translates its result into a status. The PIN
// arguments are null, so the library asks for the values itself. The order of the branches
// matters: the administrator PIN comes first, then the synchronised pair, then the single PINs.
long PkcsLayer::ChangePIN(curPin cur, unsigned int* numRetry, bool pinsSynched, bool pinExist,
                          bool sigExist)
{
    CK_SESSION_HANDLE s = 0;
    try {
        *numRetry = 0;
        CK_FUNCTION_LIST& f = Functions(m_pFunctionList);
        if (f.C_OpenSession(g_userSlotID, kSessionFlags, nullptr, nullptr, &s) != CKR_OK)
            return 24;
        if (!cur.Admin)
            f.C_Logout(s);
        if (cur.Admin) {
            rv = CallSetPIN2(s, 0);
        } else if (pinsSynched && pinExist && sigExist) {
            // When the two PINs are synchronised and both exist, the plain C_SetPIN is used
            // whether cur names the user PIN or the signature PIN.
            rv = f.C_SetPIN(s, nullptr, 0, nullptr, 0);
        } else if (cur.PIN) {
            rv = m_IsDsSupported ? CallSetPIN2(s, 1) : f.C_SetPIN(s, nullptr, 0, nullptr, 0);
        } else if (cur.SIG) {
            rv = CallSetPIN2(s, 3);
        } else {
            f.C_CloseSession(s);
            return 24;
        }
        if (rv == CKR_OK)
            return 0; // the session stays open: it carries the new login state
        if (rv == CKR_PIN_INCORRECT) {
            // The counter must belong to the PIN that was just tried. With neither PIN nor SIG
            // set, the administrator PIN was changed, so its own counter is read.
            const CK_ULONG command = cur.PIN   ? CONTROL_GET_USER_PIN_INFO
                                     : cur.SIG ? CONTROL_GET_DS_PIN_INFO
                                               : CONTROL_GET_SO_PIN_INFO;
            *numRetry = TriesOf(g_userSlotID, command);
        }
        f.C_CloseSession(s);
        f.C_Logout(s);
        switch (rv) {
        case CKR_ZET_SYNCH_PIN_CHANGE_FAILED:
            return 36;
        case CKR_FUNCTION_CANCELED:
        case CKR_DEVICE_REMOVED:
            return 23;
        case CKR_PIN_INVALID:
            return 28;
        case CKR_PIN_LOCKED:
            return 29;
        case CKR_PIN_LEN_RANGE:
            return 34;
        case CKR_PIN_INCORRECT:
            return 30;
        default:
            return 24;
        }
    } catch (...) {
        try {
            if (s != 0 && m_pFunctionList != nullptr)
                m_pFunctionList->C_CloseSession(s);
        } catch (...) {
        }
        return 24;
    }
}

// ChangePIN passes userType 0 for the administrator PIN, 1 for the user PIN and 3 for the
// signature PIN. A library without this entry point raises LayerError, which ChangePIN reports as
// 24.
CK_RV PkcsLayer::CallSetPIN2(CK_SESSION_HANDLE s, CK_BYTE userType)
{
    if (_C_SetPIN2 == nullptr)
        throw LayerError();
    return _C_SetPIN2(s, nullptr, 0, nullptr, 0, userType);
}

CK_RV PkcsLayer::WaitForSlotEvent()
{
    // Called by the window's timer and by the check thread at the same time: it keeps to locals.
    try {
        // The shared slot is read once, so a change of selection during the call cannot make the
        // final comparison use a different slot.
        const CK_SLOT_ID userSlot = g_userSlotID;
        CK_SLOT_ID slot = userSlot;
        const CK_RV result =
            Functions(m_pFunctionList).C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
        // An event on another reader is reported as no event, so callers react just to the
        // selected card.
        return slot == userSlot ? result : CKR_NO_EVENT;
    } catch (...) {
        return CKR_NO_EVENT;
    }
}
