// The picture team: every job once per run, runs in parallel for real, and teams of any size.
#include "base/row_workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace varo {
namespace {

TEST(RowWorkers, EveryJobRunsOncePerRunWhateverTheTeamSize) {
  struct Case {
    unsigned helpers;
    uint32_t jobs;
  };
  for (auto c : {Case{0, 5}, Case{3, 1}, Case{3, 2}, Case{3, 17}, Case{7, 64}, Case{2, 0}}) {
    RowWorkers team("varopane-test", c.helpers);
    EXPECT_EQ(team.width(), c.helpers + 1);
    for (int round = 0; round < 50; ++round) {
      std::vector<std::atomic<int>> hits(c.jobs);
      team.run(c.jobs, [&](uint32_t job) { hits[job].fetch_add(1); });
      for (uint32_t j = 0; j < c.jobs; ++j)
        ASSERT_EQ(hits[j].load(), 1) << "helpers " << c.helpers << " job " << j << " round " << round;
    }
  }
}

// Bands cover every row once, the last one cut short where the rows run out.
TEST(RowWorkers, BandsCoverEveryRowOnce) {
  struct Case {
    uint32_t rows, band;
  };
  RowWorkers team("varopane-test", 3);
  for (auto c : {Case{10, 3}, Case{9, 3}, Case{1, 8}, Case{1080, 135}, Case{0, 4}, Case{5, 0}}) {
    std::vector<std::atomic<int>> hits(c.rows);
    std::atomic<uint32_t> bands{0};
    team.run_bands(c.rows, c.band, [&](uint32_t first, uint32_t count) {
      ++bands;
      for (uint32_t r = first; r < first + count; ++r) hits[r].fetch_add(1);
    });
    const uint32_t band = std::max(c.band, 1u);
    EXPECT_EQ(bands.load(), (c.rows + band - 1) / band) << c.rows << " rows in bands of " << c.band;
    for (uint32_t r = 0; r < c.rows; ++r)
      ASSERT_EQ(hits[r].load(), 1) << c.rows << "/" << c.band << " row " << r;
  }
}

TEST(RowWorkers, JobsOfOneRunOverlap) {
  // Each job waits until all four are running at once, which a team that ran them one after
  // another could never reach.
  RowWorkers team("varopane-test", 3);
  std::atomic<int> running{0};
  std::atomic<int> met{0};
  team.run(4, [&](uint32_t) {
    running.fetch_add(1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (running.load() == 4) met.fetch_add(1);
  });
  EXPECT_EQ(met.load(), 4);
}

TEST(RowWorkers, CallersOnSeveralThreadsTakeTurns) {
  RowWorkers team("varopane-test", 2);
  std::atomic<int> total{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      for (int r = 0; r < 100; ++r) team.run(8, [&](uint32_t) { total.fetch_add(1); });
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), 4 * 100 * 8);
}

}  // namespace
}  // namespace varo
