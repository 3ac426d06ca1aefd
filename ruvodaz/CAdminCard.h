#pragma once
#include "AdminDialogs.h"
