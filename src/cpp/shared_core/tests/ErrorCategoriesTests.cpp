/*
 * Checks how errno values, standard codes and Boost exceptions become Error objects, and how lock
 * failures and failed assertions reach the log. The conversion tests compare code, category name,
 * message, cause and properties for each overload. The tests that log collect the records in a
 * capture or a destination of their own and search them for the expected text. All of them use
 * kHere as the location where one must be passed, which lets a log record be compared with its
 * location included.
 */
#include <shared_core/ErrorCategories.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/assert.hpp>
#include <boost/interprocess/exceptions.hpp>

#include <gtest/gtest.h>

#include <test_support/AssertionWatch.hpp>
#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace core {
namespace {

using test::ScopedLogCapture;

// Signature, file and line; a log record shows them as "void here() here.cpp:7".
const ErrorLocation kHere("void here()", "here.cpp", 7);

// The wording of errno texts belongs to the C library, so expected strings are built from it
// rather than written out.
std::string cText(int value)
{
   return std::strerror(value);
}

TEST(SystemErrorTest, IntFormsUseTheSystemCategory)
{
   const Error cause = unknownError("inner", kHere);
   // The order matters, as the checks after the loop go by index: plain, with cause, with
   // description, with both.
   const Error forms[] = {
      systemError(ENOENT, kHere),
      systemError(ENOENT, cause, kHere),
      systemError(ENOENT, "what went wrong", kHere),
      systemError(ENOENT, "what went wrong", cause, kHere),
   };
   for (const Error& error : forms)
   {
      EXPECT_EQ("system error 2 (" + cText(ENOENT) + ")", error.getSummary());
      EXPECT_EQ(kHere, error.getLocation());
   }
   // A description is stored as a property while a cause is kept apart, so only the forms given a
   // description have one.
   EXPECT_TRUE(forms[0].getProperties().empty());
   EXPECT_EQ(cause, forms[1].getCause());
   EXPECT_EQ((Error::Properties{{"description", "what went wrong"}}), forms[2].getProperties());
   EXPECT_EQ("what went wrong", errorDescription(forms[2]));
   EXPECT_EQ(cause, forms[3].getCause());
   EXPECT_EQ("what went wrong", forms[3].getProperty("description"));

   // Code 0 means success, so the result tests false even though a location was given.
   EXPECT_FALSE(systemError(0, kHere));
}

TEST(SystemErrorTest, StandardCodeAndExceptionForms)
{
   // make_error_code puts this in the generic category, so the expected name is taken from the
   // code itself and not assumed to be "system".
   const std::error_code code = std::make_error_code(std::errc::permission_denied);
   const std::system_error exception(code, "opening the file");
   const Error cause = unknownError("inner", kHere);

   const Error fromCode[] = {
      systemError(code, kHere),
      systemError(code, cause, kHere),
      systemError(code, "described", kHere),
      systemError(code, "described", cause, kHere),
   };
   for (const Error& error : fromCode)
   {
      EXPECT_EQ(code.value(), error.getCode());
      EXPECT_EQ(code.category().name(), error.getName());
      EXPECT_EQ(code.message(), error.getMessage());
   }
   EXPECT_EQ(cause, fromCode[1].getCause());
   EXPECT_EQ("described", fromCode[2].getProperty("description"));
   EXPECT_EQ(cause, fromCode[3].getCause());
   // The cause must not show up among the properties; the description is the only one.
   EXPECT_EQ(1u, fromCode[3].getProperties().size());

   const Error fromException[] = {
      systemError(exception, kHere),
      systemError(exception, cause, kHere),
      systemError(exception, "described", kHere),
      systemError(exception, "described", cause, kHere),
   };
   for (const Error& error : fromException)
   {
      EXPECT_EQ(code.value(), error.getCode());
      EXPECT_EQ(code.category().name(), error.getName());
      // what() combines the text given to the exception with the code's message, so this differs
      // from the message of the plain code forms above.
      EXPECT_EQ(std::string(exception.what()), error.getMessage());
   }
   EXPECT_EQ(cause, fromException[1].getCause());
   EXPECT_EQ("described", fromException[2].getProperty("description"));
   EXPECT_EQ(cause, fromException[3].getCause());
}

TEST(SystemErrorTest, SystemCallAndUnknownErrors)
{
   Error withMessage = systemCallError("open", EACCES, "not allowed", kHere);
   EXPECT_EQ("system", withMessage.getName());
   EXPECT_EQ(EACCES, withMessage.getCode());
   EXPECT_EQ("open: not allowed", withMessage.getMessage());

   Error withText = systemCallError("read", EBADF, kHere);
   // Without a message of its own, the error takes the system's text for the code, again behind
   // the name of the call.
   EXPECT_EQ("read: " + cText(EBADF), withText.getMessage());
   EXPECT_EQ(EBADF, withText.getCode());

   // An empty message still gives code 1, so the result does not turn into the success value 0.
   for (const std::string& message : {std::string(), std::string("any text")})
   {
      Error error = unknownError(message, kHere);
      EXPECT_EQ(1, error.getCode());
      EXPECT_EQ("UnknownError", error.getName());
      EXPECT_EQ(message, error.getMessage());
   }
   const Error cause = systemError(EIO, kHere);
   EXPECT_EQ(cause, unknownError("outer", cause, kHere).getCause());
}

TEST(ErrorCategoryTest, InterprocessMessages)
{
   const boost::system::error_category& category = boost::interprocess::interprocess_category();
   EXPECT_STREQ("interprocess", category.name());
   // Codes are compared by the identity of their category, so each call has to return the same
   // object.
   EXPECT_EQ(&category, &boost::interprocess::interprocess_category());

   // Samples from both ends of the known kinds: 19 still has its own text, while 20 and the
   // negative values fall back to "Unknown error".
   const std::pair<int, const char*> cases[] = {
      {0, "No error"},       {1, "System error"},   {2, "Library generated error"},
      {5, "IO error"},       {15, "Lock error"},    {19, "Corrupted error"},
      {20, "Unknown error"}, {-1, "Unknown error"}, {-100, "Unknown error"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, category.message(c.first)) << c.first;
}

TEST(ErrorCategoryTest, ThreadMessagesIgnoreTheValue)
{
   const boost::system::error_category& category = boost::thread_error::thread_category();
   EXPECT_STREQ("thread", category.name());
   for (int value : {0, 1, 2, -5, 1000})
      EXPECT_EQ("Thread resource error", category.message(value));
}

TEST(ErrorCategoryTest, ExceptionsBecomeCodes)
{
   using boost::interprocess::interprocess_exception;

   // An exception of the kind system_error stands for a native error, so its code goes to the
   // system category. Other kinds, such as busy_error below, keep their own number in the
   // interprocess category.
   const boost::system::error_code native = boost::interprocess::ec_from_exception(
      interprocess_exception(boost::interprocess::error_info(boost::interprocess::system_error)));
   EXPECT_EQ(&boost::system::system_category(), &native.category());

   const boost::system::error_code kind = boost::interprocess::ec_from_exception(
      interprocess_exception(boost::interprocess::error_info(boost::interprocess::busy_error)));
   EXPECT_EQ(8, kind.value());
   EXPECT_STREQ("interprocess", kind.category().name());
   EXPECT_EQ("Busy error", kind.message());

   const boost::system::error_code thread =
      boost::thread_error::ec_from_exception(boost::thread_resource_error(EAGAIN, "ignored"));
   // The EAGAIN in the exception is dropped and the value is 1, which is why the log record in
   // LockSiteTest reads "thread error 1".
   EXPECT_EQ(1, thread.value());
   EXPECT_STREQ("thread", thread.category().name());
}

// A mutex whose lock fails the way the thread library reports a lack of
// resources.
struct FailingMutex
{
   void lock() { throw boost::thread_resource_error(EAGAIN, "no resources"); }
   // Nothing to release, since lock always throws; the member exists so that the type can serve as
   // a mutex.
   void unlock() {}
};

TEST(LockSiteTest, ResourceErrorIsLoggedAndTheWorkSkipped)
{
   ScopedLogCapture capture;
   FailingMutex mutex;
   bool ran = false;
   // The exception must not escape: runLocked logs it, skips the action and answers false.
   EXPECT_FALSE(runLocked(mutex, kHere, [&] { ran = true; }));
   EXPECT_FALSE(ran);

   const std::vector<std::string> lines = capture.lines();
   ASSERT_EQ(1u, lines.size());
   // The search starts at "]" to pass over the start of the record. The location appears twice
   // because kHere is both where the error arose and where it was logged.
   EXPECT_NE(std::string::npos,
             lines[0].find("] ERROR thread error 1 (Thread resource error); OCCURRED AT "
                           "void here() here.cpp:7; LOGGED FROM: void here() here.cpp:7\n"))
      << lines[0];
}

TEST(LockSiteTest, ActionRunsUnderTheLock)
{
   std::mutex mutex;
   bool ownedPlain = false;
   bool ownedPassed = false;
   EXPECT_TRUE(runLocked(mutex, kHere, [&] {
      // Calling try_lock on a std::mutex that the same thread already owns is undefined, so a
      // second thread does the probing.
      std::thread other([&] {
         ownedPlain = !mutex.try_lock();
         // A successful probe makes the other thread the owner; it has to unlock, or the mutex
         // would stay locked for the checks that follow.
         if (!ownedPlain)
            mutex.unlock();
      });
      // Joining inside the action keeps the probe within the time the lock is held and makes its
      // write to ownedPlain visible here.
      other.join();
   }));
   // An action may also take the lock itself as a parameter; it must arrive already owned.
   EXPECT_TRUE(runLocked(
      mutex, kHere, [&](std::unique_lock<std::mutex>& lock) { ownedPassed = lock.owns_lock(); }));
   EXPECT_TRUE(ownedPlain);
   EXPECT_TRUE(ownedPassed);
   // Succeeds only if both calls released the mutex when they returned.
   EXPECT_TRUE(mutex.try_lock());
   mutex.unlock();
}

TEST(AssertionTest, FailedAssertionsWarnAndContinue)
{
   ScopedLogCapture capture;
   test::ExpectedAssertions expected;
   bool continued = false;
   // The record quotes the source text of the condition, so changing this expression means
   // changing the expected string below.
   BOOST_ASSERT(1 + 1 == 3);
   BOOST_ASSERT_MSG(false, "with a reason");
   continued = true;
   EXPECT_TRUE(continued);
   EXPECT_EQ(2, expected.count());

   const std::vector<test::RecordingLogDestination::Entry> entries =
      capture.destination().entries();
   ASSERT_EQ(2u, entries.size());
   EXPECT_EQ(log::LogLevel::WARNING, entries[0].level);
   EXPECT_NE(std::string::npos, entries[0].line.find("] WARNING ASSERTION FAILED: 1 + 1 == 3; "
                                                     "LOGGED FROM: "))
      << entries[0].line;
   // The record has to name this source file, the place of the assertion, and not that of the
   // handler.
   EXPECT_NE(std::string::npos, entries[0].line.find(__FILE__));
   EXPECT_NE(
      std::string::npos,
      entries[1].line.find("] WARNING ASSERTION FAILED: false - with a reason; LOGGED FROM: "))
      << entries[1].line;
}

// A destination whose own write fails an assertion, as a broken lock
// primitive inside the logger would.
class AssertingDestination : public test::RecordingLogDestination
{
public:
   AssertingDestination() : RecordingLogDestination(1001, log::LogLevel::DEBUG) {}

   void writeLog(log::LogLevel level, const std::string& line) override
   {
      // Fails while the outer assertion is being logged. Were this one logged in the same way, it
      // would call writeLog again without end.
      BOOST_ASSERT_MSG(false, "inside the logger");
      RecordingLogDestination::writeLog(level, line);
   }
};

TEST(AssertionTest, AnAssertionInsideLoggingDoesNotRecurse)
{
   test::ExpectedAssertions expected;
   auto destination = std::make_shared<AssertingDestination>();
   log::addLogDestination(destination);
   BOOST_ASSERT(false);
   // Removed before the checks so that later records do not reach it; the local shared pointer
   // keeps it alive for reading its lines.
   log::removeLogDestination(destination->getId());

   const std::vector<std::string> lines = destination->lines();
   // Only the outer assertion is recorded: the inner one adds no line and does not stop the outer
   // one from being stored.
   ASSERT_EQ(1u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].find("ASSERTION FAILED: false;")) << lines[0];
}

} // anonymous namespace
} // namespace core
} // namespace tavrind
