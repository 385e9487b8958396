#include <core/system/EnvironmentOptions.hpp>

#include <algorithm>

namespace tavrind {
namespace core {
namespace system {

namespace {

Options::iterator findEntry(Options* pEnvironment, const std::string& name)
{
   return std::find_if(pEnvironment->begin(), pEnvironment->end(),
                       [&name](const Option& entry) { return entry.first == name; });
}

bool isWordCharacter(char c)
{
   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Replaces every non-overlapping occurrence of reference, scanning left to
// right; the inserted value is not scanned again. With wordEnd, an occurrence
// counts only when its last character is a word character and the character
// after it is not (an end-of-word boundary).
void replaceReferences(const std::string& reference, bool wordEnd, const std::string& value,
                       std::string* pText)
{
   if (wordEnd && !isWordCharacter(reference.back()))
      return;

   const std::string& text = *pText;
   std::string result;
   std::string::size_type copied = 0;
   std::string::size_type pos = text.find(reference);
   while (pos != std::string::npos)
   {
      std::string::size_type end = pos + reference.size();
      if (wordEnd && end < text.size() && isWordCharacter(text[end]))
      {
         pos = text.find(reference, pos + 1);
         continue;
      }
      result.append(text, copied, pos - copied);
      result.append(value);
      copied = end;
      pos = text.find(reference, end);
   }

   result.append(text, copied, std::string::npos);
   pText->swap(result);
}

} // anonymous namespace

std::string getenv(const Options& environment, const std::string& name)
{
   for (const Option& entry : environment)
   {
      if (entry.first == name)
         return entry.second;
   }
   return std::string();
}

void setenv(Options* pEnvironment, const std::string& name, const std::string& value)
{
   Options::iterator it = findEntry(pEnvironment, name);
   if (it != pEnvironment->end())
      it->second = value;
   else
      pEnvironment->push_back(Option(name, value));
}

void unsetenv(Options* pEnvironment, const std::string& name)
{
   pEnvironment->erase(std::remove_if(pEnvironment->begin(), pEnvironment->end(),
                                      [&name](const Option& entry) { return entry.first == name; }),
                       pEnvironment->end());
}

void addToPath(Options* pEnvironment, const std::string& path, bool prepend)
{
   std::string value = getenv(*pEnvironment, "PATH");
   addToPath(&value, path, prepend);
   setenv(pEnvironment, "PATH", value);
}

void addToPath(std::string* pPath, const std::string& path, bool prepend)
{
   if (pPath->empty())
      *pPath = path;
   else if (prepend)
      *pPath = path + ":" + *pPath;
   else
      *pPath = *pPath + ":" + path;
}

std::string expandEnvironmentVariables(const Options& environment, const std::string& value)
{
   // Plain text search rather than regular expressions built from the names:
   // a value holding "$&", "$1" or "\" must arrive as written, and a name is
   // never read as pattern syntax.
   std::string result = value;
   for (const Option& entry : environment)
   {
      replaceReferences("$" + entry.first, true, entry.second, &result);
      replaceReferences("${" + entry.first + "}", false, entry.second, &result);
   }
   return result;
}

} // namespace system
} // namespace core
} // namespace tavrind
