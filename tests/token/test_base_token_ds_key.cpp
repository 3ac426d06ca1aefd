// The token's answer, before a private key is created or generated, whether the key goes to the
// signature application: read from the caller's template on a card with and without the
// signature application, under each creation policy; every answer, refusal and failed begin
// leaves the card transaction ended and the token lock free.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BaseTokenFixture.h"
#include "services/zetPkcs11.h"

namespace {

using Calls = std::vector<std::string>;

// One template entry, its value kept by the case.
struct Entry {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
    bool nullValue = false; // pValue null, ulValueLen the value's size
};

Bytes Ulong(CK_ULONG v)
{
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}
Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}
const Bytes kTrue{1};
const Bytes kFalse{0};

Entry Class(CK_ULONG c)
{
    return {CKA_CLASS, Ulong(c)};
}
Entry Always(const Bytes& v)
{
    return {CKA_ALWAYS_AUTHENTICATE, v};
}
Entry Decrypt(const Bytes& v)
{
    return {CKA_DECRYPT, v};
}
Entry FileName(const std::string& n)
{
    return {CKA_ZET_FILE_NAME, Text(n)};
}
Entry Id(const std::string& id)
{
    return {CKA_ID, Text(id)};
}
Entry Label(const std::string& l)
{
    return {CKA_LABEL, Text(l)};
}

std::vector<CK_ATTRIBUTE> Template(std::vector<Entry>& entries)
{
    std::vector<CK_ATTRIBUTE> t;
    for (Entry& e : entries)
        t.push_back({e.type, e.nullValue ? nullptr : e.value.data(),
                     static_cast<CK_ULONG>(e.value.size())});
    return t;
}

// The answer or the refusal's code (CKR_OK: answered).
struct Outcome {
    CK_RV code = CKR_OK;
    bool ds = false;
};

class DsKeyOnCard : public BaseTokenOnSimulator {
protected:
    Outcome Ask(std::vector<Entry> entries)
    {
        std::vector<CK_ATTRIBUTE> t = Template(entries);
        Outcome out;
        out.code =
            CodeOf([&] { out.ds = token->IsDSKey(t.empty() ? nullptr : t.data(), t.size()); });
        return out;
    }
    // One card transaction, begun with the login check and ended as the token's own short
    // transactions end (the card's verification given up).
    void ExpectOneTransactionEnded()
    {
        EXPECT_EQ(token->calls, (Calls{"Begin(1,1)", "End(1)"}));
        EXPECT_EQ(token->openTransactions, 0);
        EXPECT_FALSE(token->IsLocked());
    }
};

// The card carries the signature application.
class DsKeyOnDsCard : public DsKeyOnCard {
protected:
    void SetUp() override
    {
        profile.ds = cardsim::CardProfile::Ds::Active;
        card.loadProfile(profile);
        DsKeyOnCard::SetUp();
    }
};

struct Case {
    const char* what;
    unsigned long policy;
    std::vector<Entry> entries;
    Outcome expected;
};

TEST_F(DsKeyOnDsCard, TheTemplateDecidesUnderEachCreationPolicy)
{
    const Outcome yes{CKR_OK, true};
    const Outcome no{CKR_OK, false};
    const Outcome invalid{CKR_ATTRIBUTE_VALUE_INVALID, false};
    Entry nullClass = Class(CKO_PRIVATE_KEY);
    nullClass.nullValue = true;
    const Case cases[] = {
        // the class
        {"empty template", 0, {}, no},
        {"private key alone", 0, {Class(CKO_PRIVATE_KEY)}, no},
        {"public key always authenticate", 0, {Class(CKO_PUBLIC_KEY), Always(kTrue)}, no},
        {"secret key under policy 1", 1, {Class(CKO_SECRET_KEY), Decrypt(kFalse)}, no},
        {"class of 4 bytes", 0, {{CKA_CLASS, Bytes(4, 0)}, Always(kTrue)}, invalid},
        {"class of 9 bytes", 0, {{CKA_CLASS, Bytes(9, 0)}, Always(kTrue)}, invalid},
        {"class without value", 0, {nullClass, Always(kTrue)}, invalid},
        // always authenticate wins over the decrypt capability and the policy
        {"always authenticate", 0, {Class(CKO_PRIVATE_KEY), Always(kTrue)}, yes},
        {"always authenticate, no class", 0, {Always(kTrue)}, yes},
        {"always authenticate 2", 0, {Always(Bytes{2})}, yes},
        {"always authenticate with decrypt", 0, {Always(kTrue), Decrypt(kTrue)}, yes},
        {"always authenticate false", 0, {Always(kFalse)}, no},
        {"always authenticate empty", 0, {{CKA_ALWAYS_AUTHENTICATE, Bytes()}}, no},
        // a decrypt-capable key stays out under every policy
        {"decrypt absent, policy 1", 1, {Class(CKO_PRIVATE_KEY)}, no},
        {"decrypt true, policy 1", 1, {Class(CKO_PRIVATE_KEY), Decrypt(kTrue)}, no},
        {"decrypt without value, policy 1", 1, {{CKA_DECRYPT, Bytes()}}, no},
        {"decrypt 2, policy 1", 1, {Decrypt(Bytes{2})}, no},
        {"decrypt absent, file kss alone, policy 1", 1, {FileName("kss")}, yes},
        {"decrypt absent, policy 2, prefixed id", 2, {Id("DS-key")}, no},
        {"decrypt absent, file kss, policy 1", 1, {FileName("kss1")}, yes},
        {"decrypt true, file kss, policy 1", 1, {Decrypt(kTrue), FileName("kssA")}, yes},
        {"decrypt absent, file ksp, policy 1", 1, {FileName("ksp1")}, no},
        {"decrypt absent, file ks, policy 1", 1, {FileName("ks")}, no},
        {"decrypt absent, file kss, policy 0", 0, {FileName("kss1")}, no},
        // a signing-only key follows the policy
        {"decrypt false, policy 0", 0, {Class(CKO_PRIVATE_KEY), Decrypt(kFalse)}, no},
        {"decrypt false, policy 1", 1, {Class(CKO_PRIVATE_KEY), Decrypt(kFalse)}, yes},
        {"decrypt false, policy 2, prefixed id", 2, {Decrypt(kFalse), Id("DS-key")}, yes},
        {"decrypt false, policy 2, the prefix alone", 2, {Decrypt(kFalse), Id("DS-")}, yes},
        {"decrypt false, policy 2, other id", 2, {Decrypt(kFalse), Id("DX-key")}, no},
        {"decrypt false, policy 2, short id", 2, {Decrypt(kFalse), Id("DS")}, no},
        {"decrypt false, policy 2, no id", 2, {Decrypt(kFalse)}, no},
        {"decrypt false, policy 2, prefixed label only",
         2,
         {Decrypt(kFalse), Id("key"), Label("DS-key")},
         no},
        {"decrypt false, policy 3", 3, {Decrypt(kFalse), Id("DS-key")}, no},
    };
    token->SetDsNamePrefixForTest("DS-");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        token->SetDsCreationPolicyForTest(c.policy);
        token->calls.clear();
        const Outcome got = Ask(c.entries);
        EXPECT_EQ(got.code, c.expected.code);
        EXPECT_EQ(got.ds, c.expected.ds);
        ExpectOneTransactionEnded();
    }
}

TEST_F(DsKeyOnDsCard, PolicyTwoWithoutAPrefixMarksNothing)
{
    token->SetDsCreationPolicyForTest(2);
    token->SetDsNamePrefixForTest("");
    for (const char* id : {"", "DS-key", "x"}) {
        SCOPED_TRACE(id);
        token->calls.clear();
        const Outcome got = Ask({Decrypt(kFalse), Id(id)});
        EXPECT_EQ(got.code, CKR_OK);
        EXPECT_FALSE(got.ds);
        ExpectOneTransactionEnded();
    }
}

// Without the signature application no key goes there, and the template is not looked at.
TEST_F(DsKeyOnCard, ACardWithoutTheSignatureApplicationAnswersNo)
{
    token->SetDsNamePrefixForTest("DS-");
    const std::vector<std::vector<Entry>> templates = {
        {Class(CKO_PRIVATE_KEY), Always(kTrue)},
        {Decrypt(kFalse), Id("DS-key")},
        {FileName("kss1")},
        {{CKA_CLASS, Bytes(4, 0)}, Always(kTrue)},
    };
    for (unsigned long policy : {0ul, 1ul, 2ul}) {
        token->SetDsCreationPolicyForTest(policy);
        for (size_t i = 0; i < templates.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "policy " << policy << " template " << i);
            token->calls.clear();
            const Outcome got = Ask(templates[i]);
            EXPECT_EQ(got.code, CKR_OK);
            EXPECT_FALSE(got.ds);
            ExpectOneTransactionEnded();
        }
    }
}

// The card's answer is read inside the transaction once and then kept; a begin that fails leaves
// no card transaction open and the lock free.
TEST_F(DsKeyOnDsCard, TheAnswerIsReadOnceAndAFailedBeginLeavesNothingOpen)
{
    token->calls.clear();
    talker.clearWire();
    EXPECT_TRUE(Ask({Always(kTrue)}).ds);
    ExpectOneTransactionEnded();
    EXPECT_GT(talker.wire().size(), 0u) << "the first answer comes from the card";

    token->calls.clear();
    talker.clearWire();
    EXPECT_TRUE(Ask({Always(kTrue)}).ds);
    ExpectOneTransactionEnded();
    EXPECT_EQ(talker.wire().size(), 0u) << "then the kept answer is used";

    token->calls.clear();
    token->onBegin = [](bool, bool) { throw ckeDeviceRemoved(); };
    EXPECT_EQ(Ask({Always(kTrue)}).code, CKR_DEVICE_REMOVED);
    token->onBegin = nullptr;
    ASSERT_FALSE(token->calls.empty());
    EXPECT_EQ(token->calls.front(), "Begin(1,1)");
    EXPECT_EQ(token->openTransactions, 0);
    EXPECT_FALSE(token->IsLocked());
}

} // namespace
