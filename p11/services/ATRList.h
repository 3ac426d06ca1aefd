#pragma once
// Recognition of this library's cards by their ATR: the ATR list files under /etc.
//
// A list file holds entries of two lines, a pattern line and the mask line right below it:
//     ATR: 3B,DB,96
//     ATRMask: FF,FF,F0
// A comment line (first character '#') in place of the mask line stands for an all-ones mask.
// An ATR matches an entry when its length equals the pattern's and the mask's and every ATR byte
// ANDed with its mask byte equals the pattern byte.
#include <cstddef>
#include <string>

namespace OSServices {
// Longest line of a list file and longest pattern or mask; longer ones are refused (such a line
// gives no entry, and an entry with an overlong pattern or mask never matches).
constexpr int kATRListMaxLine = 255;
constexpr int kATRListMaxBytes = 64;
// Largest list file that is read; a larger one counts as no list.
constexpr std::size_t kATRListMaxFile = 1024 * 1024;

// Type of this token library, which selects its list file (0: the NIMBA list).
constexpr int kTokenLibType = 0;

// Path of the list file of a token-library type: 0 zetNimbaATRList.cfg, 1 zetZovATRList.cfg,
// any other zetP11ATRList.cfg, all in the fixed configuration folder.
std::string GetATRListFile(int tokenLibType);

// True when the ATR matches an entry of the list file at path. A missing or unreadable file, a
// link, anything but a regular file and a file larger than kATRListMaxFile match nothing.
bool IsATRInListFile(const char* path, const unsigned char* atr, long length);

// True when the ATR matches an entry of this library's list file; the third argument is unused.
bool IsOurATR(unsigned char* atr, short length, char* key);
} // namespace OSServices
