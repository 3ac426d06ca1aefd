// libZETP11 loaded as applications load it (dlopen, C_GetFunctionList), with the few steps the
// reliability programs repeat: find the token's slot by its label, open a session and log in,
// search, read attributes. Every helper answers the PKCS#11 code of the call that failed.
#pragma once

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <string>
#include <vector>

namespace reliability {

constexpr const char* kTokenLabel = "NIMBA test token";
constexpr const char* kUserPin = "1234";

class LoadedModule {
public:
    explicit LoadedModule(const char* path)
    {
        m_handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!m_handle) {
            std::fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
            return;
        }
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_handle, "C_GetFunctionList"));
        if (!get || get(&m_f) != CKR_OK)
            m_f = nullptr;
    }
    // The library stays loaded until the process ends, so that a sanitizer's report at exit can
    // still name its frames.
    ~LoadedModule() = default;
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool ok() const { return m_f != nullptr; }
    CK_FUNCTION_LIST* operator->() const { return m_f; }

    // C_Initialize with the operating system's locks, as multi-threaded applications ask.
    CK_RV initialize() const
    {
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        return m_f->C_Initialize(&args);
    }

    // The slot whose token carries the label (blank-padded to 32 characters); call names the
    // call that failed.
    CK_RV findSlot(CK_SLOT_ID& slot, const char** call = nullptr) const
    {
        const char* ignored = nullptr;
        const char*& failed = call ? *call : ignored;
        failed = "C_GetSlotList";
        CK_ULONG count = 0;
        CK_RV rv = m_f->C_GetSlotList(CK_TRUE, nullptr, &count);
        if (rv != CKR_OK)
            return rv;
        std::vector<CK_SLOT_ID> slots(count + 1);
        count = slots.size();
        rv = m_f->C_GetSlotList(CK_TRUE, slots.data(), &count);
        if (rv != CKR_OK)
            return rv;
        failed = "C_GetTokenInfo";
        std::string want(kTokenLabel);
        want.resize(32, ' ');
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_TOKEN_INFO info{};
            rv = m_f->C_GetTokenInfo(slots[i], &info);
            if (rv == CKR_OK &&
                std::string(reinterpret_cast<const char*>(info.label), sizeof info.label) == want) {
                slot = slots[i];
                return CKR_OK;
            }
        }
        // No slot shows the token (yet): the helper's own answer.
        if (rv == CKR_OK || count == 0)
            failed = "no slot with the token";
        return rv != CKR_OK && count != 0 ? rv : CKR_TOKEN_NOT_PRESENT;
    }

    // A read-write session on the slot, logged in as the user (a login of another session of
    // this process counts).
    CK_RV openLoggedIn(CK_SLOT_ID slot, CK_SESSION_HANDLE& session) const
    {
        CK_RV rv = m_f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                      &session);
        if (rv != CKR_OK)
            return rv;
        std::string pin(kUserPin);
        rv =
            m_f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
        if (rv == CKR_USER_ALREADY_LOGGED_IN)
            rv = CKR_OK;
        if (rv != CKR_OK)
            m_f->C_CloseSession(session);
        return rv;
    }

    // Every object the template matches, in the order the search gives them.
    CK_RV find(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> templ,
               std::vector<CK_OBJECT_HANDLE>& found) const
    {
        found.clear();
        CK_RV rv =
            m_f->C_FindObjectsInit(session, templ.empty() ? nullptr : templ.data(), templ.size());
        if (rv != CKR_OK)
            return rv;
        CK_OBJECT_HANDLE room[16];
        CK_ULONG n = 0;
        while ((rv = m_f->C_FindObjects(session, room, 16, &n)) == CKR_OK && n != 0)
            found.insert(found.end(), room, room + n);
        const CK_RV end = m_f->C_FindObjectsFinal(session);
        return rv != CKR_OK ? rv : end;
    }

    // One attribute's value (length query first).
    CK_RV read(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
               std::string& value) const
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        CK_RV rv = m_f->C_GetAttributeValue(session, object, &a, 1);
        if (rv != CKR_OK)
            return rv;
        value.assign(a.ulValueLen, '\0');
        a.pValue = &value[0];
        rv = m_f->C_GetAttributeValue(session, object, &a, 1);
        value.resize(rv == CKR_OK ? a.ulValueLen : 0);
        return rv;
    }

private:
    void* m_handle = nullptr;
    CK_FUNCTION_LIST* m_f = nullptr;
};

inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
{
    return CK_ATTRIBUTE{type, const_cast<void*>(value), length};
}

inline CK_ATTRIBUTE Text(CK_ATTRIBUTE_TYPE type, const std::string& text)
{
    return Attr(type, text.data(), text.size());
}

} // namespace reliability
