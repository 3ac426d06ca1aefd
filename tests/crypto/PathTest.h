#pragma once
// The fixture of the tests that run once on the CPU's own instructions and once on the portable
// code: parameter false takes the instructions (the case is skipped where the CPU lacks them),
// true forces the portable code. The portable code is no longer forced after the case.
#include <gtest/gtest.h>

#include "crypto/CpuFeatures.h"

namespace testutil {

class PathTest : public ::testing::TestWithParam<bool> {
protected:
    // has: whether the CPU has the instructions; what: their name in the skip message.
    PathTest(bool (*has)(), const char* what) : m_has(has), m_what(what) {}
    void SetUp() override
    {
        if (!GetParam() && !m_has())
            GTEST_SKIP() << "no " << m_what << " on this CPU";
        CpuFeatures::ForcePortable(GetParam());
    }
    void TearDown() override { CpuFeatures::ForcePortable(false); }

private:
    bool (*m_has)();
    const char* m_what;
};

} // namespace testutil
