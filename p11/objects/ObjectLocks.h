#pragma once
// The one place where the object model picks up CLockable and its scope guards.
#include "services/Lockable.h"
