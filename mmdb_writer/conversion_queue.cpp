// ConversionQueue: lists of conversions taken in order by one thread, and the waits for them.
#include "mmdb_writer/conversion_queue.h"

#include <system_error>
#include <utility>

namespace mmdb_writer {

bool ConversionQueue::start(Convert convert) {
  // Set before the thread exists, so that work() can read it without the lock.
  convert_ = std::move(convert);
  try {
    thread_ = std::thread([this] { work(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

uint64_t ConversionQueue::handOver(std::vector<PendingConversion>& conversions) {
  std::lock_guard lock(mutex_);
  // Thrown before the list is taken, so the caller's conversions stay as they were.
  if (failure_) std::rethrow_exception(failure_);
  lists_.push_back(std::move(conversions));
  // The caller gets the memory of a finished list in exchange, so that filling the next one need
  // not allocate.
  conversions = std::move(spare_);
  conversions.clear();
  spare_ = {};
  changed_.notify_all();
  // Tickets count from 1, and done_ counts finished lists in the same order: the third list is
  // done once done_ reaches 3.
  return ++handedOver_;
}

void ConversionQueue::waitFor(uint64_t ticket) {
  std::unique_lock lock(mutex_);
  // A failure must end the wait too, as done_ no longer advances after one.
  changed_.wait(lock, [&] { return done_ >= ticket || failure_; });
  if (failure_) std::rethrow_exception(failure_);
}

void ConversionQueue::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  // Joined without the lock, which work() needs in order to finish.
  thread_.join();
}

void ConversionQueue::work() {
  for (;;) {
    std::vector<PendingConversion> list;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !lists_.empty() || stopping_; });
      if (stopping_) return;
      list = std::move(lists_.front());
      lists_.pop_front();
    }
    std::exception_ptr failure;
    try {
      // Runs without the lock, so handOver() does not wait for a conversion.
      convert_(list);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    if (failure) {
      failure_ = failure;
      lists_.clear();
      changed_.notify_all();
      return;
    }
    list.clear();
    // Keeps whichever memory is larger.
    if (spare_.capacity() < list.capacity()) spare_ = std::move(list);
    ++done_;
    changed_.notify_all();
  }
}

}  // namespace mmdb_writer
