/*
 * Tests chunk merging, the byte cap, restarts, acknowledgement of polled instances only, and the
 * bounded memory of handled identifiers, on chunks built for the agent component.
 */
#include "mailbox/broker.h"

#include <gtest/gtest.h>

namespace orvix::mailbox {
namespace {

using S = MessageStatus;

// The tests assume every string they use parses as an instance identifier, the empty one included.
base::InstanceID Inst(const char* id) { return *base::InstanceID::Parse(id); }

// Builds one chunk for the agent component with the given instance, identifier, payload and
// statuses.
Message Chunk(const char* instance, uint64_t id, std::string payload, std::vector<S> statuses) {
  return Message{.PluginID = base::AgentComponentID(),
                 .InstanceID = Inst(instance),
                 .Payload = std::move(payload),
                 .ID = id,
                 .Statuses = std::move(statuses)};
}

TEST(MessagesCacheTest, PutsChunksTogetherPerInstanceAndMessage) {
  MessagesCache cache;
  // Two messages of one instance and one of another, their chunks interleaved.
  EXPECT_EQ(cache.Add(Chunk("a", 1, "one-", {S::kBegin})), MessagesCache::AddResult::kStored);
  EXPECT_EQ(cache.Add(Chunk("a", 2, "two-", {S::kBegin})), MessagesCache::AddResult::kStored);
  EXPECT_EQ(cache.Add(Chunk("b", 1, "other-", {S::kBegin})), MessagesCache::AddResult::kStored);
  EXPECT_EQ(cache.Add(Chunk("a", 1, "middle-", {S::kContinue})), MessagesCache::AddResult::kStored);
  EXPECT_EQ(cache.Add(Chunk("a", 2, "end", {S::kContinue, S::kEnd})),
            MessagesCache::AddResult::kStored);
  EXPECT_EQ(cache.Add(Chunk("a", 1, "end", {S::kContinue, S::kEnd})),
            MessagesCache::AddResult::kStored);
  // Chunks are joined in arrival order, separately per instance and identifier; after all the pops
  // the byte count is back to 0.
  EXPECT_EQ(cache.Pop(Inst("a"), 1)->Payload, "one-middle-end");
  EXPECT_EQ(cache.Pop(Inst("a"), 2)->Payload, "two-end");
  EXPECT_EQ(cache.Pop(Inst("b"), 1)->Payload, "other-");
  EXPECT_FALSE(cache.Pop(Inst("b"), 1));
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(MessagesCacheTest, BeginStartsAgainAndContinueNeedsItsBegin) {
  MessagesCache cache;
  // The stream broke after the first chunk; the mailbox sends the message again from its start.
  cache.Add(Chunk("", 7, "stale", {S::kBegin}));
  // The second BEGIN discards "stale" instead of appending to it.
  cache.Add(Chunk("", 7, "fresh-", {S::kBegin}));
  cache.Add(Chunk("", 7, "end", {S::kContinue, S::kEnd}));
  EXPECT_EQ(cache.Pop(Inst(""), 7)->Payload, "fresh-end");

  // A CONTINUE without its BEGIN is refused and leaves nothing counted.
  EXPECT_EQ(cache.Add(Chunk("", 8, "orphan", {S::kContinue})), MessagesCache::AddResult::kNoBegin);
  EXPECT_FALSE(cache.Pop(Inst(""), 8));
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(MessagesCacheTest, CapsTheBytesHeld) {
  MessagesCache cache(10);
  EXPECT_EQ(cache.Add(Chunk("", 1, "12345", {S::kBegin})), MessagesCache::AddResult::kStored);
  EXPECT_EQ(cache.Add(Chunk("", 2, "1234", {S::kBegin})), MessagesCache::AddResult::kStored);
  // Message 1 would pass the cap: it is dropped whole, message 2 stays.
  EXPECT_EQ(cache.Add(Chunk("", 1, "67", {S::kContinue})), MessagesCache::AddResult::kTooLarge);
  EXPECT_FALSE(cache.Pop(Inst(""), 1));
  // 9 − 5 for the dropped message leaves the 4 bytes of message 2.
  EXPECT_EQ(cache.bytes(), 4u);
  // A restart of a message counts its new bytes only.
  EXPECT_EQ(cache.Add(Chunk("", 2, "123456789", {S::kBegin})), MessagesCache::AddResult::kStored);
  // Restarting message 2 replaces its 4 bytes with 9: 4 − 4 + 9 = 9, within the cap of 10.
  EXPECT_EQ(cache.bytes(), 9u);
}

TEST(InstancesMessagesBrokerTest, AcknowledgesOnlyPolledInstances) {
  InstancesMessagesBroker broker(base::AgentComponentID(), {Inst(""), Inst("x")});
  broker.Acknowledge(Chunk("x", 4, "p", {}), true);
  // An instance not given to the constructor is ignored, so the map keeps its two entries.
  broker.Acknowledge(Chunk("unknown", 9, "p", {}), true);
  auto meta = broker.InstancesMeta();
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->size(), 2u);
  EXPECT_EQ(meta->at(Inst("x")).ID, 4u);
  EXPECT_EQ(meta->at(Inst("")).ID, 0u);
  // A partial acknowledgement keeps its payload until a complete one clears it.
  broker.Acknowledge(Chunk("", 5, "part", {}), false);
  EXPECT_EQ(broker.InstancesMeta()->at(Inst("")).Payload, "part");
  broker.Acknowledge(Chunk("", 6, "whole", {}), true);
  EXPECT_EQ(broker.InstancesMeta()->at(Inst("")).Payload, "");
  EXPECT_EQ(broker.InstancesMeta()->at(Inst("")).ID, 6u);
}

TEST(HandledMessagesTest, RemembersTheLatestPerInstance) {
  HandledMessages handled;
  const auto& agent = base::AgentComponentID();
  for (uint64_t id = 1; id <= HandledMessages::kPerInstance; ++id) {
    EXPECT_FALSE(handled.CheckAndAdd(agent, Inst(""), id));
  }
  // Identifier 1 is still among the last 256, so it counts as handled.
  EXPECT_TRUE(handled.CheckAndAdd(agent, Inst(""), 1));
  // The memory is per instance: the same identifier elsewhere is new.
  EXPECT_FALSE(handled.CheckAndAdd(agent, Inst("other"), 1));
  // One more pushes the oldest out.
  EXPECT_FALSE(handled.CheckAndAdd(agent, Inst(""), HandledMessages::kPerInstance + 1));
  // After 257 identifiers, 1 has aged out and is taken as new again.
  EXPECT_FALSE(handled.CheckAndAdd(agent, Inst(""), 1));
}

}  // namespace
}  // namespace orvix::mailbox
