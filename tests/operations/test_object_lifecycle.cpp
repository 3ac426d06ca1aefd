// The life of an object outside its class, on the test token over the simulated card: objects made
// from templates (the refusals of each rule, the card write of a created token object inside one
// transaction, the flags a generation derives), the type test of the search, lookups by handle
// with their locks and transactions, and attributes set all at once or not at all.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BaseTokenFixture.h"
#include "objects/CodeOf.h"
#include "objects/PKCSObjectClasses.h"
#include "token/BaseObjectId.h"

namespace {

// The test token with the card writes of new objects recorded instead of made (they belong to the
// card token), and its FIPS mode steerable.
class LifecycleToken : public CTestBaseToken {
public:
    using CTestBaseToken::CTestBaseToken;

    // One recorded write, taken while the call runs. The data bytes are copied, so they can be
    // compared after the caller's buffer is gone, while obj is a borrowed pointer that is good for
    // comparing addresses only. openTransactions is the token's counter at that moment: 1 means
    // the write came between Begin and End, which the counter read after the call could not show.
    struct Written {
        unsigned long mapFileHandle;
        ObjectType_t type;
        IPKCSObject* obj;
        std::string data;
        int openTransactions;
    };
    std::vector<Written> written;
    // Public object first, private object second, one entry per attempted pair, failed attempts
    // included. The pointers are not owned.
    std::vector<std::pair<IPKCSObject*, IPKCSObject*>> pairs;
    // Makes both overrides throw after they have recorded the call. It stays set until a test
    // clears it, so a test that needs a good write afterwards has to reset it.
    bool failWrite = false;

    // Stands in for the card write of a new object. It neither keeps nor frees obj, so ownership
    // stays with the code that called it.
    void CreateObject(unsigned long mapFileHandle, IObjectFactory&, ObjectType_t type,
                      IPKCSObject* obj, unsigned char* data, unsigned long dataLen) override
    {
        // The record comes before the throw, because the failing round of the transaction test
        // still expects exactly one entry. A null data pointer becomes an empty string, since a
        // std::string must not be built from null.
        written.push_back(
            {mapFileHandle, type, obj,
             data != nullptr ? std::string(reinterpret_cast<char*>(data), dataLen) : std::string(),
             openTransactions});
        if (failWrite)
            throw ckeDeviceMemory();
    }
    // Records before it throws, as CreateObject does, so a failed attempt counts in pairs. The
    // code thrown is a device error here and device memory there, which lets a test see that each
    // one is passed on unchanged.
    void GenerateKeyPairObjects(unsigned long, IObjectFactory&, IPKCSObject* publicObj,
                                IPKCSObject* privateObj, unsigned char*, unsigned long) override
    {
        pairs.emplace_back(publicObj, privateObj);
        if (failWrite)
            throw ckeDeviceError();
    }
    void SetFIPSMode(bool on) { m_fipsMode = on ? 1 : 0; }
};

class ObjectLifecycle : public BaseTokenOnSimulator {
protected:
    // The same object as token, under its derived type, to reach the recorders. It owns nothing
    // and dangles once token is replaced or dropped.
    LifecycleToken* lifecycle = nullptr;

    // The base fixture builds its own token first. That one is dropped and a LifecycleToken over
    // the same slot, api and profile takes its place, so everything a test needs from the token's
    // state has to be set again here.
    void SetUp() override
    {
        BaseTokenOnSimulator::SetUp();
        DropToken();
        auto own = std::make_unique<LifecycleToken>(slot, api, profile);
        // The raw pointer is taken before the move, as own is empty afterwards.
        lifecycle = own.get();
        token = std::move(own);
        token->SetTokenState(CBaseToken::TOKEN_STATE_VALID);
        // The lookups by handle are static and receive no token, so they depend on the shared
        // collections. The sessions of the replacement token have to be registered there by hand.
        CSuperCollection::ms_pCollections->AddHandleCollection(&token->SessionCollection());
    }

    // Outcome of one creation: obj is set only when rv is CKR_OK, and it deletes the object when
    // the result leaves scope.
    struct Made {
        CK_RV rv;
        std::unique_ptr<CPKCSObject> obj;
    };
    // Runs one creation with no map file handle and no extra data, and turns a thrown error into
    // its code. The template is taken by value because the call needs a writable array.
    Made Create(std::vector<CK_ATTRIBUTE> templ, CPKCSObject::FunctionType_t function,
                unsigned long requiredClass = CPKCSObject::kNoRequirement,
                unsigned long requiredKeyType = CPKCSObject::kNoRequirement)
    {
        // A pointer that is neither null nor valid. If it started as null, the check after a
        // refusal would pass even when the function never touched its output.
        CPKCSObject* out = reinterpret_cast<CPKCSObject*>(1);
        Made made;
        made.rv = CodeOf([&] {
            CPKCSObject::CreateObject(token.get(), 0, &out, templ.data(), templ.size(), function, 0,
                                      requiredClass, requiredKeyType, nullptr, 0);
        });
        // The object is adopted only on success. After a refusal out may still hold the marker
        // value 1 if the check fails, and deleting that would crash the run.
        if (made.rv != CKR_OK)
            EXPECT_EQ(out, nullptr) << "nothing comes out of a refusal";
        else
            made.obj.reset(out);
        return made;
    }
    // An attribute that is absent counts as false, the same as one holding CK_FALSE. An
    // EXPECT_FALSE on this result therefore does not prove that the attribute exists.
    static bool BoolOf(const CPKCSObject& obj, CK_ATTRIBUTE_TYPE type)
    {
        const CAttribute* a = obj.GetAttribute(type);
        return a != nullptr && ValueEqual<unsigned char>(&a->ckAttrib(), CK_TRUE);
    }
    // The attribute must exist, as the pointer is dereferenced without a check. Use it for
    // attributes that the class of the object is sure to have.
    static CK_ULONG ULongOf(const CPKCSObject& obj, CK_ATTRIBUTE_TYPE type)
    {
        CK_ULONG v = 0;
        ReadULongValue(obj.GetAttribute(type)->ckAttrib(), v);
        return v;
    }
};

// These values are not const because CK_ATTRIBUTE holds a plain void pointer. All tests share them
// through their templates, so a test must not write to them. The templates give the CK_ULONG
// values a length of 8, which presumes a platform where that type has 8 bytes.
CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
CK_ULONG kData = CKO_DATA, kCert = CKO_CERTIFICATE, kPub = CKO_PUBLIC_KEY, kPriv = CKO_PRIVATE_KEY,
         kSecret = CKO_SECRET_KEY, kHardware = CKO_HW_FEATURE;
CK_ULONG kX509 = CKC_X_509, kRSA = CKK_RSA, kEC = CKK_EC, kDES = CKK_DES, kAES = CKK_AES,
         kLen32 = 32;
// The data class in a 4-byte integer, for the row whose length is not that of a CK_ULONG.
uint32_t kData4 = CKO_DATA;
unsigned char kDesValue[8] = {1, 2, 3, 4, 5, 6, 7, 8};
// Only the first byte is 9 and the other 31 are zero. What counts is the length of 32, which is a
// valid AES key size.
unsigned char kAesValue[32] = {9};
// The public exponent 65537 as big-endian bytes: 1 * 65536 + 0 * 256 + 1.
unsigned char kExponent[3] = {1, 0, 1};
// The templates pass lengths 7 and 11, which leave out the terminating zero of each string.
char kSubject[] = "subject", kCertValue[] = "certificate";

// Takes a reference because the attribute stores the address. A by-value parameter would leave the
// template pointing at a dead local, so the argument must live longer than the template.
CK_ATTRIBUTE Class(CK_ULONG& c)
{
    return {CKA_CLASS, &c, sizeof c};
}

// Each row is one creation on a token whose login and FIPS mode are set for it. Several refusals
// have a passing twin that differs in the condition under test: the DES key is refused with FIPS
// mode on and accepted with it off. The trusted certificate refused without the SO also lacks its
// subject and value, yet the expected code is the read-only one, so that rule must answer before
// any complaint about missing attributes.
TEST_F(ObjectLifecycle, EachCreationRuleRefusesWithItsCode)
{
    const struct {
        const char* what;
        std::vector<CK_ATTRIBUTE> templ;
        // kNoRequirement leaves the class to the template. Otherwise the template's class must
        // equal this one, as with a data class against a required secret key, which is
        // inconsistent.
        unsigned long requiredClass;
        // True logs the SO in for the row, false leaves nobody logged in.
        bool so;
        bool fips;
        CK_RV rv;
    } cases[] = {
        {"no class, none required",
         {{CKA_LABEL, nullptr, 0}},
         CPKCSObject::kNoRequirement,
         false,
         false,
         CKR_TEMPLATE_INCOMPLETE},
        {"a 4-byte class",
         {{CKA_CLASS, &kData4, 4}},
         CPKCSObject::kNoRequirement,
         false,
         false,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a class without a value",
         {{CKA_CLASS, nullptr, 8}},
         CPKCSObject::kNoRequirement,
         false,
         false,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"another class than required",
         {Class(kData)},
         CKO_SECRET_KEY,
         false,
         false,
         CKR_TEMPLATE_INCONSISTENT},
        {"an unknown class",
         {Class(kHardware)},
         CPKCSObject::kNoRequirement,
         false,
         false,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a certificate without its type",
         {Class(kCert)},
         CPKCSObject::kNoRequirement,
         false,
         false,
         CKR_TEMPLATE_INCOMPLETE},
        {"a private key in a session",
         {Class(kPriv), {CKA_KEY_TYPE, &kRSA, 8}},
         CPKCSObject::kNoRequirement,
         false,
         false,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a public key without key type",
         {Class(kPub)},
         CPKCSObject::kNoRequirement,
         false,
         false,
         CKR_TEMPLATE_INCOMPLETE},
        {"an EC public key",
         {Class(kPub), {CKA_KEY_TYPE, &kEC, 8}},
         CPKCSObject::kNoRequirement,
         false,
         false,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a DES key in FIPS mode",
         {Class(kSecret), {CKA_KEY_TYPE, &kDES, 8}, {CKA_VALUE, kDesValue, 8}},
         CPKCSObject::kNoRequirement,
         false,
         true,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a secret key without key type",
         {Class(kSecret)},
         CPKCSObject::kNoRequirement,
         false,
         false,
         CKR_TEMPLATE_INCOMPLETE},
        {"an AES key given its length",
         {Class(kSecret),
          {CKA_KEY_TYPE, &kAES, 8},
          {CKA_VALUE, kAesValue, 32},
          {CKA_VALUE_LEN, &kLen32, 8}},
         CPKCSObject::kNoRequirement,
         false,
         false,
         CKR_TEMPLATE_INCONSISTENT},
        {"an attribute data objects lack",
         {Class(kData), {CKA_MODULUS_BITS, &kLen32, 8}},
         CPKCSObject::kNoRequirement,
         false,
         false,
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"a trusted certificate without the SO",
         {Class(kCert), {CKA_CERTIFICATE_TYPE, &kX509, 8}, {CKA_TRUSTED, &kTrue, 1}},
         CPKCSObject::kNoRequirement,
         false,
         false,
         CKR_ATTRIBUTE_READ_ONLY},
        {"a trusted public key without the SO",
         {Class(kPub), {CKA_KEY_TYPE, &kRSA, 8}, {CKA_TRUSTED, &kTrue, 1}},
         CPKCSObject::kNoRequirement,
         false,
         false,
         CKR_ATTRIBUTE_READ_ONLY},
        // The rows that pass: the rules above refuse no more than they name.
        {"a trusted certificate by the SO",
         {Class(kCert),
          {CKA_CERTIFICATE_TYPE, &kX509, 8},
          {CKA_TRUSTED, &kTrue, 1},
          {CKA_SUBJECT, kSubject, 7},
          {CKA_VALUE, kCertValue, 11}},
         CPKCSObject::kNoRequirement,
         true,
         false,
         CKR_OK},
        {"an untrusted certificate",
         {Class(kCert),
          {CKA_CERTIFICATE_TYPE, &kX509, 8},
          {CKA_TRUSTED, &kFalse, 1},
          {CKA_SUBJECT, kSubject, 7},
          {CKA_VALUE, kCertValue, 11}},
         CPKCSObject::kNoRequirement,
         false,
         false,
         CKR_OK},
        {"a DES key outside FIPS mode",
         {Class(kSecret), {CKA_KEY_TYPE, &kDES, 8}, {CKA_VALUE, kDesValue, 8}},
         CPKCSObject::kNoRequirement,
         false,
         false,
         CKR_OK},
        {"the class required and given", {Class(kData)}, CKO_DATA, false, false, CKR_OK},
        {"an AES key of 32 bytes",
         {Class(kSecret), {CKA_KEY_TYPE, &kAES, 8}, {CKA_VALUE, kAesValue, 32}},
         CPKCSObject::kNoRequirement,
         false,
         false,
         CKR_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Login and FIPS mode belong to the token and outlive a row, so both are set every time
        // and no row depends on the one before it.
        token->SetLoginState(c.so ? TOKEN_LOGIN_SO : TOKEN_LOGIN_NOBODY);
        lifecycle->SetFIPSMode(c.fips);
        // The object, if there is one, is destroyed at the end of each round.
        const Made made = Create(c.templ, CPKCSObject::Create, c.requiredClass);
        EXPECT_EQ(made.rv, c.rv);
        // No template in the table has CKA_TOKEN, so even the accepted rows make session objects.
        // The list is never cleared in the loop, so one stray write would show in every later row.
        EXPECT_TRUE(lifecycle->written.empty()) << "session objects are not written";
    }
}

// A created token object is written by the token inside one card transaction; a failed write
// passes on, the transaction still ends and nothing is returned.
TEST_F(ObjectLifecycle, ACreatedTokenObjectIsWrittenInsideOneTransaction)
{
    // Three bytes without a terminating zero, so the recorded string equals "key" only if the
    // length was passed along correctly.
    unsigned char extra[] = {'k', 'e', 'y'};
    CK_ATTRIBUTE templ[] = {Class(kData), {CKA_TOKEN, &kTrue, 1}, {CKA_PRIVATE, &kFalse, 1}};
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "the write fails" : "the write succeeds");
        // The records and the call log are emptied each round. Without this the second round would
        // see two writes and two pairs of Begin and End.
        lifecycle->written.clear();
        lifecycle->failWrite = fail;
        token->calls.clear();
        CPKCSObject* out = nullptr;
        const CK_RV rv = CodeOf([&] {
            CPKCSObject::CreateObject(token.get(), 0x4711, &out, templ, 3, CPKCSObject::Create, 0,
                                      CPKCSObject::kNoRequirement, CPKCSObject::kNoRequirement,
                                      extra, sizeof extra);
        });
        // Ownership is taken before the first ASSERT, which leaves the test at once on failure and
        // would otherwise leak the object. After a failed write out is null and this holds
        // nothing.
        std::unique_ptr<CPKCSObject> obj(out);
        ASSERT_EQ(lifecycle->written.size(), 1u);
        // A reference into the vector, valid only while no further write is recorded.
        const auto& w = lifecycle->written[0];
        EXPECT_EQ(w.mapFileHandle, 0x4711u);
        EXPECT_EQ(w.type, TOKEN_OBJECT_DATA);
        EXPECT_EQ(w.data, "key");
        // One transaction was open during the write. Together with the counter at 0 below, this
        // shows that the write lay inside the bracket and that the bracket was closed.
        EXPECT_EQ(w.openTransactions, 1);
        // The log is the same in both rounds, so the End has to run on the error path too.
        EXPECT_EQ(token->calls, (std::vector<std::string>{"Begin(1,1)", "End(1)"}));
        EXPECT_EQ(token->openTransactions, 0);
        if (fail) {
            EXPECT_EQ(rv, CKR_DEVICE_MEMORY);
            EXPECT_EQ(out, nullptr);
            // The remaining checks dereference out, which is null in this round.
            continue;
        }
        ASSERT_EQ(rv, CKR_OK);
        EXPECT_EQ(w.obj, out);
        EXPECT_TRUE(out->IsToken());
        EXPECT_TRUE(out->IsPublic());
        EXPECT_EQ(out->Token(), token.get());
        EXPECT_FALSE(BoolOf(*out, CKA_LOCAL)) << "a created object is never local";
    }
}

// Checks how the flags relate instead of fixed values, so rows that leave them to their defaults
// are covered as well. In the first DES3 row sensitive is true and extractable is false, so
// always-sensitive and never-extractable must both be true. FIPS mode accepts DES3 here and
// refuses DES and AES by their mechanism, whereas creating a DES key from its value is refused as
// an invalid attribute value.
TEST_F(ObjectLifecycle, GeneratedSecretKeysDeriveTheirFlags)
{
    const struct {
        const char* what;
        CK_ULONG mechanism;
        bool fips;
        std::vector<CK_ATTRIBUTE> templ;
        CK_RV rv;
        // Expected bytes of the key value: 24 for DES3, which is three DES keys of 8 bytes, and 32
        // for AES as the template asks. Refused rows carry 0, and it is not read for them.
        unsigned long length;
    } cases[] = {
        {"DES3",
         CKM_DES3_KEY_GEN,
         false,
         {{CKA_SENSITIVE, &kTrue, 1}, {CKA_EXTRACTABLE, &kFalse, 1}},
         CKR_OK,
         24},
        {"DES3 in FIPS mode", CKM_DES3_KEY_GEN, true, {}, CKR_OK, 24},
        {"AES of 32 bytes", CKM_AES_KEY_GEN, false, {{CKA_VALUE_LEN, &kLen32, 8}}, CKR_OK, 32},
        {"AES with its key type",
         CKM_AES_KEY_GEN,
         false,
         {{CKA_KEY_TYPE, &kAES, 8}, {CKA_VALUE_LEN, &kLen32, 8}},
         CKR_OK,
         32},
        {"AES without its length", CKM_AES_KEY_GEN, false, {}, CKR_TEMPLATE_INCONSISTENT, 0},
        {"another key type than the mechanism's",
         CKM_DES3_KEY_GEN,
         false,
         {{CKA_KEY_TYPE, &kAES, 8}},
         CKR_TEMPLATE_INCONSISTENT,
         0},
        {"DES in FIPS mode", CKM_DES_KEY_GEN, true, {}, CKR_MECHANISM_INVALID, 0},
        {"AES in FIPS mode",
         CKM_AES_KEY_GEN,
         true,
         {{CKA_VALUE_LEN, &kLen32, 8}},
         CKR_MECHANISM_INVALID,
         0},
        {"a mechanism of no secret key",
         CKM_RSA_PKCS_KEY_PAIR_GEN,
         false,
         {},
         CKR_MECHANISM_INVALID,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lifecycle->SetFIPSMode(c.fips);
        // The same invalid marker as in Create, so that a refusal has to set the output to null
        // itself.
        CPKCSObject* out = reinterpret_cast<CPKCSObject*>(1);
        const CK_RV rv = CodeOf([&] {
            // An empty template is passed as an explicit null pointer with a count of 0, because
            // data() of an empty vector may or may not be null.
            CPKCSObject::GenerateSecretKeyObject(token.get(), &out,
                                                 c.templ.empty() ? nullptr : c.templ.data(),
                                                 c.templ.size(), c.mechanism);
        });
        EXPECT_EQ(rv, c.rv);
        if (rv != CKR_OK) {
            EXPECT_EQ(out, nullptr);
            continue;
        }
        std::unique_ptr<CPKCSObject> key(out);
        EXPECT_FALSE(key->IsToken());
        EXPECT_EQ(key->GetAttribute(CKA_VALUE)->ulValueLen, c.length) << "made by the card";
        EXPECT_EQ(ULongOf(*key, CKA_CLASS), CKO_SECRET_KEY);
        EXPECT_FALSE(BoolOf(*key, CKA_LOCAL)) << "a session key is not local";
        EXPECT_EQ(BoolOf(*key, CKA_ALWAYS_SENSITIVE), BoolOf(*key, CKA_SENSITIVE));
        EXPECT_EQ(BoolOf(*key, CKA_NEVER_EXTRACTABLE), !BoolOf(*key, CKA_EXTRACTABLE));
        // The AES length is also read through its own accessor, which must agree with the length
        // of the value. The accepted AES rows both ask for 32.
        if (c.mechanism == CKM_AES_KEY_GEN) {
            EXPECT_EQ(key->GetAESKeyObjectValueLen(), 32u);
        }
    }
}

// Two refusals, a failed write and a good run go through the same token, in that order. The later
// counts depend on it: the refusals must leave pairs empty, and the failed write leaves one entry
// behind.
TEST_F(ObjectLifecycle, AGeneratedKeyPairGetsItsClassesAndIsWrittenOnce)
{
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &kTrue, 1},
                          {CKA_MODULUS_BITS, &kLen32, 8},
                          {CKA_PUBLIC_EXPONENT, kExponent, 3}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &kTrue, 1}};
    // Asks for a session private key beside a token public key, which the generation has to
    // refuse.
    CK_ATTRIBUTE sessionPriv[] = {{CKA_TOKEN, &kFalse, 1}};
    CPKCSObject *publicOut = nullptr, *privateOut = nullptr;
    EXPECT_EQ(CodeOf([&] {
                  CPKCSObject::GenerateKeyPairObjects(token.get(), 0, &publicOut, &privateOut, pub,
                                                      3, sessionPriv, 1, CKM_RSA_PKCS_KEY_PAIR_GEN,
                                                      nullptr, 0);
              }),
              CKR_ATTRIBUTE_VALUE_INVALID);
    // Here the templates are good and only the mechanism is wrong, as DES3 generation makes a
    // secret key and not a pair.
    EXPECT_EQ(CodeOf([&] {
                  CPKCSObject::GenerateKeyPairObjects(token.get(), 0, &publicOut, &privateOut, pub,
                                                      3, priv, 1, CKM_DES3_KEY_GEN, nullptr, 0);
              }),
              CKR_MECHANISM_INVALID);
    // Both refusals must come before the token is asked to write anything.
    EXPECT_TRUE(lifecycle->pairs.empty());
    lifecycle->failWrite = true;
    EXPECT_EQ(CodeOf([&] {
                  CPKCSObject::GenerateKeyPairObjects(token.get(), 0, &publicOut, &privateOut, pub,
                                                      3, priv, 1, CKM_RSA_PKCS_KEY_PAIR_GEN,
                                                      nullptr, 0);
              }),
              CKR_DEVICE_ERROR);
    // After a failed write neither half may come out, since the caller could not tell that a lone
    // key has no partner.
    EXPECT_EQ(publicOut, nullptr);
    EXPECT_EQ(privateOut, nullptr);
    lifecycle->failWrite = false;
    // Drops the transaction entries of the earlier attempts, so the log compared below belongs to
    // the good run alone.
    token->calls.clear();
    ASSERT_EQ(CodeOf([&] {
                  CPKCSObject::GenerateKeyPairObjects(token.get(), 0, &publicOut, &privateOut, pub,
                                                      3, priv, 1, CKM_RSA_PKCS_KEY_PAIR_GEN,
                                                      nullptr, 0);
              }),
              CKR_OK);
    std::unique_ptr<CPKCSObject> p(publicOut), q(privateOut);
    // One entry from the failed write and one from the good run. The good one is the last, which
    // is why back() is compared.
    ASSERT_EQ(lifecycle->pairs.size(), 2u);
    EXPECT_EQ(lifecycle->pairs.back().first, publicOut);
    EXPECT_EQ(lifecycle->pairs.back().second, privateOut);
    // One bracket covers both keys, not one for each.
    EXPECT_EQ(token->calls, (std::vector<std::string>{"Begin(1,1)", "End(1)"}));
    // Neither template names a class, key type or generation mechanism, so the values checked from
    // here on were all filled in by the generation.
    EXPECT_EQ(ULongOf(*p, CKA_CLASS), CKO_PUBLIC_KEY);
    EXPECT_EQ(ULongOf(*q, CKA_CLASS), CKO_PRIVATE_KEY);
    for (const CPKCSObject* obj : {p.get(), q.get()}) {
        EXPECT_EQ(ULongOf(*obj, CKA_KEY_TYPE), CKK_RSA);
        EXPECT_EQ(ULongOf(*obj, CKA_KEY_GEN_MECHANISM), CKM_RSA_PKCS_KEY_PAIR_GEN);
        // The pair lives on the token and counts as local, unlike the generated session keys in
        // the test above.
        EXPECT_TRUE(BoolOf(*obj, CKA_LOCAL));
    }
}

// Asks the matcher about every token object type in turn and compares the ones it accepts. A
// template restricts the types by its class and by the attributes it names, and a type it cannot
// match need not be searched.
TEST_F(ObjectLifecycle, WhichTokenTypesATemplateCanFind)
{
    using T = TokenObjectType_t;
    char label[] = "l";
    // A full CK_ULONG of which the row passes only 4 bytes. The search still reads it as the data
    // class, while creating an object refuses a class of that length.
    CK_ULONG short4 = CKO_DATA;
    const struct {
        const char* what;
        std::vector<CK_ATTRIBUTE> templ;
        // Must be listed in the order of the array all below, because the vectors are compared
        // element by element.
        std::vector<T> types;
    } cases[] = {
        {"empty",
         {},
         {TOKEN_OBJECT_PUBLIC_KEY, TOKEN_OBJECT_PRIVATE_KEY, TOKEN_OBJECT_SECRET_KEY,
          TOKEN_OBJECT_X509_CERTIFICATE, TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE, TOKEN_OBJECT_DATA}},
        {"certificates",
         {Class(kCert)},
         {TOKEN_OBJECT_X509_CERTIFICATE, TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE}},
        {"private keys", {Class(kPriv)}, {TOKEN_OBJECT_PRIVATE_KEY}},
        {"a modulus",
         {{CKA_MODULUS_BITS, &kLen32, 8}},
         {TOKEN_OBJECT_PUBLIC_KEY, TOKEN_OBJECT_SECRET_KEY}},
        // No class has CKA_VALUE_LEN as an attribute: the matcher's own rule decides.
        {"a key length",
         {{CKA_VALUE_LEN, &kLen32, 8}},
         {TOKEN_OBJECT_PUBLIC_KEY, TOKEN_OBJECT_PRIVATE_KEY, TOKEN_OBJECT_SECRET_KEY,
          TOKEN_OBJECT_X509_CERTIFICATE, TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE, TOKEN_OBJECT_DATA}},
        {"data with a label", {Class(kData), {CKA_LABEL, label, 1}}, {TOKEN_OBJECT_DATA}},
        {"a class of 4 bytes", {{CKA_CLASS, &short4, 4}}, {TOKEN_OBJECT_DATA}},
        // A class entry without a value is read nowhere and restricts no type.
        {"a class without a value",
         {{CKA_CLASS, nullptr, 8}},
         {TOKEN_OBJECT_PUBLIC_KEY, TOKEN_OBJECT_PRIVATE_KEY, TOKEN_OBJECT_SECRET_KEY,
          TOKEN_OBJECT_X509_CERTIFICATE, TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE, TOKEN_OBJECT_DATA}},
    };
    // A new token object type has to be added here and to the rows that accept everything, or it
    // goes untested.
    const T all[] = {
        TOKEN_OBJECT_PUBLIC_KEY,       TOKEN_OBJECT_PRIVATE_KEY,           TOKEN_OBJECT_SECRET_KEY,
        TOKEN_OBJECT_X509_CERTIFICATE, TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE, TOKEN_OBJECT_DATA};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<T> found;
        for (T type : all)
            if (CPKCSObject::TemplateMatchType(type, c.templ.data(), c.templ.size()))
                found.push_back(type);
        EXPECT_EQ(found, c.types);
    }
}

// Lookups hold the object and its collection until the release; a token object also keeps its
// card transaction open for an update or an operation. Refusals hold nothing.
TEST_F(ObjectLifecycle, LookupsHoldAndReleaseWhatTheyTook)
{
    CTestSession session(token.get());
    auto sessionObj = std::make_unique<CDataPKCSObject>(false, nullptr);
    // The raw pointer is kept for the checks, as the collection takes the object over with the
    // release() below.
    CDataPKCSObject* so = sessionObj.get();
    const CK_ULONG sessionHandle = session.Objects().AddHandleElement(sessionObj.release());

    // Refresh is asked for on purpose: a session object has no card copy, so the call log must
    // still be empty further down.
    CPKCSObject* read = CPKCSObject::GetObjectForRead(sessionHandle, true);
    EXPECT_EQ(read, so);
    EXPECT_EQ(so->Count(), 1) << "shared";
    CPKCSObject::ReleaseObject(read);
    CPKCSObject* update = CPKCSObject::GetObjectForUpdate(sessionHandle);
    EXPECT_EQ(so->Count(), -1) << "exclusive";
    CPKCSObject::ReleaseObjectAfterUpdate(update);
    EXPECT_EQ(so->Count(), 0);
    EXPECT_TRUE(token->calls.empty()) << "session objects touch no card";

    // A token object whose card copy cannot be checked.
    auto tokenObj = std::make_unique<CDataPKCSObject>(true, token.get());
    CDataPKCSObject* to = tokenObj.get();
    to->SetTokenType(TOKEN_OBJECT_DATA);
    // The object receives an id allocated here, and the test keeps no pointer to it.
    to->SetTokenId(*new BaseObjectId(0x0677, IObjectId::SCOPE_PUBLIC, ""));
    const CK_ULONG tokenHandle = token->ObjectCollection().AddHandleElement(tokenObj.release());
    // The refresh fails and the caller sees an invalid handle, although the handle itself is in
    // the collection.
    EXPECT_EQ(CodeOf([&] { CPKCSObject::GetObjectForRead(tokenHandle, true); }),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(CodeOf([&] { CPKCSObject::GetObjectForOperation(tokenHandle); }),
              CKR_OBJECT_HANDLE_INVALID);
    // The failed lookups must have given their lock back, otherwise the plain read below would
    // meet an object still held.
    EXPECT_EQ(to->Count(), 0);
    EXPECT_EQ(token->openTransactions, 0) << "a failed refresh closes its transaction";
    CPKCSObject* plain = CPKCSObject::GetObjectForRead(tokenHandle, false);
    EXPECT_EQ(plain, to) << "a read without refresh asks no card";
    CPKCSObject::ReleaseObject(plain);

    // An expired PIN reported during the refresh keeps its code.
    token->onBegin = [](bool, bool) { throw ckePinExpired(); };
    EXPECT_EQ(CodeOf([&] { CPKCSObject::GetObjectForUpdate(tokenHandle); }), CKR_PIN_EXPIRED);
    // The hook stays on the token until it is removed and would strike every later transaction.
    token->onBegin = nullptr;

    // Anything but an object is refused.
    const CK_ULONG sessionOfToken =
        token->SessionCollection().AddHandleElement(new CTestSession(token.get()));
    // This handle is registered and live but names a session, so the lookup has to check the kind
    // of element and not just that it exists. The next check uses a number that was never handed
    // out.
    EXPECT_EQ(CodeOf([&] { CPKCSObject::GetObjectForRead(sessionOfToken, false); }),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(CodeOf([&] { CPKCSObject::GetObjectForRead(0x7FFFFFFF, false); }),
              CKR_OBJECT_HANDLE_INVALID);
}

// Runs the same change on a session object, where a refusal leaves it untouched and valid, and on
// a token object, where a failed card update makes it invalid.
TEST_F(ObjectLifecycle, SetAttributesChangesAllOrNothing)
{
    CTestSession session(token.get());
    auto owned = std::make_unique<CDataPKCSObject>(false, nullptr);
    CDataPKCSObject* obj = owned.get();
    obj->GetAttribute(CKA_LABEL)->SetValue("old", 3);
    const CK_ULONG handle = session.Objects().AddHandleElement(owned.release());
    char label[] = "new";
    // Data objects have a label but no modulus. With a count of 2 the valid label comes first and
    // the bad entry second, so a setter that wrote as it went would already have changed the
    // label. With a count of 1 the same array is a valid template.
    CK_ATTRIBUTE partly[] = {{CKA_LABEL, label, 3}, {CKA_MODULUS, label, 3}};
    EXPECT_EQ(CodeOf([&] { obj->SetAttributes(0, partly, 2); }), CKR_ATTRIBUTE_TYPE_INVALID);
    // The value is read with an explicit length of 3, as nothing promises a terminating zero.
    EXPECT_EQ(std::string(static_cast<char*>(obj->GetAttribute(CKA_LABEL)->pValue), 3), "old");
    EXPECT_TRUE(obj->IsValid()) << "a session object that did not change stays usable";
    EXPECT_EQ(CodeOf([&] { obj->SetAttributes(0, partly, 1); }), CKR_OK);
    EXPECT_EQ(std::string(static_cast<char*>(obj->GetAttribute(CKA_LABEL)->pValue), 3), "new");

    // A token object whose card update failed is refused until the token drops it.
    auto tokenOwned = std::make_unique<CDataPKCSObject>(true, token.get());
    CDataPKCSObject* tokenObj = tokenOwned.get();
    const CK_ULONG tokenHandle = token->ObjectCollection().AddHandleElement(tokenOwned.release());
    // Only failure is required and not a certain code. The object was given no token id before the
    // update was tried.
    EXPECT_NE(CodeOf([&] { tokenObj->SetAttributes(0, partly, 1); }), CKR_OK);
    EXPECT_FALSE(tokenObj->IsValid());
    // The handle is still in the collection, yet the invalid mark alone is enough to refuse it.
    EXPECT_EQ(CodeOf([&] { CPKCSObject::GetObjectForRead(tokenHandle, true); }),
              CKR_OBJECT_HANDLE_INVALID);
    // Removes the object from the collection, so tokenObj must not be used after this line.
    token->DestroyInvalidObjects();
    EXPECT_EQ(token->ObjectCollection().Size(), 0u);
    (void)handle;
}

} // namespace
