/*
 * FakeLauncher.hpp
 *
 * The launcher's side of the plugin channel, for tests: starts a plugin
 * program with pipes on its standard input, output and error, writes framed
 * or raw bytes to it, collects the framed messages it writes (each whole
 * payload in arrival order) and its standard error text, and waits for it to
 * exit, every wait bounded by a time-out. Framing here is written
 * independently of the program's own so that the two check each other.
 *
 * Used by one test thread; two reader threads of its own fill the message
 * queue and the error text; mutex_ guards what they share with it (the
 * messages, the partial frame, the error text, the flags, the output
 * descriptor once started). The destructor kills a child still running and
 * joins the readers.
 */
#ifndef TEST_SUPPORT_FAKE_LAUNCHER_HPP
#define TEST_SUPPORT_FAKE_LAUNCHER_HPP

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrind {
namespace test {

class FakeLauncher
{
public:
   FakeLauncher();
   ~FakeLauncher();
   FakeLauncher(const FakeLauncher&) = delete;
   FakeLauncher& operator=(const FakeLauncher&) = delete;

   // Starts the program with the arguments (argv[0] is the path) and the
   // test's environment plus the "NAME=value" texts given; false when it
   // cannot be started.
   bool start(const std::string& path, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment = {});

   pid_t pid() const { return pid_; }

   // Called before start: the plugin's standard output is read in the given
   // sizes in turn with a pause after each read, so that the plugin's writes
   // fill the pipe and come back partial anywhere. The pipe starts at one
   // page (unless setOutputPipeSize says otherwise); the plugin may raise it.
   void readOutputSlowly(const std::vector<size_t>& readSizes, std::chrono::microseconds pause);

   // Called before start: the capacity the launcher gives the pipe of the
   // plugin's standard output; start fails when the system refuses it.
   void setOutputPipeSize(int bytes) { outputPipeBytes_ = bytes; }

   // The capacity of that pipe now (the plugin may have changed it), or -1
   // once the output is closed.
   int outputPipeSize();

   // After start: stops taking the plugin's output (at most one read more
   // completes), so that the pipe fills and the plugin's writes wait; and
   // takes it again.
   void pauseOutput();
   void resumeOutput();

   // Called before start: the child runs this after the fork and before the
   // exec (so it may only make system calls), and exits 125 without running
   // the program when it returns false.
   void setChildSetUp(const std::function<bool()>& setUp) { childSetUp_ = setUp; }

   // The 4-byte big-endian length followed by the payload.
   static std::string frame(const std::string& payload);

   // Writes a frame of the payload / the bytes as given; false when the
   // plugin's input is closed or broken.
   bool send(const std::string& payload);
   bool sendRaw(const std::string& bytes);

   // Closes the plugin's standard input (end of input for the plugin).
   void closeInput();

   // Stops reading and closes the launcher's end of the plugin's standard
   // output, so that the plugin's next write fails.
   void closeOutput();

   // The next whole message, or false when none arrived within the time.
   bool nextMessage(std::string* payload,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

   // Waits until `count` messages are queued; false on time-out.
   bool waitForMessages(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

   // Messages queued but not yet taken.
   size_t pendingMessages();

   // True when the plugin closed its standard output with no partial frame
   // left over.
   bool outputClosedCleanly();

   // Waits until the standard error text contains the text.
   bool waitForStderr(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
   std::string stderrText();

   // Waits for the plugin to exit; false on time-out. The status is the
   // waitpid status. After a true result stderrText holds everything the
   // plugin wrote (unless the time-out ran out first: a later call, also
   // after the exit was seen, waits for the rest up to its own time-out).
   bool waitForExit(int* status, std::chrono::milliseconds timeout = std::chrono::seconds(10));

   void sendSignal(int signal);

private:
   std::function<bool()> childSetUp_;

   void readOutput();
   void readErrors();
   // A byte on the wake pipe: close the output, or look at the pause again.
   void wakeReader(char reason);

   pid_t pid_;
   int inputFd_;
   int outputFd_;
   int errorFd_;
   int wakeFds_[2];
   std::vector<size_t> readSizes_;
   std::chrono::microseconds readPause_;
   int outputPipeBytes_;
   std::thread outputReader_;
   std::thread errorReader_;

   std::mutex mutex_;
   std::condition_variable changed_;
   std::deque<std::string> messages_;
   std::string partial_;
   bool outputClosed_;
   bool outputPaused_;
   std::string errors_;
   bool errorsClosed_;
   bool exited_;
   int status_;
};

} // namespace test
} // namespace tavrind

#endif
