// C_CheckIfATRSupported and GetTheLib with a stand-in token library built by the tests (it claims
// the readers whose names begin with "Accept"): the answer before and after C_Initialize, the
// library unloaded once the answer is known, an untrusted copy never loaded, and the loggers
// handed over and taken back.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "ApiTestUtil.h"
#include "api/VendorCalls.h"
#include "services/Logger.h"

namespace {

struct StandinGlobals {
    int calls;
    const void* logger;
    const void* debugLogger;
    const void* loggerPid;
    const void* collections;
};

bool MappedInProcess(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(path) != std::string::npos)
            return true;
    return false;
}

unsigned char* Name(const char* text)
{
    return reinterpret_cast<unsigned char*>(const_cast<char*>(text));
}

class TokenLibraries : public apitest::RootFixture {
protected:
    void SetUp() override
    {
        RootFixture::SetUp();
        ZetApi::SetTokenLibraryPathsForTests({ZET_TEST_TOKENLIB_STANDIN});
    }
    void TearDown() override
    {
        ZetApi::SetTokenLibraryPathsForTests({});
        RootFixture::TearDown();
    }
};

TEST_F(TokenLibraries, TheStandInAnswersForItsReadersAndIsUnloadedAfterTheAnswer)
{
    const std::string lib = ZET_TEST_TOKENLIB_STANDIN;
    // Before C_Initialize and after it.
    for (int initialised = 0; initialised < 2; ++initialised) {
        SCOPED_TRACE(initialised);
        EXPECT_EQ(CKR_OK, C_CheckIfATRSupported(nullptr, 0, Name("Accept 00 00"), nullptr));
        EXPECT_FALSE(MappedInProcess(lib));
        EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED,
                  C_CheckIfATRSupported(nullptr, 0, Name("Other 00 00"), nullptr));
        EXPECT_FALSE(MappedInProcess(lib));
        EXPECT_EQ(CKR_ARGUMENTS_BAD, C_CheckIfATRSupported(nullptr, 0, nullptr, nullptr));
        EXPECT_EQ(nullptr, GetTheLib(Name("Other 00 00")));
        EXPECT_FALSE(MappedInProcess(lib));
        if (initialised == 0) {
            ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
        }
    }
    const std::string trace = Trace();
    EXPECT_NE(std::string::npos, trace.find("\n==> C_CheckIfATRSupported - Start "));
    EXPECT_NE(std::string::npos, trace.find("<== C_CheckIfATRSupported - End\n"));
}

TEST_F(TokenLibraries, GetTheLibHandsOverTheLoggersAndTheyAreTakenBackBeforeTheyGo)
{
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    void* handle = GetTheLib(Name("Accept 00 01"));
    ASSERT_NE(nullptr, handle);
    auto* recorded = static_cast<StandinGlobals*>(dlsym(handle, "g_standinGlobals"));
    ASSERT_NE(nullptr, recorded);
    EXPECT_EQ(1, recorded->calls);
    EXPECT_EQ(static_cast<const void*>(g_logger), recorded->logger);
    EXPECT_NE(nullptr, recorded->logger);
    EXPECT_EQ(static_cast<const void*>(g_loggerpid), recorded->loggerPid);
    // C_Finalize deletes the loggers: the library is handed null pointers first.
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_EQ(2, recorded->calls);
    EXPECT_EQ(nullptr, recorded->logger);
    EXPECT_EQ(nullptr, recorded->debugLogger);
    EXPECT_EQ(nullptr, recorded->loggerPid);
    EXPECT_EQ(nullptr, recorded->collections);
    // Only once: a later finalisation leaves the library alone.
    ASSERT_EQ(CKR_OK, C_Initialize(nullptr));
    ASSERT_EQ(CKR_OK, C_Finalize(nullptr));
    EXPECT_EQ(2, recorded->calls);
    dlclose(handle);
}

TEST_F(TokenLibraries, AGroupWritableCopyIsNeverLoaded)
{
    const std::string folder = m_root + "/lib";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    const std::string copy = folder + "/libZetdravoToken.so";
    ASSERT_EQ(0, std::system(("cp '" ZET_TEST_TOKENLIB_STANDIN "' '" + copy + "'").c_str()));
    ASSERT_EQ(0, chmod(copy.c_str(), 0775));
    ZetApi::SetTokenLibraryPathsForTests({copy});
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED,
              C_CheckIfATRSupported(nullptr, 0, Name("Accept 00 00"), nullptr));
    EXPECT_EQ(nullptr, GetTheLib(Name("Accept 00 00")));
    EXPECT_FALSE(MappedInProcess(copy));
    // The same file without the write bit is taken.
    ASSERT_EQ(0, chmod(copy.c_str(), 0755));
    EXPECT_EQ(CKR_OK, C_CheckIfATRSupported(nullptr, 0, Name("Accept 00 00"), nullptr));
}

} // namespace
