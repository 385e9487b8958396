#include "ConfigFileErrors.hpp"

#include <sstream>
#include <vector>

#include <boost/algorithm/string/trim.hpp>

namespace po = boost::program_options;

namespace tavrind {
namespace core {
namespace program_options {

namespace {

// Longer names are no option of any program here; a pasted secret often is.
constexpr std::size_t kMaxShownNameLength = 64;

// A line that the option library reads as an option, or that it refuses.
struct OptionLine
{
   int number;
   // "name." after a "[name]" line, as the library prefixes the keys with it.
   std::string prefix;
   // The text before the "=", trimmed; empty for a refused line.
   std::string key;
   // The option-name characters that the line begins with: a declared
   // option followed by a colon or a space is a line that lost its "=".
   std::string leadingName;
   bool refused;
   // A "#" cut the line within its value or where the value begins: not
   // after the value and white space.
   bool valueCutByComment;
};

bool isKeyCharacter(char c)
{
   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.';
}

// Whether a name that no option declares may be repeated in an error: one
// that an operator could have meant as an option name. Secrets are mixed
// case, or hold ".", "_", "+", "/" or ":".
bool looksLikeOptionName(const std::string& name)
{
   if (name.empty() || name.size() > kMaxShownNameLength || name[0] < 'a' || name[0] > 'z')
      return false;
   for (char c : name)
   {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
         return false;
   }
   return true;
}

// As the library trims keys and values.
bool isLineSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\r';
}

bool isDeclared(const po::options_description& options, const std::string& name)
{
   return !name.empty() && options.find_nothrow(name, false) != nullptr;
}

// The lines as the library's configuration-file parser takes them: "#"
// starts a comment, blank lines are skipped, "[name]" prefixes the keys that
// follow with "name.", and every other line must be key=value.
std::vector<OptionLine> optionLines(const std::string& text)
{
   std::vector<OptionLine> lines;
   std::istringstream stream(text);
   std::string line;
   std::string prefix;
   for (int number = 1; std::getline(stream, line); ++number)
   {
      const std::size_t hash = line.find('#');
      const std::string beforeComment = line.substr(0, hash);
      line = boost::algorithm::trim_copy(beforeComment);
      if (line.empty())
         continue;
      if (line.front() == '[' && line.back() == ']')
      {
         prefix = line.substr(1, line.size() - 2);
         if (!prefix.empty() && prefix.back() != '.')
            prefix += '.';
         continue;
      }
      std::size_t end = 0;
      while (end < line.size() && isKeyCharacter(line[end]))
         ++end;
      const std::size_t equals = line.find('=');
      const bool refused = equals == std::string::npos;
      const bool valueCutByComment =
         hash != std::string::npos && !refused &&
         (boost::algorithm::trim_copy(line.substr(equals + 1)).empty() ||
          !isLineSpace(beforeComment.back()));
      lines.push_back(
         {number, prefix,
          refused ? std::string() : boost::algorithm::trim_copy(line.substr(0, equals)),
          line.substr(0, end), refused, valueCutByComment});
   }
   return lines;
}

std::string lineNumberText(const OptionLine& line)
{
   return "line " + std::to_string(line.number) + ": ";
}

// What is wrong with a line whose key no option declares, or that has no
// "=", naming nothing of it past a name that looks like an option's.
std::string undeclaredLineText(const OptionLine& line, const po::options_description& options)
{
   const std::string at = lineNumberText(line);
   const std::string leading = line.prefix + line.leadingName;
   if (line.leadingName != line.key && isDeclared(options, leading))
      return at + "option '" + leading + "' has no '=' before its value";
   if (line.refused)
      return at + "the line is not key=value";
   const std::string section =
      line.prefix.empty() ? std::string() : line.prefix.substr(0, line.prefix.size() - 1);
   if ((section.empty() || looksLikeOptionName(section)) && looksLikeOptionName(line.key))
      return at + "unrecognised option '" + line.prefix + line.key + "'";
   return at + "the line is not an option of this file";
}

// The occurrence-th line that sets the key (1 for the first), or null.
const OptionLine* lineOfKey(const std::vector<OptionLine>& lines, const std::string& key,
                            int occurrence)
{
   for (const OptionLine& line : lines)
   {
      if (!line.refused && line.prefix + line.key == key && --occurrence == 0)
         return &line;
   }
   return nullptr;
}

std::string lineNumberOfKey(const std::vector<OptionLine>& lines, const std::string& key,
                            int occurrence)
{
   const OptionLine* line = lineOfKey(lines, key, occurrence);
   return line != nullptr ? lineNumberText(*line) : std::string();
}

std::string refusedLineText(const std::vector<OptionLine>& lines,
                            const po::options_description& options)
{
   for (const OptionLine& line : lines)
   {
      if (line.refused)
         return undeclaredLineText(line, options);
   }
   return "a line is not key=value";
}

std::string undeclaredKeyText(const std::vector<OptionLine>& lines, const std::string& key,
                              const po::options_description& options)
{
   const OptionLine* line = lineOfKey(lines, key, 1);
   return line != nullptr ? undeclaredLineText(*line, options)
                          : "a line is not an option of this file";
}

} // anonymous namespace

std::string configFileErrorText(const std::string& text, const po::options_description& options,
                                const std::exception& error)
{
   if (dynamic_cast<const po::invalid_config_file_syntax*>(&error) != nullptr)
      return refusedLineText(optionLines(text), options);

   const auto* named = dynamic_cast<const po::error_with_option_name*>(&error);
   if (named == nullptr)
      return error.what();

   // The library's texts quote the key (an unknown one may be a secret) or
   // the value; each text here is made from a declared name only.
   const std::string key = named->get_option_name();
   const std::vector<OptionLine> lines = optionLines(text);
   if (!isDeclared(options, key))
      return undeclaredKeyText(lines, key, options);
   if (dynamic_cast<const po::multiple_occurrences*>(&error) != nullptr)
      return lineNumberOfKey(lines, key, 2) + "option '" + key +
             "' cannot be specified more than once";
   if (dynamic_cast<const po::validation_error*>(&error) != nullptr)
      return lineNumberOfKey(lines, key, 1) + "the value of option '" + key + "' is invalid";
   return lineNumberOfKey(lines, key, 1) + "option '" + key + "' could not be read";
}

std::string tokenCutByCommentText(const std::string& text,
                                  const std::set<std::string>& tokenOptions)
{
   for (const OptionLine& line : optionLines(text))
   {
      const std::string key = line.prefix + line.key;
      if (line.valueCutByComment && tokenOptions.count(key) != 0)
      {
         return lineNumberText(line) + "option '" + key +
                "' has a '#' in or at the start of its value, where this file's comments "
                "begin, so the token would be cut there; no place takes a token with a '#' "
                "safely (this file cuts it, the command line shows it to every local user): "
                "use a token without one, and write a comment after the token only with white "
                "space before its '#'";
      }
   }
   return std::string();
}

std::string commandLineErrorText(const po::error& error)
{
   const auto* named = dynamic_cast<const po::error_with_option_name*>(&error);
   if (named == nullptr)
      return error.what();

   // "--name" as written: for an unknown or ambiguous option the library
   // quotes the whole argument, with any value after its "=".
   const std::string written = named->get_option_name();
   const std::string option = written.substr(0, written.find('='));
   const std::size_t nameStart = option.find_first_not_of('-');
   const bool showable =
      nameStart != std::string::npos && looksLikeOptionName(option.substr(nameStart));
   if (dynamic_cast<const po::error_with_no_option_name*>(&error) != nullptr)
   {
      if (!showable)
         return "an argument of the command line is not an option of this program";
      if (dynamic_cast<const po::ambiguous_option*>(&error) != nullptr)
         return "option '" + option + "' is ambiguous";
      return "unrecognised option '" + option + "'";
   }
   if (dynamic_cast<const po::validation_error*>(&error) != nullptr)
      return "the value of option '" + option + "' is invalid";
   return error.what();
}

} // namespace program_options
} // namespace core
} // namespace tavrind
