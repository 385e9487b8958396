/*
 * ShellUtils.hpp
 *
 * Building command lines for "/bin/sh -c" safely: quoting a text or a path
 * as one shell word, joining two command texts, wrapping a command in
 * redirections, and two builders: ShellCommand accumulates one quoted
 * command text, ShellArgs a list of separate arguments for a direct exec.
 * Text in, text out: nothing here runs a process.
 *
 * The builders are plain values owned by their caller and used by one thread
 * at a time. nullDevice() is a process-wide constant made before main runs;
 * any thread may read it.
 */
#ifndef CORE_SYSTEM_SHELL_UTILS_HPP
#define CORE_SYSTEM_SHELL_UTILS_HPP

#include <string>
#include <vector>

namespace tavrind {
namespace core {

class FilePath;

namespace shell_utils {

enum EscapeMode
{
   // String arguments are quoted as one word each.
   EscapeEverything = 0,
   // String arguments are added verbatim, so "-d cwd" reaches the shell as
   // two words; paths stay quoted.
   EscapePathsOnly = 1
};

// The text in single quotes; each single quote inside becomes '"'"' (close
// the quotes, a quote inside double quotes, open them again).
std::string escape(const std::string& text);

// escape() of the path's absolute text in the system encoding.
std::string escape(const FilePath& path);

// a; b
std::string joinSequentially(const std::string& a, const std::string& b);
// a && b
std::string joinOnSuccess(const std::string& a, const std::string& b);
// (a) || (b)
std::string joinWithFallback(const std::string& a, const std::string& b);
// a | b
std::string joinWithPipe(const std::string& a, const std::string& b);

// (cmd) 2>&1
std::string redirectStdErrToStdOut(const std::string& command);
// (cmd) > /dev/null 2>&1
std::string discardAllOutput(const std::string& command);
// (cmd) 2> /dev/null
std::string discardStdErr(const std::string& command);
// (cmd) < /dev/null
std::string readStdInFromNull(const std::string& command);

// "/dev/null".
const FilePath& nullDevice();

class ShellCommand
{
public:
   // The program stays bare when it is made of ASCII letters only (so "lsof"
   // is looked up on PATH); anything else, a path or a name with a digit,
   // is quoted.
   explicit ShellCommand(const std::string& program);

   ShellCommand& operator<<(EscapeMode mode);

   // One space, then the argument quoted or verbatim by the escape mode.
   ShellCommand& operator<<(const std::string& arg);
   ShellCommand& operator<<(const char* arg) { return *this << std::string(arg); }

   // One space and the number in decimal; never quoted.
   ShellCommand& operator<<(int arg);

   // One space and the quoted absolute path, whatever the mode.
   ShellCommand& operator<<(const FilePath& path);

   ShellCommand& operator<<(const std::vector<std::string>& args);
   ShellCommand& operator<<(const std::vector<FilePath>& paths);

   std::string escapeArgument(const std::string& arg) const;

   const std::string& string() const { return command_; }
   operator std::string() const { return command_; }

private:
   std::string command_;
   EscapeMode escapeMode_ = EscapeEverything;
};

class ShellArgs
{
public:
   // Starts empty, in EscapeEverything.
   ShellArgs() = default;

   ShellArgs& operator<<(EscapeMode mode);

   // Appends the argument unchanged.
   ShellArgs& operator<<(const std::string& arg);
   ShellArgs& operator<<(const char* arg) { return *this << std::string(arg); }

   // Appends the number in decimal.
   ShellArgs& operator<<(int arg);

   // Appends the absolute path, in the system encoding under
   // EscapeEverything and unchanged under EscapePathsOnly.
   ShellArgs& operator<<(const FilePath& path);

   ShellArgs& operator<<(const std::vector<std::string>& args);
   ShellArgs& operator<<(const std::vector<FilePath>& paths);

   const std::vector<std::string>& args() const { return args_; }
   operator std::vector<std::string>() const { return args_; }

private:
   std::vector<std::string> args_;
   EscapeMode escapeMode_ = EscapeEverything;
};

} // namespace shell_utils
} // namespace core
} // namespace tavrind

#endif
