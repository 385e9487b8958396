/*
 * Base64.hpp
 *
 * The core library's base64 coder: encodes text, a byte range or a whole file
 * (standard alphabet, "=" padding, no line breaks) and decodes base64 text
 * back into bytes. Decoding is strict about the length and the alphabet; in
 * the last group of four a "=" in the third place ends the data, and a "="
 * inside an earlier group counts as the value 64.
 *
 * Stateless: any number of threads may encode and decode at once. Outputs
 * are byte strings (any byte, NUL included); an output is replaced on
 * success and left untouched on failure.
 */
#ifndef CORE_BASE64_HPP
#define CORE_BASE64_HPP

#include <cstddef>
#include <string>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace core {

class FilePath;

namespace base64 {

Error encode(const std::string& input, std::string* output);
Error encode(const char* data, std::size_t size, std::string* output);

// The file's bytes unchanged; a read error is returned as it is.
Error encode(const FilePath& file, std::string* output);

// EILSEQ with the property "reason" for a length that is not a multiple of 4
// or a byte outside the alphabet.
Error decode(const std::string& input, std::string* output);
Error decode(const char* data, std::size_t size, std::string* output);

} // namespace base64
} // namespace core
} // namespace tavrind

#endif
