// Hostile templates against every object class: the template check, the in-memory change, the
// change and extract rules and the secret-key rules. Each value sits in a buffer of exactly its
// length, so that a reader going past ulValueLen is caught.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "objects/AttributeValueSet.h"
#include "objects/ObjectFactory.h"
#include "objects/PKCSObjectClasses.h"
#include "services/ckExcept.h"

namespace {

// Each run builds one object and one template from the input, then puts the template through the
// object's checks and changes. Byte 0 picks the class and the call options; the bytes after it are
// decoded into attribute entries whose types come from this table. The steps share that one
// object, so later calls work on whatever state the earlier ones left. A ckExcept caught around a
// step counts as an ordinary refusal, while a crash or an uncaught exception ends the run.
const CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS,
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_LABEL,
    CKA_APPLICATION,
    CKA_VALUE,
    CKA_OBJECT_ID,
    CKA_CERTIFICATE_TYPE,
    CKA_ISSUER,
    CKA_SERIAL_NUMBER,
    CKA_AC_ISSUER,
    CKA_OWNER,
    CKA_ATTR_TYPES,
    CKA_TRUSTED,
    CKA_KEY_TYPE,
    CKA_SUBJECT,
    CKA_ID,
    CKA_SENSITIVE,
    CKA_ENCRYPT,
    CKA_DECRYPT,
    CKA_WRAP,
    CKA_UNWRAP,
    CKA_SIGN,
    CKA_SIGN_RECOVER,
    CKA_VERIFY,
    CKA_VERIFY_RECOVER,
    CKA_DERIVE,
    CKA_START_DATE,
    CKA_END_DATE,
    CKA_MODULUS,
    CKA_MODULUS_BITS,
    CKA_PUBLIC_EXPONENT,
    CKA_PRIVATE_EXPONENT,
    CKA_PRIME_1,
    CKA_PRIME_2,
    CKA_EXPONENT_1,
    CKA_EXPONENT_2,
    CKA_COEFFICIENT,
    CKA_VALUE_LEN,
    CKA_EXTRACTABLE,
    CKA_LOCAL,
    CKA_NEVER_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE,
    CKA_KEY_GEN_MECHANISM,
    CKA_MODIFIABLE,
    CKA_EC_PARAMS,
    CKA_EC_POINT,
    CKA_ALWAYS_AUTHENTICATE,
    CKA_ZET_PROTECTED,
    CKA_ZET_CREATION_DATA,
    CKA_ZET_FILE_NAME,
    CKA_ZET_OBJECT_HASH,
    0x1234,
};

// The entries point into the buffers, so both must live equally long. Growing either vector or
// moving the struct leaves the byte arrays at their addresses.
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
        // The index wraps over the 53 types: the bytes 56, 0, 2, 'a', 'b' give a CKA_LABEL (56 %
        // 53 = 3) of two bytes. Adding or moving a type changes what stored inputs decode to.
        const CK_ATTRIBUTE_TYPE type = kTypes[data[i] % (sizeof kTypes / sizeof kTypes[0])];
        const bool noValue = data[i + 1] & 1;
        size_t len = data[i + 2];
        i += 3;
        // The loop condition keeps i at or below size here, so the subtraction cannot wrap.
        if (len > size - i)
            len = size - i;
        CK_ATTRIBUTE a{type, nullptr, len};
        // A no-value entry keeps its length beside a null pointer, and its bytes are still skipped
        // below.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CAttributeValueSet* valueSet = IPKCSObject::ms_valueSet = new CAttributeValueSet;
    (void)valueSet;
    if (size < 1)
        return 0;
    Template t = Decode(data + 1, size - 1);
    const CK_ATTRIBUTE* tmpl = t.entries.data();
    const unsigned long count = t.entries.size();

    static const TokenObjectType_t kinds[] = {
        TOKEN_OBJECT_PUBLIC_KEY,       TOKEN_OBJECT_PRIVATE_KEY,           TOKEN_OBJECT_SECRET_KEY,
        TOKEN_OBJECT_X509_CERTIFICATE, TOKEN_OBJECT_ATTRIBUTE_CERTIFICATE, TOKEN_OBJECT_DATA};
    ObjectFactory factory;
    // With byte 0 = 0xE5 (229), 229 % 6 = 1 picks the private key, bit 0x40 passes 3, bit 0x80
    // gives mode 1 and bit 0x20 makes the CanModify flag true.
    std::unique_ptr<CPKCSObject> obj(
        factory.GetNewObject(kinds[data[0] % 6], nullptr, (data[0] & 0x40) ? 3 : 0));
    obj->SetIsToken(false);
    const int mode = (data[0] & 0x80) ? 1 : 0;

    for (unsigned long i = 0; i < count; ++i) {
        IPKCSObject::CheckAttributeValue(&tmpl[i]);
        Matching(tmpl[i], tmpl[i]);
        // Pairing each entry with its mirror image compares different types and lengths, in both
        // orders over the whole loop.
        Matching(tmpl[i], tmpl[count - 1 - i]);
        CompCkAttrib(tmpl[i], tmpl[count - 1 - i]);
    }
    try {
        obj->ValidateAndInitialize(tmpl, count, mode);
    } catch (const ckExcept&) {
    }
    try {
        obj->CheckForInconsistency(tmpl, count);
    } catch (const ckExcept&) {
    }
    for (unsigned long i = 0; i < count; ++i) {
        // The holder is null for a type the class lacks; CanModify and CanExtract get that null
        // too, and only the member call below needs a real holder.
        CAttribute* holder = obj->GetAttribute(tmpl[i].type);
        try {
            obj->CanModify(holder, tmpl[i].pValue, tmpl[i].ulValueLen, (data[0] & 0x20) != 0);
        } catch (const ckExcept&) {
        }
        try {
            obj->CanExtract(holder);
        } catch (const ckExcept&) {
        }
        if (holder != nullptr) {
            try {
                holder->ShouldBeEnlarged(tmpl[i].ulValueLen);
            } catch (const ckExcept&) {
            }
        }
    }
    try {
        obj->SetAttributesInMemory(tmpl, count);
    } catch (const ckExcept&) {
    }
    obj->IsPublic();
    obj->IsDS();
    obj->IsKorvelProtected();
    obj->GetSize();
    return 0;
}
