#pragma once
// libZETP11 as a PKCS#11 application on the bench loads it: dlopen, C_GetFunctionList, the
// vendor C_Control looked up by name. The library's fixed paths lie below the build's path root,
// whose dialog-library folder and temporary folder the bench covers with folders of its own, so
// the dialog library this program installs there and the trace log it reads are seen by no
// other test.
#include <p11-kit/pkcs11.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace benchp11 {

using CK_C_Control = CK_RV (*)(CK_SLOT_ID, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);

struct Library {
    void* handle = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_C_Control control = nullptr;
};

// Opens libZETP11 once per process (RTLD_NOW | RTLD_LOCAL) and initialises it.
Library& P11();

// <root>/usr/local/lib/libZetPinDialog.so: where libZETP11 looks for its dialog library.
std::string DialogLibraryPath();
// Copies the built dialog library there (mode 0755, its folder 0755).
void InstallDialogLibrary();
// Whether a file of that name is there.
bool DialogLibraryInstalled();
// The dialog library's handle as libZETP11 loaded it (RTLD_NOLOAD: null while it is not loaded).
void* LoadedDialogLibrary();

// <root>/tmp/log.txt, created empty with mode 0600 so that the library writes its trace there.
std::string TracePath();
void StartTrace();
std::string ReadTrace();
// Fails for every PIN found in the text as text or as hexadecimal bytes (plain, spaced, either
// case); asText false looks for the hexadecimal forms only (short digit runs also occur as
// numbers in the trace).
void ExpectNoPinIn(const std::string& text, const std::string& pin, bool asText);

// Whether a mapping of the process names a Qt library.
bool QtMapped();

// The first slot with a token, an RW session on it, its state, the user PIN's remaining tries as
// the card counts them (C_Control), and objects of a label.
CK_SLOT_ID TokenSlot();
CK_SESSION_HANDLE OpenRw(CK_SLOT_ID slot);
CK_STATE State(CK_SESSION_HANDLE h);
int UserTries(CK_SLOT_ID slot);
std::vector<CK_OBJECT_HANDLE> FindByLabel(CK_SESSION_HANDLE h, const std::string& label);
// A private token data object of that label (the session logged in as the user).
CK_RV CreatePrivateData(CK_SESSION_HANDLE h, const std::string& label);

CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const std::string& pin);

} // namespace benchp11
