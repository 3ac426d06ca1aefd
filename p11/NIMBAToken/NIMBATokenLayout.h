#pragma once
// The initial container-map object that card creation writes into PUBLIC/867F ("cmapfile"): an
// object file of the engine's format holding an empty container map, with its SHA-1 (over the
// whole image, hash field zero) in the vendor hash attribute.
#include <cstddef>

constexpr std::size_t kNimbaContainerMapSize = 643;
constexpr std::size_t kNimbaContainerMapHashOffset = 12;

void NimbaContainerMapTemplate(unsigned char (&out)[kNimbaContainerMapSize]);
