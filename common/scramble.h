// The scrambling of a password field between the library and the security
// services (and, through the transports, the node that applies an identity
// write). Each byte is combined by exclusive-or with a keystream byte built
// from a seed, a running value lowered by a step after every byte, and a
// 13-byte key table. Applying it twice gives the field back. The constants
// below are the one agreed setting of every party.
#ifndef PVN_COMMON_SCRAMBLE_H
#define PVN_COMMON_SCRAMBLE_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace pvn::scramble {

inline constexpr std::size_t kPasswordField = 21;
inline constexpr uint8_t kSeed = 0x5A;
inline constexpr uint8_t kStart = 0xC3;
inline constexpr uint8_t kStep = 0x11;
inline constexpr std::array<uint8_t, 13> kKeyTable = {0x3E, 0x91, 0x07, 0xD4, 0x6B, 0x28, 0xF5,
                                                      0x1C, 0xA9, 0x52, 0x8F, 0xE0, 0x74};

// Scrambles (or unscrambles) size bytes in place.
inline void apply(uint8_t *field, std::size_t size) {
  uint8_t running = kStart;
  for (std::size_t i = 0; i < size; ++i) {
    field[i] ^= static_cast<uint8_t>(kSeed ^ running ^ kKeyTable[i % kKeyTable.size()]);
    running = static_cast<uint8_t>(running - kStep);
  }
}

}  // namespace pvn::scramble

#endif
