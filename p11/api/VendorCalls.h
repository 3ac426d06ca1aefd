#pragma once
// The vendor calls; the token libraries that C_CheckIfATRSupported and GetTheLib consult, and the release of the
// loggers that GetTheLib handed to them.
#include <cstddef>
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

// The token libraries in the order they are asked: the list of the configuration file when it
// names any, else libZetdravoToken.so, then libNimbaToken.so, in the library folder of the
// build's path root. Each library must still pass the trusted-library checks when it is loaded.
std::vector<std::string> TokenLibraryPaths();

// The configuration file that may replace the default list (EtcFile "zetTokenLibraries.cfg"):
// lines "TokenLibrary=/absolute/path" in the order the libraries are asked; lines starting with
// '#', relative paths and anything else are ignored, and at most kMaxTokenLibraries are taken.
// It is read only when it is a regular file reached without a link, owned by root, that neither
// group nor others may write and that holds at most kMaxTokenLibraryConfigSize bytes; otherwise,
// and when it names no library, the default list stays.
constexpr std::size_t kMaxTokenLibraryConfigSize = 4096;
constexpr std::size_t kMaxTokenLibraries = 16;
std::string TokenLibraryConfigFile();
std::vector<std::string> ConfiguredTokenLibraries();
// The list of a configuration file's bytes, as above.
std::vector<std::string> TokenLibraryListOf(const unsigned char* config, std::size_t length);
// Replaces the list (an empty list restores the default). Only test programs call it: no
// environment variable or user file changes which code this library loads.
void SetTokenLibraryPathsForTests(const std::vector<std::string>& paths);

// Hands null loggers and a null handle space to every token library that GetTheLib gave this
// library's loggers to (C_Finalize is about to delete them). Never throws.
void ReleaseTokenLibraryGlobals() noexcept;

} // namespace ZetApi
