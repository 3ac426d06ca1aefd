// The object classes: attribute tables, the read/change/extract rules, the secret-key template
// rules, the object flags and the ownership of token ids and version data.
#include <algorithm>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ObjectsFixture.h"
#include "objects/ObjectFactory.h"
#include "objects/PKCSObjectClasses.h"
#include "services/Logger.h"
#include "services/ZetPaths.h"
#include "services/ckExcept.h"

namespace {

// Named objects rather than literals, because the attribute templates below take the address of
// their values, as in Attr(CKA_TRUSTED, &kTrue, 1). At namespace scope they outlive the case
// tables that point to them.
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

using Maker = std::function<CPKCSObject*()>;
// Turns a class into a maker, so that one table can mix classes. Each call of the maker builds a
// fresh object with new, and the caller owns it; the loops below put it into a unique_ptr at once.
// T must derive from CPKCSObject and take the (bool, token pointer) constructor arguments.
template <typename T>
Maker Make()
{
    // False with a null pointer gives a session object without a token, so the table tests run on
    // memory alone.
    return [] { return new T(false, nullptr); };
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class ClassTest : public ObjectModelTest {};

// A class chain that registers one type twice.
struct DoubleLabel : CDataPKCSObject {
    // The base constructor runs first and has already registered CKA_LABEL as part of the storage
    // level, so this AddOpen is the second registration of the same type.
    DoubleLabel() : CDataPKCSObject(false, nullptr) { AddOpen(CKA_LABEL, ATTR_MODIFIABLE, 8); }
};

TEST_F(ClassTest, ATypeRegisteredTwiceIsRefused)
{
    // The refusal is an exception from the constructor, so no DoubleLabel ever exists; the
    // language destroys just the base part that was already built. CodeOf turns the exception into
    // its return code, and gives CKR_OK when nothing is thrown.
    EXPECT_EQ(CodeOf([&] { DoubleLabel(); }), CKR_HOST_MEMORY);
}

TEST_F(ClassTest, AttributeCountsAlongEachChain)
{
    // The counts are written as one term per level of the class tree, root first, so a mismatch
    // points to a level. Data is 4 object + 4 storage + 4 data = 12 holders. The 32 of the RSA
    // private key is 4 + 4 + 7 + 9 + 8. An attribute added to a shared level changes the count of
    // every class below it.
    struct {
        const char* name;
        Maker make;
        size_t count;
    } cases[] = {
        {"data", Make<CDataPKCSObject>(), 4 + 4 + 4},
        {"X.509 certificate", Make<CX509CertificatePKCSObject>(), 4 + 4 + 3 + 5},
        {"attribute certificate", Make<CX509AttributeCertificatePKCSObject>(), 4 + 4 + 3 + 5},
        {"RSA public key", Make<CRSAPublicKeyPKCSObject>(), 4 + 4 + 7 + 6 + 3},
        {"EC public key", Make<CECCPublicKeyPKCSObject>(), 4 + 4 + 7 + 6 + 2},
        {"RSA private key", Make<CRSAPrivateKeyPKCSObject>(), 32},
        {"EC private key", Make<CECCPrivateKeyPKCSObject>(), 4 + 4 + 7 + 9 + 2},
        {"secret key", Make<CKorvelSecretKeyPKCSObject>(), 4 + 4 + 7 + 10 + 1},
    };
    for (auto& c : cases) {
        std::unique_ptr<CPKCSObject> obj(c.make());
        EXPECT_EQ(obj->AttributeCount(), c.count) << c.name;
        CK_ULONG previous = 0;
        // The first holder needs its own flag because CKA_CLASS is type 0, which is not greater
        // than the starting value of previous.
        bool first = true;
        for (auto i = obj->begin(); i != obj->end(); ++i) {
            // The comparison is strict, so it rules out a repeated type as well as a wrong order.
            EXPECT_TRUE(first || i->first > previous) << c.name << ": ascending by type";
            // The key under which a holder is filed must agree with the type the holder itself
            // carries, since lookups go by the one and templates by the other.
            EXPECT_EQ(i->first, i->second->type) << c.name;
            previous = i->first;
            first = false;
        }
    }
    CRSAPrivateKeyPKCSObject key(false, nullptr);
    // A type outside the class chain yields a null pointer and no exception. Callers pass that
    // null on to CanModify or CanExtract, which then answer with CKR_ATTRIBUTE_TYPE_INVALID. An
    // RSA private key has its exponent and primes in place of a CKA_VALUE.
    EXPECT_EQ(key.GetAttribute(CKA_VALUE), nullptr);
    EXPECT_FALSE(key.GetAttribute(CKA_MODULUS)->StoreInFile())
        << "the card keeps the modulus in the key object";
    EXPECT_FALSE(key.GetAttribute(CKA_PUBLIC_EXPONENT)->StoreInFile());
    EXPECT_TRUE(key.GetAttribute(CKA_PRIVATE_EXPONENT)->StoreInFile());
}

// Default -1: no value; otherwise the one-byte flag value (or CK_UNAVAILABLE_INFORMATION for the
// key-generation mechanism).
struct DefaultRow {
    // Name for failure messages only; the class under test comes from make.
    const char* name;
    Maker make;
    CK_ATTRIBUTE_TYPE type;
    // True when the holder must be a CFixedAttribute, false when it must be another kind of
    // CAttribute.
    bool fixed;
    // Compared as a whole, so an extra bit fails as surely as a missing one.
    CK_ULONG flags;
    int defaultValue;
    // The expected MaximumLength. The value 0 stands on key components such as the modulus; by the
    // size rule tested further down, such a holder counts just its current value length plus 5.
    CK_ULONG maximum;
};

// A sample of holders per class, addressed by symbolic type names. The later test
// EachClassHoldsExactlyTheHoldersOfItsChain covers the whole tables with raw numbers, so a
// constant whose number changes is noticed there and not here.
TEST_F(ClassTest, HoldersStartWithTheirDefaultsFlagsAndMaxima)
{
    const DefaultRow rows[] = {
        {"data", Make<CDataPKCSObject>(), CKA_CLASS, true, 0x100, -1, 8},
        {"data", Make<CDataPKCSObject>(), CKA_ZET_PROTECTED, true, 0, 0, 1},
        {"data", Make<CDataPKCSObject>(), CKA_ZET_FILE_NAME, false, 0x10, -1, 16},
        {"data", Make<CDataPKCSObject>(), CKA_ALWAYS_AUTHENTICATE, true, 0, 0, 1},
        {"data", Make<CDataPKCSObject>(), CKA_TOKEN, true, 0, 0, 1},
        {"data", Make<CDataPKCSObject>(), CKA_PRIVATE, true, 0, 0, 1},
        {"data", Make<CDataPKCSObject>(), CKA_MODIFIABLE, true, 0, 1, 1},
        {"data", Make<CDataPKCSObject>(), CKA_LABEL, false, 0x10, -1, 64},
        {"data", Make<CDataPKCSObject>(), CKA_VALUE, false, 0x10, -1, 100},
        {"data", Make<CDataPKCSObject>(), CKA_ZET_OBJECT_HASH, true, 0x10, -1, 20},
        {"certificate", Make<CX509CertificatePKCSObject>(), CKA_CERTIFICATE_TYPE, true, 0x100, -1,
         8},
        {"certificate", Make<CX509CertificatePKCSObject>(), CKA_TRUSTED, true, 0x50, 0, 1},
        {"certificate", Make<CX509CertificatePKCSObject>(), CKA_SUBJECT, false, 0x100, -1, 32},
        {"certificate", Make<CX509CertificatePKCSObject>(), CKA_VALUE, false, 0x100, -1, 100},
        {"attr certificate", Make<CX509AttributeCertificatePKCSObject>(), CKA_OWNER, false, 0x100,
         -1, 32},
        {"attr certificate", Make<CX509AttributeCertificatePKCSObject>(), CKA_ATTR_TYPES, false,
         0x10, -1, 64},
        {"RSA public", Make<CRSAPublicKeyPKCSObject>(), CKA_KEY_TYPE, true, 0x100, -1, 8},
        {"RSA public", Make<CRSAPublicKeyPKCSObject>(), CKA_LOCAL, true, 0xA00, 0, 1},
        {"RSA public", Make<CRSAPublicKeyPKCSObject>(), CKA_KEY_GEN_MECHANISM, true, 0xA00, 2, 8},
        {"RSA public", Make<CRSAPublicKeyPKCSObject>(), CKA_ENCRYPT, true, 0, 1, 1},
        {"RSA public", Make<CRSAPublicKeyPKCSObject>(), CKA_VERIFY_RECOVER, true, 0, 0, 1},
        {"RSA public", Make<CRSAPublicKeyPKCSObject>(), CKA_TRUSTED, true, 0x32, 0, 1},
        {"RSA public", Make<CRSAPublicKeyPKCSObject>(), CKA_MODULUS, false, 0x900, -1, 0},
        {"RSA public", Make<CRSAPublicKeyPKCSObject>(), CKA_MODULUS_BITS, false, 0x600, -1, 8},
        {"RSA public", Make<CRSAPublicKeyPKCSObject>(), CKA_PUBLIC_EXPONENT, false, 0x500, -1, 0},
        {"EC public", Make<CECCPublicKeyPKCSObject>(), CKA_EC_POINT, false, 0x900, -1, 0},
        {"RSA private", Make<CRSAPrivateKeyPKCSObject>(), CKA_SENSITIVE, true, 0x30, 1, 1},
        {"RSA private", Make<CRSAPrivateKeyPKCSObject>(), CKA_EXTRACTABLE, true, 0x50, 1, 1},
        {"RSA private", Make<CRSAPrivateKeyPKCSObject>(), CKA_ALWAYS_SENSITIVE, true, 0xA00, 1, 1},
        {"RSA private", Make<CRSAPrivateKeyPKCSObject>(), CKA_NEVER_EXTRACTABLE, true, 0xA00, 1, 1},
        {"RSA private", Make<CRSAPrivateKeyPKCSObject>(), CKA_SIGN_RECOVER, true, 0, 0, 1},
        {"RSA private", Make<CRSAPrivateKeyPKCSObject>(), CKA_PRIVATE_EXPONENT, false, 0x901, -1,
         0},
        {"RSA private", Make<CRSAPrivateKeyPKCSObject>(), CKA_COEFFICIENT, false, 0x801, -1, 0},
        {"RSA private", Make<CRSAPrivateKeyPKCSObject>(), CKA_PUBLIC_EXPONENT, false, 0x800, -1, 0},
        {"EC private", Make<CECCPrivateKeyPKCSObject>(), CKA_VALUE, false, 0x901, -1, 0},
        {"secret", Make<CKorvelSecretKeyPKCSObject>(), CKA_SENSITIVE, true, 0x30, 0, 1},
        {"secret", Make<CKorvelSecretKeyPKCSObject>(), CKA_UNWRAP, true, 0, 1, 1},
        {"secret", Make<CKorvelSecretKeyPKCSObject>(), CKA_WRAP, true, 0, 0, 1},
        {"secret", Make<CKorvelSecretKeyPKCSObject>(), CKA_ALWAYS_SENSITIVE, true, 0xA00, 0, 1},
        {"secret", Make<CKorvelSecretKeyPKCSObject>(), CKA_VALUE, false, 0x901, -1, 24},
    };
    for (const DefaultRow& r : rows) {
        // A new object for each row, so that the defaults seen are those of the constructor and
        // not leftovers of another row.
        std::unique_ptr<CPKCSObject> obj(r.make());
        const CAttribute* a = obj->GetAttribute(r.type);
        // An assertion rather than an expectation, because the lines below dereference the holder.
        // It ends the whole test, so the rows after a missing holder are not reached.
        ASSERT_NE(a, nullptr) << r.name << " type " << std::hex << r.type;
        // std::to_string prints decimal, unlike the hexadecimal message above: CKA_VALUE, 0x11,
        // shows up here as type 17.
        const std::string what = std::string(r.name) + " type " + std::to_string(r.type);
        EXPECT_EQ(dynamic_cast<const CFixedAttribute*>(a) != nullptr, r.fixed) << what;
        EXPECT_EQ(a->AccessFlags(), r.flags) << what;
        EXPECT_EQ(a->MaximumLength(), r.maximum) << what;
        // No value means both a null pointer and a length of zero; either one alone would fail.
        if (r.defaultValue == -1) {
            EXPECT_EQ(a->pValue, nullptr) << what;
            EXPECT_EQ(a->ulValueLen, 0u) << what;
        } else if (r.defaultValue == 2) {
            // The 2 in the table is a marker and not a byte value. This branch must come before
            // the last one, which would otherwise look for a single byte 2.
            EXPECT_TRUE(ValueEqual<unsigned long>(&a->ckAttrib(), CK_UNAVAILABLE_INFORMATION))
                << what;
        } else {
            EXPECT_TRUE(ValueEqual<unsigned char>(&a->ckAttrib(),
                                                  static_cast<unsigned char>(r.defaultValue)))
                << what;
        }
    }
}

// The full attribute table of every class, level by level along the class tree, written with the
// raw type numbers and flag bits. Each concrete class must hold exactly the union of its chain's
// levels, every holder with its kind, flags, default, maximum and store-in-file flag, and every
// type must pass the allowed-values check (a template could not name it otherwise).
struct HolderRow {
    // The same columns as DefaultRow without name and maker, because one row serves all classes
    // that share its level.
    CK_ATTRIBUTE_TYPE type;
    bool fixed;
    CK_ULONG flags;
    int defaultValue; // -1 none, 0 FALSE, 1 TRUE, 2 CK_UNAVAILABLE_INFORMATION in 8 bytes
    CK_ULONG maximum;
};
using Level = std::vector<HolderRow>;

// Root level, part of all eight chains. 0x0 is CKA_CLASS and 0x202 is CKA_ALWAYS_AUTHENTICATE; the
// two types with the top bit set lie in the vendor-defined range of PKCS#11.
const Level kObjectLevel = {{0x0, true, 0x100, -1, 8},
                            {0x80000010UL, true, 0, 0, 1},
                            {0x80000012UL, false, 0x10, -1, 16},
                            {0x202, true, 0, 0, 1}};
// CKA_TOKEN, CKA_PRIVATE, CKA_MODIFIABLE and CKA_LABEL. Of the three flags only CKA_MODIFIABLE
// starts as TRUE; were it FALSE, CanModify would refuse even the label of a fresh object.
const Level kStorageLevel = {
    {0x1, true, 0, 0, 1}, {0x2, true, 0, 0, 1}, {0x170, true, 0, 1, 1}, {0x3, false, 0x10, -1, 64}};
// 0x80000013 appears here and again in the certificate level. That is no clash, because no chain
// contains both levels.
const Level kDataLevel = {{0x10, false, 0x10, -1, 32},
                          {0x12, false, 0x10, -1, 8},
                          {0x11, false, 0x10, -1, 100},
                          {0x80000013UL, true, 0x10, -1, 20}};
// CKA_TRUSTED, 0x86, has flags 0x50 here and 0x32 in the public key level. The change cases below
// show the effect: a certificate's flag may go only to FALSE, a public key's only to TRUE and only
// by the SO.
const Level kCertificateLevel = {
    {0x80, true, 0x100, -1, 8}, {0x86, true, 0x50, 0, 1}, {0x80000013UL, true, 0x10, -1, 20}};
// CKA_VALUE, 0x11, carries 0x100 in both certificate classes but 0x10 in the data level, which
// fits the change test: a certificate value is read-only.
const Level kX509Level = {{0x101, false, 0x100, -1, 32},
                          {0x102, false, 0x10, -1, 32},
                          {0x81, false, 0x10, -1, 64},
                          {0x82, false, 0x10, -1, 16},
                          {0x11, false, 0x100, -1, 100}};
// Unlike the X.509 level this one has neither subject (0x101) nor id (0x102), but owner (0x84) and
// attribute types (0x83).
const Level kAttrCertLevel = {{0x84, false, 0x100, -1, 32},
                              {0x83, false, 0x10, -1, 64},
                              {0x82, false, 0x10, -1, 16},
                              {0x85, false, 0x10, -1, 64},
                              {0x11, false, 0x100, -1, 100}};
// Holds what public, private and secret keys share. CKA_ID, 0x102, sits here, while the subject,
// 0x101, is added by the public and private levels, so a secret key has an id but no subject.
// 0x166 is the one type whose default is the 8-byte CK_UNAVAILABLE_INFORMATION.
const Level kKeyLevel = {{0x100, true, 0x100, -1, 8}, {0x102, false, 0x10, -1, 32},
                         {0x110, true, 0x10, -1, 8},  {0x111, true, 0x10, -1, 8},
                         {0x10C, true, 0x10, 0, 1},   {0x163, true, 0xA00, 0, 1},
                         {0x166, true, 0xA00, 2, 8}};
// Encrypt (0x104) and verify (0x10A) start as TRUE, verify-recover (0x10B) and wrap (0x106) as
// FALSE.
const Level kPublicLevel = {{0x101, false, 0x10, -1, 32}, {0x104, true, 0, 1, 1},
                            {0x10A, true, 0, 1, 1},       {0x10B, true, 0, 0, 1},
                            {0x106, true, 0, 0, 1},       {0x86, true, 0x32, 0, 1}};
// Modulus, modulus bits and public exponent differ in their flags. Only the bit count has a
// maximum, the 8 bytes of a CK_ULONG.
const Level kRSAPublicLevel = {
    {0x120, false, 0x900, -1, 0}, {0x121, false, 0x600, -1, 8}, {0x122, false, 0x500, -1, 0}};
// The curve parameters, 0x180, have flags 0x500 here and 0x900 in the private class, so the two
// rows cannot be shared.
const Level kECPublicLevel = {{0x180, false, 0x500, -1, 0}, {0x181, false, 0x900, -1, 0}};
// A private key starts as sensitive (0x103), extractable (0x162), always sensitive (0x165) and
// never extractable (0x164). Flags 0x30 go with a change to TRUE only and 0x50 with a change to
// FALSE only, as the cases for CKA_SENSITIVE and CKA_EXTRACTABLE show.
const Level kPrivateLevel = {
    {0x101, false, 0x10, -1, 32}, {0x103, true, 0x30, 1, 1},  {0x105, true, 0, 1, 1},
    {0x108, true, 0, 1, 1},       {0x109, true, 0, 0, 1},     {0x107, true, 0, 0, 1},
    {0x162, true, 0x50, 1, 1},    {0x165, true, 0xA00, 1, 1}, {0x164, true, 0xA00, 1, 1}};
// The lowest flag bit separates secret from public parts. Modulus (0x900) and public exponent
// (0x800) lack it, and CanExtract lets the modulus of a sensitive key out; the private exponent
// (0x901) and the primes (0x801) have it and are refused.
const Level kRSAPrivateLevel = {{0x120, false, 0x900, -1, 0}, {0x122, false, 0x800, -1, 0},
                                {0x123, false, 0x901, -1, 0}, {0x124, false, 0x801, -1, 0},
                                {0x125, false, 0x801, -1, 0}, {0x126, false, 0x801, -1, 0},
                                {0x127, false, 0x801, -1, 0}, {0x128, false, 0x801, -1, 0}};
const Level kECPrivateLevel = {{0x180, false, 0x900, -1, 0}, {0x11, false, 0x901, -1, 0}};
// Contains both halves of each operation pair, since one key encrypts and decrypts. In contrast to
// the private level, sensitive, always sensitive and never extractable start as FALSE, so the
// value of a fresh secret key can be read.
const Level kSecretLevel = {{0x103, true, 0x30, 0, 1},  {0x104, true, 0, 1, 1},
                            {0x105, true, 0, 1, 1},     {0x108, true, 0, 1, 1},
                            {0x10A, true, 0, 1, 1},     {0x106, true, 0, 0, 1},
                            {0x107, true, 0, 1, 1},     {0x162, true, 0x50, 1, 1},
                            {0x165, true, 0xA00, 0, 1}, {0x164, true, 0xA00, 0, 1}};
// The 24 is what MaximumLength must report. A maximum is not a cap on SetValue: the size test
// stores 150 bytes in the data object's value holder, whose maximum is 100.
const Level kKorvelSecretLevel = {{0x11, false, 0x901, -1, 24}};

TEST_F(ClassTest, EachClassHoldsExactlyTheHoldersOfItsChain)
{
    const struct {
        const char* name;
        Maker make;
        // Pointers to the shared level tables, root first; the tables are namespace constants, so
        // the pointers stay valid.
        std::vector<const Level*> chain;
        // Types whose StoreInFile must be false. Types not listed must answer true, so a new
        // exception has to be entered here. Only the RSA private key has any: modulus and public
        // exponent.
        std::vector<CK_ATTRIBUTE_TYPE> notInFile;
    } classes[] = {
        {"data", Make<CDataPKCSObject>(), {&kObjectLevel, &kStorageLevel, &kDataLevel}, {}},
        {"X.509 certificate",
         Make<CX509CertificatePKCSObject>(),
         {&kObjectLevel, &kStorageLevel, &kCertificateLevel, &kX509Level},
         {}},
        {"attribute certificate",
         Make<CX509AttributeCertificatePKCSObject>(),
         {&kObjectLevel, &kStorageLevel, &kCertificateLevel, &kAttrCertLevel},
         {}},
        {"RSA public key",
         Make<CRSAPublicKeyPKCSObject>(),
         {&kObjectLevel, &kStorageLevel, &kKeyLevel, &kPublicLevel, &kRSAPublicLevel},
         {}},
        {"EC public key",
         Make<CECCPublicKeyPKCSObject>(),
         {&kObjectLevel, &kStorageLevel, &kKeyLevel, &kPublicLevel, &kECPublicLevel},
         {}},
        {"RSA private key",
         Make<CRSAPrivateKeyPKCSObject>(),
         {&kObjectLevel, &kStorageLevel, &kKeyLevel, &kPrivateLevel, &kRSAPrivateLevel},
         {0x120, 0x122}},
        {"EC private key",
         Make<CECCPrivateKeyPKCSObject>(),
         {&kObjectLevel, &kStorageLevel, &kKeyLevel, &kPrivateLevel, &kECPrivateLevel},
         {}},
        {"secret key",
         Make<CKorvelSecretKeyPKCSObject>(),
         {&kObjectLevel, &kStorageLevel, &kKeyLevel, &kSecretLevel, &kKorvelSecretLevel},
         {}},
    };
    for (const auto& c : classes) {
        // Merges the levels of the chain into one table. emplace reports false when the type is
        // already present, and the assertion stops there, because a type named twice would make
        // the expected count too small.
        std::map<CK_ATTRIBUTE_TYPE, HolderRow> expected;
        for (const Level* level : c.chain)
            for (const HolderRow& h : *level)
                ASSERT_TRUE(expected.emplace(h.type, h).second)
                    << c.name << ": the tables name a type twice";
        std::unique_ptr<CPKCSObject> obj(c.make());
        // The comparison runs both ways. This count and the next loop find holders that the tables
        // do not name; the loop after that finds table rows without a holder and checks the
        // details of the others.
        EXPECT_EQ(obj->AttributeCount(), expected.size()) << c.name;
        for (auto i = obj->begin(); i != obj->end(); ++i)
            EXPECT_EQ(expected.count(i->first), 1u)
                << c.name << ": holder 0x" << std::hex << i->first << " not in the tables";
        for (const auto& e : expected) {
            const HolderRow& h = e.second;
            std::ostringstream what;
            what << c.name << " type 0x" << std::hex << h.type;
            const CAttribute* a = obj->GetAttribute(h.type);
            ASSERT_NE(a, nullptr) << what.str();
            EXPECT_EQ(a->type, h.type) << what.str();
            EXPECT_EQ(dynamic_cast<const CFixedAttribute*>(a) != nullptr, h.fixed) << what.str();
            EXPECT_EQ(a->AccessFlags(), h.flags) << what.str();
            EXPECT_EQ(a->MaximumLength(), h.maximum) << what.str();
            // A new object has not been placed in any record, so its holders start at offset 0.
            EXPECT_EQ(a->RecordOffset(), 0u) << what.str();
            const bool inFile =
                std::find(c.notInFile.begin(), c.notInFile.end(), h.type) == c.notInFile.end();
            EXPECT_EQ(a->StoreInFile(), inFile) << what.str();
            // 0 and 1 share the default branch and are compared as one byte. The 2 needs a case of
            // its own, since it marks an 8-byte value.
            switch (h.defaultValue) {
            case -1:
                EXPECT_EQ(a->pValue, nullptr) << what.str();
                EXPECT_EQ(a->ulValueLen, 0u) << what.str();
                break;
            case 2:
                EXPECT_TRUE(ValueEqual<unsigned long>(&a->ckAttrib(), CK_UNAVAILABLE_INFORMATION))
                    << what.str();
                break;
            default:
                EXPECT_TRUE(ValueEqual<unsigned char>(&a->ckAttrib(),
                                                      static_cast<unsigned char>(h.defaultValue)))
                    << what.str();
            }
            // A probe without a value, so the outcome depends on the type alone. The check is
            // called on the class and needs no object.
            const CK_ATTRIBUTE probe{h.type, nullptr, 0};
            EXPECT_TRUE(IPKCSObject::CheckAttributeValue(&probe))
                << what.str() << ": no allowed-values row";
        }
    }
}

// One change request: which object (after a preparation), which attribute, which value, SO or
// not, and the answer of CanModify.
struct ChangeCase {
    const char* what;
    Maker make;
    // Entries keep pointers to their values, here kTrue and kFalse, and do not own them.
    std::vector<CK_ATTRIBUTE> before; // values set on the object first
    CK_ATTRIBUTE_TYPE type;
    // May be empty; the request is then made with a null pointer and length 0.
    std::vector<unsigned char> value;
    bool isSO;
    CK_RV expected;
};

TEST_F(ClassTest, CanModifyAllowsOnlyPermittedChangesAndChangesNothing)
{
    // TT, two bytes of TRUE, and the {0, 0} of a certificate row show that a flag change needs
    // exactly one byte, even when the first byte alone would be allowed.
    std::vector<unsigned char> T{1}, F{0}, TT{1, 1}, label{'n', 'e', 'w'};
    const std::vector<CK_ATTRIBUTE> none;
    // The rows pin several layers of the decision. A missing holder gives
    // CKR_ATTRIBUTE_TYPE_INVALID. An object with CKA_MODIFIABLE FALSE, or a certificate already
    // trusted, refuses changes that a fresh one allows, even by the SO. Otherwise the holder's
    // flags decide. One-way flags look at the requested value: CKA_SENSITIVE from FALSE to TRUE
    // passes, and back from TRUE to FALSE is refused.
    const ChangeCase cases[] = {
        {"data label", Make<CDataPKCSObject>(), none, CKA_LABEL, label, false, CKR_OK},
        {"data label, object not modifiable",
         Make<CDataPKCSObject>(),
         {Attr(CKA_MODIFIABLE, &kFalse, 1)},
         CKA_LABEL,
         label,
         false,
         CKR_ATTRIBUTE_READ_ONLY},
        {"data token flag", Make<CDataPKCSObject>(), none, CKA_TOKEN, T, false,
         CKR_ATTRIBUTE_READ_ONLY},
        {"data private flag, even SO", Make<CDataPKCSObject>(), none, CKA_PRIVATE, F, true,
         CKR_ATTRIBUTE_READ_ONLY},
        {"data class", Make<CDataPKCSObject>(), none, CKA_CLASS, F, false, CKR_ATTRIBUTE_READ_ONLY},
        {"data file name", Make<CDataPKCSObject>(), none, CKA_ZET_FILE_NAME, label, false, CKR_OK},
        {"data protection flag", Make<CDataPKCSObject>(), none, CKA_ZET_PROTECTED, F, false,
         CKR_ATTRIBUTE_READ_ONLY},
        {"certificate trusted to FALSE", Make<CX509CertificatePKCSObject>(), none, CKA_TRUSTED, F,
         false, CKR_OK},
        {"certificate trusted to TRUE", Make<CX509CertificatePKCSObject>(), none, CKA_TRUSTED, T,
         true, CKR_ATTRIBUTE_READ_ONLY},
        {"certificate trusted, two bytes", Make<CX509CertificatePKCSObject>(), none, CKA_TRUSTED,
         std::vector<unsigned char>{0, 0}, false, CKR_ATTRIBUTE_READ_ONLY},
        {"certificate label", Make<CX509CertificatePKCSObject>(), none, CKA_LABEL, label, false,
         CKR_OK},
        {"trusted certificate label",
         Make<CX509CertificatePKCSObject>(),
         {Attr(CKA_TRUSTED, &kTrue, 1)},
         CKA_LABEL,
         label,
         true,
         CKR_ATTRIBUTE_READ_ONLY},
        {"trusted certificate trusted to FALSE",
         Make<CX509CertificatePKCSObject>(),
         {Attr(CKA_TRUSTED, &kTrue, 1)},
         CKA_TRUSTED,
         F,
         true,
         CKR_ATTRIBUTE_READ_ONLY},
        {"certificate value", Make<CX509CertificatePKCSObject>(), none, CKA_VALUE, label, false,
         CKR_ATTRIBUTE_READ_ONLY},
        {"public key trusted TRUE without SO", Make<CRSAPublicKeyPKCSObject>(), none, CKA_TRUSTED,
         T, false, CKR_ATTRIBUTE_READ_ONLY},
        {"public key trusted TRUE by SO", Make<CRSAPublicKeyPKCSObject>(), none, CKA_TRUSTED, T,
         true, CKR_OK},
        {"public key trusted FALSE by SO", Make<CRSAPublicKeyPKCSObject>(), none, CKA_TRUSTED, F,
         true, CKR_ATTRIBUTE_READ_ONLY},
        {"public key trusted, two bytes by SO", Make<CRSAPublicKeyPKCSObject>(), none, CKA_TRUSTED,
         TT, true, CKR_ATTRIBUTE_READ_ONLY},
        {"public key id", Make<CRSAPublicKeyPKCSObject>(), none, CKA_ID, label, false, CKR_OK},
        {"public key modulus", Make<CRSAPublicKeyPKCSObject>(), none, CKA_MODULUS, label, true,
         CKR_ATTRIBUTE_READ_ONLY},
        {"private key sensitive to TRUE",
         Make<CRSAPrivateKeyPKCSObject>(),
         {Attr(CKA_SENSITIVE, &kFalse, 1)},
         CKA_SENSITIVE,
         T,
         false,
         CKR_OK},
        {"private key sensitive to FALSE", Make<CRSAPrivateKeyPKCSObject>(), none, CKA_SENSITIVE, F,
         false, CKR_ATTRIBUTE_READ_ONLY},
        {"private key sensitive, empty",
         Make<CRSAPrivateKeyPKCSObject>(),
         none,
         CKA_SENSITIVE,
         {},
         false,
         CKR_ATTRIBUTE_READ_ONLY},
        {"private key extractable to FALSE", Make<CRSAPrivateKeyPKCSObject>(), none,
         CKA_EXTRACTABLE, F, false, CKR_OK},
        {"private key extractable to TRUE",
         Make<CRSAPrivateKeyPKCSObject>(),
         {Attr(CKA_EXTRACTABLE, &kFalse, 1)},
         CKA_EXTRACTABLE,
         T,
         true,
         CKR_ATTRIBUTE_READ_ONLY},
        {"private key exponent", Make<CRSAPrivateKeyPKCSObject>(), none, CKA_PRIVATE_EXPONENT,
         label, true, CKR_ATTRIBUTE_READ_ONLY},
        {"private key always sensitive", Make<CRSAPrivateKeyPKCSObject>(), none,
         CKA_ALWAYS_SENSITIVE, F, true, CKR_ATTRIBUTE_READ_ONLY},
        {"secret key sensitive to TRUE", Make<CKorvelSecretKeyPKCSObject>(), none, CKA_SENSITIVE, T,
         false, CKR_OK},
        {"secret key sensitive back to FALSE",
         Make<CKorvelSecretKeyPKCSObject>(),
         {Attr(CKA_SENSITIVE, &kTrue, 1)},
         CKA_SENSITIVE,
         F,
         false,
         CKR_ATTRIBUTE_READ_ONLY},
        {"secret key extractable to TRUE", Make<CKorvelSecretKeyPKCSObject>(), none,
         CKA_EXTRACTABLE, T, false, CKR_ATTRIBUTE_READ_ONLY},
        {"secret key value", Make<CKorvelSecretKeyPKCSObject>(), none, CKA_VALUE, label, true,
         CKR_ATTRIBUTE_READ_ONLY},
        {"secret key derive", Make<CKorvelSecretKeyPKCSObject>(), none, CKA_DERIVE, T, false,
         CKR_OK},
        {"secret key of a non-modifiable object",
         Make<CKorvelSecretKeyPKCSObject>(),
         {Attr(CKA_MODIFIABLE, &kFalse, 1)},
         CKA_SENSITIVE,
         T,
         true,
         CKR_ATTRIBUTE_READ_ONLY},
        {"unknown attribute", Make<CDataPKCSObject>(), none, CKA_MODULUS, label, false,
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"unknown attribute of a certificate", Make<CX509CertificatePKCSObject>(), none,
         CKA_MODULUS, label, false, CKR_ATTRIBUTE_TYPE_INVALID},
        {"unknown attribute of a public key", Make<CRSAPublicKeyPKCSObject>(), none, CKA_VALUE,
         label, true, CKR_ATTRIBUTE_TYPE_INVALID},
    };
    for (const ChangeCase& c : cases) {
        std::unique_ptr<CPKCSObject> obj(c.make());
        // This setter does not apply the rules under test. It can make a certificate trusted,
        // which CanModify refuses in one of the rows, and that is how the starting states are
        // reached. For rows without preparation the count is 0 and nothing is set.
        obj->SetAttributesInMemory(c.before.data(), c.before.size());
        // Null for the unknown-attribute rows, and handed to CanModify like that on purpose.
        CAttribute* holder = obj->GetAttribute(c.type);
        // Copies the pointer and the length, not the bytes behind the pointer. It has to be taken
        // after the preparation, which may itself replace the value. Comparing the pointer later
        // shows that the check did not swap the buffer.
        const CK_ATTRIBUTE before = holder ? holder->ckAttrib() : CK_ATTRIBUTE{};
        std::vector<unsigned char> value(c.value);
        EXPECT_EQ(CodeOf([&] {
                      obj->CanModify(holder, value.empty() ? nullptr : value.data(), value.size(),
                                     c.isSO);
                  }),
                  c.expected)
            << c.what;
        if (holder) {
            EXPECT_EQ(holder->pValue, before.pValue) << c.what << ": a check changes nothing";
            EXPECT_EQ(holder->ulValueLen, before.ulValueLen) << c.what;
        }
    }
}

// Like ChangeCase, but reading depends neither on a new value nor on the SO, so those columns are
// absent.
struct ExtractCase {
    const char* what;
    Maker make;
    std::vector<CK_ATTRIBUTE> before;
    CK_ATTRIBUTE_TYPE type;
    CK_RV expected;
};

TEST_F(ClassTest, CanExtractRefusesSensitiveAndNonExtractableValues)
{
    const std::vector<CK_ATTRIBUTE> none;
    // A protected value leaves the object only if CKA_SENSITIVE is FALSE and CKA_EXTRACTABLE is
    // TRUE. A private key starts as TRUE/TRUE and is refused; clearing sensitive opens it, and
    // clearing extractable as well closes it again. A sensitive flag without a value counts as
    // sensitive. Attributes without the secrecy bit, such as the modulus or a data value, are not
    // affected.
    const ExtractCase cases[] = {
        {"private exponent of a fresh key", Make<CRSAPrivateKeyPKCSObject>(), none,
         CKA_PRIVATE_EXPONENT, CKR_ATTRIBUTE_SENSITIVE},
        {"prime of a non-sensitive, extractable key",
         Make<CRSAPrivateKeyPKCSObject>(),
         {Attr(CKA_SENSITIVE, &kFalse, 1)},
         CKA_PRIME_1,
         CKR_OK},
        {"prime of a non-sensitive, non-extractable key",
         Make<CRSAPrivateKeyPKCSObject>(),
         {Attr(CKA_SENSITIVE, &kFalse, 1), Attr(CKA_EXTRACTABLE, &kFalse, 1)},
         CKA_PRIME_1,
         CKR_ATTRIBUTE_SENSITIVE},
        {"sensitive flag without a value",
         Make<CRSAPrivateKeyPKCSObject>(),
         {Attr(CKA_SENSITIVE, nullptr, 0)},
         CKA_COEFFICIENT,
         CKR_ATTRIBUTE_SENSITIVE},
        {"modulus of a sensitive key", Make<CRSAPrivateKeyPKCSObject>(), none, CKA_MODULUS, CKR_OK},
        {"EC private value", Make<CECCPrivateKeyPKCSObject>(), none, CKA_VALUE,
         CKR_ATTRIBUTE_SENSITIVE},
        {"secret value, default flags", Make<CKorvelSecretKeyPKCSObject>(), none, CKA_VALUE,
         CKR_OK},
        {"secret value, sensitive",
         Make<CKorvelSecretKeyPKCSObject>(),
         {Attr(CKA_SENSITIVE, &kTrue, 1)},
         CKA_VALUE,
         CKR_ATTRIBUTE_SENSITIVE},
        {"secret value, not extractable",
         Make<CKorvelSecretKeyPKCSObject>(),
         {Attr(CKA_EXTRACTABLE, &kFalse, 1)},
         CKA_VALUE,
         CKR_ATTRIBUTE_SENSITIVE},
        {"data value", Make<CDataPKCSObject>(), none, CKA_VALUE, CKR_OK},
        {"missing holder", Make<CDataPKCSObject>(), none, CKA_MODULUS, CKR_ATTRIBUTE_TYPE_INVALID},
    };
    for (const ExtractCase& c : cases) {
        std::unique_ptr<CPKCSObject> obj(c.make());
        obj->SetAttributesInMemory(c.before.data(), c.before.size());
        // For the last row GetAttribute returns null, and CanExtract must report that by its code
        // instead of using the pointer.
        EXPECT_EQ(CodeOf([&] { obj->CanExtract(obj->GetAttribute(c.type)); }), c.expected)
            << c.what;
    }
}

TEST_F(ClassTest, SecretKeyValueLengthMustSuitItsKeyType)
{
    // Variables, because the templates store addresses. The entries state a length of 8 for them,
    // so this test expects a CK_ULONG of 8 bytes, as on 64-bit Linux.
    CK_ULONG des = CKK_DES, des2 = CKK_DES2, des3 = CKK_DES3, aes = CKK_AES,
             vendor = CKK_ZET_VENDOR;
    uint32_t aes32 = CKK_AES;
    CK_ULONG len8 = 8, len16 = 16, len32 = 32;
    // Only the length of a key value matters to the check, so one zeroed buffer serves all rows;
    // the longest length used is 32, within its 40 bytes.
    unsigned char key[40] = {};
    // Two questions are asked of a value. Is its length a possible key size at all? 12 bytes fail
    // with CKR_KEY_SIZE_RANGE, with or without a key type. Does it suit the type? 16 bytes are
    // fine for DES2 but give CKR_TEMPLATE_INCONSISTENT for DES and DES3. CKA_VALUE_LEN is stricter
    // than CKA_VALUE: 8 is refused there, while an 8-byte DES value passes. When a type occurs
    // twice, the first entry decides, so 16 followed by 12 is accepted.
    struct {
        const char* what;
        std::vector<CK_ATTRIBUTE> templ;
        CK_RV expected;
    } cases[] = {
        {"empty template", {}, CKR_OK},
        {"DES, 8 bytes", {Attr(CKA_KEY_TYPE, &des, 8), Attr(CKA_VALUE, key, 8)}, CKR_OK},
        {"DES, 16 bytes",
         {Attr(CKA_KEY_TYPE, &des, 8), Attr(CKA_VALUE, key, 16)},
         CKR_TEMPLATE_INCONSISTENT},
        {"DES2, 16 bytes", {Attr(CKA_KEY_TYPE, &des2, 8), Attr(CKA_VALUE, key, 16)}, CKR_OK},
        {"DES3, 16 bytes",
         {Attr(CKA_KEY_TYPE, &des3, 8), Attr(CKA_VALUE, key, 16)},
         CKR_TEMPLATE_INCONSISTENT},
        {"DES3, 24 bytes", {Attr(CKA_KEY_TYPE, &des3, 8), Attr(CKA_VALUE, key, 24)}, CKR_OK},
        {"AES, 8 bytes",
         {Attr(CKA_KEY_TYPE, &aes, 8), Attr(CKA_VALUE, key, 8)},
         CKR_TEMPLATE_INCONSISTENT},
        {"AES, 32 bytes", {Attr(CKA_KEY_TYPE, &aes, 8), Attr(CKA_VALUE, key, 32)}, CKR_OK},
        {"AES as 4-byte key type",
         {Attr(CKA_KEY_TYPE, &aes32, 4), Attr(CKA_VALUE, key, 8)},
         CKR_TEMPLATE_INCONSISTENT},
        {"key type of 2 bytes",
         {Attr(CKA_KEY_TYPE, &aes, 2), Attr(CKA_VALUE, key, 16)},
         CKR_TEMPLATE_INCONSISTENT},
        {"vendor type, any size",
         {Attr(CKA_KEY_TYPE, &vendor, 8), Attr(CKA_VALUE, key, 8)},
         CKR_OK},
        {"12-byte value", {Attr(CKA_VALUE, key, 12)}, CKR_KEY_SIZE_RANGE},
        {"12-byte value before key type",
         {Attr(CKA_KEY_TYPE, &aes, 8), Attr(CKA_VALUE, key, 12)},
         CKR_KEY_SIZE_RANGE},
        {"value length 8", {Attr(CKA_VALUE_LEN, &len8, 8)}, CKR_KEY_SIZE_RANGE},
        {"value length 16", {Attr(CKA_VALUE_LEN, &len16, 8)}, CKR_OK},
        {"value length 32", {Attr(CKA_VALUE_LEN, &len32, 8)}, CKR_OK},
        {"value length of 1 byte", {Attr(CKA_VALUE_LEN, &len16, 1)}, CKR_TEMPLATE_INCONSISTENT},
        {"first entry of a type counts",
         {Attr(CKA_VALUE, key, 16), Attr(CKA_VALUE, key, 12)},
         CKR_OK},
    };
    // One object serves all rows, so the check must not carry anything from one template over to
    // the next.
    CKorvelSecretKeyPKCSObject obj(false, nullptr);
    for (auto& c : cases)
        EXPECT_EQ(CodeOf([&] { obj.CheckForInconsistency(c.templ.data(), c.templ.size()); }),
                  c.expected)
            << c.what;

    CRSAPrivateKeyPKCSObject rsa(false, nullptr);
    // The same 12-byte value that the secret key class refuses.
    std::vector<CK_ATTRIBUTE> odd = {Attr(CKA_VALUE, key, 12)};
    EXPECT_TRUE(rsa.CheckForInconsistency(odd.data(), odd.size())) << "other classes check nothing";

    // True although no key type was ever set on the object; the templates above were only checked,
    // not stored.
    EXPECT_TRUE(obj.IsAESKeyObject());
    // 0x100000020 is 2^32 + 32. Only the low half survives, so 32 is read back. The literal needs
    // a 64-bit unsigned long.
    obj.SetAESKeyObjectValueLen(0x100000020UL);
    EXPECT_EQ(obj.GetAESKeyObjectValueLen(), 0x20u) << "low 32 bits";
    EXPECT_FALSE(rsa.IsAESKeyObject());
    // On a class that is not an AES key object the setter has no effect and the getter stays at 0.
    rsa.SetAESKeyObjectValueLen(16);
    EXPECT_EQ(rsa.GetAESKeyObjectValueLen(), 0u);
}

TEST_F(ClassTest, ObjectFlagsFromAttributes)
{
    // Neither CK_TRUE nor CK_FALSE, to show that a nonzero byte other than 1 also sets the flag.
    unsigned char two = 2;
    struct {
        const char* what;
        std::vector<CK_ATTRIBUTE> set;
        bool isPublic, korvel, ds;
    } cases[] = {
        {"fresh object", {}, true, false, false},
        {"private", {Attr(CKA_PRIVATE, &kTrue, 1)}, false, false, false},
        {"private flag emptied", {Attr(CKA_PRIVATE, nullptr, 0)}, false, false, false},
        {"protected", {Attr(CKA_ZET_PROTECTED, &kTrue, 1)}, true, true, false},
        {"always authenticate TRUE", {Attr(CKA_ALWAYS_AUTHENTICATE, &kTrue, 1)}, true, false, true},
        {"always authenticate 2", {Attr(CKA_ALWAYS_AUTHENTICATE, &two, 1)}, true, false, true},
        {"always authenticate empty",
         {Attr(CKA_ALWAYS_AUTHENTICATE, nullptr, 0)},
         true,
         false,
         true},
    };
    for (auto& c : cases) {
        CRSAPrivateKeyPKCSObject obj(false, nullptr);
        obj.SetAttributesInMemory(c.set.data(), c.set.size());
        EXPECT_EQ(obj.IsPublic(), c.isPublic) << c.what;
        // Public and private must be exact opposites; no state may answer yes or no to both.
        EXPECT_EQ(obj.IsPrivate(), !c.isPublic) << c.what;
        EXPECT_EQ(obj.IsKorvelProtected(), c.korvel) << c.what;
        EXPECT_EQ(obj.IsDS(), c.ds) << c.what;
    }
    CDataPKCSObject priv(false, nullptr), prot(false, nullptr);
    std::vector<CK_ATTRIBUTE> both = {Attr(CKA_PRIVATE, &kTrue, 1),
                                      Attr(CKA_ZET_PROTECTED, &kTrue, 1)};
    // The count selects the preparation: 1 takes only CKA_PRIVATE, 2 takes CKA_ZET_PROTECTED as
    // well. Both objects are private, and only the second is protected too.
    priv.SetAttributesInMemory(both.data(), 1);
    prot.SetAttributesInMemory(both.data(), 2);
    EXPECT_TRUE(IsPrivateObject(&priv));
    EXPECT_FALSE(IsPrivateObject(&prot)) << "protected objects are kept at logout";
    EXPECT_FALSE(IsInvalidObject(&priv));
    priv.SetValid(false);
    EXPECT_TRUE(IsInvalidObject(&priv));
    // A handle object that is not a PKCS object has no such flags. The predicates throw for it
    // instead of answering false, so they must be applied only to collections of PKCS objects.
    CHandleObject plain;
    EXPECT_EQ(CodeOf([&] { IsPrivateObject(&plain); }), CKR_GENERAL_ERROR);
    EXPECT_EQ(CodeOf([&] { IsInvalidObject(&plain); }), CKR_GENERAL_ERROR);

    // The first constructor argument alone decides between token and session object; a null token
    // pointer is accepted at this stage.
    CDataPKCSObject token(true, nullptr), session(false, nullptr);
    EXPECT_TRUE(token.IsToken());
    EXPECT_FALSE(token.IsSession());
    EXPECT_TRUE(session.IsSession());
    // Construction assigns no handle and no token object type. The type is filled in when
    // ObjectFactory makes the object, as the factory test checks.
    EXPECT_EQ(token.GetHandle(), 0u);
    EXPECT_TRUE(token.IsValid());
    EXPECT_TRUE(token.AttribInited());
    EXPECT_FALSE(token.HasCreationData());
    EXPECT_EQ(token.TokenType(), TOKEN_OBJECT_NONE);
}

// A minimal id whose only interest is the count of living instances. The counter is static and
// shared, so a test must have destroyed all its ids before it expects 0.
struct CountingId : IObjectId {
    static int alive;
    CountingId() { ++alive; }
    ~CountingId() override { --alive; }
    bool IsPrivate() const override { return false; }
    bool IsPublic() const override { return true; }
    bool IsKorvel() const override { return false; }
    bool IsDS() const override { return false; }
    unsigned char* ToChar() override { return chars; }
    unsigned char chars[2] = {};
};
int CountingId::alive = 0;

// The same counting scheme for version data, with a counter of its own so that the two ownerships
// are checked apart.
struct CountingVersion : IObjectVersionData {
    static int alive;
    CountingVersion() { ++alive; }
    ~CountingVersion() override { --alive; }
};
int CountingVersion::alive = 0;

TEST_F(ClassTest, TokenIdAndVersionDataAreOwnedByTheObject)
{
    {
        // The enclosing block ends the object's life before the last two expectations, which look
        // at the counters after its destructor has run.
        CX509CertificatePKCSObject obj(true, nullptr);
        CountingId* first = new CountingId;
        // The parameter is a reference, yet the object takes ownership and destroys the id later.
        // The id must therefore come from new, and the caller must not delete it.
        obj.SetTokenId(*first);
        EXPECT_EQ(obj.TokenId(), first);
        obj.SetTokenId(*new CountingId);
        EXPECT_EQ(CountingId::alive, 1) << "the first id was destroyed";
        // Replacing an id destroys the old one, so handing in the held id needs a special case;
        // without it the object would keep a reference to a destroyed id. The count would then
        // drop to 0.
        obj.SetTokenId(*obj.TokenId());
        EXPECT_EQ(CountingId::alive, 1) << "handing the held id in again keeps it";
        ASSERT_NE(obj.TokenId(), nullptr);

        obj.SetVersionData(new CountingVersion);
        obj.SetVersionData(new CountingVersion);
        EXPECT_EQ(CountingVersion::alive, 1);
        // The same self-assignment rule for version data, which is passed as a pointer.
        obj.SetVersionData(obj.GetVersionData());
        EXPECT_EQ(CountingVersion::alive, 1);
    }
    EXPECT_EQ(CountingId::alive, 0) << "destroying the object destroys its id";
    EXPECT_EQ(CountingVersion::alive, 0) << "and its version data";
}

TEST_F(ClassTest, FactoryMakesTheClassOfEachKind)
{
    ObjectFactory factory;
    struct {
        TokenObjectType_t type;
        unsigned long keyKind;
        // A plain function pointer is enough because the lambdas capture nothing. Each row needs
        // its own function, since the target class of a dynamic_cast is fixed at compile time.
        bool (*isClass)(CPKCSObject*);
    } cases[] = {
        {TOKEN_OBJECT_PUBLIC_KEY, KEY_KIND_RSA,
         [](CPKCSObject* o) { return dynamic_cast<CRSAPublicKeyPKCSObject*>(o) != nullptr; }},
        {TOKEN_OBJECT_PUBLIC_KEY, KEY_KIND_EC,
         [](CPKCSObject* o) { return dynamic_cast<CECCPublicKeyPKCSObject*>(o) != nullptr; }},
        {TOKEN_OBJECT_PRIVATE_KEY, KEY_KIND_RSA,
         [](CPKCSObject* o) { return dynamic_cast<CRSAPrivateKeyPKCSObject*>(o) != nullptr; }},
        {TOKEN_OBJECT_PRIVATE_KEY, KEY_KIND_EC,
         [](CPKCSObject* o) { return dynamic_cast<CECCPrivateKeyPKCSObject*>(o) != nullptr; }},
        {TOKEN_OBJECT_SECRET_KEY, 7,
         [](CPKCSObject* o) { return dynamic_cast<CKorvelSecretKeyPKCSObject*>(o) != nullptr; }},
        {TOKEN_OBJECT_X509_CERTIFICATE, 0,
         [](CPKCSObject* o) { return dynamic_cast<CX509CertificatePKCSObject*>(o) != nullptr; }},
        {TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE, 0,
         [](CPKCSObject* o) {
             return dynamic_cast<CX509AttributeCertificatePKCSObject*>(o) != nullptr;
         }},
        {TOKEN_OBJECT_DATA, 0,
         [](CPKCSObject* o) { return dynamic_cast<CDataPKCSObject*>(o) != nullptr; }},
    };
    for (auto& c : cases) {
        // The factory hands over a raw pointer that the caller owns. The key kind matters for
        // public and private keys; the secret key row passes 7 and still gets its class.
        std::unique_ptr<CPKCSObject> obj(factory.GetNewObject(c.type, nullptr, c.keyKind));
        ASSERT_NE(obj, nullptr) << std::hex << c.type;
        EXPECT_TRUE(c.isClass(obj.get())) << std::hex << c.type;
        EXPECT_TRUE(obj->IsToken());
        EXPECT_EQ(obj->TokenType(), c.type);
    }
    // An unknown key kind or object type gives a null pointer and no exception, so callers have to
    // test the result. The cast builds a type number that the other rows do not use.
    EXPECT_EQ(factory.GetNewObject(TOKEN_OBJECT_PUBLIC_KEY, nullptr, 1), nullptr);
    EXPECT_EQ(factory.GetNewObject(TOKEN_OBJECT_PRIVATE_KEY, nullptr, 5), nullptr);
    EXPECT_EQ(factory.GetNewObject(static_cast<TokenObjectType_t>(0x700), nullptr, 0), nullptr);
    EXPECT_EQ(factory.GetNewObject(TOKEN_OBJECT_NONE, nullptr, 0), nullptr);
}

TEST_F(ClassTest, SizesAndSessionObjectsWithoutToken)
{
    CDataPKCSObject obj(false, nullptr);
    // The value maxima add up to 253 and the twelve holders contribute 60, so a data object
    // without contents reports 313.
    const unsigned int empty = obj.GetSize();
    // Every holder counts the larger of its value and maximum length, plus 5.
    // class 8, protection 1, file name 16, always-authenticate 1, token, private, modifiable 1 each,
    // label 64, application 32, object id 8, value 100, hash 20; twelve holders.
    EXPECT_EQ(empty, 8u + 1 + 16 + 1 + 1 + 1 + 1 + 64 + 32 + 8 + 100 + 20 + 12 * 5);
    unsigned char v[200] = {};
    // 150 bytes now count in place of the maximum of 100, which raises the size from 313 to 363.
    obj.GetAttribute(CKA_VALUE)->SetValue(v, 150);
    EXPECT_EQ(obj.GetSize(), empty + 50) << "a value above its maximum counts its length";

    // This object has no token pointer either, yet the answer differs from that of the token
    // object below: being a session object is what decides here.
    EXPECT_EQ(CodeOf([&] { obj.GetTokenSize(); }), CKR_FUNCTION_FAILED)
        << "a session object has no size on a token";
    CDataPKCSObject tokenObj(true, nullptr);
    EXPECT_EQ(CodeOf([&] { tokenObj.GetTokenSize(); }), CKR_GENERAL_ERROR)
        << "a token object without its token";
    CAttribute* label = tokenObj.GetAttribute(CKA_LABEL);
    // With these flags the call has to reach the token, which is null, so it fails. The next
    // expectation requires that the value in memory has not been changed by then; otherwise memory
    // and token would disagree after a failed write.
    EXPECT_EQ(
        CodeOf([&] { tokenObj.SetAttributeValue(label, nullptr, "x", 1, true, false, true); }),
        CKR_GENERAL_ERROR);
    EXPECT_EQ(label->ulValueLen, 0u) << "nothing changes when the token cannot be reached";
    // The same change with all three flags false stays in memory and succeeds without a token.
    tokenObj.SetAttributeValue(label, nullptr, "x", 1, false, false, false);
    EXPECT_EQ(label->ulValueLen, 1u) << "a change in memory only needs no token";
    // The missing holder is reported as an invalid type, here on a session object without a token.
    EXPECT_EQ(CodeOf([&] { obj.SetAttributeValue(nullptr, nullptr, "x", 1, true, false, true); }),
              CKR_ATTRIBUTE_TYPE_INVALID);
}

TEST_F(ClassTest, ChangeChecksTraceOnlyFixedTexts)
{
    const std::string root = ::testing::TempDir() + "/objects-trace";
    // Moves the paths to a temporary folder before the logger is created, so the test does not
    // write into a real log. If this assertion fails, the test ends before the global logger
    // pointers are set.
    ASSERT_TRUE(ZetPaths::SetRootForTests(root));
    ZetPaths::PrepareParentFolders(ZetPaths::LogFile());
    // A log left by an earlier run could satisfy the searches below or make them fail, so the test
    // starts without one.
    std::remove(ZetPaths::LogFile().c_str());
    CLoggerPID pid;
    // Points to a local variable, so the pointer has to be cleared before the test returns.
    g_loggerpid = &pid;
    g_logger = new CLogger;

    CKorvelSecretKeyPKCSObject key(false, nullptr);
    // Sixteen characters plus the terminating zero; the calls pass 16 and leave the zero out. The
    // text is easy to find again in the log should it be written there.
    const char secret[] = "SECRETKEYVALUE16";
    key.GetAttribute(CKA_VALUE)->SetValue(secret, 16);
    // A refused request that has the secret both in the holder and as the new value, so either
    // path into the log would show up.
    EXPECT_EQ(CodeOf([&] { key.CanModify(key.GetAttribute(CKA_VALUE), secret, 16, true); }),
              CKR_ATTRIBUTE_READ_ONLY);
    // An allowed request, CKA_SENSITIVE from its default FALSE to TRUE, to run through the later
    // steps of the check.
    EXPECT_EQ(CodeOf([&] { key.CanModify(key.GetAttribute(CKA_SENSITIVE), &kTrue, 1, false); }),
              CKR_OK);

    // Logging ends before the file is read. Both globals are cleared so that no later test finds
    // the deleted logger or the address of the local pid.
    delete g_logger;
    g_logger = nullptr;
    g_loggerpid = nullptr;
    std::ifstream in(ZetPaths::LogFile());
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    // The newline in the search text matters: without it the numbered line looked for next would
    // match as well.
    EXPECT_NE(log.find("CPKCSObject::CanModify\n"), std::string::npos) << log;
    EXPECT_NE(log.find("CPKCSObject::CanModify 8\n"), std::string::npos)
        << "the only-to-TRUE checks passed";
    // Searching for the first nine characters also finds a value that was printed only in part.
    EXPECT_EQ(log.find("SECRETKEY"), std::string::npos) << "no value reaches the log";
}

} // namespace
