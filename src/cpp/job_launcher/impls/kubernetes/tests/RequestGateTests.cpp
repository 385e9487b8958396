#include <job_launcher/impls/kubernetes/client/RequestGate.hpp>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

// Requests entered by name into a gate, small unless given (3 places, at
// most 2 for background work and 1 kept for it while it waits); each started
// one keeps its pass until the test ends it.
class GateRecorder
{
public:
   explicit GateRecorder(boost::asio::io_context& io)
      : GateRecorder(std::make_shared<RequestGate>(io, 3, 2, 1))
   {}
   explicit GateRecorder(const std::shared_ptr<RequestGate>& gate) : gate(gate) {}

   void enter(const std::string& name, RequestGate::Priority priority, bool followUp = false)
   {
      gate->enter(
         RequestGate::Order{priority, followUp},
         [this, name](const RequestGate::PassPtr& pass) {
            started.push_back(name);
            passes[name] = pass;
         },
         [this, name](const core::Error& error) {
            refused.push_back(name);
            EXPECT_EQ(ECANCELED, error.getCode());
            EXPECT_TRUE(error.isExpected());
         });
   }

   // The request's outcome has arrived.
   void finish(const std::string& name)
   {
      RequestGate::PassPtr pass = passes.at(name);
      passes.erase(name);
      pass->release();
   }

   std::shared_ptr<RequestGate> gate;
   std::vector<std::string> started;
   std::vector<std::string> refused;
   std::map<std::string, RequestGate::PassPtr> passes;
};

TEST(RequestGateTest, PromptRequestsGoFirstAndBackgroundWorkLeavesThemAPlace)
{
   boost::asio::io_context io;
   GateRecorder gate(io);
   for (const char* name : {"prune-1", "prune-2", "prune-3", "prune-4"})
      gate.enter(name, RequestGate::Priority::Background);
   // Background work takes its two places; the third stays free.
   EXPECT_EQ(std::vector<std::string>({"prune-1", "prune-2"}), gate.started);
   gate.enter("submit-1", RequestGate::Priority::Prompt);
   gate.enter("submit-2", RequestGate::Priority::Prompt);
   gate.enter("submit-3", RequestGate::Priority::Prompt);
   EXPECT_EQ(3u, gate.gate->inFlight());
   EXPECT_EQ(4u, gate.gate->waiting());

   // A freed background place goes to the prompt requests waiting, in their
   // order, before any background one beyond its share.
   gate.finish("prune-1");
   gate.finish("submit-1");
   EXPECT_EQ(std::vector<std::string>({"prune-1", "prune-2", "submit-1", "submit-2", "submit-3"}),
             gate.started);

   // With no prompt request left, background work takes up to its share
   // again; a follow-up of work under way goes before new work.
   gate.finish("submit-2");
   EXPECT_EQ("prune-3", gate.started.back());
   gate.enter("prune-1-next", RequestGate::Priority::Background, true);
   gate.finish("prune-2");
   EXPECT_EQ("prune-1-next", gate.started.back());
   // Background work holds its two places: the third waits for the launcher.
   gate.finish("submit-3");
   EXPECT_EQ("prune-1-next", gate.started.back());
   EXPECT_EQ(2u, gate.gate->inFlight());
   gate.enter("submit-4", RequestGate::Priority::Prompt);
   EXPECT_EQ("submit-4", gate.started.back());
   EXPECT_EQ(3u, gate.gate->mostInFlight());
   EXPECT_EQ(1u, gate.gate->waiting());
   EXPECT_TRUE(gate.refused.empty());
}

TEST(RequestGateTest, BackgroundWorkFinishesWhilePromptRequestsNeverStopWaiting)
{
   boost::asio::io_context io;
   GateRecorder gate(io);
   std::vector<std::string> prompts;
   const auto enterPrompt = [&gate, &prompts] {
      prompts.push_back("submit-" + std::to_string(prompts.size() + 1));
      gate.enter(prompts.back(), RequestGate::Priority::Prompt);
   };
   for (int i = 0; i < 4; ++i)
      enterPrompt();
   // A prune of three steps, each entered once the one before has ended, and
   // a job fetch.
   gate.enter("prune-1", RequestGate::Priority::Background);
   gate.enter("fetch", RequestGate::Priority::Background);
   const std::map<std::string, std::string> followUps = {{"prune-1", "prune-2"},
                                                         {"prune-2", "prune-3"}};
   std::vector<std::string> backgroundDone;
   std::size_t promptsDone = 0;
   for (int round = 0; round < 12; ++round)
   {
      std::vector<std::string> background;
      for (const auto& pass : gate.passes)
      {
         if (pass.first.rfind("submit-", 0) != 0)
            background.push_back(pass.first);
      }
      // Beyond its share, background work still leaves the places to the
      // launcher's requests waiting.
      ASSERT_LE(background.size(), 1u);
      for (const std::string& name : background)
      {
         gate.finish(name);
         backgroundDone.push_back(name);
         auto next = followUps.find(name);
         if (next != followUps.end())
            gate.enter(next->second, RequestGate::Priority::Background, true);
      }
      // The oldest launcher request ends and another comes: one always waits.
      for (const std::string& name : prompts)
      {
         if (gate.passes.count(name))
         {
            gate.finish(name);
            ++promptsDone;
            break;
         }
      }
      enterPrompt();
      ASSERT_EQ(0u, gate.passes.count(prompts.back()));
      ASSERT_EQ(3u, gate.gate->inFlight());
   }
   EXPECT_EQ(std::vector<std::string>({"prune-1", "fetch", "prune-2", "prune-3"}), backgroundDone);
   // The launcher's requests kept moving too.
   EXPECT_EQ(12u, promptsDone);
   EXPECT_TRUE(gate.refused.empty());
}

TEST(RequestGateTest, WaitingBackgroundWorkTakesTwoOfTheSixteenPlacesFromPromptRequests)
{
   boost::asio::io_context io;
   GateRecorder gate(std::make_shared<RequestGate>(io));
   std::vector<std::string> prompts;
   for (std::size_t i = 0; i <= RequestGate::kLimit; ++i)
   {
      prompts.push_back("submit-" + std::to_string(i));
      gate.enter(prompts.back(), RequestGate::Priority::Prompt);
   }
   for (const char* name : {"prune-1", "prune-2", "prune-3"})
      gate.enter(name, RequestGate::Priority::Background);
   ASSERT_EQ(RequestGate::kLimit, gate.started.size());

   // The first two places freed go to background work, the next to the
   // launcher's request waiting.
   for (std::size_t i = 0; i < 3; ++i)
      gate.finish(prompts[i]);
   EXPECT_EQ(std::vector<std::string>({"prune-1", "prune-2", prompts.back()}),
             std::vector<std::string>(gate.started.end() - 3, gate.started.end()));
   EXPECT_EQ(1u, gate.gate->waiting());
}

TEST(RequestGateTest, AStopRefusesEachWaitingRequestOnceAndLaterOnesPosted)
{
   boost::asio::io_context io;
   GateRecorder gate(io);
   for (const char* name : {"a", "b", "c", "d", "e"})
      gate.enter(name, RequestGate::Priority::Prompt);
   gate.enter("f", RequestGate::Priority::Background);
   gate.gate->stop();
   EXPECT_EQ(std::vector<std::string>({"d", "e", "f"}), gate.refused);
   EXPECT_EQ(0u, gate.gate->waiting());

   // In flight ones run to their end; their places start nothing more.
   gate.finish("a");
   gate.enter("late", RequestGate::Priority::Prompt);
   EXPECT_EQ(3u, gate.refused.size());
   io.run();
   EXPECT_EQ(std::vector<std::string>({"d", "e", "f", "late"}), gate.refused);
   EXPECT_EQ(std::vector<std::string>({"a", "b", "c"}), gate.started);
}

TEST(RequestGateTest, APassDroppedWithoutItsOutcomeFreesItsPlaceOnly)
{
   boost::asio::io_context io;
   GateRecorder gate(io);
   for (const char* name : {"a", "b", "c", "d"})
      gate.enter(name, RequestGate::Priority::Prompt);
   // As when a client goes with its handlers: nothing starts on that thread.
   gate.passes.erase("a");
   EXPECT_EQ(2u, gate.gate->inFlight());
   EXPECT_EQ(3u, gate.started.size());
   // The next outcome starts the one waiting.
   gate.finish("b");
   EXPECT_EQ("d", gate.started.back());
   gate.passes.clear();
   EXPECT_EQ(0u, gate.gate->inFlight());
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
