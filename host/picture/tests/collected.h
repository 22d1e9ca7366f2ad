// What a thread under test hands over (pictures, encoded frames), kept under a lock for the
// test to count and take.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace varopane::host::test {

template <class T>
class Collected {
 public:
  void add(T item) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(item));
  }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  // Everything collected so far; collecting starts again from nothing.
  std::vector<T> take() {
    std::lock_guard lk(mu_);
    return std::exchange(items_, {});
  }
  // A copy of everything collected so far.
  std::vector<T> snapshot() {
    std::lock_guard lk(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
};

}  // namespace varopane::host::test
