/*
 * Computes with the master key held by the administrator card, either the answer to a user card's
 * challenge or that card's 24-byte key, and creates and reads the objects involved. Both
 * computations check the session, cut the diversification data to an eight-byte block D, look up
 * the master key and go through Encrypt. They share m_lastResult: a failure stored there stops
 * them before the key search. On the user-card side, UserSetHandle opens the session and finds the
 * objects, UserGetValue reads them and UserCloseHandle ends the session. Each method catches its
 * exceptions and turns them into a result code.
 */
#include "MasterKeysCardApp.h"

#include <cstring>

namespace MasterKeys {

// Gets the answer in a single Encrypt call: the challenge is the input and the diversification
// data, widened to 24 bytes, is the parameter. The card's admin ID is read first because the
// comparison further down uses m_adminID.
CK_RV CMasterKeysCardApp::GetResponse(CK_SESSION_HANDLE h, const unsigned char* challenge,
                                      unsigned challengeLen, const unsigned char* divData,
                                      unsigned divLen, bool raw, const unsigned char* adminID,
                                      unsigned adminIDLen, unsigned char* response,
                                      unsigned* responseLen)
{
    try {
        unsigned char cardId[8];
        std::memcpy(cardId, m_adminID, 8);
        int idLen = 8;
        AdminGetAdminID(h, cardId, &idLen);
        std::memcpy(m_adminID, cardId, 8);
        CK_RV rv = CheckSession(h);
        if (rv != CKR_OK)
            return rv;
        // Length 0 means the caller wants no admin ID comparison; 8 asks for one.
        if (adminIDLen != 0 && adminIDLen != 8)
            return ZET_SERVICE_ADMIN_ID_BAD_SIZE;
        OSServices::WipedBytes parameter;
        // Without diversification data the parameter stays empty, and Encrypt gets a null pointer
        // with length 0.
        if (divLen != 0) {
            OSServices::WipedBytes d;
            if (raw) {
                if (divLen != 8)
                    return ZET_SERVICE_DIV_DATA_NOT_RAW_SIZE;
                d.assign(divData, divData + 8);
            } else {
                CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
                rv = m_pFunctionList->C_DigestInit(h, &sha1);
                if (rv != CKR_OK)
                    return rv;
                // C_Digest takes a non-const pointer, so the caller's const data is hashed from a
                // copy.
                OSServices::WipedBytes data(divData, divData + divLen);
                OSServices::WipedBytes digest(20, 0);
                CK_ULONG digestLen = digest.size();
                rv = m_pFunctionList->C_Digest(h, data.data(), divLen, digest.data(), &digestLen);
                if (rv != CKR_OK)
                    return rv;
                // The lower bound covers the eight bytes taken next; the upper one rejects a
                // length beyond the 20-byte buffer.
                if (digestLen < 8 || digestLen > digest.size())
                    return CKR_FUNCTION_FAILED;
                d.assign(digest.begin(), digest.begin() + 8);
            }
            // Lays out D, its complement, then D again. If D starts with 0x12, byte 0 is 0x12,
            // byte 8 is 0xED and byte 16 is 0x12.
            parameter.reserve(24);
            parameter.insert(parameter.end(), d.begin(), d.end());
            for (unsigned char b : d)
                parameter.push_back(static_cast<unsigned char>(~b));
            parameter.insert(parameter.end(), d.begin(), d.end());
        }
        if (challengeLen == 0 || challenge == nullptr)
            return ZET_SERVICE_NO_CHALLENGE;
        // This tests the stored result, not rv. CKR_USER_ALREADY_LOGGED_IN counts as success,
        // since the login the key needs is already in place.
        if (m_lastResult != CKR_OK && m_lastResult != CKR_USER_ALREADY_LOGGED_IN)
            return m_lastResult;
        if (adminIDLen == 8 && std::memcmp(adminID, m_adminID, 8) != 0)
            return ZET_SERVICE_ADMIN_ID_MISMATCH;
        m_loggedIn = true;
        CK_OBJECT_HANDLE key = 0;
        rv = FindMasterKey(h, 2, &key);
        if (rv != CKR_OK)
            return rv;
        // A search that matches nothing can still succeed; handle 0 is never a valid object in
        // PKCS#11.
        if (key == 0)
            return CKR_KEY_HANDLE_INVALID;
        OSServices::WipedBytes out;
        m_lastResult = Encrypt(h, key, parameter.empty() ? nullptr : parameter.data(),
                               parameter.size(), challenge, challengeLen, out);
        if (m_lastResult == CKR_OK) {
            // A null responseLen is treated like too little room. The error is also kept in
            // m_lastResult.
            if (responseLen == nullptr || out.size() > *responseLen)
                return m_lastResult = CKR_BUFFER_TOO_SMALL;
            std::memcpy(response, out.data(), out.size());
            *responseLen = static_cast<unsigned>(out.size());
        }
        return m_lastResult;
    } catch (...) {
        return m_lastResult;
    }
}

// Builds the key from three separate encryptions of eight bytes each, where GetResponse passes the
// same three blocks as one parameter. The key buffer is written only after all three have
// succeeded.
CK_RV CMasterKeysCardApp::CreateKey(CK_SESSION_HANDLE h, unsigned char* divData, int* divLen,
                                    bool raw, unsigned char* key, int* keyLen,
                                    unsigned char* adminID, int* adminIDLen)
{
    try {
        CK_RV rv = CheckSession(h);
        if (rv != CKR_OK)
            return rv;
        if (divData == nullptr || divLen == nullptr || key == nullptr || keyLen == nullptr)
            return CKR_ARGUMENTS_BAD;
        OSServices::WipedBytes d;
        if (raw) {
            if (*divLen != 8)
                return ZET_SERVICE_DIV_DATA_NOT_RAW_SIZE;
            d.assign(divData, divData + 8);
        } else {
            CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
            rv = m_pFunctionList->C_DigestInit(h, &sha1);
            if (rv != CKR_OK)
                return rv;
            // A negative length is hashed as empty data.
            OSServices::WipedBytes data(divData, divData + (*divLen > 0 ? *divLen : 0));
            OSServices::WipedBytes digest(20, 0);
            CK_ULONG digestLen = digest.size();
            rv = m_pFunctionList->C_Digest(h, data.data(), data.size(), digest.data(), &digestLen);
            if (rv != CKR_OK)
                return rv;
            if (digestLen < 8 || digestLen > digest.size())
                return CKR_FUNCTION_FAILED;
            d.assign(digest.begin(), digest.begin() + 8);
            // The caller's data is replaced by D, so it can be passed as raw afterwards. The
            // buffer needs room for 8 bytes even when the input was shorter, and it stays changed
            // if a later step fails.
            std::memcpy(divData, d.data(), 8);
            *divLen = 8;
        }
        if (m_lastResult != CKR_OK && m_lastResult != CKR_USER_ALREADY_LOGGED_IN)
            return m_lastResult;
        m_loggedIn = true;
        CK_OBJECT_HANDLE master = 0;
        rv = FindMasterKey(h, 2, &master);
        if (rv != CKR_OK)
            return rv;
        if (master == 0)
            return CKR_KEY_HANDLE_INVALID;
        OSServices::WipedBytes notD;
        for (unsigned char b : d)
            notD.push_back(static_cast<unsigned char>(~b));
        OSServices::WipedBytes parts[3];
        const OSServices::WipedBytes* inputs[3] = {&d, &notD, &d};
        size_t total = 0;
        for (int i = 0; i < 3; ++i) {
            rv = Encrypt(h, master, nullptr, 0, inputs[i]->data(), 8, parts[i]);
            if (rv != CKR_OK)
                return rv;
            // Each part must be exactly one block, because the parts are copied to offsets 0, 8
            // and 16 of the key.
            if (parts[i].size() != 8)
                return CKR_FUNCTION_FAILED;
            total += parts[i].size();
        }
        for (int i = 0; i < 3; ++i)
            std::memcpy(key + 8 * i, parts[i].data(), 8);
        *keyLen = static_cast<int>(total);
        int idLen = 8;
        AdminGetAdminID(h, m_adminID, &idLen);
        if (adminID != nullptr)
            std::memcpy(adminID, m_adminID, 8);
        if (adminIDLen != nullptr)
            *adminIDLen = 8;
        return CKR_OK;
    } catch (...) {
        return m_lastResult;
    }
}

// Reads exactly eight bytes from value, whatever the label. The copy is there because a template
// attribute holds a non-const pointer. The new object's handle is dropped, so later access goes
// through a search.
CK_RV CMasterKeysCardApp::CreateData(CK_SESSION_HANDLE h, char* label, CK_ULONG labelLen,
                                     char* application, const unsigned char* value)
{
    try {
        unsigned char copy[8];
        std::memcpy(copy, value, 8);
        DataTemplate templ(label, labelLen, application, copy, 8);
        CK_OBJECT_HANDLE object = 0;
        return m_pFunctionList->C_CreateObject(h, templ.attrs, 6, &object) == CKR_OK
                   ? CKR_OK
                   : ZET_SERVICE_USER_CARD_FAILED;
    } catch (...) {
        return ZET_SERVICE_USER_CARD_FAILED;
    }
}

// Reads exactly 24 bytes from key. The template makes the key private, sensitive and
// non-extractable, so the session must be logged in and the value cannot be read back afterwards.
CK_RV CMasterKeysCardApp::SetAdminKey(CK_SESSION_HANDLE h, const unsigned char* key)
{
    try {
        // The key value lives in a wiped copy for the one call, never in a shared template.
        OSServices::WipedBytes value(key, key + 24);
        KeyTemplate templ(value.data());
        CK_OBJECT_HANDLE object = 0;
        return m_pFunctionList->C_CreateObject(h, templ.attrs, 15, &object) == CKR_OK
                   ? CKR_OK
                   : ZET_SERVICE_USER_CARD_FAILED;
    } catch (...) {
        return ZET_SERVICE_USER_CARD_FAILED;
    }
}

// On success the caller owns the session and ends it with UserCloseHandle. An object that is not
// on the card is no error: its handle comes back as 0, which UserGetValue accepts.
CK_RV CMasterKeysCardApp::UserSetHandle(const char* readerName, CK_SESSION_HANDLE* session,
                                        CK_OBJECT_HANDLE* adminIdObj, CK_OBJECT_HANDLE* divObj)
{
    try {
        if (!m_initialized && !OwnLoad(false))
            return ZET_SERVICE_USER_CARD_FAILED;
        CK_SLOT_ID slot;
        if (session == nullptr || !FindSlot(readerName, &slot))
            return ZET_SERVICE_USER_CARD_FAILED;
        // PKCS#11 requires the serial flag, and token objects can be created only in a read/write
        // session.
        if (m_pFunctionList->C_OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr,
                                           nullptr, session) != CKR_OK)
            return ZET_SERVICE_USER_CARD_FAILED;
        CK_OBJECT_HANDLE idObj = 0, dObj = 0;
        DataTemplate idTempl(g_userLabel, sizeof g_userLabel, nullptr, nullptr, 0);
        DataTemplate divTempl(g_userDivLabel, sizeof g_userDivLabel, nullptr, nullptr, 0);
        // Only the first four attributes are matched, so application and value do not narrow the
        // search. The label lengths include the closing zero: 14 bytes for the first label, 18 for
        // the second.
        if (FindOne(*session, idTempl.attrs, 4, &idObj) != CKR_OK ||
            FindOne(*session, divTempl.attrs, 4, &dObj) != CKR_OK) {
            // The session is closed here because the caller gets only an error; the handle left in
            // *session must not be used.
            m_pFunctionList->C_CloseSession(*session);
            return ZET_SERVICE_USER_CARD_FAILED;
        }
        if (adminIdObj != nullptr)
            *adminIdObj = idObj;
        if (divObj != nullptr)
            *divObj = dObj;
        return CKR_OK;
    } catch (...) {
        return ZET_SERVICE_USER_CARD_FAILED;
    }
}

// Passes on the library's own code, unlike the other user-card methods, which reduce failures to
// one code.
CK_RV CMasterKeysCardApp::UserCloseHandle(CK_SESSION_HANDLE h)
{
    try {
        return m_pFunctionList->C_CloseSession(h);
    } catch (...) {
        return CKR_OK;
    }
}

// Needs room for 8 bytes in out; *len is not read as the room. With obj 0 the object is first
// searched by label, so a handle from UserSetHandle saves that search.
CK_RV CMasterKeysCardApp::UserGetValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, char* label,
                                       CK_ULONG labelLen, unsigned char* out, int* len)
{
    try {
        if (out == nullptr)
            return ZET_SERVICE_USER_CARD_FAILED;
        if (obj == 0) {
            DataTemplate templ(label, labelLen, nullptr, nullptr, 0);
            if (FindOne(h, templ.attrs, 4, &obj) != CKR_OK || obj == 0)
                return ZET_SERVICE_USER_CARD_FAILED;
        }
        out[0] = 0;
        CK_ATTRIBUTE value = {CKA_VALUE, out, 8};
        if (m_pFunctionList->C_GetAttributeValue(h, obj, &value, 1) != CKR_OK)
            return ZET_SERVICE_USER_CARD_FAILED;
        if (len != nullptr)
            *len = 8;
        return CKR_OK;
    } catch (...) {
        return ZET_SERVICE_USER_CARD_FAILED;
    }
}

} // namespace MasterKeys
