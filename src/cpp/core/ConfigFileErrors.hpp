/*
 * ConfigFileErrors.hpp
 *
 * The text with which the option reader reports a configuration file that
 * the option library refused. The library's own texts quote the line or the
 * value, and any line may hold a secret (a token) that is known to be one
 * only once the file has parsed; this text names the line number and the
 * key instead, never a value. Pure functions; any thread.
 */
#ifndef CORE_CONFIG_FILE_ERRORS_HPP
#define CORE_CONFIG_FILE_ERRORS_HPP

#include <exception>
#include <string>

#include <boost/program_options/options_description.hpp>

namespace tavrind {
namespace core {
namespace program_options {

// What is wrong with the file's text, as the exception that parsing or
// storing it threw tells: "line N: " and what the line's key has, or the
// exception's own text when it is none of the library's (which quote no
// value of the file).
std::string configFileErrorText(const std::string& text,
                                const boost::program_options::options_description& options,
                                const std::exception& error);

} // namespace program_options
} // namespace core
} // namespace tavrind

#endif
