#pragma once
// The library is built with hidden visibility; only functions marked ZET_EXPORT are seen by
// applications (C_*, ZETTalk*, NIMBACard*, the token-library entry points).
#define ZET_EXPORT extern "C" __attribute__((visibility("default")))
