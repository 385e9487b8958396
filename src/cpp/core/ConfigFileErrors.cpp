#include "ConfigFileErrors.hpp"

#include <sstream>
#include <vector>

#include <boost/algorithm/string/trim.hpp>
#include <boost/program_options/errors.hpp>

namespace po = boost::program_options;

namespace tavrind {
namespace core {
namespace program_options {

namespace {

// A line that the option library reads as an option, or that it refuses.
struct OptionLine
{
   int number;
   // With the prefix of its section. For a refused line, the name that its
   // first characters would make; it is named only when it is declared.
   std::string key;
   bool refused;
};

bool isKeyCharacter(char c)
{
   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.';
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
      line = boost::algorithm::trim_copy(line.substr(0, line.find('#')));
      if (line.empty())
         continue;
      if (line.front() == '[' && line.back() == ']')
      {
         prefix = line.substr(1, line.size() - 2);
         if (!prefix.empty() && prefix.back() != '.')
            prefix += '.';
         continue;
      }
      const std::size_t equals = line.find('=');
      if (equals != std::string::npos)
      {
         lines.push_back(
            {number, prefix + boost::algorithm::trim_copy(line.substr(0, equals)), false});
         continue;
      }
      std::size_t end = 0;
      while (end < line.size() && isKeyCharacter(line[end]))
         ++end;
      lines.push_back({number, prefix + line.substr(0, end), true});
   }
   return lines;
}

// "line N: " of the occurrence-th line that sets the key (1 for the first),
// or nothing when there is none.
std::string lineOfKey(const std::vector<OptionLine>& lines, const std::string& key, int occurrence)
{
   for (const OptionLine& line : lines)
   {
      if (!line.refused && line.key == key && --occurrence == 0)
         return "line " + std::to_string(line.number) + ": ";
   }
   return std::string();
}

std::string refusedLineText(const std::vector<OptionLine>& lines,
                            const po::options_description& options)
{
   for (const OptionLine& line : lines)
   {
      if (!line.refused)
         continue;
      const std::string at = "line " + std::to_string(line.number) + ": ";
      if (!line.key.empty() && options.find_nothrow(line.key, false) != nullptr)
         return at + "option '" + line.key + "' has no '=' before its value";
      return at + "the line is not key=value";
   }
   return "a line is not key=value";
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

   const std::string key = named->get_option_name();
   const std::vector<OptionLine> lines = optionLines(text);
   if (dynamic_cast<const po::multiple_occurrences*>(&error) != nullptr)
      return lineOfKey(lines, key, 2) + error.what();
   if (dynamic_cast<const po::validation_error*>(&error) != nullptr)
      return lineOfKey(lines, key, 1) + "the value of option '" + key + "' is invalid";
   return lineOfKey(lines, key, 1) + error.what();
}

} // namespace program_options
} // namespace core
} // namespace tavrind
