/*
 * Builds text for a POSIX shell, and argument lists. The free functions quote one word, join two
 * commands, or wrap one in parentheses with a redirection; they only return text and run nothing.
 * ShellCommand grows a single string, putting a space before each argument, while ShellArgs
 * collects separate entries and adds no quotes. In both, the escape mode is state that the caller
 * streams in, and it affects only what is appended after it.
 */
#include <core/system/ShellUtils.hpp>

#include <algorithm>

#include <boost/algorithm/string/replace.hpp>

#include <core/StringUtils.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/SafeConvert.hpp>

namespace tavrind {
namespace core {
namespace shell_utils {

namespace {

const FilePath s_nullDevice("/dev/null");

bool isAsciiLetters(const std::string& text)
{
   return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
   });
}

std::string parenthesized(const std::string& command, const std::string& redirection)
{
   // The parentheses make the redirection cover the whole command: for "a; b" the output of a is
   // redirected too, not just that of b.
   return "(" + command + ")" + redirection;
}

// The builder's operator for each item in order.
template<typename Builder, typename Item>
Builder& appendEach(Builder& builder, const std::vector<Item>& items)
{
   for (const Item& item : items)
      builder << item;
   return builder;
}

} // anonymous namespace

std::string escape(const std::string& text)
{
   // Inside single quotes only the quote itself is special, so each one closes the string, adds a
   // double-quoted quote and reopens it: it's becomes 'it'"'"'s', and empty text becomes ''.
   return "'" + boost::algorithm::replace_all_copy(text, "'", "'\"'\"'") + "'";
}

std::string escape(const FilePath& path)
{
   return escape(string_utils::utf8ToSystem(path.getAbsolutePath()));
}

std::string joinSequentially(const std::string& a, const std::string& b)
{
   return a + "; " + b;
}

std::string joinOnSuccess(const std::string& a, const std::string& b)
{
   return a + " && " + b;
}

std::string joinWithFallback(const std::string& a, const std::string& b)
{
   // Grouping both sides keeps operators inside a or b from combining with the ||.
   return "(" + a + ") || (" + b + ")";
}

std::string joinWithPipe(const std::string& a, const std::string& b)
{
   return a + " | " + b;
}

std::string redirectStdErrToStdOut(const std::string& command)
{
   return parenthesized(command, " 2>&1");
}

std::string discardAllOutput(const std::string& command)
{
   // Standard output must be redirected first, since 2>&1 copies whatever it points to at that
   // moment.
   return parenthesized(command, " > /dev/null 2>&1");
}

std::string discardStdErr(const std::string& command)
{
   return parenthesized(command, " 2> /dev/null");
}

std::string readStdInFromNull(const std::string& command)
{
   return parenthesized(command, " < /dev/null");
}

const FilePath& nullDevice()
{
   return s_nullDevice;
}

// A name made of letters only, such as lsof, stays bare; /bin/ls contains slashes and is quoted.
ShellCommand::ShellCommand(const std::string& program)
   : command_(isAsciiLetters(program) ? program : escape(program))
{}

ShellCommand& ShellCommand::operator<<(EscapeMode mode)
{
   escapeMode_ = mode;
   return *this;
}

ShellCommand& ShellCommand::operator<<(const std::string& arg)
{
   command_ += " " + escapeArgument(arg);
   return *this;
}

ShellCommand& ShellCommand::operator<<(int arg)
{
   command_ += " " + safe_convert::numberToString(arg);
   return *this;
}

ShellCommand& ShellCommand::operator<<(const FilePath& path)
{
   // Paths are quoted whatever the mode is; the mode matters for string arguments only.
   command_ += " " + escape(path);
   return *this;
}

ShellCommand& ShellCommand::operator<<(const std::vector<std::string>& args)
{
   return appendEach(*this, args);
}

ShellCommand& ShellCommand::operator<<(const std::vector<FilePath>& paths)
{
   return appendEach(*this, paths);
}

std::string ShellCommand::escapeArgument(const std::string& arg) const
{
   return escapeMode_ == EscapeEverything ? escape(arg) : arg;
}

ShellArgs& ShellArgs::operator<<(EscapeMode mode)
{
   escapeMode_ = mode;
   return *this;
}

ShellArgs& ShellArgs::operator<<(const std::string& arg)
{
   args_.push_back(arg);
   return *this;
}

ShellArgs& ShellArgs::operator<<(int arg)
{
   args_.push_back(safe_convert::numberToString(arg));
   return *this;
}

ShellArgs& ShellArgs::operator<<(const FilePath& path)
{
   const std::string& absolute = path.getAbsolutePath();
   // Entries stay unquoted in either mode; here the mode only decides whether the path is
   // converted to the system encoding.
   args_.push_back(escapeMode_ == EscapeEverything ? string_utils::utf8ToSystem(absolute)
                                                   : absolute);
   return *this;
}

ShellArgs& ShellArgs::operator<<(const std::vector<std::string>& args)
{
   return appendEach(*this, args);
}

ShellArgs& ShellArgs::operator<<(const std::vector<FilePath>& paths)
{
   return appendEach(*this, paths);
}

} // namespace shell_utils
} // namespace core
} // namespace tavrind
