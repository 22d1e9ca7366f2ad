// A fixed team of named threads that share out the bands of one picture: the caller hands a
// number of jobs and a body, takes jobs itself, and returns once every job has run. The
// threads live as long as the team, so a picture costs a wake-up, not a thread start.
//
//   varo::RowWorkers rows("varopane-rows", 7);        // 7 helpers and the caller
//   rows.run(bands, [&](uint32_t band) { convert(band); });
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"

namespace varo {

class RowWorkers {
 public:
  // `helpers` threads besides the caller; with none, run() does every job on the caller.
  RowWorkers(std::string name, unsigned helpers);
  // Stops and joins the helpers; a run in progress finishes first.
  ~RowWorkers();
  RowWorkers(const RowWorkers&) = delete;
  RowWorkers& operator=(const RowWorkers&) = delete;

  // The threads that work on a run, the caller included.
  unsigned width() const { return unsigned(threads_.size()) + 1; }

  // Runs body(job) once for each job in [0, jobs), spread over the team, and returns when all
  // have ended. Jobs must not throw. Calls from several threads take turns.
  void run(uint32_t jobs, const std::function<void(uint32_t)>& body);
  // The same over the rows [0, rows) in bands of `band` rows (the last may be shorter):
  // body(first, count) once for each band.
  void run_bands(uint32_t rows, uint32_t band, const std::function<void(uint32_t, uint32_t)>& body);

  // The number of helpers a picture team should have on this machine: one less than the
  // hardware threads, at most `most`.
  static unsigned helpers_for_machine(unsigned most = 7);

 private:
  void helper_loop(std::stop_token stop);

  std::mutex run_mu_;  // one run at a time
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // The current run: its body, its jobs, the next job to take and the jobs that have ended.
  const std::function<void(uint32_t)>* body_ = nullptr;
  uint32_t jobs_ = 0;
  uint32_t next_ = 0;
  uint32_t finished_ = 0;
  bool stopping_ = false;
  std::vector<NamedThread> threads_;
};

}  // namespace varo
