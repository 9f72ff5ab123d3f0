// The reading thread, the batches it fills and the queue that takes them to the collector.
#include "mmdb_writer/member_pipeline.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "json/member_batch.h"
#include "mmdb_writer/repeat_cache.h"

namespace mmdb_writer {
namespace {

// Enough batches that the reader fills one while the collector takes another and a third waits;
// each about kBatchBytes, so that they stay in cache between the two threads.
constexpr size_t kBatches = 4;
constexpr size_t kBatchBytes = size_t{1} << 20;
// A member larger than this is not copied: the reader hands over its view and waits until the
// collector is done with it, so that a huge member is held once, as without the thread.
constexpr size_t kLargestCopied = kBatchBytes / 4;

struct Batch {
  json::MemberBatch copies;
  std::vector<json::Member> borrowed;  // a view into the reader's buffer, when not copied
  std::vector<ParsedName> names;
  std::vector<uint64_t> recordHashes;     // empty when the collector has no use for them
  bool hashed = true;                     // whether recordHashes are found for this batch
  std::span<const json::Member> members;  // the copies or the borrowed view, once handed over

  void clear() {
    copies.clear();
    borrowed.clear();
    names.clear();
    recordHashes.clear();
    members = {};
  }
  size_t footprint() const {
    return copies.footprint() + names.size() * (sizeof(ParsedName) + sizeof(uint64_t));
  }
};

// Thrown on the reading thread to end readMembers once the collector is gone.
struct Stopped {};

// The batches and the two queues between the threads: free batches for the reader, full ones for
// the collector, each in order. All of it is under `mutex`.
class Pipeline final : public json::MemberSink {
 public:
  explicit Pipeline(json::ByteSource& source) : source_(source) {
    for (size_t i = 0; i < kBatches; ++i) free_.push(i);
  }

  // The reading thread.
  void read() {
    std::optional<json::Result<json::Kind>> result;
    std::exception_ptr failure;
    try {
      result.emplace(json::readMembers(source_, *this));
      if (filling_ != kNone) handOver(filling_);
    } catch (const Stopped&) {
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    failure_ = failure;
    done_ = true;
    changed_.notify_all();
  }

  void members(std::span<const json::Member> members) override {
    for (const json::Member& member : members) {
      if (member.name.size() + member.value.text().size() > kLargestCopied) {
        if (filling_ != kNone) handOver(filling_);
        const size_t index = takeFree();
        batches_[index].borrowed.push_back(member);
        prepare(batches_[index], member);
        handOver(index);
        waitUntilFree(index);
        continue;
      }
      if (filling_ == kNone) filling_ = takeFree();
      Batch& batch = batches_[filling_];
      batch.copies.add(member);
      prepare(batch, member);
      if (batch.footprint() >= kBatchBytes) handOver(filling_);
    }
  }

  // The collector's side: takes the batches in order until the reader is done.
  json::Result<json::Kind> collect(EntryCollector& collector) {
    for (;;) {
      size_t index;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !full_.empty() || done_; });
        if (full_.empty()) break;
        index = full_.pop();
      }
      Batch& batch = batches_[index];
      collector.addPrepared(batch.members, batch.names, batch.recordHashes);
      wantsHashes_.store(collector.wantsRecordHashes(), std::memory_order_relaxed);
      batch.clear();
      std::lock_guard lock(mutex_);
      busy_[index] = false;
      free_.push(index);
      changed_.notify_all();
    }
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*result_);
  }

  // Ends the reading thread early, as when the collector fails.
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;

  // Indices of batches in order, at most kBatches of them.
  class Queue {
   public:
    bool empty() const { return count_ == 0; }
    void push(size_t index) { slots_[(first_ + count_++) % kBatches] = index; }
    size_t pop() {
      const size_t index = slots_[first_];
      first_ = (first_ + 1) % kBatches;
      --count_;
      return index;
    }

   private:
    std::array<size_t, kBatches> slots_{};
    size_t first_ = 0;
    size_t count_ = 0;
  };

  void prepare(Batch& batch, const json::Member& member) {
    const ParsedName& parsed = batch.names.emplace_back(parseName(member.name));
    // The records of names that fail are never converted, so their hashes are never asked for.
    if (batch.hashed) {
      batch.recordHashes.push_back(parsed.isNetwork ? RepeatCache::textHash(member.value) : 0);
    }
  }

  size_t takeFree() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty() || stopping_; });
    if (stopping_) throw Stopped{};
    const size_t index = free_.pop();
    busy_[index] = true;
    batches_[index].hashed = wantsHashes_.load(std::memory_order_relaxed);
    return index;
  }

  void handOver(size_t index) {
    if (index == filling_) filling_ = kNone;
    Batch& batch = batches_[index];
    batch.members = batch.borrowed.empty() ? batch.copies.members() : std::span(batch.borrowed);
    std::lock_guard lock(mutex_);
    full_.push(index);
    changed_.notify_all();
  }

  // Waits until the collector gave the batch back; the batches before it went first.
  void waitUntilFree(size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || !busy_[index]; });
    if (stopping_) throw Stopped{};
  }

  json::ByteSource& source_;
  std::array<Batch, kBatches> batches_;
  size_t filling_ = kNone;  // the batch the reader is filling; only the reader uses it
  std::atomic<bool> wantsHashes_{true};

  std::mutex mutex_;
  std::condition_variable changed_;
  Queue free_;
  Queue full_;
  std::array<bool, kBatches> busy_{};  // taken by the reader and not yet given back
  bool done_ = false;
  bool stopping_ = false;
  std::optional<json::Result<json::Kind>> result_;
  std::exception_ptr failure_;
};

}  // namespace

std::optional<json::Result<json::Kind>> readMembersInParallel(json::ByteSource& source,
                                                              EntryCollector& collector) {
  Pipeline pipeline(source);
  std::thread reader;
  try {
    reader = std::thread([&pipeline] { pipeline.read(); });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // However the collector ends, the reader ends before the pipeline goes.
  struct Joiner {
    Pipeline& pipeline;
    std::thread& reader;
    ~Joiner() {
      pipeline.stop();
      reader.join();
    }
  } joiner{pipeline, reader};
  return pipeline.collect(collector);
}

}  // namespace mmdb_writer
