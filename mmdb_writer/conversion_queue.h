// Conversions of records run on a thread of their own, in the order they were handed over, while
// the thread that found them to be needed goes on to the next members.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "json/json_reader.h"
#include "mmdb_writer/record_tape.h"

namespace mmdb_writer {

// A record to convert, from its tape when it has one. Both are views: what they point into must
// last until the conversion is done.
struct PendingConversion {
  json::Value record;
  RecordTape tape;
  bool taped = false;
};

class ConversionQueue {
 public:
  using Convert = std::function<void(std::span<const PendingConversion>)>;

  ConversionQueue() = default;
  ConversionQueue(const ConversionQueue&) = delete;
  ConversionQueue& operator=(const ConversionQueue&) = delete;
  ~ConversionQueue() { stop(); }

  // Starts the thread that calls `convert` with each list handed over; false when none could be
  // started.
  bool start(Convert convert);
  bool started() const { return thread_.joinable(); }
  // Hands over the conversions, in order after those before, and leaves `conversions` empty;
  // returns the ticket that waitFor() takes.
  uint64_t handOver(std::vector<PendingConversion>& conversions);
  // Waits until the conversions of the ticket, and so every earlier one, are done; rethrows what
  // a conversion threw, after which nothing more is converted.
  void waitFor(uint64_t ticket);
  // Ends the thread once the list it is converting is done, dropping the others.
  void stop();

 private:
  void work();

  Convert convert_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<PendingConversion>> lists_;
  std::vector<PendingConversion> spare_;  // a list's memory again, for the next handOver
  uint64_t handedOver_ = 0;
  uint64_t done_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace mmdb_writer
