// libZETP11.so loaded as applications load it: every entry of its function list is the exported
// function of the same name.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "api/FunctionList.h"
#include "services/zetPkcs11.h"

namespace {

TEST(LoadedLibrary, EveryListEntryIsTheExportOfItsNameAndTheListWorks)
{
    void* lib = dlopen(ZET_TEST_LIBZETP11, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, lib) << dlerror();
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    ASSERT_NE(nullptr, getList);
    CK_FUNCTION_LIST_PTR list = nullptr;
    ASSERT_EQ(CKR_OK, getList(&list));
    EXPECT_EQ(2, list->version.major);
    EXPECT_EQ(20, list->version.minor);
    int entries = 0;
#define ZET_CHECK_EXPORT(name)                                                                     \
    ++entries;                                                                                     \
    EXPECT_EQ(dlsym(lib, #name), reinterpret_cast<void*>(list->name)) << #name;
    ZET_P11_FUNCTIONS(ZET_CHECK_EXPORT)
#undef ZET_CHECK_EXPORT
    EXPECT_EQ(68, entries);

    // Before C_Initialize every framed call answers that the library is not initialised.
    CK_INFO info;
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, list->C_GetInfo(&info));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, list->C_SeedRandom(1, nullptr, 0));
    EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, list->C_Finalize(nullptr));
    dlclose(lib);
}

} // namespace
