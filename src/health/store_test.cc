/*
 * Tests the health status Store and the status code helpers through public calls only. Each test
 * builds records with Status, feeds them to SetHealthInfo and checks what the store reports back:
 * start times kept or restarted, instances dropped by UpdatePreviousStatuses, statuses taken and
 * put back, text lookups, diagnostic entries and the generation counter.
 */
#include "health/store.h"

#include <gtest/gtest.h>

namespace orvix::health {
namespace {

base::ComponentID P(const char* id) { return *base::ComponentID::Parse(id); }
base::InstanceID I(const char* id) { return *base::InstanceID::Parse(id); }

// Start and update time are both `at`, and the expectations below show which of the two the store
// keeps; pid -1 is also what GetInstancePid reports for an unknown instance.
HealthInfo Status(const char* plugin, const char* instance, StatusCode code, int64_t at,
                  int64_t pid = -1) {
  return {.plugin_id = P(plugin),
          .instance_id = I(instance),
          .status_code = static_cast<int>(code),
          .start_time = at,
          .update_time = at,
          .pid = pid};
}

// Trace: OK at 100 then OK at 160 keeps start 100 and moves update to 160; Broken at 220 then OK
// at 280 changes the code twice, so the start becomes 280.
TEST(StoreTest, SameCodeKeepsItsStartTimeAndAChangeStartsOver) {
  Store store;
  store.SetHealthInfo(Status("acme", "i1", StatusCode::kOK, 100));
  store.SetHealthInfo(Status("acme", "i1", StatusCode::kOK, 160));
  auto cached = store.GetAllCacheHealthInfo()[P("acme")][I("i1")];
  EXPECT_EQ(cached->start_time, 100);
  EXPECT_EQ(cached->update_time, 160);

  store.SetHealthInfo(Status("acme", "i1", StatusCode::kBroken, 220));
  store.SetHealthInfo(Status("acme", "i1", StatusCode::kOK, 280));
  auto last = store.GetAllCacheHealthInfo()[P("acme")][I("i1")];
  EXPECT_EQ(last->start_time, 280);
  // A record handed out earlier is never changed afterwards.
  EXPECT_EQ(cached->status_code, static_cast<int>(StatusCode::kOK));
  EXPECT_EQ(cached->update_time, 160);
}

// Only i2 is named current, so on the next OK at 200 i1 starts over at 200 while i2 keeps its
// start of 100.
TEST(StoreTest, InstancesThatAreNoLongerCurrentLoseTheirStartTime) {
  Store store;
  store.SetHealthInfo(Status("acme", "i1", StatusCode::kOK, 100));
  store.SetHealthInfo(Status("acme", "i2", StatusCode::kOK, 100));
  store.UpdatePreviousStatuses({{P("acme"), {I("i2")}}});
  store.SetHealthInfo(Status("acme", "i1", StatusCode::kOK, 200));
  store.SetHealthInfo(Status("acme", "i2", StatusCode::kOK, 200));
  auto cache = store.GetAllCacheHealthInfo();
  EXPECT_EQ(cache[P("acme")][I("i1")]->start_time, 200);
  EXPECT_EQ(cache[P("acme")][I("i2")]->start_time, 100);
}

// The map taken at 100 is put back after i1 was set anew at 110, so i1 must show the newer OK and
// i2 the restored Starting.
TEST(StoreTest, TakenStatusesPutBackYieldToNewerOnes) {
  Store store;
  store.SetHealthInfo(Status("acme", "i1", StatusCode::kStarting, 100));
  store.SetHealthInfo(Status("acme", "i2", StatusCode::kStarting, 100));
  HealthMap taken = store.GetAndClearAllHealthInfo();
  ASSERT_EQ(taken[P("acme")].size(), 2u);
  // Taking empties the store, so a second take right away yields nothing.
  EXPECT_TRUE(store.GetAndClearAllHealthInfo().empty());

  store.SetHealthInfo(Status("acme", "i1", StatusCode::kOK, 110));
  store.PutBack(taken);
  HealthMap again = store.GetAndClearAllHealthInfo();
  EXPECT_EQ(again[P("acme")][I("i1")]->status_code, static_cast<int>(StatusCode::kOK));
  EXPECT_EQ(again[P("acme")][I("i2")]->status_code, static_cast<int>(StatusCode::kStarting));
}

// An unknown instance reads as "" with pid -1; a code without a name, here 77, reads as its
// decimal text, and an empty instance id is a usable key.
TEST(StoreTest, LookupsAndDiagnostics) {
  Store store;
  EXPECT_EQ(store.GetInstanceHealthInfo(P("acme"), I("i1")), "");
  EXPECT_EQ(store.GetInstancePid(P("acme"), I("i1")), -1);
  store.SetHealthInfo(Status("acme", "i1", StatusCode::kRestarting, 100, 4242));
  HealthInfo odd = Status("acme", "", StatusCode::kOK, 120);
  odd.status_code = 77;
  odd.message = "custom";
  store.SetHealthInfo(odd);
  EXPECT_EQ(store.GetInstanceHealthInfo(P("acme"), I("i1")), "STATUS_CODE_RESTARTING");
  EXPECT_EQ(store.GetInstancePid(P("acme"), I("i1")), 4242);
  EXPECT_EQ(store.GetInstanceHealthInfo(P("acme"), I("")), "77");

  // Two entries are expected: the first, named after the plugin, holds only the record with the
  // empty instance id, its update and start times as status_updated_at and status_since; the
  // second holds i1.
  auto entries = store.DataEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Name, "acme");
  EXPECT_EQ(entries[0].Value, nlohmann::json({{"",
                                               {{"status_code", "77"},
                                                {"status_message", "custom"},
                                                {"status_updated_at", 120},
                                                {"status_since", 120}}}}));
  EXPECT_EQ(entries[1].Value["i1"]["status_code"], "STATUS_CODE_RESTARTING");
}

// The diagnostic answer is kept while the generation stays: every recorded status (even one
// with the same code, which changes its update time) must tell a new one.
TEST(StoreTest, GenerationChangesWithEveryRecordedStatusOnly) {
  Store store;
  uint64_t last = store.Generation();
  EXPECT_NE(last, 0u);
  // Reports whether the generation moved since the previous call and remembers the current value.
  auto changed = [&] {
    const uint64_t now = store.Generation();
    const bool differs = now != last;
    last = now;
    return differs;
  };
  store.SetHealthInfo(Status("acme", "i1", StatusCode::kOK, 100));
  EXPECT_TRUE(changed());
  store.SetHealthInfo(Status("acme", "i1", StatusCode::kOK, 160));
  EXPECT_TRUE(changed());
  // What is taken for the notification and put back is not shown.
  auto taken = store.GetAndClearAllHealthInfo();
  store.PutBack(taken);
  store.UpdatePreviousStatuses({});
  // Taking, putting back and updating previous statuses with an empty map leave the generation as
  // it was.
  EXPECT_FALSE(changed());
  store.SetHealthInfo(Status("acme", "i2", StatusCode::kBroken, 170));
  EXPECT_TRUE(changed());
}

// Named codes read as their constant names, 255 as the invalid one, and codes without a name such
// as 15 or 252 as decimal text; of the codes tried only 0, 1 and 4 count as healthy.
TEST(StatusTest, TextsAndHealthyCodes) {
  EXPECT_EQ(StatusCodeText(StatusCode::kHealthcheckFailed), "STATUS_CODE_HEALTHCHECK_FAILED");
  EXPECT_EQ(StatusCodeText(255), "STATUS_CODE_INVALID");
  EXPECT_EQ(StatusCodeText(15), "15");
  EXPECT_EQ(StatusCodeText(252), "252");
  for (int code : {0, 1, 4}) EXPECT_TRUE(CountsAsHealthy(code)) << code;
  for (int code : {2, 3, 5, 6, 7, 9, 77, 253}) EXPECT_FALSE(CountsAsHealthy(code)) << code;
}

}  // namespace
}  // namespace orvix::health
