/*
 * Fills a sorted set with one row per admitted number for object class, certificate type and key
 * type, and one row without a value for each other known type, then answers lookups by matching an
 * attribute against the rows of its type. The constructor does all the filling and lookups only
 * read. The set owns the buffers behind its rows, which the destructor frees.
 */
#include "objects/AttributeValueSet.h"

#include <cstdint>

CAttributeValueSet::CAttributeValueSet()
{
    static const CK_ULONG classes[] = {CKO_DATA,        CKO_CERTIFICATE, CKO_PUBLIC_KEY,
                                       CKO_PRIVATE_KEY, CKO_SECRET_KEY,  CKO_VENDOR_DEFINED};
    static const CK_ULONG certificateTypes[] = {CKC_X_509, CKC_X_509_ATTR_CERT, CKC_VENDOR_DEFINED};
    static const CK_ULONG keyTypes[] = {CKK_RSA,  CKK_DES, CKK_DES2,
                                        CKK_DES3, CKK_AES, CKK_ZET_VENDOR};
    for (CK_ULONG v : classes)
        AddValueRow(CKA_CLASS, v);
    for (CK_ULONG v : certificateTypes)
        AddValueRow(CKA_CERTIFICATE_TYPE, v);
    for (CK_ULONG v : keyTypes)
        AddValueRow(CKA_KEY_TYPE, v);

    // None of these types has value rows above: a row without a value matches anything, so listing
    // CKA_KEY_TYPE here would let every key type through.
    static const CK_ATTRIBUTE_TYPE freeTypes[] = {
        CKA_ZET_PROTECTED,
        CKA_ZET_CREATION_DATA,
        CKA_ZET_FILE_NAME,
        CKA_ZET_OBJECT_HASH,
        CKA_TOKEN,
        CKA_PRIVATE,
        CKA_MODIFIABLE,
        CKA_LABEL,
        CKA_APPLICATION,
        CKA_OBJECT_ID,
        CKA_VALUE,
        CKA_TRUSTED,
        CKA_SUBJECT,
        CKA_ID,
        CKA_ISSUER,
        CKA_SERIAL_NUMBER,
        CKA_OWNER,
        CKA_AC_ISSUER,
        CKA_ATTR_TYPES,
        CKA_START_DATE,
        CKA_END_DATE,
        CKA_DERIVE,
        CKA_LOCAL,
        CKA_KEY_GEN_MECHANISM,
        CKA_ENCRYPT,
        CKA_VERIFY,
        CKA_VERIFY_RECOVER,
        CKA_WRAP,
        CKA_MODULUS,
        CKA_MODULUS_BITS,
        CKA_PUBLIC_EXPONENT,
        CKA_SENSITIVE,
        CKA_DECRYPT,
        CKA_SIGN,
        CKA_SIGN_RECOVER,
        CKA_UNWRAP,
        CKA_EXTRACTABLE,
        CKA_ALWAYS_SENSITIVE,
        CKA_NEVER_EXTRACTABLE,
        CKA_PRIVATE_EXPONENT,
        CKA_PRIME_1,
        CKA_PRIME_2,
        CKA_EXPONENT_1,
        CKA_EXPONENT_2,
        CKA_COEFFICIENT,
        CKA_VALUE_LEN,
        CKA_EC_PARAMS,
        CKA_EC_POINT,
        CKA_ALWAYS_AUTHENTICATE,
    };
    for (CK_ATTRIBUTE_TYPE t : freeTypes)
        AddFreeRow(t);
}

CAttributeValueSet::~CAttributeValueSet()
{
    // CK_ATTRIBUTE is a plain record, so erasing a row would not free its buffer. The rows dangle
    // from here until clear(), which compares nothing; no search may run in between.
    for (const CK_ATTRIBUTE& row : *this)
        delete[] static_cast<unsigned char*>(row.pValue);
    clear();
}

void CAttributeValueSet::AddValueRow(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    // The number sits zero-extended in an 8-byte buffer; the row's length is 4 (its low 32 bits).
    unsigned char* buffer = new unsigned char[8]();
    uint32_t low = static_cast<uint32_t>(value);
    std::memcpy(buffer, &low, sizeof low);
    CK_ATTRIBUTE row{type, buffer, 4};
    // A duplicate number is not inserted, so no row takes over the buffer.
    if (!insert(row).second)
        delete[] buffer;
}

void CAttributeValueSet::AddFreeRow(CK_ATTRIBUTE_TYPE type)
{
    insert(CK_ATTRIBUTE{type, nullptr, 0});
}

bool CAttributeValueSet::Admits(const CK_ATTRIBUTE& attribute) const
{
    // A CK_ULONG value is 4 or 8 bytes; any other length would be read past its end later.
    CK_ULONG ignored;
    // An attribute without a value skips this check and matches the first row of its type, so the
    // answer then only says whether the type is known.
    if (attribute.pValue != nullptr && IsULongAttributeType(attribute.type) &&
        !ReadULongValue(attribute, ignored))
        return false;
    // Only a row of the attribute's own type can match it, and the set keeps the rows of one
    // type together, the row without a value first.
    for (auto row = lower_bound(CK_ATTRIBUTE{attribute.type, nullptr, 0});
         row != end() && row->type == attribute.type; ++row)
        if (Matching(attribute, *row))
            return true;
    // Reached for an unknown type, or for a number that no value row holds.
    return false;
}
