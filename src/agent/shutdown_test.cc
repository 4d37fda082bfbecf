/*
 * Checks the shutdown table: stops run in enum order whatever the registration order, a repeated
 * step chains, only the first Run acts, a late registration runs immediately, and each step has a
 * message.
 */
#include "agent/shutdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvix::agent {
namespace {

using ::testing::ElementsAre;

TEST(ShutdownSequenceTest, RunsWhatWasRegisteredInTheTableOrderOnce) {
  ShutdownSequence seq;
  std::vector<std::string> ran;
  // Registered in build order, which is not the shutdown order.
  seq.Register(ShutdownStep::kScheduler, [&] { ran.push_back("scheduler"); });
  seq.Register(ShutdownStep::kGrpcConnection, [&] { ran.push_back("connection"); });
  seq.Register(ShutdownStep::kCancelContext, [&] { ran.push_back("cancel"); });
  seq.Register(ShutdownStep::kRegistration, [&] { ran.push_back("registration"); });
  seq.Register(ShutdownStep::kRegistration, [&] { ran.push_back("registration task"); });

  EXPECT_TRUE(seq.Run());
  EXPECT_FALSE(seq.Run()) << "a second shutdown does nothing";
  // "cancel" comes first because kCancelContext precedes kScheduler in the enum. The two
  // kRegistration stops keep their registration order, and kGrpcConnection, registered second,
  // runs last.
  EXPECT_THAT(
      ran, ElementsAre("cancel", "scheduler", "registration", "registration task", "connection"));
}

TEST(ShutdownSequenceTest, AStopRegisteredAfterTheShutdownRunsAtOnce) {
  ShutdownSequence seq;
  ASSERT_TRUE(seq.Run());
  bool stopped = false;
  // The sequence has already run above, so Register calls the stop synchronously and stopped is
  // true on return.
  seq.Register(ShutdownStep::kSluiceProxy, [&] { stopped = true; });
  EXPECT_TRUE(stopped);
}

TEST(ShutdownSequenceTest, EveryStepHasItsMessage) {
  for (int i = 0; i < static_cast<int>(ShutdownStep::kCount); ++i) {
    EXPECT_FALSE(ShutdownStepMessage(static_cast<ShutdownStep>(i)).empty()) << i;
  }
}

}  // namespace
}  // namespace orvix::agent
