// The reading thread, the preparing threads, the batches they fill and prepare, and the queues that
// take the batches to the collector in document order.
#include "mmdb_writer/member_pipeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/mapped_array.h"
#include "common/small_stack_thread.h"
#include "json/member_batch.h"
#include "mmdb_writer/record_tape.h"
#include "mmdb_writer/repeat_cache.h"

namespace mmdb_writer {
namespace {

constexpr size_t kBatchBytes = size_t{1} << 20;
// A member larger than this is not copied: the reader hands over its view and waits until the
// collector is done with it, so that a huge member is held once, as without the thread.
constexpr size_t kLargestCopied = kBatchBytes / 4;
// Preparing a batch costs less than converting it, so a few preparers keep up with the collector;
// more would only hold more batches in memory.
constexpr unsigned kMaxPreparers = 2;
// Without preparers, the reader parses names and hashes records for the collector while at least
// this many batches wait for the collector.
constexpr size_t kBacklogForReaderToPrepare = 2;
// Preparing calls nothing deep; a small stack keeps the threads' address space small.
constexpr size_t kPreparerStack = size_t{256} << 10;
// The tapes of a batch's records take at most this many events and decoded bytes; the records
// past them are walked by the collector. Records of many small values take about two bytes of
// tape for each byte of text.
constexpr size_t kTapeItems = kBatchBytes / 8;
constexpr size_t kTapeDecodedBytes = kBatchBytes / 16;
// The preparers remember the hashes of this many records they wrote tapes of, by their high
// bits, so that they seldom write one again for a record that the collector finds converted.
// The table's pages come as slots are first written: documents of few distinct records touch few
// of them (under the size that gets huge pages).
constexpr unsigned kSeenBits = 18;

// Enough batches that the reader fills one while the collector takes another and each preparer
// works on one, with four more waiting: a thread woken for a batch takes a while to run, and with
// one batch to spare the others stood idle meanwhile. A process held to an address-space limit
// keeps only the one to spare, as the batches' memory counts against the limit. Each is about
// kBatchBytes, so that it stays in cache between the threads.
size_t batchCount(unsigned preparers) {
  if (common::addressSpaceLimited()) return std::max<size_t>(4, size_t{preparers} + 3);
  return size_t{preparers} + 6;
}

struct Batch {
  json::MemberBatch copies;
  std::vector<json::Member> borrowed;  // a view into the reader's buffer, when not copied
  std::vector<ParsedName> names;
  std::vector<uint64_t> recordHashes;  // empty when the collector has no use for them
  bool hashed = true;                  // whether recordHashes are found for this batch
  // Without preparers: whether the reader parses the names (and hashes the records) as it copies
  // the members, or leaves that to the collector.
  bool readerPrepares = false;
  RecordTapes tapes;             // of records whose conversion the collector may need
  std::vector<uint32_t> tapeOf;  // by member, the tape or kNoTape; empty when none
  // By member, the value that the repeat cache held for its record when it was prepared; empty
  // when the preparers do not look records up.
  std::vector<std::optional<mmdb::DatabaseValue>> known;
  std::span<const json::Member> members;  // the copies or the borrowed view, once handed over
  bool prepared = false;                  // names (and hashes) found; under the pipeline's mutex
  bool busy = false;                      // taken by the reader and not yet given back; likewise
  size_t number = 0;                      // in document order, from 0

  void clear() {
    copies.clear();
    borrowed.clear();
    names.clear();
    recordHashes.clear();
    tapes.clear();
    tapeOf.clear();
    known.clear();
    members = {};
  }
  // What preparing adds for each member: its parsed name and its record's hash.
  static constexpr size_t kPreparedBytesPerMember = sizeof(ParsedName) + sizeof(uint64_t);
  // What the batch holds once prepared, whether or not it is yet.
  size_t footprint() const { return copies.footprint() + copies.size() * kPreparedBytesPerMember; }
};

// Thrown on the reading thread to end readMembers once the collector is gone.
struct Stopped {};

// Indices of batches in order, at most `capacity` of them.
class IndexQueue {
 public:
  explicit IndexQueue(size_t capacity) : slots_(capacity) {}
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  size_t front() const { return slots_[first_]; }
  void push(size_t index) { slots_[(first_ + count_++) % slots_.size()] = index; }
  size_t pop() {
    const size_t index = slots_[first_];
    first_ = (first_ + 1) % slots_.size();
    --count_;
    return index;
  }

 private:
  std::vector<size_t> slots_;
  size_t first_ = 0;
  size_t count_ = 0;
};

// The batches and the queues between the threads: free batches for the reader, filled ones for
// the preparers, and all handed-over ones in document order for the collector. All of it is under
// `mutex_`. Without preparers the reader prepares each member as it copies it.
class Pipeline final : public json::MemberSink {
 public:
  Pipeline(json::ByteSource& source, unsigned preparers,
           const std::function<void(size_t)>& beforePreparing)
      : source_(source),
        beforePreparing_(beforePreparing),
        batches_(batchCount(preparers)),
        free_(batches_.size()),
        filled_(batches_.size()),
        inOrder_(batches_.size()) {
    if (preparers != 0) seen_.resize(size_t{1} << kSeenBits);
    for (size_t i = 0; i < batches_.size(); ++i) free_.push(i);
  }

  // Whether handed-over batches go to preparers; fixed before the reader starts.
  void usePreparers(bool use) { usePreparers_ = use; }
  // The repeat cache the preparers look records up in, shared for them; before the reader starts.
  void lookUpIn(RepeatCache* cache) { cache_ = cache; }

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
    readFailure_ = failure;
    done_ = true;
    changed_.notify_all();
  }

  // Members are copied in runs, the part of the input that holds a run at once, up to a batch's
  // worth or a member too large to copy.
  void members(std::span<const json::Member> members, std::string_view input) override {
    size_t first = 0;                 // the run's first member
    const char* from = input.data();  // where its part of the input begins
    size_t filled = footprintFilling();
    // The next run starts after member `last`, in a batch not yet filled.
    const auto startAfter = [&](size_t last) {
      first = last + 1;
      const std::string_view value = members[last].value.text();
      from = value.data() + value.size();
      filled = 0;
    };
    for (size_t i = 0; i < members.size(); ++i) {
      const json::Member& member = members[i];
      const std::string_view value = member.value.text();
      if (member.name.size() + value.size() > kLargestCopied) {
        copyRun(members.subspan(first, i - first), from);
        if (filling_ != kNone) handOver(filling_);
        const size_t index = takeFree();
        batches_[index].borrowed.push_back(member);
        if (batches_[index].readerPrepares) prepare(batches_[index], member);
        handOver(index);
        waitUntilFree(index);
        startAfter(i);
        continue;
      }
      const size_t runBytes = static_cast<size_t>(value.data() + value.size() - from);
      if (filled + runBytes + (i + 1 - first) * kBytesPerMember >= kBatchBytes) {
        copyRun(members.subspan(first, i + 1 - first), from);
        handOver(filling_);
        startAfter(i);
      }
    }
    copyRun(members.subspan(first), from);
  }

  // A preparing thread, number `preparer` from 0: takes filled batches until the pipeline stops.
  void prepareBatches(unsigned preparer) {
    const std::span<uint64_t> seen(seen_.data(), seen_.size());
    try {
      for (;;) {
        size_t index;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return !filled_.empty() || stopping_; });
          if (stopping_) return;
          index = filled_.pop();
        }
        Batch& batch = batches_[index];
        if (beforePreparing_) beforePreparing_(batch.number);
        batch.hashed = wantsHashes_.load(std::memory_order_relaxed);
        for (const json::Member& member : batch.members) prepare(batch, member);
        if (batch.hashed && cache_ != nullptr) {
          batch.known.resize(batch.members.size());
          cache_->findShared(preparer, batch.members, batch.recordHashes, batch.known);
        }
        for (size_t i = 0; i < batch.members.size(); ++i) addTape(batch, i, seen);
        std::lock_guard lock(mutex_);
        batch.prepared = true;
        changed_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!prepareFailure_) prepareFailure_ = std::current_exception();
      changed_.notify_all();
    }
  }

  // The collector's side: takes the batches in document order, each once prepared, until the
  // reader is done.
  json::Result<json::Kind> collect(EntryCollector& collector) {
    for (;;) {
      size_t index;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return prepareFailure_ ||
                 (inOrder_.empty() ? done_ : batches_[inOrder_.front()].prepared);
        });
        if (prepareFailure_) std::rethrow_exception(prepareFailure_);
        if (inOrder_.empty()) break;
        index = inOrder_.pop();
      }
      Batch& batch = batches_[index];
      if (usePreparers_ || batch.readerPrepares) {
        collector.addPrepared(batch.members, batch.names, batch.recordHashes, &batch.tapes,
                              batch.tapeOf, batch.known);
      } else {
        collector.members(batch.members, {});
      }
      wantsHashes_.store(collector.wantsRecordHashes(), std::memory_order_relaxed);
      batch.clear();
      std::lock_guard lock(mutex_);
      batch.prepared = false;
      batch.busy = false;
      free_.push(index);
      changed_.notify_all();
    }
    if (readFailure_) std::rethrow_exception(readFailure_);
    return std::move(*result_);
  }

  // Ends the reading and preparing threads, as when the collector is done or fails.
  void stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;

  // Parses the member's name and hashes its record.
  static void prepare(Batch& batch, const json::Member& member) {
    const ParsedName& parsed = batch.names.emplace_back(parseName(member.name));
    // The records of names that fail are never converted, so their hashes are never asked for.
    if (batch.hashed) {
      batch.recordHashes.push_back(parsed.isNetwork ? RepeatCache::textHash(member.value) : 0);
    }
  }

  // On a preparing thread the records get tapes as well, but for those that a preparer saw
  // before or found in the repeat cache: the collector most likely finds them converted. Which
  // records those are depends on the threads' timing, never the results.
  static void addTape(Batch& batch, size_t index, std::span<uint64_t> seen) {
    const bool found = !batch.known.empty() && batch.known[index].has_value();
    bool wanted = batch.names[index].isNetwork && !found;
    if (wanted && batch.hashed) {
      const uint64_t hash = batch.recordHashes[index];
      std::atomic_ref<uint64_t> slot(seen[hash >> (64 - kSeenBits)]);
      wanted = slot.exchange(hash, std::memory_order_relaxed) != hash;
    }
    batch.tapeOf.push_back(wanted ? batch.tapes.add(batch.members[index].value)
                                  : RecordTapes::kNoTape);
  }

  // What a batch holds for each member once prepared, besides its bytes.
  static constexpr size_t kBytesPerMember =
      json::MemberBatch::kBytesPerMember + Batch::kPreparedBytesPerMember;

  size_t footprintFilling() const { return filling_ == kNone ? 0 : batches_[filling_].footprint(); }

  // Copies a run of members into the batch being filled, with the input from `from` to the end
  // of the run's last value.
  void copyRun(std::span<const json::Member> run, const char* from) {
    if (run.empty()) return;
    if (filling_ == kNone) filling_ = takeFree();
    Batch& batch = batches_[filling_];
    const std::string_view last = run.back().value.text();
    batch.copies.add(run,
                     std::string_view(from, static_cast<size_t>(last.data() + last.size() - from)));
    if (batch.readerPrepares) {
      for (const json::Member& member : run) prepare(batch, member);
    }
  }

  size_t takeFree() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty() || stopping_; });
    if (stopping_) throw Stopped{};
    const size_t index = free_.pop();
    Batch& batch = batches_[index];
    batch.busy = true;
    if (!usePreparers_) {
      batch.hashed = wantsHashes_.load(std::memory_order_relaxed);
      // The reader takes that work off the collector only while batches wait for it; when the
      // collector waits for the reader instead, the reader leaves the work to it.
      batch.readerPrepares = inOrder_.size() >= kBacklogForReaderToPrepare;
    }
    return index;
  }

  void handOver(size_t index) {
    if (index == filling_) filling_ = kNone;
    Batch& batch = batches_[index];
    batch.members = batch.borrowed.empty() ? batch.copies.members() : std::span(batch.borrowed);
    batch.number = handedOver_++;
    if (usePreparers_) {
      // Preparers never allocate: each thread that does gets an arena of its own from malloc,
      // tens of megabytes of address space.
      batch.names.reserve(batch.members.size());
      batch.recordHashes.reserve(batch.members.size());
      batch.tapeOf.reserve(batch.members.size());
      if (cache_ != nullptr) batch.known.reserve(batch.members.size());
      batch.tapes.reserve(kTapeItems, kTapeDecodedBytes);
    }
    std::lock_guard lock(mutex_);
    inOrder_.push(index);
    if (usePreparers_) {
      filled_.push(index);
    } else {
      batch.prepared = true;
    }
    changed_.notify_all();
  }

  // Waits until the collector gave the batch back; the batches before it went first.
  void waitUntilFree(size_t index) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_ || !batches_[index].busy; });
    if (stopping_) throw Stopped{};
  }

  json::ByteSource& source_;
  const std::function<void(size_t)>& beforePreparing_;
  std::vector<Batch> batches_;
  size_t filling_ = kNone;  // the batch the reader is filling; only the reader uses it
  size_t handedOver_ = 0;   // likewise
  bool usePreparers_ = false;
  RepeatCache* cache_ = nullptr;
  std::atomic<bool> wantsHashes_{true};

  std::mutex mutex_;
  std::condition_variable changed_;
  IndexQueue free_;
  IndexQueue filled_;   // handed over, waiting for a preparer
  IndexQueue inOrder_;  // handed over and not yet collected, in document order
  bool done_ = false;
  bool stopping_ = false;
  std::optional<json::Result<json::Kind>> result_;
  std::exception_ptr readFailure_;
  std::exception_ptr prepareFailure_;
  common::MappedArray<uint64_t> seen_;  // see addTape(); read and written through atomic_ref
};

}  // namespace

std::optional<json::Result<json::Kind>> readMembersInParallel(
    json::ByteSource& source, EntryCollector& collector, unsigned threads,
    const std::function<void(size_t)>& beforePreparing) {
  // Two threads are this one and the reader; with two CPUs the reader prepares as well, since a
  // third thread would only take turns with them.
  const unsigned preparers = threads > 2 ? std::min(threads - 2, kMaxPreparers) : 0;
  Pipeline pipeline(source, preparers, beforePreparing);
  std::vector<common::SmallStackThread> preparing;
  std::thread reader;
  // However the collector ends, the other threads end before the pipeline goes.
  RepeatCache& cache = collector.repeatCache();
  struct Joiner {
    Pipeline& pipeline;
    std::vector<common::SmallStackThread>& preparing;
    std::thread& reader;
    RepeatCache& cache;
    bool shared = false;
    ~Joiner() {
      pipeline.stop();
      if (reader.joinable()) reader.join();
      for (common::SmallStackThread& preparer : preparing) preparer.join();
      if (shared) cache.endSharing();
    }
  } joiner{pipeline, preparing, reader, cache};
  preparing.reserve(preparers);
  // As many preparers as can be started; none leaves the preparing to the reader. They look the
  // records up in the repeat cache as well, when it can be shared.
  joiner.shared = preparers != 0 && cache.shareLookups(preparers);
  if (joiner.shared) pipeline.lookUpIn(&cache);
  for (unsigned i = 0; i < preparers; ++i) {
    common::SmallStackThread& preparer = preparing.emplace_back();
    if (!preparer.start([&pipeline, i] { pipeline.prepareBatches(i); }, kPreparerStack)) {
      preparing.pop_back();
      break;
    }
  }
  pipeline.usePreparers(!preparing.empty());
  try {
    reader = std::thread([&pipeline] { pipeline.read(); });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return pipeline.collect(collector);
}

}  // namespace mmdb_writer
