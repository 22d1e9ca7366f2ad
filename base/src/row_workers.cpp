// The picture team: a round counter wakes the helpers, a shared counter deals out the jobs.
#include "base/row_workers.h"

#include "base/thread.h"

#include <algorithm>

namespace varo {

RowWorkers::RowWorkers(std::string name, unsigned helpers) {
  threads_.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i)
    threads_.emplace_back(name, [this](std::stop_token stop) { helper_loop(std::move(stop)); });
}

RowWorkers::~RowWorkers() {
  std::lock_guard turn(run_mu_);
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  threads_.clear();  // joins
}

unsigned RowWorkers::helpers_for_machine(unsigned most) {
  return std::min(usable_processors() - 1, most);
}

void RowWorkers::run(uint32_t jobs, const std::function<void(uint32_t)>& body) {
  if (jobs == 0) return;
  std::lock_guard turn(run_mu_);
  if (threads_.empty() || jobs == 1) {
    for (uint32_t j = 0; j < jobs; ++j) body(j);
    return;
  }
  std::unique_lock lk(mu_);
  body_ = &body;
  jobs_ = jobs;
  next_ = 0;
  finished_ = 0;
  lk.unlock();
  wake_.notify_all();
  lk.lock();
  // The caller works too, so a picture never waits for a helper that the system has not
  // scheduled yet: it waits only for jobs that were taken.
  while (next_ < jobs_) {
    uint32_t job = next_++;
    lk.unlock();
    body(job);
    lk.lock();
    ++finished_;
  }
  done_.wait(lk, [&] { return finished_ == jobs_; });
  // The body lives on the caller's stack; no helper can take a job of this run any more.
  jobs_ = 0;
  next_ = 0;
  body_ = nullptr;
}

void RowWorkers::run_bands(uint32_t rows, uint32_t band,
                           const std::function<void(uint32_t, uint32_t)>& body) {
  if (band == 0) band = 1;
  run((rows + band - 1) / band, [&](uint32_t job) {
    const uint32_t first = job * band;
    body(first, std::min(band, rows - first));
  });
}

void RowWorkers::helper_loop(std::stop_token) {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [&] { return stopping_ || next_ < jobs_; });
    if (stopping_) return;
    uint32_t job = next_++;
    const std::function<void(uint32_t)>* body = body_;
    lk.unlock();
    (*body)(job);
    lk.lock();
    if (++finished_ == jobs_) done_.notify_one();
  }
}

}  // namespace varo
