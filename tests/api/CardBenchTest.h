// A test that runs against the card bench's pcscd and simulated cards: skipped when the bench
// is not there, and it leaves the library finalised however often the test initialised it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/Globals.h"
#include "services/zetPkcs11.h"

namespace apitest {

inline void FinaliseAll()
{
    while (sInitCount.load() > 0)
        C_Finalize(nullptr);
}

class CardBenchTest : public ::testing::Test {
protected:
    // A fixture that sets up more calls this first and returns when IsSkipped().
    void SetUp() override
    {
        if (std::getenv("ZET_BENCH_DIR") == nullptr)
            GTEST_SKIP() << "runs only inside the card bench";
    }
    void TearDown() override { FinaliseAll(); }
};

} // namespace apitest
