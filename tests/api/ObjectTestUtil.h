#pragma once
// The object, attribute and search calls over the in-process simulated token card: objects laid
// on the card as the library's writer leaves them (through the slot's own token, before any
// session reads them), session objects made with C_CreateObject, and searches and reads through
// the calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CardObjectsUtil.h"
#include "LoginTestUtil.h"
#include "api/AttributeCalls.h"

namespace apitest {

class ObjectCallsFixture : public LoginFixture {
protected:
    CBaseToken& SlotToken() { return apitest::SlotToken(slot); }
    void Lay(const IPKCSObject& obj, unsigned short fileId, bool inPrivateDF = false)
    {
        LayOnCard(slot, UserPin(), obj, fileId, inPrivateDF);
    }

    // Every handle of one complete search through the calls, in the order handed out (standard
    // or vendor matching rules).
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> templ,
                                       bool vendor = false)
    {
        CK_ATTRIBUTE* t = templ.empty() ? nullptr : templ.data();
        const CK_RV init =
            vendor ? C_FindObjectsInit2(h, t, templ.size()) : C_FindObjectsInit(h, t, templ.size());
        EXPECT_EQ(CKR_OK, init);
        std::vector<CK_OBJECT_HANDLE> found;
        if (init != CKR_OK)
            return found;
        for (;;) {
            CK_OBJECT_HANDLE some[3];
            CK_ULONG n = 0;
            EXPECT_EQ(CKR_OK, C_FindObjects(h, some, 3, &n));
            if (n == 0)
                break;
            found.insert(found.end(), some, some + n);
        }
        EXPECT_EQ(CKR_OK, C_FindObjectsFinal(h));
        return found;
    }

    // An attribute's value as the standard call gives it ("<rv hex>" when it fails).
    static std::string Read(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a{type, nullptr, 0};
        CK_RV rv = C_GetAttributeValue(h, o, &a, 1);
        if (rv != CKR_OK)
            return "<" + HexOf(rv) + ">";
        std::string value(a.ulValueLen, '\0');
        a.pValue = &value[0];
        rv = C_GetAttributeValue(h, o, &a, 1);
        if (rv != CKR_OK)
            return "<" + HexOf(rv) + ">";
        value.resize(a.ulValueLen);
        return value;
    }

    std::vector<std::string> Labels(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> templ,
                                    bool vendor = false)
    {
        std::vector<std::string> labels;
        for (CK_OBJECT_HANDLE o : Find(h, std::move(templ), vendor))
            labels.push_back(Read(h, o, CKA_LABEL));
        return labels;
    }

    // A session object made through C_CreateObject; 0 when the call failed (its code in rv).
    static CK_OBJECT_HANDLE Create(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> templ,
                                   CK_RV* rv = nullptr)
    {
        CK_OBJECT_HANDLE made = 0;
        const CK_RV result = C_CreateObject(h, templ.data(), templ.size(), &made);
        if (rv != nullptr)
            *rv = result;
        else
            EXPECT_EQ(CKR_OK, result);
        return result == CKR_OK ? made : 0;
    }

    // A public session data object with this label (and application, when given).
    static CK_OBJECT_HANDLE CreateData(CK_SESSION_HANDLE h, const std::string& label,
                                       const std::string& application = "")
    {
        static CK_ULONG cls = CKO_DATA;
        static CK_BBOOL no = CK_FALSE;
        std::vector<CK_ATTRIBUTE> templ = {Value(CKA_CLASS, cls), Value(CKA_TOKEN, no),
                                           Value(CKA_PRIVATE, no), Text(CKA_LABEL, label)};
        if (!application.empty())
            templ.push_back(Text(CKA_APPLICATION, application));
        return Create(h, templ);
    }

    static std::string HexOf(CK_RV rv)
    {
        char text[24];
        std::snprintf(text, sizeof text, "%lx", rv);
        return text;
    }
};

} // namespace apitest
