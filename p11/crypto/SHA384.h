#pragma once
// SHA-384 shares its engine with SHA-512.
#include "crypto/SHA512.h"
