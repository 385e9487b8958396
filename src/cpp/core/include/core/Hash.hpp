/*
 * Hash.hpp
 *
 * CRC-32 checksums of byte strings as text: the standard reflected CRC-32
 * (polynomial 0x04C11DB7, initial value and final XOR 0xFFFFFFFF), the
 * checksum of zlib and gzip. Stateless; any thread may call these.
 */
#ifndef CORE_HASH_HPP
#define CORE_HASH_HPP

#include <string>

namespace tavrind {
namespace core {
namespace hash {

// The checksum in unsigned decimal, without leading zeros.
std::string crc32Hash(const std::string& content);

// The checksum as exactly 8 upper-case hexadecimal digits.
std::string crc32HexHash(const std::string& content);

} // namespace hash
} // namespace core
} // namespace tavrind

#endif
