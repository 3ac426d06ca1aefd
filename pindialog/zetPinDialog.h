#pragma once
// The entry points of libzetPinDialog. The token library loads the library at run time and looks
// each entry up by name; the PIN tool compiles the same sources into itself and calls them
// directly. Every showing entry runs one dialog modally on the calling thread and writes the
// answer into the caller's record (pkcsPinDialog.h); the outcome is the record's status.
//
// Only the functions and globals below leave the shared library (zetPinDialog.map); none of the
// dialog classes does, so the tool's own build and a loaded library never clash in one process.
#include "pkcsPinDialog.h"

class GenDialog;
class QDialog;
class QTranslator;

#define ZET_DIALOG_EXPORT __attribute__((visibility("default")))

// The open dialog of each kind, null while none is open. A host may post the card-removed
// event (type 1001) to one of them from any thread; they are written and read atomically.
extern "C" {
ZET_DIALOG_EXPORT extern QDialog* m_VerifyPinSig;
ZET_DIALOG_EXPORT extern QDialog* m_VerifyPin3Des;
ZET_DIALOG_EXPORT extern QDialog* m_InitPin;
ZET_DIALOG_EXPORT extern QDialog* m_InitPinSig;
ZET_DIALOG_EXPORT extern QDialog* m_ChangePin;
ZET_DIALOG_EXPORT extern QDialog* m_UnlockPin;
ZET_DIALOG_EXPORT extern GenDialog* m_pGenDialog;
ZET_DIALOG_EXPORT extern int m_iLastSlotId;
ZET_DIALOG_EXPORT extern void* globWindow;

ZET_DIALOG_EXPORT bool initTranslation(QTranslator& appTranslator);
ZET_DIALOG_EXPORT void initPkcsPinDialog();
ZET_DIALOG_EXPORT bool zetLogin(zetVerifyData& zetData);
ZET_DIALOG_EXPORT bool zetInitPIN(zetInitPINData& zetData);
ZET_DIALOG_EXPORT bool zetVerifyError();
ZET_DIALOG_EXPORT bool zetVerifyFailedError();
ZET_DIALOG_EXPORT void zetVerifyFailedErrorWithNum(void* hand, int num);
ZET_DIALOG_EXPORT bool zetSetPIN(zetInitPINData& zetData);
ZET_DIALOG_EXPORT void zetShowError(int code, char* text);
ZET_DIALOG_EXPORT bool zetSetPukPIN(zetInitPINData& zetData);
ZET_DIALOG_EXPORT int zetSelectCont(char* name, int num);
ZET_DIALOG_EXPORT bool zetSetPinError(int errNum);
ZET_DIALOG_EXPORT bool zetShowGen();
ZET_DIALOG_EXPORT bool zetCloseGen();
ZET_DIALOG_EXPORT void* zetGetGlobWindow();
ZET_DIALOG_EXPORT bool zetGetAdminUsage(zetAdminData& myAdmin, bool needDiv);
ZET_DIALOG_EXPORT bool zetLoginCleanup(const zetVerifyData& zetData);
ZET_DIALOG_EXPORT bool zetInitCleanup(const zetInitPINData& zetData);
ZET_DIALOG_EXPORT void zetVerifyDataInit(zetVerifyData& data);
ZET_DIALOG_EXPORT void zetVerifyDataDestruct(zetVerifyData& data);
ZET_DIALOG_EXPORT bool zetVerifyDataCopy(const zetVerifyData& dataSource, zetVerifyData& dataDest);
ZET_DIALOG_EXPORT void zetCancelDialog(unsigned int slotID);
}

// Appends a line to the dialog log (only when the log file exists; see SafeLog.h).
ZET_DIALOG_EXPORT void debugInfo(const char* msg);
