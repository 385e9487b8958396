/*
 * UnicodeLetterRanges.hpp
 *
 * The constant code-point range tables behind string_utils::isLetter and
 * isLetterOrDigit (Unicode 6.0, Basic Multilingual Plane). The tables live in
 * UnicodeLetterRanges.cpp, which tools/generate_letter_ranges.py generates.
 * Read-only data: any thread may read it.
 */
#ifndef CORE_UNICODE_LETTER_RANGES_HPP
#define CORE_UNICODE_LETTER_RANGES_HPP

#include <cstddef>

namespace tavrind {
namespace core {
namespace string_utils {
namespace detail {

// An inclusive range of code points.
struct CodePointRange
{
   wchar_t first;
   wchar_t last;
};

extern const CodePointRange kLetterRanges[];
extern const std::size_t kLetterRangesCount;

extern const CodePointRange kLetterOrDigitRanges[];
extern const std::size_t kLetterOrDigitRangesCount;

} // namespace detail
} // namespace string_utils
} // namespace core
} // namespace tavrind

#endif
