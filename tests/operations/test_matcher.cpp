// The search's matching rules on objects in memory: exact attribute equality, the stored-id
// prefix rule, the label rule of protected objects, the key-length rule, the application rule of
// the vendor search, and the logout step that drops a session's private objects.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "objects/CodeOf.h"
#include "objects/ObjectModelGlobals.h"
#include "objects/PKCSObjectClasses.h"
#include "operations/Finder.h"
#include "token/BaseToken.h"
#include "token/doubles/TestDoubles.h"

namespace {

// Objects are built in memory with known attributes, the matcher is run on one object and one
// template at a time, and its verdict is compared with a table. Set and SetBool write values into
// the objects, while the Entry overloads make template entries that point at the caller's bytes.
// The fixture's SetUp fills the objects, and Matches wraps the matcher and checks its result list.
// The logout test stands apart: it fills a session of its own and looks at which handles are left.
void Set(CPKCSObject& obj, CK_ATTRIBUTE_TYPE type, const std::string& value)
{
    obj.GetAttribute(type)->SetValue(value.data(), value.size());
}

// The attribute holds a one-byte CK_BBOOL, so the C++ bool is converted before its byte is stored.
void SetBool(CPKCSObject& obj, CK_ATTRIBUTE_TYPE type, bool value)
{
    const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
    obj.GetAttribute(type)->SetValue(&b, 1);
}

// An entry over the caller's bytes, which outlive the entry.
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const char* text)
{
    // strlen stops at the first zero, so a value with a closing zero has to go through the
    // std::string overload.
    return {type, const_cast<char*>(text), std::strlen(text)};
}
// size() counts embedded zeros, so lbl0 gives 4 bytes. The string must outlive the entry, which is
// why the test keeps such values in named locals.
CK_ATTRIBUTE Entry(CK_ATTRIBUTE_TYPE type, const std::string& value)
{
    return {type, const_cast<char*>(value.data()), value.size()};
}

class SearchRules : public ::testing::Test {
protected:
    // Declared first, so it is constructed before the objects below and destroyed after them.
    CObjectModelGlobals globals;
    CX509CertificatePKCSObject archived{true, nullptr};
    CX509CertificatePKCSObject plainId{true, nullptr};
    CDataPKCSObject protectedLabel{true, nullptr};
    CDataPKCSObject openLabel{true, nullptr};
    CKorvelSecretKeyPKCSObject aes{true, nullptr};
    CDataPKCSObject application{true, nullptr};

    void SetUp() override
    {
        Set(archived, CKA_ID, "abc#ZETARCH#");
        Set(plainId, CKA_ID, "abcdef");
        // The explicit length of 4 keeps the closing zero, which the plain literal would lose.
        Set(protectedLabel, CKA_LABEL, std::string("lbl\0", 4));
        SetBool(protectedLabel, CKA_ZET_PROTECTED, true);
        Set(openLabel, CKA_LABEL, std::string("lbl\0", 4));
        aes.SetAESKeyObjectValueLen(32);
        Set(application, CKA_APPLICATION, "app");
    }
    // The result list is new for each call, so it holds one handle after a match and none
    // otherwise.
    static bool Matches(CPKCSObject& obj, std::vector<CK_ATTRIBUTE> templ, bool vendor)
    {
        std::vector<unsigned long> results;
        CFinder::CMatcher matcher(results, templ.data(), templ.size(), vendor);
        const bool matched = matcher(&obj);
        EXPECT_EQ(results.size(), matched ? 1u : 0u) << "a match appends the handle";
        return matched;
    }
};

TEST_F(SearchRules, EachRuleSatisfiesOnlyWhatItNames)
{
    CK_ULONG len32 = 32, len16 = 16;
    // The same length in a 4-byte variable, to show that the key-length rule accepts it beside the
    // CK_ULONG form.
    uint32_t len32Short = 32;
    const std::string app0("app\0", 4), lbl0("lbl\0", 4);
    // "abc" finds the id "abc#ZETARCH#" because of the marker in the stored value, but not
    // "abcdef", and not the archived id once the vendor flag is set. The protected label forgives
    // only the missing closing zero: "lbl" matches and "lb" does not. All entries of a template
    // must match, so an empty one accepts the object.
    const struct {
        const char* what;
        CPKCSObject* obj;
        std::vector<CK_ATTRIBUTE> templ;
        bool vendor;
        bool matches;
    } cases[] = {
        {"the whole archived id", &archived, {Entry(CKA_ID, "abc#ZETARCH#")}, false, true},
        {"a prefix of an archived id", &archived, {Entry(CKA_ID, "abc")}, false, true},
        {"a shorter prefix", &archived, {Entry(CKA_ID, "ab")}, false, true},
        {"not a prefix", &archived, {Entry(CKA_ID, "abd")}, false, false},
        {"longer than the stored id", &archived, {Entry(CKA_ID, "abc#ZETARCH#x")}, false, false},
        {"a prefix of an id without the marker", &plainId, {Entry(CKA_ID, "abc")}, false, false},
        {"a label without its closing zero, protected",
         &protectedLabel,
         {Entry(CKA_LABEL, "lbl")},
         false,
         true},
        {"the same, not protected", &openLabel, {Entry(CKA_LABEL, "lbl")}, false, false},
        {"the label with its zero", &openLabel, {Entry(CKA_LABEL, lbl0)}, false, true},
        {"a shorter label, protected", &protectedLabel, {Entry(CKA_LABEL, "lb")}, false, false},
        {"the key's length", &aes, {{CKA_VALUE_LEN, &len32, sizeof len32}}, false, true},
        {"the key's length in 4 bytes", &aes, {{CKA_VALUE_LEN, &len32Short, 4}}, false, true},
        {"another length", &aes, {{CKA_VALUE_LEN, &len16, sizeof len16}}, false, false},
        {"a length without a value", &aes, {{CKA_VALUE_LEN, nullptr, 8}}, false, false},
        {"a length of an object without one",
         &application,
         {{CKA_VALUE_LEN, &len32, 8}},
         false,
         false},
        {"an application with a closing zero, vendor",
         &application,
         {Entry(CKA_APPLICATION, app0)},
         true,
         true},
        {"the same without the vendor flag",
         &application,
         {Entry(CKA_APPLICATION, app0)},
         false,
         false},
        {"the plain application, vendor",
         &application,
         {Entry(CKA_APPLICATION, "app")},
         true,
         true},
        {"the id rule under the vendor flag", &archived, {Entry(CKA_ID, "abc")}, true, false},
        {"an attribute the object lacks", &application, {Entry(CKA_ID, "x")}, false, false},
        {"the empty template", &application, {}, false, true},
        {"one entry of two fails",
         &archived,
         {Entry(CKA_ID, "abc"), Entry(CKA_LABEL, "no")},
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Matches(*c.obj, c.templ, c.vendor), c.matches);
    }
}

TEST(SessionObjectsAtLogout, ThePrivateOnesGo)
{
    CObjectModelGlobals globals;
    CTestSlot slot;
    CTestToken token(slot);
    CTestSession session(&token);
    // SetIsPublic is kept opposite to CKA_PRIVATE so that both say the same. release() gives up
    // the test's ownership as the object enters the session's collection.
    auto add = [&](bool isPrivate, bool isProtected) {
        auto obj = std::make_unique<CDataPKCSObject>(false, nullptr);
        SetBool(*obj, CKA_PRIVATE, isPrivate);
        SetBool(*obj, CKA_ZET_PROTECTED, isProtected);
        obj->SetIsPublic(!isPrivate);
        return session.Objects().AddHandleElement(obj.release());
    };
    const CK_ULONG open = add(false, false);
    // This handle is not kept, because a private object without protection is the one expected to
    // go.
    add(true, false);
    const CK_ULONG guarded = add(true, true);
    EXPECT_TRUE(DeleteSessionObjects(&session));
    std::vector<CK_ULONG> left;
    for (const auto& entry : session.Objects())
        left.push_back(entry.second->GetHandle());
    // The vectors are compared in order, so iteration must give the open object before the guarded
    // one, as they were added.
    EXPECT_EQ(left, (std::vector<CK_ULONG>{open, guarded}));
    // An argument that is not a session raises an error instead of returning false.
    CDataPKCSObject notASession(false, nullptr);
    EXPECT_EQ(CodeOf([&] { DeleteSessionObjects(&notASession); }), CKR_GENERAL_ERROR);
}

} // namespace
