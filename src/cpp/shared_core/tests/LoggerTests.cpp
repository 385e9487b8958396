/*
 * Exercises the process-wide logger: line text, routing by section and level, registering and
 * removing destinations, threading, and redaction. Most LoggerTest cases register a recording
 * destination under an id of their own, log through the free functions and compare what was
 * recorded using isLine. Logger state outlives a single test, so the program id is set before a
 * capture starts; a change of id logs a warning that the capture would otherwise count.
 * LoggerGateTest cases need a logger without earlier registrations, so they hand their body to
 * inFreshProcess, which turns the returned bool into an exit code.
 */
#include <shared_core/Logger.hpp>

#include <atomic>
#include <ctime>
#include <future>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/function.hpp>

#include <gtest/gtest.h>

#include <shared_core/ILogDestination.hpp>
#include <shared_core/RedactedTexts.hpp>
#include <test_support/Latch.hpp>
#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace core {
namespace log {
namespace {

using test::Latch;
using test::RecordingLogDestination;
using test::ScopedLogCapture;

// Matches stamps such as "07 Mar 2024 09:05:60"; the seconds part accepts a leading 6 so that a
// leap second still passes. The month names are English, so the stamp has to be produced under a
// locale that spells them this way.
const char* const kTimePattern =
   "[0-3][0-9] (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
   "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]";

// Puts a backslash before each regex metacharacter so expected text is matched literally:
// "b.cpp:40" becomes "b\.cpp:40". Without it, the brackets in " [launcher] " would be read as a
// character class and the parentheses of "void g()" as a group.
std::string escapeForRegex(const std::string& text)
{
   static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
   // In the replacement format "$&" stands for the matched character, while the backslash before
   // it is copied as it is.
   return std::regex_replace(text, special, R"(\$&)");
}

// True when the line is a time stamp followed by exactly the rest.
bool isLine(const std::string& line, const std::string& rest)
{
   // regex_match has to consume the whole string, so the rest must include the closing newline,
   // and any extra text before or after the line makes the check fail.
   return std::regex_match(line, std::regex(std::string(kTimePattern) + escapeForRegex(rest)));
}

// The current UTC time as the log line writes it.
std::string utcNowText()
{
   std::time_t now = std::time(nullptr);
   std::tm utc{};
   // gmtime_r fills the local struct instead of the static buffer that gmtime shares between
   // callers, which matters in a program that also runs threads.
   gmtime_r(&now, &utc);
   char text[32];
   // The text is 20 characters long plus the terminator, so it fits the 32-byte buffer.
   std::strftime(text, sizeof(text), "%d %b %Y %H:%M:%S", &utc);
   return text;
}

TEST(LoggerTest, LineFormat)
{
   setProgramId("launcher");
   ScopedLogCapture capture(LogLevel::DEBUG, 1100);
   const ErrorLocation g("void g()", "src/cpp/b.cpp", 40);

   struct Case
   {
      std::function<void()> log;
      std::string rest;
   };
   const Case cases[] = {
      {[&] { logWarningMessage("disk almost full", g); },
       " [launcher] WARNING disk almost full; LOGGED FROM: void g() src/cpp/b.cpp:40\n"},
      {[&] { logErrorMessage("e;rror", g); },
       " [launcher] ERROR e;rror; LOGGED FROM: void g() src/cpp/b.cpp:40\n"},
      {[&] { logInfoMessage("info", ErrorLocation("void h(int; int)", "h;.cpp", 3)); },
       " [launcher] INFO info; LOGGED FROM: void h(int  int) h .cpp:3\n"},
      {[&] { logDebugMessage("no place", ErrorLocation("void z()", "z.cpp", 0)); },
       " [launcher] DEBUG no place\n"},
      {[&] { logErrorMessage("plain"); }, " [launcher] ERROR plain\n"},
      {[&] { logWarningMessage("plain"); }, " [launcher] WARNING plain\n"},
      {[&] { logInfoMessage("plain"); }, " [launcher] INFO plain\n"},
      {[&] { logDebugMessage("plain"); }, " [launcher] DEBUG plain\n"},
      {[&] { logDebugMessage("two\nlines"); }, " [launcher] DEBUG two\nlines\n"},
   };

   for (const Case& c : cases)
   {
      // Drops the previous case's line, so that the count of one below applies to this case alone.
      capture.destination().clear();
      // The clock is read on both sides of the call because the second may tick over in between;
      // the stamp may then equal either reading.
      const std::string before = utcNowText();
      c.log();
      const std::string after = utcNowText();
      const std::vector<std::string> lines = capture.lines();
      ASSERT_EQ(1u, lines.size()) << c.rest;
      EXPECT_TRUE(isLine(lines[0], c.rest)) << lines[0];
      // The stamp has a fixed width, so the length of the reference text cuts it off exactly.
      const std::string stamp = lines[0].substr(0, before.size());
      EXPECT_TRUE(stamp == before || stamp == after) << stamp << " not " << before;
   }
}

// A message with a section reaches the destinations of that section and no others. The "gamma"
// line has no destination here and does not fall back to the default section, which is why
// defaults still holds a single line.
TEST(LoggerTest, MessagesGoOnlyToTheirSection)
{
   setProgramId("routing");
   ScopedLogCapture defaults(LogLevel::DEBUG, 1110);
   ScopedLogCapture alpha(LogLevel::DEBUG, 1111, "alpha");
   ScopedLogCapture beta(LogLevel::DEBUG, 1112, "beta");

   logInfoMessage("to defaults");
   logWarningMessage("to alpha", "alpha");
   logDebugMessage("to beta", "beta", ErrorLocation("f", "f.cpp", 1));
   logErrorMessage("to nobody", "gamma", ErrorLocation());
   logInfoMessage("to alpha again", "alpha");

   ASSERT_EQ(1u, defaults.lines().size());
   EXPECT_TRUE(isLine(defaults.lines()[0], " [routing] INFO to defaults\n"));
   ASSERT_EQ(2u, alpha.lines().size());
   EXPECT_TRUE(isLine(alpha.lines()[0], " [routing] WARNING to alpha\n"));
   EXPECT_TRUE(isLine(alpha.lines()[1], " [routing] INFO to alpha again\n"));
   ASSERT_EQ(1u, beta.lines().size());
   EXPECT_TRUE(isLine(beta.lines()[0], " [routing] DEBUG to beta; LOGGED FROM: f f.cpp:1\n"));
}

// A line that gets past the logger's shared gate is still filtered by the destination. With its
// own level at WARNING, the capture keeps the warning and the error and drops the debug and info
// lines, whatever level earlier tests have opened the gate to.
TEST(LoggerTest, DestinationsOwnLevelsStillApply)
{
   ScopedLogCapture warnings(LogLevel::WARNING, 1120);
   logDebugMessage("too detailed");
   logInfoMessage("too detailed");
   logWarningMessage("kept");
   logErrorMessage("kept");
   EXPECT_EQ(2u, warnings.lines().size());
}

// Appends its id to a shared record, or throws when asked to.
class OrderedDestination : public ILogDestination
{
public:
   OrderedDestination(unsigned int id, std::vector<unsigned int>* order, bool throws = false)
      : ILogDestination(LogLevel::DEBUG), id_(id), order_(order), throws_(throws)
   {}
   unsigned int getId() const override { return id_; }
   void refresh() override {}
   void writeLog(LogLevel, const std::string&) override
   {
      if (throws_)
         throw std::runtime_error("cannot write");
      order_->push_back(id_);
   }

private:
   unsigned int id_;
   std::vector<unsigned int>* order_;
   bool throws_;
};

TEST(LoggerTest, DestinationsReceiveLinesInIdOrder)
{
   std::vector<unsigned int> order;
   // Registered out of order on purpose: the record must come back as 1130, 1131, 1132, which
   // shows that the id decides the order and not the time of registration.
   for (unsigned int id : {1132u, 1130u, 1131u})
      addLogDestination(std::make_shared<OrderedDestination>(id, &order), "ordered");
   logInfoMessage("line", "ordered");
   // Removal comes before the vector goes out of scope, because the destinations hold a pointer to
   // it.
   for (unsigned int id : {1130u, 1131u, 1132u})
      removeLogDestination(id, "ordered");
   EXPECT_EQ((std::vector<unsigned int>{1130, 1131, 1132}), order);
}

// Destinations are served in id order, so 1140 throws before 1141 has its turn. The logger
// swallows the exception and gives up on the line, leaving the record empty even though 1141
// itself would have written it.
TEST(LoggerTest, AThrowingDestinationCostsTheLineButNotTheCaller)
{
   std::vector<unsigned int> order;
   addLogDestination(std::make_shared<OrderedDestination>(1140, &order, true), "throwing");
   addLogDestination(std::make_shared<OrderedDestination>(1141, &order), "throwing");
   EXPECT_NO_THROW(logErrorMessage("lost", "throwing"));
   EXPECT_NO_THROW(logError(unknownError("lost too", ERROR_LOCATION)));
   // Removal without a section covers named sections too, so this clears the registration made
   // under "throwing".
   removeLogDestination(1140);
   removeLogDestination(1141);
   EXPECT_TRUE(order.empty());
}

// An id is unique within a section: the second object with id 1150 is refused and the first stays.
// The refusal is reported as a DEBUG line to the default section, even when the clash is in "sec",
// so first records both notices around the ordinary message.
TEST(LoggerTest, DuplicateRegistrationKeepsTheFirst)
{
   setProgramId("dup");
   auto first = std::make_shared<RecordingLogDestination>(1150, LogLevel::DEBUG);
   auto second = std::make_shared<RecordingLogDestination>(1150, LogLevel::DEBUG);
   addLogDestination(first);
   addLogDestination(second);
   logInfoMessage("after");

   // Registering the same object in another section is no duplicate and logs nothing; the next
   // call, with the id now taken in "sec", causes the third line.
   addLogDestination(first, "sec");
   addLogDestination(second, "sec");
   removeLogDestination(1150);

   ASSERT_EQ(3u, first->lines().size());
   EXPECT_TRUE(isLine(first->lines()[0],
                      " [dup] DEBUG Attempted to register a log destination that has already "
                      "been registered with id 1150\n"));
   EXPECT_TRUE(isLine(first->lines()[1], " [dup] INFO after\n"));
   EXPECT_TRUE(isLine(first->lines()[2],
                      " [dup] DEBUG Attempted to register a log destination that has already "
                      "been registered with id 1150 to section sec\n"));
   EXPECT_TRUE(second->lines().empty());
}

// Removal without a section takes the id out of the default section and every named one. The
// second half checks the notices for removals that find nothing, which go to the default section
// and are read there by observer.
TEST(LoggerTest, RemovingEverywhereDropsEveryRegistration)
{
   setProgramId("remove");
   ScopedLogCapture observer(LogLevel::DEBUG, 1160);
   auto target = std::make_shared<RecordingLogDestination>(1161, LogLevel::DEBUG);
   addLogDestination(target);
   addLogDestination(target, "one");
   addLogDestination(target, "two");
   logInfoMessage("before", "one");
   EXPECT_EQ(1u, target->lines().size());

   removeLogDestination(1161);
   logInfoMessage("after");
   logInfoMessage("after", "one");
   logInfoMessage("after", "two");
   EXPECT_EQ(1u, target->lines().size());

   // Observer also sits in the default section and has recorded the plain "after" line, so it is
   // emptied before the notices are counted.
   observer.destination().clear();
   // Five calls follow but three notices are expected: 1161 is gone everywhere, gone from "one",
   // and 1999 was not in "three". Adding target to "three" and then removing it succeed silently.
   removeLogDestination(1161);
   removeLogDestination(1161, "one");
   addLogDestination(target, "three");
   removeLogDestination(1999, "three");
   removeLogDestination(1161, "three");

   const std::vector<std::string> lines = observer.lines();
   ASSERT_EQ(3u, lines.size());
   EXPECT_TRUE(isLine(lines[0], " [remove] DEBUG Attempted to unregister a log destination that "
                                "has not been registered with id 1161\n"));
   EXPECT_TRUE(isLine(lines[1], " [remove] DEBUG Attempted to unregister a log destination that "
                                "has not been registered to the specified section (one) with id "
                                "1161\n"));
   EXPECT_TRUE(isLine(lines[2], " [remove] DEBUG Attempted to unregister a log destination that "
                                "has not been registered to the specified section (three) with "
                                "id 1999\n"));
}

// Ten calls give five lines: the unexpected error is logged by each variant at its level, while
// the expected one is dropped by all five. A location given by the caller is added after the
// error's own OCCURRED AT part and does not replace it.
TEST(LoggerTest, ErrorsAreLoggedAsTheirFullTextUnlessExpected)
{
   setProgramId("errors");
   ScopedLogCapture capture(LogLevel::DEBUG, 1170);
   Error error("cat", 3, "broken", ErrorLocation("void f()", "f.cpp", 9));
   error.addProperty("path", "/x");
   const std::string text = "cat error 3 (broken) [path: /x]; OCCURRED AT void f() f.cpp:9";

   logError(error);
   logError(error, ErrorLocation("void caller()", "c.cpp", 2));
   logErrorAsWarning(error);
   logErrorAsInfo(error);
   logErrorAsDebug(error);

   Error expected = error;
   expected.setExpected();
   logError(expected);
   logError(expected, ErrorLocation("void caller()", "c.cpp", 2));
   logErrorAsWarning(expected);
   logErrorAsInfo(expected);
   logErrorAsDebug(expected);

   const std::vector<std::string> lines = capture.lines();
   ASSERT_EQ(5u, lines.size());
   EXPECT_TRUE(isLine(lines[0], " [errors] ERROR " + text + "\n"));
   EXPECT_TRUE(
      isLine(lines[1], " [errors] ERROR " + text + "; LOGGED FROM: void caller() c.cpp:2\n"));
   EXPECT_TRUE(isLine(lines[2], " [errors] WARNING " + text + "\n"));
   EXPECT_TRUE(isLine(lines[3], " [errors] INFO " + text + "\n"));
   EXPECT_TRUE(isLine(lines[4], " [errors] DEBUG " + text + "\n"));
}

// Setting the same id again is silent. A real change is logged before the new id takes effect, so
// the warning still has [first] in its prefix and the next line has [second].
TEST(LoggerTest, ChangingTheProgramIdWarnsWithTheOldId)
{
   setProgramId("first");
   ScopedLogCapture capture(LogLevel::DEBUG, 1180);
   setProgramId("first");
   setProgramId("second");
   logInfoMessage("later");

   const std::vector<std::string> lines = capture.lines();
   ASSERT_EQ(2u, lines.size());
   EXPECT_TRUE(isLine(lines[0], " [first] WARNING Changing the program id from first to second\n"))
      << lines[0];
   EXPECT_TRUE(isLine(lines[1], " [second] INFO later\n"));
}

// The action is run for each of the four calls, though two of them leave no line: the INFO
// destination ignores debug lines, and "unregistered" has no destination. Callers therefore pay
// for building the text, and its side effects happen, even when nothing is recorded.
TEST(LoggerTest, DebugFromActionAlwaysRunsTheAction)
{
   setProgramId("action");
   ScopedLogCapture infoOnly(LogLevel::INFO, 1190);
   ScopedLogCapture debugSection(LogLevel::DEBUG, 1191, "dbg");
   int calls = 0;
   auto action = [&] {
      ++calls;
      return std::string("built text");
   };
   const ErrorLocation here("void a()", "a.cpp", 5);

   logDebugFromAction(action, here);
   logDebugFromAction(action, here, "dbg");
   logDebugFromAction("dbg", action, ErrorLocation());
   logDebugFromAction(action, here, "unregistered");

   EXPECT_EQ(4, calls);
   EXPECT_TRUE(infoOnly.lines().empty());
   const std::vector<std::string> lines = debugSection.lines();
   ASSERT_EQ(2u, lines.size());
   EXPECT_TRUE(isLine(lines[0], " [action] DEBUG built text; LOGGED FROM: void a() a.cpp:5\n"));
   EXPECT_TRUE(isLine(lines[1], " [action] DEBUG built text\n"));

   // Exceptions from the action reach the caller, unlike those from a destination's writeLog,
   // which the logger absorbs. An empty boost::function behaves the same way, through boost's own
   // exception.
   EXPECT_THROW(logDebugFromAction([]() -> std::string { throw std::runtime_error("own"); }, here),
                std::runtime_error);
   EXPECT_THROW(logDebugFromAction(boost::function<std::string()>(), here),
                boost::bad_function_call);
}

// One refresh call covers the default section and named sections alike, and reaches each
// destination exactly once.
TEST(LoggerTest, RefreshReachesEveryDestination)
{
   ScopedLogCapture defaults(LogLevel::DEBUG, 1200);
   ScopedLogCapture sectioned(LogLevel::DEBUG, 1201, "refresh");
   refreshAllLogDestinations();
   EXPECT_EQ(1, defaults.destination().refreshCount());
   EXPECT_EQ(1, sectioned.destination().refreshCount());
}

// Formatting an error directly bypasses what logError does with expected errors: the entry is
// produced in full at ERROR level without a registered destination in this test. writeError puts
// the same text into a stream.
TEST(LoggerTest, ErrorAsLogEntryIgnoresGateAndExpectedFlag)
{
   setProgramId("entry");
   Error error("cat", 2, "m", ErrorLocation("void f()", "f.cpp", 1));
   error.setExpected();
   const std::string entry = errorAsLogEntry(error);
   EXPECT_TRUE(isLine(entry, " [entry] ERROR cat error 2 (m); OCCURRED AT void f() f.cpp:1\n"))
      << entry;

   std::ostringstream stream;
   writeError(error, stream);
   EXPECT_TRUE(
      isLine(stream.str(), " [entry] ERROR cat error 2 (m); OCCURRED AT void f() f.cpp:1\n"));
}

// Blocks inside writeLog until released, to hold a line in progress.
class BlockingDestination : public ILogDestination
{
public:
   BlockingDestination() : ILogDestination(LogLevel::DEBUG) {}
   unsigned int getId() const override { return 1210; }
   void refresh() override {}
   void writeLog(LogLevel, const std::string&) override
   {
      entered.countDown();
      release.waitFor();
      finished = true;
   }

   Latch entered{1};
   Latch release{1};
   std::atomic<bool> finished{false};
};

// removeLogDestination must not return while another thread is still inside the destination's
// writeLog; otherwise a caller could tear down what the destination uses during a write. The
// writer is parked inside writeLog first, then removal starts on a second thread.
TEST(LoggerTest, RemovalWaitsForLinesInProgress)
{
   auto destination = std::make_shared<BlockingDestination>();
   addLogDestination(destination, "blocking");
   auto writer = std::async(std::launch::async, [] { logInfoMessage("held", "blocking"); });
   // Removal may start only after the write is known to be in progress; otherwise it could win the
   // race and finish at once.
   ASSERT_TRUE(destination->entered.waitFor());

   // Declared before the future that uses it: a future from std::async waits for its task when
   // destroyed, so the flag outlives the remover even if an assertion returns early.
   std::atomic<bool> removed{false};
   auto remover = std::async(std::launch::async, [&] {
      removeLogDestination(1210, "blocking");
      removed = true;
   });
   // A timeout is the wanted result here, as it shows removal is still waiting on the held line.
   EXPECT_EQ(std::future_status::timeout, remover.wait_for(std::chrono::milliseconds(200)));
   EXPECT_FALSE(removed);

   destination->release.countDown();
   ASSERT_EQ(std::future_status::ready, remover.wait_for(std::chrono::seconds(10)));
   // Checked after removal has returned, so a true value proves the write ran to its end first.
   EXPECT_TRUE(destination->finished);
   writer.get();
}

// Six writers log 300 lines each while another thread registers, renames, refreshes and removes
// for 200 rounds. The permanent capture must end with all 1800 lines, so none may be lost or
// doubled by the changes around it.
TEST(LoggerTest, ConcurrentLoggingAndRegistration)
{
   ScopedLogCapture capture(LogLevel::DEBUG, 1220, "busy");
   constexpr int kThreads = 6;
   constexpr int kLines = 300;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t)
   {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([t] {
         for (int i = 0; i < kLines; ++i)
            logInfoMessage("line " + std::to_string(t) + "/" + std::to_string(i), "busy");
      });
   }
   threads.emplace_back([] {
      for (int i = 0; i < 200; ++i)
      {
         addLogDestination(std::make_shared<RecordingLogDestination>(1221, LogLevel::DEBUG),
                           "busy");
         // Each change of id logs a warning, but to the default section, so it does not disturb
         // the count in "busy".
         setProgramId(i % 2 ? "odd" : "even");
         refreshAllLogDestinations();
         removeLogDestination(1221, "busy");
      }
   });
   for (std::thread& thread : threads)
      thread.join();
   EXPECT_EQ(static_cast<std::size_t>(kThreads * kLines), capture.lines().size());
}

// Cases that need a logger nobody has touched yet run in a new process of
// this test program (a threadsafe death test re-executes it).
void inFreshProcess(const std::function<bool()>& body)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_EXIT(std::exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Messages logged before the first registration are dropped and not stored for later delivery, so
// the new destination sees no call at all.
TEST(LoggerGateTest, NothingReachesDestinationsBeforeTheFirstRegistration)
{
   inFreshProcess([] {
      logErrorMessage("before");
      auto destination = std::make_shared<RecordingLogDestination>(1, LogLevel::DEBUG);
      addLogDestination(destination);
      return destination->callCount() == 0;
   });
}

// The gate is one level shared by all sections. callCount counts lines handed to the destination
// and lines() those it kept, so the pair tells a line stopped at the gate (0 calls) from one the
// destination ignored (1 call, no lines).
TEST(LoggerGateTest, TheGateIsTheMostDetailedLevelEverRegistered)
{
   inFreshProcess([] {
      auto info = std::make_shared<RecordingLogDestination>(1, LogLevel::INFO);
      addLogDestination(info);
      logDebugMessage("dropped by the gate");
      const bool gated = info->callCount() == 0;

      auto debug = std::make_shared<RecordingLogDestination>(2, LogLevel::DEBUG);
      // Registering a DEBUG destination in a named section opens the gate for the default section
      // as well.
      addLogDestination(debug, "section");
      logDebugMessage("passes the gate, ignored by the destination");
      const bool passed = info->callCount() == 1 && info->lines().empty();

      // Removal does not narrow the gate again: the INFO destination is handed one more debug line
      // and its count goes from 1 to 2.
      removeLogDestination(2, "section");
      logDebugMessage("the gate stays open");
      const bool stays = info->callCount() == 2;
      return gated && passed && stays;
   });
}

// Unlike the gate, this answer follows the current registrations: DEBUG in a named section does
// not count, and it turns false again once the last default DEBUG destination has gone.
TEST(LoggerGateTest, DebugIsEnabledOnlyWhileADefaultDestinationTakesIt)
{
   inFreshProcess([] {
      const bool offAtFirst = !isDebugLogEnabled();
      addLogDestination(std::make_shared<RecordingLogDestination>(1, LogLevel::INFO));
      addLogDestination(std::make_shared<RecordingLogDestination>(2, LogLevel::DEBUG), "section");
      const bool offForInfoAndSections = !isDebugLogEnabled();

      addLogDestination(std::make_shared<RecordingLogDestination>(3, LogLevel::DEBUG));
      addLogDestination(std::make_shared<RecordingLogDestination>(4, LogLevel::DEBUG));
      const bool on = isDebugLogEnabled();
      removeLogDestination(3);
      const bool onWhileOneIsLeft = isDebugLogEnabled();
      removeLogDestination(4);
      const bool offAfterTheLast = !isDebugLogEnabled();
      return offAtFirst && offForInfoAndSections && on && onWhileOneIsLeft && offAfterTheLast;
   });
}

// With no earlier id there is nothing to warn about, so the recorded lines hold just the message,
// already under the new id.
TEST(LoggerGateTest, TheFirstProgramIdIsSetWithoutAWarning)
{
   inFreshProcess([] {
      auto destination = std::make_shared<RecordingLogDestination>(1, LogLevel::DEBUG);
      addLogDestination(destination);
      setProgramId("initial");
      logInfoMessage("x");
      const std::vector<std::string> lines = destination->lines();
      return lines.size() == 1 && isLine(lines[0], " [initial] INFO x\n");
   });
}

// Covers the three ways text gets into a line: a plain message, the result of an action, and the
// message of an error.
TEST(LoggerTest, EveryLineShowsARegisteredSecretOnlyAsTheMarker)
{
   const std::string secret = "logger-line-secret-0123456789";
   addRedactedText(secret);
   ScopedLogCapture capture(LogLevel::DEBUG);
   logInfoMessage("token " + secret + " and again " + secret + ".");
   logDebugFromAction([&secret]() { return "Queueing response: {\"output\":\"" + secret + "\"}"; },
                      ErrorLocation());
   logError(Error("TestError", 1, "message with " + secret, ERROR_LOCATION));
   const std::vector<std::string> lines = capture.lines();
   ASSERT_EQ(3u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].find("token [REDACTED] and again [REDACTED]."))
      << lines[0];
   for (const std::string& line : lines)
   {
      // Looking for the first eight characters, "logger-l", also catches a secret that was only
      // partly replaced.
      EXPECT_EQ(std::string::npos, line.find(secret.substr(0, 8))) << line;
      EXPECT_NE(std::string::npos, line.find(kRedactedMarker)) << line;
   }
}

// loggableLength tells how much of a piece of text can be logged now. An end that matches the
// start of a registered secret has to wait, since the next piece might complete it and redaction
// would then miss both halves.
TEST(LoggerTest, APieceLogsOnlyWhatNoLaterPieceCanMakeASecret)
{
   const std::string secret = "piece-secret-longest-0123456789abcdef";
   addRedactedText(secret);
   // The secret has 37 characters, so the filler has 74. It is loggable in full, which shows that
   // the amount held back depends on what the text ends with and is not a fixed tail.
   const std::string filler(2 * secret.size(), '.');
   struct Case
   {
      std::string text;
      std::size_t loggable;
   };
   // Adding the first five characters, "piece", to the filler makes 79, of which 74 are loggable.
   // A whole secret followed by "pie" makes 40, of which 37 are loggable, because the finished
   // secret can already be redacted.
   for (const Case& c : std::vector<Case>{
           {"", 0},
           // Nothing in it can begin a secret: all of it goes now.
           {"short", 5},
           {filler, filler.size()},
           {filler + secret + "x", filler.size() + secret.size() + 1},
           // Its end may still become a secret, so it is held back.
           {filler + secret.substr(0, 5), filler.size()},
           {filler + secret.substr(0, secret.size() - 1), filler.size()},
           {"p", 0},
           // A whole secret is logged whole, and the start of the next held.
           {secret + secret.substr(0, 3), secret.size()},
        })
   {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(c.loggable, loggableLength(c.text));
   }
}

} // anonymous namespace
} // namespace log
} // namespace core
} // namespace tavrind
