#pragma once
// Carries a failure out of a parallel region: the first exception wins, the other workers see
// `stopped()` and take no more work, and the calling thread rethrows after the region.
#include <atomic>
#include <exception>
#include <mutex>

namespace kestrel {

class FirstError {
 public:
  // Call from a catch block.
  void capture() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_) error_ = std::current_exception();
    stopped_.store(true, std::memory_order_release);
  }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  void rethrow() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
  std::atomic<bool> stopped_{false};
};

}  // namespace kestrel
