/*
 * Finds administrator cards among the readers, opens and logs on sessions to them and reads their
 * ID through a PKCS#11 library loaded at run time. The exported functions at the end pass their
 * calls to the single object theApp, which keeps the function list, the slot and ID of the
 * administrator card and the last result. A function list must be in place before sessions are
 * used: Init supplies one, and the searches and the logon load one themselves if needed. Most
 * methods catch exceptions and turn them into a return value, so none of those reach the caller.
 */
#include "MasterKeysCardApp.h"

#include "ZOLV/ZOLVLoadPkcsLibLinux.h"

#include <dlfcn.h>

#include <cstring>

namespace MasterKeys {

CMasterKeysCardApp theApp;
// Once opened, the handle is kept and reused by later loads, even after Finalize.
void* lib = nullptr;

// Fetches the library's function list. With initialise false, C_Initialize is not called, which
// relies on the process having initialised the library already. m_initialized therefore says that
// the list is usable, not that this class initialised the library.
bool CMasterKeysCardApp::OwnLoad(bool initialise)
{
    try {
        if (lib == nullptr)
            lib = ZOLVLoad::OpenTrustedLibrary(m_libraryPath);
        if (lib == nullptr)
            return false;
        auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
        if (getList == nullptr || getList(&m_pFunctionList) != CKR_OK || m_pFunctionList == nullptr)
            return false;
        if (initialise) {
            m_selfInitialized = true;
            const CK_RV rv = m_pFunctionList->C_Initialize(nullptr);
            // A library that some other part of the process has already initialised is as good as
            // one initialised here.
            if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
                return false;
        }
        m_initialized = true;
        return true;
    } catch (...) {
        return false;
    }
}

// A list passed in always replaces the current one. Without a list, a second call changes nothing,
// and only the first loads and initialises the library.
CK_RV CMasterKeysCardApp::Init(CK_FUNCTION_LIST_PTR list)
{
    if (list != nullptr) {
        m_pFunctionList = list;
        m_initialized = true;
        return CKR_OK;
    }
    if (m_initialized)
        return CKR_OK;
    return OwnLoad(true) ? CKR_OK : ZET_SERVICE_OWN_LOAD_FAILED;
}

CK_RV CMasterKeysCardApp::Finalize(CK_FUNCTION_LIST_PTR list)
{
    // A list that was handed in belongs to the caller, so it is merely forgotten and C_Finalize is
    // left to its owner. The argument is only tested for null, not compared with the stored list.
    if (list != nullptr) {
        m_pFunctionList = nullptr;
        m_initialized = false;
        return CKR_OK;
    }
    if (!m_initialized)
        return CKR_OK;
    m_loggedIn = false;
    CK_RV rv = CKR_OK;
    try {
        rv = m_pFunctionList->C_Finalize(nullptr);
    } catch (...) {
        rv = CKR_GENERAL_ERROR;
    }
    // Cleared even if C_Finalize failed, so the next use loads the function list again.
    m_initialized = false;
    return rv == CKR_OK ? CKR_OK : ZET_SERVICE_FINALIZE_FAILED;
}

// Looks up the slot whose description equals the reader name exactly. Only slots with a card
// present are listed. With no match, a null name or a failed listing it returns false and leaves
// *slot untouched.
bool CMasterKeysCardApp::FindSlot(const char* readerName, CK_SLOT_ID* slot)
{
    CK_SLOT_ID slotList[100];
    CK_ULONG count = 100;
    if (readerName == nullptr ||
        m_pFunctionList->C_GetSlotList(CK_TRUE, slotList, &count) != CKR_OK)
        return false;
    if (count > 100)
        count = 100;
    const size_t nameLen = std::strlen(readerName);
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_SLOT_INFO info;
        // Blanks make a failed C_GetSlotInfo look like an empty description, which trims to length
        // 0 and cannot match a non-empty name.
        std::memset(&info, ' ', sizeof info);
        m_pFunctionList->C_GetSlotInfo(slotList[i], &info);
        // The description is a fixed field of 64 bytes, padded with blanks and without a
        // terminator. "Reader A" followed by 56 blanks is trimmed to length 8 and then compared
        // with the name.
        size_t len = sizeof info.slotDescription;
        while (len > 0 && info.slotDescription[len - 1] == ' ')
            --len;
        if (len == nameLen && std::memcmp(info.slotDescription, readerName, len) == 0) {
            *slot = slotList[i];
            return true;
        }
    }
    return false;
}

// Returns the first object that matches the template. No match is not an error: the result is
// CKR_OK with *found at 0, so callers must test both.
CK_RV CMasterKeysCardApp::FindOne(CK_SESSION_HANDLE h, CK_ATTRIBUTE* templ, CK_ULONG count,
                                  CK_OBJECT_HANDLE* found)
{
    *found = 0;
    CK_RV rv = m_pFunctionList->C_FindObjectsInit(h, templ, count);
    if (rv != CKR_OK)
        return rv;
    CK_ULONG n = 0;
    CK_OBJECT_HANDLE object = 0;
    rv = m_pFunctionList->C_FindObjects(h, &object, 1, &n);
    // Runs even when the search failed, because a session allows one active search and the next
    // C_FindObjectsInit would otherwise be refused. The search's own error takes precedence over
    // this one.
    const CK_RV finalRv = m_pFunctionList->C_FindObjectsFinal(h);
    if (rv != CKR_OK)
        return rv;
    if (finalRv != CKR_OK)
        return finalRv;
    if (n > 0)
        *found = object;
    return CKR_OK;
}

CK_RV CMasterKeysCardApp::FindMasterKey(CK_SESSION_HANDLE h, CK_ULONG templateCount,
                                        CK_OBJECT_HANDLE* key)
{
    // Four attributes give the narrow search. Any other count falls through to class and key type
    // alone, which can match more keys.
    if (templateCount == 4) {
        KeyTemplate templ(nullptr);
        return FindOne(h, templ.attrs, 4, key);
    }
    CK_ATTRIBUTE templ[2] = {{CKA_CLASS, &g_secretClass, sizeof g_secretClass},
                             {CKA_KEY_TYPE, &g_masterKeyType, sizeof g_masterKeyType}};
    return FindOne(h, templ, 2, key);
}

// Encrypts under a key that stays on the card, with the optional parameter passed to the
// mechanism. Callers must check the result before using out, since after a failed C_Encrypt it
// still has its full 64 bytes.
CK_RV CMasterKeysCardApp::Encrypt(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, CK_BYTE* parameter,
                                  CK_ULONG parameterLen, const unsigned char* in, CK_ULONG inLen,
                                  OSServices::WipedBytes& out)
{
    CK_MECHANISM mechanism = {kDiversifiedEncryption, parameter, parameterLen};
    CK_RV rv = m_pFunctionList->C_EncryptInit(h, &mechanism, key);
    if (rv != CKR_OK)
        return rv;
    // C_Encrypt takes a non-const pointer, so the constant input is copied into a buffer of its
    // own.
    OSServices::WipedBytes data(in, in + inLen);
    out.assign(64, 0);
    CK_ULONG outLen = out.size();
    rv = m_pFunctionList->C_Encrypt(h, data.data(), inLen, out.data(), &outLen);
    if (rv != CKR_OK)
        return rv;
    // Keeps the resize below from growing the buffer with bytes the card never delivered, should
    // the library report more than the 64 offered.
    if (outLen > out.size())
        return CKR_BUFFER_TOO_SMALL;
    out.resize(outLen);
    return CKR_OK;
}

// A card counts as an administrator card if it holds a data object with the master label, and old
// selects the older label. No login is made here. False also covers a missing reader, a session
// that cannot be opened and a failed search, so it does not prove that the card is of another
// kind.
bool CMasterKeysCardApp::CheckIfAdminCard(const char* readerName, bool old)
{
    // Even this plain check forgets the slot that an earlier AdminFindAdmin stored.
    m_adminSlot = 0;
    try {
        if (!m_initialized && !OwnLoad(false))
            return false;
        CK_SLOT_ID slot;
        if (!FindSlot(readerName, &slot))
            return false;
        CK_SESSION_HANDLE h = 0;
        if (m_pFunctionList->C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr,
                                           nullptr, &h) != CKR_OK)
            return false;
        DataTemplate templ(old ? g_oldMasterLabel : g_masterLabel,
                           old ? sizeof g_oldMasterLabel : sizeof g_masterLabel, nullptr, nullptr,
                           0);
        CK_OBJECT_HANDLE object = 0;
        const CK_RV rv = FindOne(h, templ.attrs, 4, &object);
        m_pFunctionList->C_CloseSession(h);
        return rv == CKR_OK && object != 0;
    } catch (...) {
        return false;
    }
}

// Takes the first card with the master label, passing over the named reader so that the user's own
// card is not considered. A null name passes over none. On success it stores the slot and also
// hands it out if slot is not null.
CK_RV CMasterKeysCardApp::AdminFindAdmin(const char* readerName, CK_SLOT_ID* slot)
{
    m_adminSlot = 0;
    try {
        if (!m_initialized && !OwnLoad(false))
            return ZET_SERVICE_LOGON_IMPOSSIBLE;
        CK_SLOT_ID slotList[100];
        CK_ULONG count = 100;
        const CK_RV rv = m_pFunctionList->C_GetSlotList(CK_TRUE, slotList, &count);
        if (rv != CKR_OK)
            return rv;
        if (count > 100)
            count = 100;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_SLOT_INFO info;
            std::memset(&info, ' ', sizeof info);
            m_pFunctionList->C_GetSlotInfo(slotList[i], &info);
            size_t len = sizeof info.slotDescription;
            while (len > 0 && info.slotDescription[len - 1] == ' ')
                --len;
            if (readerName != nullptr && std::strlen(readerName) == len &&
                std::memcmp(info.slotDescription, readerName, len) == 0)
                continue;
            CK_SESSION_HANDLE h = 0;
            // A card that cannot be opened or searched is skipped, so one faulty reader does not
            // end the search for the others.
            if (m_pFunctionList->C_OpenSession(slotList[i], CKF_RW_SESSION | CKF_SERIAL_SESSION,
                                               nullptr, nullptr, &h) != CKR_OK)
                continue;
            DataTemplate templ(g_masterLabel, sizeof g_masterLabel, nullptr, nullptr, 0);
            CK_OBJECT_HANDLE object = 0;
            if (FindOne(h, templ.attrs, 4, &object) != CKR_OK || object == 0) {
                m_pFunctionList->C_CloseSession(h);
                continue;
            }
            m_adminSlot = slotList[i];
            if (slot != nullptr)
                *slot = slotList[i];
            int len8 = 8;
            // The result is not looked at: the card counts as found whether or not its ID could be
            // read.
            AdminGetAdminID(h, m_adminID, &len8);
            m_pFunctionList->C_CloseSession(h);
            return CKR_OK;
        }
        return ZET_SERVICE_NO_ADMIN_CARD;
    } catch (...) {
        return m_lastResult;
    }
}

CK_RV CMasterKeysCardApp::AdminFindAllAdmin(const char* readerName, int* count)
{
    CK_SLOT_ID slot;
    AdminFindAdmin(readerName, &slot);
    if (count != nullptr)
        *count = 0;
    return CKR_OK;
}

// The ID is not stored as such but computed: the first 8 bytes of a fixed block encrypted under
// the card's master key. id needs room for 8 bytes; *len is only written, not read as a capacity.
// A card without a master key gives CKR_OK and leaves id and *len as they were.
CK_RV CMasterKeysCardApp::AdminGetAdminID(CK_SESSION_HANDLE h, unsigned char* id, int* len)
{
    try {
        CK_OBJECT_HANDLE key = 0;
        CK_RV rv = FindMasterKey(h, 4, &key);
        if (rv != CKR_OK)
            return rv;
        if (key == 0)
            return CKR_OK;
        OSServices::WipedBytes out;
        rv = Encrypt(h, key, nullptr, 0, kAdminIdBlock, sizeof kAdminIdBlock, out);
        // A shorter result also leaves id and *len unchanged.
        if (rv == CKR_OK && out.size() >= 8) {
            if (len != nullptr)
                *len = 8;
            std::memcpy(id, out.data(), 8);
        }
        return rv;
    } catch (...) {
        return CKR_OK;
    }
}

// Relies on a function list already being in place, as it does not load one. When the session
// opens but reading the ID fails, the error is returned with the session still open, and the
// caller has to close it.
CK_RV CMasterKeysCardApp::AdminOpenSession(CK_SESSION_HANDLE* session, CK_SLOT_ID slot)
{
    try {
        m_lastResult = m_pFunctionList->C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION,
                                                      nullptr, nullptr, session);
        if (m_lastResult != CKR_OK)
            return m_lastResult;
        int len = 8;
        m_lastResult = AdminGetAdminID(*session, m_adminID, &len);
        return m_lastResult;
    } catch (...) {
        return m_lastResult;
    }
}

// Logs on as user unless that has been done. The null PIN leaves asking for it to the library. A
// missing function list or an unreadable session gives ZET_SERVICE_LOGON_IMPOSSIBLE.
CK_RV CMasterKeysCardApp::AdminCardLogon(CK_SESSION_HANDLE h)
{
    try {
        if (!m_initialized && !OwnLoad(false))
            return ZET_SERVICE_LOGON_IMPOSSIBLE;
        CK_SESSION_INFO info;
        if (m_pFunctionList->C_GetSessionInfo(h, &info) != CKR_OK)
            return ZET_SERVICE_LOGON_IMPOSSIBLE;
        int len = 8;
        // The user is already logged on, so C_Login is skipped and no PIN is asked for again.
        if (info.state == CKS_RW_USER_FUNCTIONS) {
            m_lastResult = CKR_OK;
            AdminGetAdminID(h, m_adminID, &len);
            return CKR_OK;
        }
        // Only a real login counts: a general or function failure (a missing dialog library,
        // for one) is no login and is returned as it comes.
        const CK_RV rv = m_pFunctionList->C_Login(h, CKU_USER, nullptr, 0);
        m_lastResult = rv;
        if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) {
            // Read again now, because private objects become visible only after login. A failure
            // here does not undo the successful logon.
            AdminGetAdminID(h, m_adminID, &len);
            return CKR_OK;
        }
        return rv;
    } catch (...) {
        return ZET_SERVICE_LOGON_IMPOSSIBLE;
    }
}

// In PKCS#11 the login belongs to the card rather than to one session, so this also logs out the
// process's other sessions with the same card.
CK_RV CMasterKeysCardApp::AdminCardLogout(CK_SESSION_HANDLE h)
{
    try {
        return m_pFunctionList ? m_pFunctionList->C_Logout(h) : ZET_SERVICE_LOGON_IMPOSSIBLE;
    } catch (...) {
        return CKR_OK;
    }
}

// A missing function list, an error of the library and an exception all end in the same code, so
// the caller cannot tell them apart.
CK_RV CMasterKeysCardApp::AdminCloseSession(CK_SESSION_HANDLE h)
{
    try {
        if (m_pFunctionList != nullptr && m_pFunctionList->C_CloseSession(h) == CKR_OK)
            return CKR_OK;
    } catch (...) {
    }
    return ZET_SERVICE_CLOSE_SESSION_FAILED;
}

// An invalid handle or an uninitialised library clears m_loggedIn and still returns CKR_OK. That
// result therefore does not mean that the session can be used; m_lastResult keeps the library's
// real answer.
CK_RV CMasterKeysCardApp::CheckSession(CK_SESSION_HANDLE h)
{
    CK_SESSION_INFO info;
    const CK_RV rv = m_pFunctionList->C_GetSessionInfo(h, &info);
    m_lastResult = rv;
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED || rv == CKR_SESSION_HANDLE_INVALID) {
        m_loggedIn = false;
        return CKR_OK;
    }
    return rv;
}

} // namespace MasterKeys

// The exported service functions: each a call of the process's one service.
using namespace MasterKeys;

// Must come before the first load, because OwnLoad keeps a library it has opened and does not look
// at the path again.
void ZETServiceSetLibraryPath(const std::string& path)
{
    theApp.m_libraryPath = path;
}

CK_RV ZETServiceInit(CK_FUNCTION_LIST_PTR functionList)
{
    return theApp.Init(functionList);
}

CK_RV ZETServiceFinalize(CK_FUNCTION_LIST_PTR functionList)
{
    return theApp.Finalize(functionList);
}

bool ZETAdminIsAdmin(const char* readerName)
{
    return theApp.CheckIfAdminCard(readerName, false);
}

bool ZETAdminIsOldAdmin(const char* readerName)
{
    return theApp.CheckIfAdminCard(readerName, true);
}

// The result's slot is meant for ZETAdminOpenSession, then ZETAdminCardLogon with the session
// obtained there.
CK_RV ZETAdminFindAdmin(const char* readerToPassOver, CK_SLOT_ID* slot)
{
    return theApp.AdminFindAdmin(readerToPassOver, slot);
}

CK_RV ZETAdminFindAllAdmin(const char* readerToPassOver, CK_SLOT_ID*, int* count)
{
    return theApp.AdminFindAllAdmin(readerToPassOver, count);
}

CK_RV ZETAdminOpenSession(CK_SESSION_HANDLE* session, CK_SLOT_ID slot)
{
    return theApp.AdminOpenSession(session, slot);
}

CK_RV ZETAdminCardLogon(CK_SESSION_HANDLE session)
{
    return theApp.AdminCardLogon(session);
}

CK_RV ZETAdminCardLogoff(CK_SESSION_HANDLE session)
{
    return theApp.AdminCardLogout(session);
}

CK_RV ZETAdminCloseSession(CK_SESSION_HANDLE session)
{
    return theApp.AdminCloseSession(session);
}

CK_RV ZETAdminGetAdminID(CK_SESSION_HANDLE session, unsigned char* id, int* length)
{
    return theApp.AdminGetAdminID(session, id, length);
}

CK_RV ZETAdminGetResponse(CK_SESSION_HANDLE session, const unsigned char* challenge,
                          unsigned int challengeLen, const unsigned char* divData,
                          unsigned int divLen, bool raw, const unsigned char* adminID,
                          unsigned int adminIDLen, unsigned char* response,
                          unsigned int* responseLen)
{
    return theApp.GetResponse(session, challenge, challengeLen, divData, divLen, raw, adminID,
                              adminIDLen, response, responseLen);
}

CK_RV ZETAdminCreateKey(CK_SESSION_HANDLE session, unsigned char* divData, int* divLen, bool raw,
                        unsigned char* key, int* keyLen, unsigned char* adminID, int* adminIDLen)
{
    return theApp.CreateKey(session, divData, divLen, raw, key, keyLen, adminID, adminIDLen);
}

// The length is not passed on, so CreateData cannot notice a buffer that is too short.
// Administrator data is written with g_v50, the user's data further down with g_v10.
CK_RV ZETAdminSetAdminID(CK_SESSION_HANDLE session, const unsigned char* id, int)
{
    return theApp.CreateData(session, g_masterLabel, sizeof g_masterLabel, g_v50, id);
}

CK_RV ZETAdminSetAdminKey(CK_SESSION_HANDLE session, const unsigned char* key, int)
{
    return theApp.SetAdminKey(session, key);
}

CK_RV ZETUserSetHandle(const char* readerName, CK_SESSION_HANDLE* session,
                       CK_OBJECT_HANDLE* adminIdObject, CK_OBJECT_HANDLE* divObject)
{
    return theApp.UserSetHandle(readerName, session, adminIdObject, divObject);
}

CK_RV ZETUserCloseHandle(CK_SESSION_HANDLE session)
{
    return theApp.UserCloseHandle(session);
}

// This and ZETUserGetDivData share one reader and differ only in the label, so each label must
// match the one used by the corresponding set function.
CK_RV ZETUserGetAdminID(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, unsigned char* id,
                        int* length)
{
    return theApp.UserGetValue(session, object, g_userLabel, sizeof g_userLabel, id, length);
}

CK_RV ZETUserGetDivData(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, unsigned char* data,
                        int* length)
{
    return theApp.UserGetValue(session, object, g_userDivLabel, sizeof g_userDivLabel, data,
                               length);
}

CK_RV ZETUserSetAdminID(CK_SESSION_HANDLE session, const unsigned char* id, int)
{
    return theApp.CreateData(session, g_userLabel, sizeof g_userLabel, g_v10, id);
}

CK_RV ZETUserSetDivData(CK_SESSION_HANDLE session, const unsigned char* data, int)
{
    return theApp.CreateData(session, g_userDivLabel, sizeof g_userDivLabel, g_v10, data);
}
