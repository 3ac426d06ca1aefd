// Hostile templates against the object lifecycle and the search: object creation and generation
// from a template, the type test of the search and the matcher with its identifier, label,
// key-length and application rules. Each value sits in a buffer of exactly its length, so that a
// reader going past ulValueLen is caught.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "objects/AttributeValueSet.h"
#include "objects/PKCSObjectClasses.h"
#include "operations/Finder.h"
#include "services/ckExcept.h"

namespace {

const CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS,
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_LABEL,
    CKA_APPLICATION,
    CKA_VALUE,
    CKA_CERTIFICATE_TYPE,
    CKA_TRUSTED,
    CKA_KEY_TYPE,
    CKA_SUBJECT,
    CKA_ID,
    CKA_SENSITIVE,
    CKA_EXTRACTABLE,
    CKA_MODULUS,
    CKA_MODULUS_BITS,
    CKA_PUBLIC_EXPONENT,
    CKA_VALUE_LEN,
    CKA_LOCAL,
    CKA_KEY_GEN_MECHANISM,
    CKA_ALWAYS_AUTHENTICATE,
    CKA_ZET_PROTECTED,
    CKA_ZET_FILE_NAME,
    CKA_EC_POINT,
    0x1234,
};

struct Template {
    std::vector<std::unique_ptr<unsigned char[]>> buffers;
    std::vector<CK_ATTRIBUTE> entries;
};

// Per entry: type index, flags (bit 0: no value), length, then the value bytes.
Template Decode(const uint8_t* data, size_t size)
{
    Template t;
    size_t i = 0;
    while (i + 3 <= size && t.entries.size() < 24) {
        const CK_ATTRIBUTE_TYPE type = kTypes[data[i] % (sizeof kTypes / sizeof kTypes[0])];
        const bool noValue = data[i + 1] & 1;
        size_t len = data[i + 2];
        i += 3;
        if (len > size - i)
            len = size - i;
        CK_ATTRIBUTE a{type, nullptr, len};
        if (!noValue && len != 0) {
            t.buffers.emplace_back(new unsigned char[len]);
            std::copy(data + i, data + i + len, t.buffers.back().get());
            a.pValue = t.buffers.back().get();
        }
        i += len;
        t.entries.push_back(a);
    }
    return t;
}

// Objects the matcher's rules apply to: an archived id, a protected label with its closing
// zero, an AES key of 32 bytes and an application name.
struct Stock {
    CX509CertificatePKCSObject archived{false, nullptr};
    CDataPKCSObject labelled{false, nullptr};
    CKorvelSecretKeyPKCSObject aes{false, nullptr};
    Stock()
    {
        archived.GetAttribute(CKA_ID)->SetValue("ab#ZETARCH#", 11);
        labelled.GetAttribute(CKA_LABEL)->SetValue("lbl\0", 4);
        const CK_BBOOL yes = CK_TRUE;
        labelled.GetAttribute(CKA_ZET_PROTECTED)->SetValue(&yes, 1);
        labelled.GetAttribute(CKA_APPLICATION)->SetValue("app", 3);
        aes.SetAESKeyObjectValueLen(32);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CAttributeValueSet* valueSet = IPKCSObject::ms_valueSet = new CAttributeValueSet;
    static Stock* stock = new Stock;
    (void)valueSet;
    if (size < 1)
        return 0;
    Template t = Decode(data + 1, size - 1);
    const CK_ATTRIBUTE* tmpl = t.entries.empty() ? nullptr : t.entries.data();
    const unsigned long count = t.entries.size();

    static const TokenObjectType_t kinds[] = {
        TOKEN_OBJECT_PUBLIC_KEY,       TOKEN_OBJECT_PRIVATE_KEY,           TOKEN_OBJECT_SECRET_KEY,
        TOKEN_OBJECT_X509_CERTIFICATE, TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE, TOKEN_OBJECT_DATA};
    for (TokenObjectType_t kind : kinds)
        CPKCSObject::TemplateMatchType(kind, tmpl, count);

    // Creation without a token: session objects are made, token objects refused.
    const CPKCSObject::FunctionType_t function =
        (data[0] & 1) ? CPKCSObject::Generate : CPKCSObject::Create;
    const unsigned long mechanism = (data[0] & 2) ? CKM_AES_KEY_GEN : 0;
    CPKCSObject* made = nullptr;
    try {
        CPKCSObject::CreateObject(nullptr, 0, &made, tmpl, count, function, mechanism,
                                  (data[0] & 4) ? CKO_SECRET_KEY : CPKCSObject::kNoRequirement,
                                  CPKCSObject::kNoRequirement, nullptr, 0);
    } catch (const ckExcept&) {
    }
    std::unique_ptr<CPKCSObject> obj(made);

    std::vector<unsigned long> results;
    const bool vendor = (data[0] & 8) != 0;
    CFinder::CMatcher matcher(results, tmpl, count, vendor);
    matcher(&stock->archived);
    matcher(&stock->labelled);
    matcher(&stock->aes);
    if (obj)
        matcher(obj.get());
    return 0;
}
