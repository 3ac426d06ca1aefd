#pragma once
// The vendor attribute and search calls, reached by symbol lookup (they are not in the function
// list). Each has the arguments of its standard namesake; the standard C_GetAttributeValue,
// C_SetAttributeValue and C_FindObjectsInit are declared with the function list.
#include "services/zetPkcs11.h"

extern "C" {
// The attribute values as stored: a CKA_ID with its "#ZETARCH#" marker, a label with its
// closing zero byte.
CK_RV C_GetAttributeValue2(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
// C_SetAttributeValue, with a new CKA_ID exempt from the object's modify rule.
CK_RV C_SetAttributeValue2(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
// C_FindObjectsInit with the finder's vendor matching rules (a template application ending in
// one zero byte finds the stored name without it); the search goes on with C_FindObjects.
CK_RV C_FindObjectsInit2(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
}
