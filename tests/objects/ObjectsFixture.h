#pragma once
// The globals that C_Initialize makes for the object model (the allowed-values table and the
// handle space), for the length of one test.
#include <gtest/gtest.h>

#include <memory>

#include "objects/HandleCollection.h"
#include "objects/PKCSObject.h"

#include "CodeOf.h"
#include "ObjectModelGlobals.h"

class ObjectModelTest : public ::testing::Test {
protected:
    void SetUp() override { m_globals.reset(new CObjectModelGlobals); }
    void TearDown() override { m_globals.reset(); }

private:
    std::unique_ptr<CObjectModelGlobals> m_globals;
};

inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE t, const void* v, CK_ULONG n)
{
    return CK_ATTRIBUTE{t, const_cast<void*>(v), n};
}
