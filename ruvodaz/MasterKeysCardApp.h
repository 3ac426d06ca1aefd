#pragma once
// The administrator-card service's own state and the templates it searches and creates with,
// shared by its two sources: MasterKeysCard.cpp (loading the token library, finding and logging on
// to the administrator card, the exported service functions) and MasterKeysCardKeys.cpp (answers to
// a user card's challenge, the card's master key and its data objects, the user card's values).
#include "MasterKeysCard.h"

#include "ZOLV/ZOLVLoadPkcsLibLinux.h"
#include "services/WipedBytes.h"

#include <string>

namespace MasterKeys {

inline const CK_ULONG kMasterKeyType = 0x80000021UL;
inline const CK_MECHANISM_TYPE kDiversifiedEncryption = 0x80000020UL;

// The public input of the administrator-ID derivation: the ID is this block encrypted with the
// administrator card's master key. Every build that must recognise the same cards uses it.
inline const unsigned char kAdminIdBlock[8] = {0x5A, 0x45, 0x54, 0x41, 0x44, 0x4D, 0x49, 0x4E};

inline CK_OBJECT_CLASS g_dataClass = CKO_DATA;
inline CK_OBJECT_CLASS g_secretClass = CKO_SECRET_KEY;
inline CK_KEY_TYPE g_masterKeyType = kMasterKeyType;
inline CK_BBOOL g_true = CK_TRUE;
inline CK_BBOOL g_false = CK_FALSE;
inline char g_masterLabel[] = "ZET Master Card v5.0";
inline char g_oldMasterLabel[] = "ZET Master Card";
inline char g_masterKeyLabel[] = "ZET Master Key v5.0";
inline char g_userLabel[] = "ZET User Card";
inline char g_userDivLabel[] = "ZET User Card Div";
inline char g_v50[] = "v5.0";
inline char g_v10[] = "v1.0";

// A data-object template: class, token, private, label, then application and value.
struct DataTemplate {
    CK_ATTRIBUTE attrs[6];
    DataTemplate(char* label, CK_ULONG labelLen, char* application, CK_BYTE* value,
                 CK_ULONG valueLen)
        : attrs{{CKA_CLASS, &g_dataClass, sizeof g_dataClass},
                {CKA_TOKEN, &g_true, sizeof g_true},
                {CKA_PRIVATE, &g_false, sizeof g_false},
                {CKA_LABEL, label, labelLen},
                {CKA_APPLICATION, application, application ? 5UL : 0UL},
                {CKA_VALUE, value, valueLen}}
    {}
};

// The master key's template (class, key type, token, private, ...); its value is the caller's and
// lives only for the C_CreateObject call that uses it.
struct KeyTemplate {
    CK_ATTRIBUTE attrs[15];
    explicit KeyTemplate(CK_BYTE* value)
        : attrs{{CKA_CLASS, &g_secretClass, sizeof g_secretClass},
                {CKA_KEY_TYPE, &g_masterKeyType, sizeof g_masterKeyType},
                {CKA_TOKEN, &g_true, sizeof g_true},
                {CKA_PRIVATE, &g_true, sizeof g_true},
                {CKA_MODIFIABLE, &g_false, sizeof g_false},
                {CKA_SENSITIVE, &g_true, sizeof g_true},
                {CKA_EXTRACTABLE, &g_false, sizeof g_false},
                {CKA_ENCRYPT, &g_true, sizeof g_true},
                {CKA_DECRYPT, &g_false, sizeof g_false},
                {CKA_SIGN, &g_false, sizeof g_false},
                {CKA_VERIFY, &g_false, sizeof g_false},
                {CKA_WRAP, &g_false, sizeof g_false},
                {CKA_UNWRAP, &g_false, sizeof g_false},
                {CKA_LABEL, g_masterKeyLabel, sizeof g_masterKeyLabel},
                {CKA_VALUE, value, value ? 24UL : 0UL}}
    {}
};

class CMasterKeysCardApp {
public:
    CK_RV Init(CK_FUNCTION_LIST_PTR list);
    CK_RV Finalize(CK_FUNCTION_LIST_PTR list);
    bool CheckIfAdminCard(const char* readerName, bool old);
    CK_RV AdminFindAdmin(const char* readerName, CK_SLOT_ID* slot);
    CK_RV AdminFindAllAdmin(const char* readerName, int* count);
    CK_RV AdminOpenSession(CK_SESSION_HANDLE* session, CK_SLOT_ID slot);
    CK_RV AdminCardLogon(CK_SESSION_HANDLE h);
    CK_RV AdminCardLogout(CK_SESSION_HANDLE h);
    CK_RV AdminCloseSession(CK_SESSION_HANDLE h);
    CK_RV AdminGetAdminID(CK_SESSION_HANDLE h, unsigned char* id, int* len);
    CK_RV GetResponse(CK_SESSION_HANDLE h, const unsigned char* challenge, unsigned challengeLen,
                      const unsigned char* divData, unsigned divLen, bool raw,
                      const unsigned char* adminID, unsigned adminIDLen, unsigned char* response,
                      unsigned* responseLen);
    CK_RV CreateKey(CK_SESSION_HANDLE h, unsigned char* divData, int* divLen, bool raw,
                    unsigned char* key, int* keyLen, unsigned char* adminID, int* adminIDLen);
    CK_RV CreateData(CK_SESSION_HANDLE h, char* label, CK_ULONG labelLen, char* application,
                     const unsigned char* value);
    CK_RV SetAdminKey(CK_SESSION_HANDLE h, const unsigned char* key);
    CK_RV UserSetHandle(const char* readerName, CK_SESSION_HANDLE* session,
                        CK_OBJECT_HANDLE* adminIdObj, CK_OBJECT_HANDLE* divObj);
    CK_RV UserCloseHandle(CK_SESSION_HANDLE h);
    CK_RV UserGetValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, char* label, CK_ULONG labelLen,
                       unsigned char* out, int* len);

    std::string m_libraryPath = ZOLVLoad::DefaultLibraryPath();

private:
    bool OwnLoad(bool initialise);
    bool FindSlot(const char* readerName, CK_SLOT_ID* slot);
    // One search (init, find with room 1, final): the call's result, *found 0 when none.
    CK_RV FindOne(CK_SESSION_HANDLE h, CK_ATTRIBUTE* templ, CK_ULONG count,
                  CK_OBJECT_HANDLE* found);
    CK_RV FindMasterKey(CK_SESSION_HANDLE h, CK_ULONG templateCount, CK_OBJECT_HANDLE* key);
    CK_RV CheckSession(CK_SESSION_HANDLE h);
    CK_RV Encrypt(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, CK_BYTE* parameter,
                  CK_ULONG parameterLen, const unsigned char* in, CK_ULONG inLen,
                  OSServices::WipedBytes& out);

    unsigned char m_adminID[8] = {};
    CK_FUNCTION_LIST_PTR m_pFunctionList = nullptr;
    CK_RV m_lastResult = CKR_OK;
    CK_SLOT_ID m_adminSlot = 0;
    bool m_initialized = false;
    bool m_selfInitialized = false;
    bool m_loggedIn = false;
};

// The one service instance of the process, and the token library it loaded itself.
extern CMasterKeysCardApp theApp;
extern void* lib;

} // namespace MasterKeys
