// The function list that C_GetFunctionList hands out: version 2.20 and the library's own 68
// exported functions in the standard's order. The vendor extensions are reached by name only.
#include "api/CallFrame.h"
#include "api/FunctionList.h"
#include "services/ZetExport.h"

namespace {

CK_FUNCTION_LIST MakeFunctionList()
{
    CK_FUNCTION_LIST list{};
    list.version.major = 2;
    list.version.minor = 20;
#define ZET_FILL_ENTRY(name) list.name = name;
    ZET_P11_FUNCTIONS(ZET_FILL_ENTRY)
#undef ZET_FILL_ENTRY
    return list;
}

CK_FUNCTION_LIST funcList = MakeFunctionList();

} // namespace

// Needs no C_Initialize and waits for no call. Its two trace lines are written under
// g_finalizeLock held shared, only so that a C_Finalize on another thread cannot delete the
// trace log while they are being written.
ZET_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    try {
        CSharedLocker hold(g_finalizeLock);
        ZetApi::Trace("\n==> C_GetFunctionList - Start");
        if (ppFunctionList == nullptr)
            return CKR_ARGUMENTS_BAD;
        *ppFunctionList = &funcList;
        ZetApi::Trace("<== C_GetFunctionList - End\n");
    } catch (...) {
        // Only the trace can fail here; the list is handed out all the same.
        if (ppFunctionList == nullptr)
            return CKR_ARGUMENTS_BAD;
        *ppFunctionList = &funcList;
    }
    return CKR_OK;
}
