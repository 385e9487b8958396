/*
 * Drives SyslogDestination against a fake set of system log calls and compares what was opened,
 * written and closed. A line that passes the level check loses its prefix up to the first "] ",
 * has trailing whitespace cut and inner line breaks turned into "|||", and goes out with a syslog
 * priority; a terminal on standard error also gets the original line. The fake must outlive the
 * destination, which calls it again while being destroyed.
 */
#include <shared_core/system/SyslogDestination.hpp>

#include <syslog.h>

#include <gtest/gtest.h>

#include <test_support/StderrCapture.hpp>

namespace tavrind {
namespace core {
namespace system {
namespace {

using log::LogLevel;

// Records what the destination asks of the system log.
struct FakeSyslog
{
   struct Record
   {
      int priority;
      std::string text;
   };

   // Each function captures this, so the fake has to stay alive and at the same address as long as
   // a destination holds the calls.
   SyslogCalls calls()
   {
      SyslogCalls calls;
      calls.openLog = [this](const char* identifier, int options, int facility) {
         opens.push_back(identifier);
         this->options = options;
         this->facility = facility;
      };
      calls.writeLog = [this](int priority, const char* text) {
         records.push_back(Record{priority, text});
      };
      calls.closeLog = [this] { ++closes; };
      calls.stderrIsTerminal = [this] { return terminal; };
      return calls;
   }

   // Pointers rather than copies, so a test can compare the addresses passed to openLog and not
   // just the text.
   std::vector<const char*> opens;
   int options = -1;
   int facility = -1;
   int closes = 0;
   bool terminal = false;
   std::vector<Record> records;
};

TEST(SyslogDestinationTest, OpensRefreshesAndClosesTheSystemLog)
{
   FakeSyslog fake;
   {
      SyslogDestination destination(LogLevel::INFO, "my-program", fake.calls());
      EXPECT_EQ(1u, destination.getId());
      ASSERT_EQ(1u, fake.opens.size());
      EXPECT_STREQ("my-program", fake.opens[0]);
      EXPECT_EQ(LOG_PID | LOG_CONS, fake.options);
      EXPECT_EQ(3, fake.options);
      EXPECT_EQ(LOG_USER, fake.facility);
      EXPECT_EQ(0, fake.closes);

      destination.refresh();
      EXPECT_EQ(1, fake.closes);
      ASSERT_EQ(2u, fake.opens.size());
      // openlog keeps the pointer, so the same text must stay in place.
      EXPECT_EQ(fake.opens[0], fake.opens[1]);
      EXPECT_STREQ("my-program", fake.opens[1]);
   }
   // One close came from refresh and one from the destructor.
   EXPECT_EQ(2, fake.closes);
}

TEST(SyslogDestinationTest, TextAndPriorityTable)
{
   struct Case
   {
      LogLevel level;
      std::string line;
      int priority;
      std::string text;
   };
   const std::string prefix = "05 Mar 2024 14:07:09 [launcher] ";
   // Only a closing bracket followed by a space ends the prefix, and only the first one: "x]y" and
   // "[p]" before a line break stay, and so does "a] b]" after the real prefix. Levels without a
   // priority of their own, here OFF and -2, go out as LOG_INFO.
   const Case cases[] = {
      {LogLevel::ERROR, prefix + "ERROR disk full\n", LOG_ERR, "ERROR disk full"},
      {LogLevel::WARNING, prefix + "WARNING w\n", LOG_WARNING, "WARNING w"},
      {LogLevel::INFO, prefix + "INFO first\nsecond\n", LOG_INFO, "INFO first|||second"},
      {LogLevel::DEBUG, prefix + "DEBUG d", LOG_DEBUG, "DEBUG d"},
      {LogLevel::INFO, prefix + "INFO trailing  \n \n\t", LOG_INFO, "INFO trailing"},
      {LogLevel::INFO, "no prefix at all\n", LOG_INFO, "no prefix at all"},
      {LogLevel::INFO, "x]y no space after the bracket\n", LOG_INFO,
       "x]y no space after the bracket"},
      {LogLevel::INFO, prefix + "INFO a] b] kept\n", LOG_INFO, "INFO a] b] kept"},
      {LogLevel::INFO, "[p]\nwrapped\n", LOG_INFO, "[p]|||wrapped"},
      {LogLevel::INFO, "%s %n format text\n", LOG_INFO, "%s %n format text"},
      {LogLevel::OFF, prefix + "OFF passes every level test\n", LOG_INFO,
       "OFF passes every level test"},
      {static_cast<LogLevel>(-2), prefix + "odd level\n", LOG_INFO, "odd level"},
   };

   for (const Case& c : cases)
   {
      FakeSyslog fake;
      SyslogDestination destination(LogLevel::DEBUG, "p", fake.calls());
      destination.writeLog(c.level, c.line);
      ASSERT_EQ(1u, fake.records.size()) << c.line;
      EXPECT_EQ(c.priority, fake.records[0].priority) << c.line;
      EXPECT_EQ(c.text, fake.records[0].text) << c.line;
   }
}

TEST(SyslogDestinationTest, LinesAboveTheLevelAreIgnored)
{
   FakeSyslog fake;
   // With a terminal, a line that slipped through would also show up on standard error.
   fake.terminal = true;
   SyslogDestination destination(LogLevel::WARNING, "p", fake.calls());
   const std::string written = test::captureStderr([&] {
      destination.writeLog(LogLevel::INFO, "[p] INFO x\n");
      destination.writeLog(LogLevel::DEBUG, "[p] DEBUG x\n");
   });
   EXPECT_TRUE(fake.records.empty());
   EXPECT_EQ("", written);
}

TEST(SyslogDestinationTest, StandardErrorGetsTheLineOnlyWhenItIsATerminal)
{
   const std::string line = "05 Mar 2024 14:07:09 [p] ERROR two\nlines\n";
   for (bool terminal : {false, true})
   {
      FakeSyslog fake;
      fake.terminal = terminal;
      SyslogDestination destination(LogLevel::DEBUG, "p", fake.calls());
      const std::string written =
         test::captureStderr([&] { destination.writeLog(LogLevel::ERROR, line); });
      // The terminal copy keeps the time, the prefix and the line breaks; the system log gets its
      // record in both cases.
      EXPECT_EQ(terminal ? line : std::string(), written);
      EXPECT_EQ(1u, fake.records.size());
   }
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace tavrind
