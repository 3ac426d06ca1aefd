#pragma once
// IObjectVersionData, IObjectId with IObjectId::ObjectScope_t, and the kinds of token objects are
// declared with the object model, which owns one id and one version record per object and
// destroys them; the token layer derives its own ids and version data from them.
#include "objects/TokenObjectTypes.h"
