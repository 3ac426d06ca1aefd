#pragma once
// Run-time loading of the token library: the file is checked before it is opened, the standard
// function list and the seven vendor extensions the tool needs are looked up by name, and the
// library is initialised. The tool never links the token library.
#include "zetControlCodes.h"

#include <string>

// The vendor extensions, filled by ZOLVLoadZetPkcs (their forms are in zetControlCodes.h).
// _C_InitPIN2 is resolved so that a library without it is refused; the tool never calls it.
extern CK_C_Control _C_Control;
extern CK_C_Control2 _C_Control2;
extern CK_C_SetPIN2 _C_SetPIN2;
extern CK_C_InitPIN4 _C_InitPIN4;
extern CK_C_InitPIN3 _C_InitPIN3;
extern CK_C_InitPIN2 _C_InitPIN2;
extern CK_C_GetSupportedCards _C_GetSupportedCards;

namespace ZOLVLoad {

// The token library of this build: one fixed path below the build's path root.
std::string DefaultLibraryPath();

// True when path names, directly or through links, a library file that nobody but root or the
// effective user can have changed: the token library's own rule (services/TrustedFile.h), so that
// the installed link to the library is followed and checked as the library checks its dialogs.
// Another user who could write the file or swap it would run code in the tool.
bool TrustedLibraryFile(const std::string& path);

// dlopen(RTLD_NOW | RTLD_LOCAL) of the checked, resolved file when it is trusted, else null. Handles are never closed: the token
// library keeps process state that must outlive every layer.
void* OpenTrustedLibrary(const std::string& path);

} // namespace ZOLVLoad

class ZOLVLoadPkcsLibLinux {
public:
    // Loads the library at path, resolves C_GetFunctionList and the extensions (in the order
    // C_InitPIN4, C_SetPIN2, C_InitPIN3, C_InitPIN2, C_Control, C_GetSupportedCards, C_Control2),
    // fetches the function list into *ppFunctionList and calls C_Initialize(NULL). 0 when all of
    // it worked (0x191, already initialised, counts as success), else 1.
    int ZOLVLoadZetPkcs(CK_FUNCTION_LIST_PTR* ppFunctionList, const std::string& path);
};
