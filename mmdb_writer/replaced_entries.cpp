// EntryCollector: finding the entries that a later member of the same name replaces.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <span>
#include <vector>

#include "common/hash.h"
#include "common/hash_table.h"
#include "common/small_stack_thread.h"
#include "mmdb_writer/entry_collector.h"

namespace mmdb_writer {
namespace {

// The slot of an entry holds the tag of its name (the hash's high 32 bits) above 1 + the entry's
// index, so that an earlier entry, at a random place in memory, is read only when its name may be
// the same; zero is free.
using NameSlots = common::HashTable<uint64_t>;
constexpr unsigned kMaxNameLoadPercent = 67;

uint64_t nameSlot(uint64_t hash, uint64_t index) {
  return (hash >> 32) << 32 | (index + 1);
}
uint64_t entryIndexOf(uint64_t slot) {
  return (slot & 0xFFFFFFFFu) - 1;
}

}  // namespace

uint64_t nameHashOf(const mmdb::NetworkKey* network, std::string_view name) {
  if (network == nullptr) return common::hashBytes(name.data(), name.size());
  uint8_t bytes[18];
  bytes[0] = network->length;
  bytes[1] = network->prefix;
  std::memcpy(bytes + 2, network->address.data(), network->length);
  return common::hashBytes(bytes, 2 + size_t{network->length});
}

// Names that are the usual text of their network are equal exactly when the networks are, and
// never equal a name kept as text. Equal names are equal networks, so when each family's networks
// came in increasing order (as inputs made from a sorted source do) no name repeats and the table
// is not needed.
void EntryCollector::markReplaced(unsigned threads) {
  const uint64_t count = entries_.size();
  if (count < 2 || increasing()) return;
  // A document sorted but for a few places, as a sorted source with a few networks put
  // elsewhere, is a few increasing runs in each family: a name can only repeat in another run, and
  // the runs merged by network find every repeat, reading the entries in order.
  if (fewRuns_) {
    std::vector<uint32_t> replaced;
    findReplacedAcrossRuns(4, runStarts_[0], threads, replaced);
    findReplacedAcrossRuns(16, runStarts_[1], threads, replaced);
    for (const uint32_t index : replaced) markReplaced(entries_[index]);
    return;
  }
  // Room for every entry at most two thirds full from the start, so that the table never grows
  // (which would hash every name again).
  NameSlots slots(std::bit_ceil(count + count / 2), kMaxNameLoadPercent);
  const auto hashOfSlot = [this](uint64_t slot) { return hashOf(entries_[entryIndexOf(slot)]); };
  // Hashes are computed a few entries ahead and their slots prefetched, which hides the latency
  // of the random accesses.
  constexpr uint64_t kAhead = 16;
  uint64_t ahead[kAhead];
  for (uint64_t i = 0; i < count && i < kAhead; ++i) {
    ahead[i] = hashOf(entries_[i]);
    __builtin_prefetch(slots.home(ahead[i]), 1);
  }
  std::array<char, kMaxNetworkText> scratch;
  std::array<char, kMaxNetworkText> otherScratch;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t hash = ahead[i % kAhead];
    if (i + kAhead < count) {
      ahead[i % kAhead] = hashOf(entries_[i + kAhead]);
      __builtin_prefetch(slots.home(ahead[i % kAhead]), 1);
    }
    const uint64_t tag = hash >> 32;
    Entry& entry = entries_[i];
    uint64_t* slot = slots.find(hash, [&](uint64_t held) {
      return (held >> 32) == tag &&
             sameName(entries_[entryIndexOf(held)], entry, scratch, otherScratch);
    });
    if (slots.isFree(*slot)) {
      slots.fill(slot, nameSlot(hash, i), hashOfSlot);
    } else {
      markReplaced(entries_[entryIndexOf(*slot)]);
      *slot = nameSlot(hash, i);
    }
  }
}

namespace {

// Each part of the merge of the runs holds at least this many entries. The threads take the parts
// in turn, a few for each thread, so that they end together on CPUs of unequal speed.
constexpr size_t kFewestEntriesToShare = size_t{1} << 16;
constexpr size_t kPartsPerThread = 4;
// The merge calls nothing deep.
constexpr size_t kMergeStack = size_t{256} << 10;

}  // namespace

// The first entry of the family (`length` bytes of address) at or after `at`, or `end`.
uint32_t EntryCollector::nextOfFamily(unsigned length, uint32_t at, uint32_t end) const {
  while (at < end && entries_[at].length != length) ++at;
  return at;
}

// The first place in the run [begin, end) from which the next entry of the family (`length`
// bytes of address) has a network at or after `network`, or `end`: a binary search over the
// places, each of which stands for the next entry of the family at or after it.
uint32_t EntryCollector::firstFrom(unsigned length, uint32_t begin, uint32_t end,
                                   const mmdb::NetworkKey& network) const {
  while (begin < end) {
    const uint32_t middle = begin + (end - begin) / 2;
    const uint32_t next = nextOfFamily(length, middle, end);
    if (next == end || networkOrder(key(entries_[next]), network) >= 0) {
      end = middle;
    } else {
      begin = next + 1;
    }
  }
  return begin;
}

// Finds the entries that a later one of the same name replaces among the networks of one family
// (`length` bytes of address), whose increasing runs start at the entry 0 and at `runStarts`, and
// appends them in the order of their networks. On several threads each takes the networks of one
// range of addresses, the same in every run, since entries of the same name have the same network.
void EntryCollector::findReplacedAcrossRuns(unsigned length, std::span<const uint32_t> runStarts,
                                            unsigned threads,
                                            std::vector<uint32_t>& replaced) const {
  if (runStarts.empty()) return;
  const auto count = static_cast<uint32_t>(entries_.size());
  std::vector<EntryRange> runs;
  runs.reserve(runStarts.size() + 1);
  size_t longest = 0;
  for (size_t run = 0; run <= runStarts.size(); ++run) {
    runs.push_back(
        {run == 0 ? 0 : runStarts[run - 1], run < runStarts.size() ? runStarts[run] : count});
    if (runs[run].end - runs[run].begin > runs[longest].end - runs[longest].begin) longest = run;
  }
  const size_t parts = std::clamp<size_t>(count / kFewestEntriesToShare, 1,
                                          threads == 1 ? 1 : size_t{threads} * kPartsPerThread);
  // The ranges are split at networks of the longest run, at even places in it.
  std::vector<mmdb::NetworkKey> splits;
  for (size_t part = 1; part < parts; ++part) {
    const EntryRange& run = runs[longest];
    const uint32_t at = nextOfFamily(
        length, static_cast<uint32_t>(run.begin + (uint64_t{run.end - run.begin} * part / parts)),
        run.end);
    if (at == run.end) break;
    splits.push_back(key(entries_[at]));
  }
  std::vector<std::vector<EntryRange>> slices(splits.size() + 1);
  for (const EntryRange& run : runs) {
    uint32_t from = run.begin;
    for (size_t part = 0; part < splits.size(); ++part) {
      const uint32_t to = firstFrom(length, from, run.end, splits[part]);
      slices[part].push_back({from, to});
      from = to;
    }
    slices.back().push_back({from, run.end});
  }
  if (slices.size() == 1) {
    findReplacedInRanges(length, slices[0], replaced);
    return;
  }
  std::vector<std::vector<uint32_t>> found(slices.size());
  std::vector<std::exception_ptr> failures(slices.size());
  const auto find = [&](size_t part) {
    try {
      findReplacedInRanges(length, slices[part], found[part]);
    } catch (...) {
      failures[part] = std::current_exception();
    }
  };
  std::atomic<size_t> nextPart{0};
  const auto findParts = [&] {
    for (size_t part = nextPart++; part < slices.size(); part = nextPart++) find(part);
  };
  // This thread takes parts too, all that are left when no helper could be started.
  std::vector<common::SmallStackThread> helpers(std::min<size_t>(threads, slices.size()) - 1);
  std::vector<bool> started(helpers.size());
  for (size_t helper = 0; helper < helpers.size(); ++helper) {
    started[helper] = helpers[helper].start(findParts, kMergeStack);
  }
  findParts();
  for (size_t helper = 0; helper < helpers.size(); ++helper) {
    if (started[helper]) helpers[helper].join();
  }
  for (size_t part = 0; part < slices.size(); ++part) {
    if (failures[part]) std::rethrow_exception(failures[part]);
    replaced.insert(replaced.end(), found[part].begin(), found[part].end());
  }
}

// Merges increasing ranges of the networks of one family in the order of their networks, and
// appends the entries that a later one of the same name replaces: of the entries of one name, all
// but the last in the document.
void EntryCollector::findReplacedInRanges(unsigned length, std::span<const EntryRange> ranges,
                                          std::vector<uint32_t>& replaced) const {
  struct Cursor {
    uint32_t next;  // the entry of the range that comes next, or `end`
    uint32_t end;
    mmdb::NetworkKey key;
  };
  std::vector<Cursor> cursors;
  cursors.reserve(ranges.size());
  const auto advance = [&](Cursor& cursor) {
    cursor.next = nextOfFamily(length, cursor.next, cursor.end);
    if (cursor.next < cursor.end) cursor.key = key(entries_[cursor.next]);
  };
  for (const EntryRange& range : ranges) {
    Cursor cursor{range.begin, range.end, {}};
    advance(cursor);
    if (cursor.next < cursor.end) cursors.push_back(cursor);
  }
  // The heap's top is the cursor at the least network, ties by place in the document.
  const auto later = [](const Cursor& a, const Cursor& b) {
    const int order = networkOrder(a.key, b.key);
    return order != 0 ? order > 0 : a.next > b.next;
  };
  std::make_heap(cursors.begin(), cursors.end(), later);
  // The entries of the network in hand, in document order since the ranges follow each other.
  std::vector<uint32_t> sameNetwork;
  mmdb::NetworkKey network{};
  std::array<char, kMaxNetworkText> scratch;
  std::array<char, kMaxNetworkText> otherScratch;
  const auto settle = [&] {
    for (size_t i = 0; i < sameNetwork.size(); ++i) {
      for (size_t j = i + 1; j < sameNetwork.size(); ++j) {
        if (sameName(entries_[sameNetwork[i]], entries_[sameNetwork[j]], scratch, otherScratch)) {
          replaced.push_back(sameNetwork[i]);
          break;
        }
      }
    }
    sameNetwork.clear();
  };
  while (!cursors.empty()) {
    std::pop_heap(cursors.begin(), cursors.end(), later);
    Cursor& least = cursors.back();
    // Runs are long, so the least cursor most often stays the least: it goes back into the heap
    // only once the least of the others comes before it.
    for (;;) {
      if (!sameNetwork.empty() && networkOrder(least.key, network) != 0) settle();
      network = least.key;
      sameNetwork.push_back(least.next);
      ++least.next;
      advance(least);
      if (least.next == least.end) {
        cursors.pop_back();
        break;
      }
      if (cursors.size() > 1 && later(least, cursors.front())) {
        std::push_heap(cursors.begin(), cursors.end(), later);
        break;
      }
    }
  }
  settle();
}

void EntryCollector::markReplaced(Entry& entry) {
  if ((entry.flags & kReplaced) != 0) return;
  entry.flags |= kReplaced;
  releaseValue(entry);
}

// A name that repeats soon after, as when one network is given again and again, replaces the
// earlier entry at once, so that its record's values go while the input is still being read.
// The table keeps the last entry of each slot; what it misses the pass at the end finds.
void EntryCollector::replaceRecent(Entry& entry, size_t index, uint64_t nameHash) {
  if (recent_.empty()) recent_.assign(kRecentSlots, 0);
  // A slot holds the tag (the hash's high 32 bits) above 1 + the entry index, so that the earlier
  // entry, at a random place in memory, is read only when its name may be the same.
  const uint64_t tag = nameHash >> 32;
  uint64_t& slot = recent_[nameHash & (kRecentSlots - 1)];
  if (slot != 0 && (slot >> 32) == tag) {
    const size_t otherIndex = (slot & 0xFFFFFFFFu) - 1;
    Entry& other = entries_[otherIndex];
    std::array<char, kMaxNetworkText> scratch;
    std::array<char, kMaxNetworkText> otherScratch;
    if (sameName(other, entry, scratch, otherScratch)) {
      // A record map that still waits is made first: the entry gives its value back.
      if (other.value == RecordConverter::kWaitingMap.id && otherIndex == waitingEntry_ &&
          (other.flags & (kKeyFailed | kRecordFailed)) == 0) {
        converter_->makeWaitingMap();
        takeMadeMap();
      }
      markReplaced(other);
      // Counting costs every record a little; inputs that repeat names pay it, so that the
      // values of the records they replace go.
      converter_->countValues(true);
    }
  }
  slot = tag << 32 | (index + 1);
}

// The table is larger than the nearest caches, and the slot is the first thing replaceRecent
// reads.
void EntryCollector::prefetchRecent(uint64_t nameHash) const {
  if (!recent_.empty()) __builtin_prefetch(&recent_[nameHash & (kRecentSlots - 1)]);
}

uint64_t EntryCollector::hashOf(const Entry& entry) const {
  std::array<char, kMaxNetworkText> unused;
  if (entry.name != 0) return nameHashOf(nullptr, name(entry, unused));
  const mmdb::NetworkKey network = key(entry);
  return nameHashOf(&network, {});
}

bool EntryCollector::sameName(const Entry& left, const Entry& right,
                              std::array<char, kMaxNetworkText>& scratch,
                              std::array<char, kMaxNetworkText>& otherScratch) const {
  if ((left.name == 0) != (right.name == 0)) return false;
  if (left.name != 0) return name(left, scratch) == name(right, otherScratch);
  if (left.length != right.length || left.prefix != right.prefix) return false;
  return key(left).address == key(right).address;
}

}  // namespace mmdb_writer
