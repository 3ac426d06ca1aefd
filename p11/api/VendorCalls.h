#pragma once
// The vendor calls; the token libraries that C_CheckIfATRSupported and GetTheLib consult, and the release of the
// loggers that GetTheLib handed to them.
#include <string>
#include <vector>

#include "services/ZetExport.h"
#include "services/zetPkcs11.h"

// The exported vendor calls (applications find them by name; they are not in the function list).
ZET_EXPORT CK_RV C_Control(CK_SLOT_ID slotID, CK_ULONG command, CK_BYTE_PTR data,
                           CK_ULONG_PTR length);
ZET_EXPORT CK_RV C_Control2(const char* readerName, CK_ULONG command, CK_BYTE_PTR data,
                            CK_ULONG_PTR length);
ZET_EXPORT CK_RV C_GetCardType(CK_SLOT_ID slotID, CK_BYTE_PTR cardType);
ZET_EXPORT CK_RV C_ActivateDS(CK_SLOT_ID slotID, CK_BYTE_PTR code, CK_ULONG length);
ZET_EXPORT CK_RV C_DeactivateDS(CK_SLOT_ID slotID, CK_BYTE_PTR code, CK_ULONG length);
ZET_EXPORT CK_RV C_CheckIfATRSupported(CK_VOID_PTR, CK_ULONG, unsigned char* readerName,
                                       CK_VOID_PTR);
ZET_EXPORT void* GetTheLib(unsigned char* readerName);
ZET_EXPORT CK_RV C_StartUsingMemoryCacheCounter();
ZET_EXPORT CK_RV C_EndUsingMemoryCacheCounter();

namespace ZetApi {

// The token libraries in the order they are asked: by default libZetdravoToken.so, then
// libNimbaToken.so, in the library folder of the build's path root.
std::vector<std::string> TokenLibraryPaths();
// Replaces the list (an empty list restores the default). Only test programs call it: no
// environment variable or user file changes which code this library loads.
void SetTokenLibraryPathsForTests(const std::vector<std::string>& paths);

// Hands null loggers and a null handle space to every token library that GetTheLib gave this
// library's loggers to (C_Finalize is about to delete them). Never throws.
void ReleaseTokenLibraryGlobals() noexcept;

} // namespace ZetApi
