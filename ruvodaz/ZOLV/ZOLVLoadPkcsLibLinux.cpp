/*
 * Loading runs as one chain of steps that ends at the first failure: check, open, look up, fetch
 * the list, initialise. The addresses found land in process-wide pointers, so the extensions may
 * be called only after a load that returned 0. A load that fails part way keeps the pointers
 * already filled and leaves the library open.
 */
#include "ZOLV/ZOLVLoadPkcsLibLinux.h"

#include "services/TrustedFile.h"

#include <dlfcn.h>

#ifndef ZET_PATH_ROOT
#define ZET_PATH_ROOT ""
#endif

CK_C_Control _C_Control = nullptr;
CK_C_Control2 _C_Control2 = nullptr;
CK_C_SetPIN2 _C_SetPIN2 = nullptr;
CK_C_InitPIN4 _C_InitPIN4 = nullptr;
CK_C_InitPIN3 _C_InitPIN3 = nullptr;
CK_C_InitPIN2 _C_InitPIN2 = nullptr;
CK_C_GetSupportedCards _C_GetSupportedCards = nullptr;

namespace {

template <class Fn>
bool Resolve(void* handle, const char* name, Fn& target)
{
    // The target is written only on success, so a missing symbol leaves its earlier value.
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr)
        return false;
    target = reinterpret_cast<Fn>(symbol);
    return true;
}

} // namespace

namespace ZOLVLoad {

std::string DefaultLibraryPath()
{
    return std::string(ZET_PATH_ROOT) + "/usr/lib/x64-korvel/libZETP11.so";
}

bool TrustedLibraryFile(const std::string& path)
{
    return !ZetTrustedFile::TrustedLibraryPath(path.c_str()).empty();
}

void* OpenTrustedLibrary(const std::string& path)
{
    // The resolved path is what gets opened, so the name that was checked is the name passed to
    // dlopen.
    const std::string resolved = ZetTrustedFile::TrustedLibraryPath(path.c_str());
    if (resolved.empty())
        return nullptr;
    return dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL);
}

} // namespace ZOLVLoad

int ZOLVLoadPkcsLibLinux::ZOLVLoadZetPkcs(CK_FUNCTION_LIST_PTR* ppFunctionList,
                                          const std::string& path)
{
    try {
        void* handle = ZOLVLoad::OpenTrustedLibrary(path);
        if (handle == nullptr)
            return 1;
        CK_C_GetFunctionList getFunctionList = nullptr;
        if (!Resolve(handle, "C_GetFunctionList", getFunctionList))
            return 1;
        // The || chain stops at the first missing name; later pointers are then not touched.
        if (!Resolve(handle, "C_InitPIN4", _C_InitPIN4) ||
            !Resolve(handle, "C_SetPIN2", _C_SetPIN2) ||
            !Resolve(handle, "C_InitPIN3", _C_InitPIN3) ||
            !Resolve(handle, "C_InitPIN2", _C_InitPIN2) ||
            !Resolve(handle, "C_Control", _C_Control) ||
            !Resolve(handle, "C_GetSupportedCards", _C_GetSupportedCards) ||
            !Resolve(handle, "C_Control2", _C_Control2))
            return 1;
        // The null test must come first, since the library writes through this pointer.
        if (ppFunctionList == nullptr || getFunctionList(ppFunctionList) != CKR_OK ||
            *ppFunctionList == nullptr)
            return 1;
        const CK_RV rv = (*ppFunctionList)->C_Initialize(nullptr);
        return rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED ? 0 : 1;
    } catch (...) {
        return 1;
    }
}
