#pragma once
// The process-wide table of attribute types the library knows and the values it admits.
#include <set>

#include "objects/Attribute.h"

// Rows with a value admit exactly that number for their CK_ULONG-valued type; rows without a
// value admit any value of their type. Built once by the library's initialisation.
class CAttributeValueSet : public std::set<CK_ATTRIBUTE> {
public:
    CAttributeValueSet();
    CAttributeValueSet(const CAttributeValueSet&) = delete;
    CAttributeValueSet& operator=(const CAttributeValueSet&) = delete;
    virtual ~CAttributeValueSet();

    // Whether some row admits attribute.
    bool Admits(const CK_ATTRIBUTE& attribute) const;

private:
    void AddValueRow(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    void AddFreeRow(CK_ATTRIBUTE_TYPE type);
};
