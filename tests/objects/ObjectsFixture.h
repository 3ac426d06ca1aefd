#pragma once
// The globals that C_Initialize makes for the object model (the allowed-values table and the
// handle space), for the length of one test.
#include <gtest/gtest.h>

#include "objects/HandleCollection.h"
#include "objects/PKCSObject.h"

#include "CodeOf.h"

class ObjectModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        IPKCSObject::ms_valueSet = new CAttributeValueSet;
        CSuperCollection::ms_pCollections = new CSuperCollection;
    }
    void TearDown() override
    {
        delete CSuperCollection::ms_pCollections;
        CSuperCollection::ms_pCollections = nullptr;
        delete IPKCSObject::ms_valueSet;
        IPKCSObject::ms_valueSet = nullptr;
    }
};

inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE t, const void* v, CK_ULONG n)
{
    return CK_ATTRIBUTE{t, const_cast<void*>(v), n};
}
