#pragma once
// Helpers of the front-end tests that link the front end in: a private root folder per test (the
// trace log is <root>/tmp/log.txt), the trace read back, and a scripted PC/SC layer that lists no
// readers (so no slot, and no listener thread, is made unless a test asks for one).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "card/FakePcsc.h"
#include "api/Globals.h"
#include "services/ZetPaths.h"

namespace apitest {

class RootFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string base = std::string(ZET_PATH_ROOT) + "/cases";
        std::system(("mkdir -p '" + base + "'").c_str());
        std::string pattern = base + "/api-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&pattern[0]));
        m_root = pattern;
        ASSERT_TRUE(ZetPaths::SetRootForTests(m_root));
        mkdir((m_root + "/tmp").c_str(), 0755);
        m_pcsc.listRv = SCARD_E_NO_READERS_AVAILABLE;
    }
    void TearDown() override
    {
        // A test that left the library initialised must not leak it into the next one.
        while (sInitCount.load() > 0)
            C_Finalize(nullptr);
        ZetPaths::SetRootForTests("");
        std::system(("rm -rf '" + m_root + "'").c_str());
    }
    std::string Trace() const
    {
        std::ifstream in(m_root + "/tmp/log.txt", std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // The trace written since the mark.
    std::string TraceSince(size_t mark) const
    {
        const std::string all = Trace();
        return mark <= all.size() ? all.substr(mark) : std::string();
    }
    std::string m_root;
    FakePcsc m_pcsc;
};

} // namespace apitest
