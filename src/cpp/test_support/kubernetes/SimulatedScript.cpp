/*
 * Turns a container's command and arguments into the steps that a simulated container plays. The
 * words of both are joined, then either split by a small shell tokenizer (the text after `-c`) or
 * taken as one statement. Two readers work on the resulting statements: one makes print, wait and
 * exit steps, the other only looks for an ignored SIGTERM. Nothing is executed and no state is
 * kept, so both read the container afresh on each call.
 */
#include "SimulatedScript.hpp"

#include <cstdlib>

namespace tavrind {
namespace test {
namespace kubernetes {

namespace json = core::json;

namespace {

std::string baseName(const std::string& path)
{
   size_t slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> stringsOf(const json::Object& container, const std::string& member)
{
   std::vector<std::string> strings;
   auto found = container.find(member);
   if (found == container.end() || !found->getValue().isArray())
      return strings;
   json::Array values = found->getValue().getArray();
   for (const json::Value& value : values)
      if (value.isString())
         strings.push_back(value.getString());
   return strings;
}

// A number of seconds, "2" or "0.25"; none for anything else.
bool readSeconds(const std::string& text, std::chrono::milliseconds* wait)
{
   // The character check keeps out signs, exponents and words such as "inf" that strtod would
   // accept; "1.2.3" passes it, but strtod stops at the second dot and the end check refuses it.
   if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
      return false;
   char* end = nullptr;
   double seconds = std::strtod(text.c_str(), &end);
   if (*end != '\0' || seconds > 86400)
      return false;
   *wait = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
   return true;
}

} // namespace

std::vector<std::vector<std::string>> readStatements(const std::string& text)
{
   // The last statement is always the open one. endStatement adds a new one only when that has
   // words, so blank lines and ";;" leave no empty statements.
   std::vector<std::vector<std::string>> statements(1);
   std::string word;
   // Tells an empty quoted word from no word: `trap '' TERM` gives three words, the second empty.
   bool inWord = false;
   char quote = 0;
   auto endWord = [&] {
      if (inWord)
         statements.back().push_back(word);
      word.clear();
      inWord = false;
   };
   auto endStatement = [&] {
      endWord();
      if (!statements.back().empty())
         statements.emplace_back();
   };
   for (size_t i = 0; i < text.size(); ++i)
   {
      char c = text[i];
      if (quote)
      {
         if (c == quote)
            quote = 0;
         else if (quote == '"' && c == '\\' && i + 1 < text.size() &&
                  (text[i + 1] == '"' || text[i + 1] == '\\'))
            word += text[++i];
         else
            word += c;
      }
      else if (c == '\'' || c == '"')
      {
         quote = c;
         inWord = true;
      }
      else if (c == ';' || c == '\n' || (c == '&' && i + 1 < text.size() && text[i + 1] == '&'))
      {
         endStatement();
         // Steps over the second "&"; a single "&" is an ordinary character of a word.
         i += c == '&';
      }
      else if (c == ' ' || c == '\t' || c == '\r')
         endWord();
      else
      {
         word += c;
         inWord = true;
      }
   }
   endStatement();
   // After endStatement the open statement is empty, so this drops no words, and every statement
   // returned has at least one.
   statements.pop_back();
   return statements;
}

namespace {

// The statements of the container's command and arguments.
std::vector<std::vector<std::string>> containerStatements(const json::Object& container)
{
   std::vector<std::string> words = stringsOf(container, "command");
   for (const std::string& argument : stringsOf(container, "args"))
      words.push_back(argument);

   std::vector<std::vector<std::string>> statements;
   std::string shell = words.empty() ? std::string() : baseName(words[0]);
   // Only the word after `-c` is read. Other command lines are not split, so the arguments "echo",
   // "a;b" print "a;b".
   if ((shell == "sh" || shell == "bash") && words.size() >= 3 && words[1] == "-c")
      statements = readStatements(words[2]);
   else if (!words.empty())
      statements.push_back(words);
   return statements;
}

} // namespace

std::vector<ScriptStep> containerScript(const json::Object& container)
{
   std::vector<ScriptStep> steps;
   for (const std::vector<std::string>& statement : containerStatements(container))
   {
      std::string program = baseName(statement[0]);
      ScriptStep step;
      if (program == "echo")
      {
         for (size_t i = 1; i < statement.size(); ++i)
            step.output += (i > 1 ? " " : "") + statement[i];
         step.output += "\n";
      }
      else if (program == "sleep" && statement.size() == 2 && readSeconds(statement[1], &step.wait))
         step.kind = ScriptStep::Kind::Wait;
      else if (program == "exit")
      {
         step.kind = ScriptStep::Kind::Exit;
         // Keeps the low eight bits, as a process's exit status does: 256 becomes 0 and -1 becomes
         // 255.
         step.exitCode = statement.size() > 1 ? std::atoi(statement[1].c_str()) & 255 : 0;
      }
      else
         continue;
      steps.push_back(step);
   }
   return steps;
}

bool ignoresSigterm(const json::Object& container)
{
   for (const std::vector<std::string>& statement : containerStatements(container))
   {
      // `trap '' SIGNAL...`: an empty action ignores the signals named.
      if (statement.size() < 3 || baseName(statement[0]) != "trap" || !statement[1].empty())
         continue;
      // Several signals may be named, so `trap '' INT TERM` counts too.
      for (size_t i = 2; i < statement.size(); ++i)
      {
         if (statement[i] == "TERM" || statement[i] == "SIGTERM" || statement[i] == "15")
            return true;
      }
   }
   return false;
}

} // namespace kubernetes
} // namespace test
} // namespace tavrind
