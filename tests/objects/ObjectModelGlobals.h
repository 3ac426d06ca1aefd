#pragma once
// The globals that C_Initialize makes for the object model (the handle space and the
// allowed-values table) and C_Finalize removes, for the lifetime of one object.
#include "objects/HandleCollection.h"
#include "objects/PKCSObject.h"

class CObjectModelGlobals {
public:
    CObjectModelGlobals()
    {
        CSuperCollection::ms_pCollections = new CSuperCollection;
        IPKCSObject::ms_valueSet = new CAttributeValueSet;
    }
    ~CObjectModelGlobals()
    {
        delete IPKCSObject::ms_valueSet;
        IPKCSObject::ms_valueSet = nullptr;
        delete CSuperCollection::ms_pCollections;
        CSuperCollection::ms_pCollections = nullptr;
    }
    CObjectModelGlobals(const CObjectModelGlobals&) = delete;
    CObjectModelGlobals& operator=(const CObjectModelGlobals&) = delete;
};
