// The calls of the function list that the library does not offer yet. Each answers as the frame
// does before C_Initialize (CKR_CRYPTOKI_NOT_INITIALIZED) and CKR_FUNCTION_NOT_SUPPORTED after;
// a call moves out of this file into the file of its group when it is built.
#include "api/CallFrame.h"
#include "services/ZetExport.h"
