/*
 * Computes the CRC-32 of a string and returns it as text, either in decimal or as eight upper-case
 * hexadecimal digits padded with zeros; empty content gives "0" and "00000000".
 */
#include <core/Hash.hpp>

#include <cstdint>
#include <cstdio>

#include <boost/crc.hpp>

namespace tavrind {
namespace core {
namespace hash {

namespace {

std::uint32_t crc32(const std::string& content)
{
   boost::crc_32_type crc;
   crc.process_bytes(content.data(), content.size());
   return crc.checksum();
}

} // anonymous namespace

std::string crc32Hash(const std::string& content)
{
   return std::to_string(crc32(content));
}

std::string crc32HexHash(const std::string& content)
{
   char text[9];
   std::snprintf(text, sizeof(text), "%08X", static_cast<unsigned int>(crc32(content)));
   return std::string(text);
}

} // namespace hash
} // namespace core
} // namespace tavrind
