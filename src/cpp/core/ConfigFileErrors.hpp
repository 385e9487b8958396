/*
 * ConfigFileErrors.hpp
 *
 * The texts with which the option reader reports a configuration file or a
 * command line that the option library refused, and a token that the
 * file's comment rule would cut, which the library takes silently. The
 * library's own texts quote the line, the key or the value, and any line
 * may hold a secret (a token pasted alone, wrapped onto the next line, or
 * written with a colon for the "="), known to be one only once the file has
 * parsed. These texts name the line number, and a key only when it is a
 * declared option or looks like an option name (lower-case letters, digits
 * and "-", at most 64 characters, beginning with a letter); never a value.
 * Pure functions; any thread.
 */
#ifndef CORE_CONFIG_FILE_ERRORS_HPP
#define CORE_CONFIG_FILE_ERRORS_HPP

#include <exception>
#include <set>
#include <string>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/options_description.hpp>

namespace tavrind {
namespace core {
namespace program_options {

// What is wrong with the file's text, as the exception that parsing or
// storing it threw tells: "line N: " and what the line has, or the
// exception's own text when it is none of the library's (which quote no
// value of the file).
std::string configFileErrorText(const std::string& text,
                                const boost::program_options::options_description& options,
                                const std::exception& error);

// What is wrong with the first line of the text that sets one of the token
// options with a "#" in its value or where its value begins, or empty when
// no line does: the library would take the text before the "#" as the
// token. A "#" after the value and white space starts a comment, as
// everywhere: a token holds no white space.
std::string tokenCutByCommentText(const std::string& text,
                                  const std::set<std::string>& tokenOptions);

// What is wrong with the command line, as the library's exception tells,
// without the value of an option or the text of an argument that names
// none.
std::string commandLineErrorText(const boost::program_options::error& error);

} // namespace program_options
} // namespace core
} // namespace tavrind

#endif
