/*
 * UntrustedText.hpp
 *
 * Text from outside the process (an API server's bodies, status lines and
 * object fields) on its way into log lines, error descriptions and the
 * launcher's frames: quoting within a chosen bound, the redaction of the
 * process's secrets, and the repair of ill-formed UTF-8.
 *
 * Any thread may call any function. The redacted secrets are the logger's
 * (shared_core/RedactedTexts.hpp), so that no log line shows them either.
 */
#ifndef CORE_UNTRUSTED_TEXT_HPP
#define CORE_UNTRUSTED_TEXT_HPP

#include <cstddef>
#include <string>

#include <shared_core/RedactedTexts.hpp>

namespace tavrind {
namespace core {
namespace string_utils {

// quoteUntrustedText (StringUtils.hpp) with a bound of maxBytes instead of
// kMaxQuotedTextBytes. Both replace every redacted secret by kRedactedMarker
// first, so that no cut leaves a piece of one behind, and then note the
// size of the redacted text after a cut.
std::string quoteUntrustedText(const std::string& text, std::size_t maxBytes);

// The secrets that no quoted text may show.
using log::addRedactedText;
using log::kRedactedMarker;
using log::redactSecrets;

// The text with each ill-formed UTF-8 sequence (a stray continuation byte, a
// lead byte never valid such as \xc0 or \xff, an overlong form, an encoded
// surrogate, a code point above U+10FFFF, a sequence cut short) replaced by
// U+FFFD, one per maximal ill-formed part as Unicode recommends. Well-formed
// text, NUL bytes included, comes back unchanged.
std::string repairUtf8(const std::string& text);

// The same repair, appended to *pOut: well-formed text goes in as it is,
// with no copy of its own on the way.
void appendRepairedUtf8(const std::string& text, std::string* pOut);

// The offset of the first ill-formed UTF-8 sequence at or after from (a
// well-formed sequence begins there), or std::string::npos when the rest of
// the text is well-formed. Reads the text without copying it.
std::size_t findIllFormedUtf8(const std::string& text, std::size_t from);

// The length of the well-formed UTF-8 sequence at text[at] (1 for an ASCII
// byte), or 0 when the bytes there are ill-formed: *pIllFormed is then the
// length of the maximal ill-formed part there, which repairUtf8 replaces by
// one U+FFFD. at is below the text's size.
std::size_t wellFormedUtf8Length(const std::string& text, std::size_t at, std::size_t* pIllFormed);

} // namespace string_utils
} // namespace core
} // namespace tavrind

#endif
