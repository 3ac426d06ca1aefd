#pragma once
// The two transport codes of NIMBA cards, as settings with built-in defaults.
//
// Transport key 1 (key object 0x01 in the MF) is put on the card by its maker; the token verifies
// it before it creates or removes the token's structure. Transport key 2 (key object 0x02) is
// created with the token; it opens nothing but the minidriver cache file (cardcf), through the
// composite key object 0x32. Both codes are part of the card format, not secrets: every copy of
// the library presents the same values. They are still handled like PINs: never logged, kept in
// self-wiping buffers.
//
// Where each value comes from, first match wins:
//   transport key 1: the environment setting TRANSPARENT (its text, without the terminator),
//                    then "TransportPIN=" of the configuration file, then "9476";
//   transport key 2: "Transport2Code=" of the configuration file (exactly 6 printable ASCII
//                    characters), then the built-in default.
// The configuration file (EtcFile "zetTransportCodes.cfg") is read only when it is a regular
// file owned by root that neither group nor others may write; lines are "Name=value", lines
// starting with '#' are comments, anything else (and a value out of its rule) is ignored.
#include <cstddef>
#include <cstdint>
#include <string>

#include "services/WipedBytes.h"

namespace NimbaTransportCodes {

constexpr std::size_t kTransport2Length = 6;
// The configuration file is refused beyond this size.
constexpr std::size_t kMaxConfigFileSize = 4096;

// The value of the first line "name=value" of a configuration file's bytes (the rest of the line,
// a trailing CR dropped); false, value empty, when there is none.
bool ConfigValueOf(const uint8_t* config, std::size_t length, const char* name,
                   OSServices::WipedBytes& value);

// The configuration file's path.
std::string ConfigFile();

// The transport PIN of key object 0x01 (never empty).
OSServices::WipedBytes TransportPIN();
// The transport-2 code of key object 0x02 (always kTransport2Length bytes).
OSServices::WipedBytes Transport2Code();

} // namespace NimbaTransportCodes
