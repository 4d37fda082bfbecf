/*
 * Exercises Channel's handoff rules: an unbuffered Send blocks until a Receive takes its value, a
 * stopped Send withdraws it, a closed buffered channel still drains what it holds, and TrySend
 * refuses rather than waits.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvix::base {
namespace {

TEST(ChannelTest, UnbufferedSendWaitsForTheReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(1));
    sent = true;
  });
  // The pause gives the sender time to block, so a false flag shows Send did not return without a
  // receiver.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 1);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, StoppedSendWithdrawsItsOffer) {
  Channel<int> ch;
  std::stop_source src;
  std::jthread sender([&] { EXPECT_FALSE(ch.Send(1, src.get_token())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  src.request_stop();
  sender.join();
  // The withdrawn offer is gone, so a later receiver finds nothing instead of the stale 1.
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChannelTest, BufferedAndClose) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  ch.Close();
  EXPECT_FALSE(ch.Send(3));
  EXPECT_EQ(ch.Receive(), 1);  // what was buffered is still delivered
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  std::stop_source src;
  src.request_stop();
  Channel<int> empty;
  // The stop is already requested and the channel is empty, so Receive returns nullopt at once
  // instead of waiting.
  EXPECT_EQ(empty.Receive(src.get_token()), std::nullopt);
}

TEST(ChannelTest, TrySendNeverWaits) {
  Channel<bool> signal(1);
  EXPECT_TRUE(signal.TrySend(true));
  EXPECT_FALSE(signal.TrySend(true));  // coalesced into the pending one
  EXPECT_EQ(signal.TryReceive(), true);
  EXPECT_EQ(signal.TryReceive(), std::nullopt);
  EXPECT_TRUE(signal.TrySend(false));
  signal.Close();
  EXPECT_FALSE(signal.TrySend(true));
  Channel<int> unbuffered;
  // With capacity 0 the buffer is always full, so TrySend on an unbuffered channel always fails.
  EXPECT_FALSE(unbuffered.TrySend(1));
}

}  // namespace
}  // namespace orvix::base
