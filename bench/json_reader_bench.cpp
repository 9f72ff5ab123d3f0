// Throughput of the JSON reader on a generated input typical of the tool: a ~100 MB object of
// networks with small records (ASN records for IPv4, country and location records for IPv6).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "json/document.h"
#include "json/json_reader.h"

namespace {

// A xorshift generator that advances the caller's state and returns it. The state must not start
// at zero, because shifts and xors of zero give zero again and the sequence would never move. The
// same start value gives the same sequence, so each run measures the same input.
uint64_t nextRandom(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Appends members until the text has reached targetBytes. The size is checked before each member,
// so the result can exceed the target by one member and the closing brace; the extra 1024 bytes
// reserved cover that without a reallocation.
std::string makeInput(size_t targetBytes) {
  static const char* const kOrganizations[] = {"Cloudflare, Inc.", "Google LLC",
                                               "Deutsche Telekom AG", "Amazon.com, Inc.",
                                               "Hetzner Online GmbH"};
  static const char* const kCountries[][3] = {{"DE", "Germany", "Deutschland"},
                                              {"FR", "France", "Frankreich"},
                                              {"JP", "Japan", "Japan"},
                                              {"US", "United States", "Vereinigte Staaten"}};
  std::string text = "{";
  text.reserve(targetBytes + 1024);
  uint64_t state = 0x2545F4914F6CDD1DULL;
  char line[512];
  for (uint64_t i = 0; text.size() < targetBytes; ++i) {
    const uint64_t r = nextRandom(state);
    int length;
    if (i % 2 == 0) {
      length = std::snprintf(line, sizeof line,
                             "%s\"%u.%u.%u.0/24\":{\"autonomous_system_number\":%u,"
                             "\"autonomous_system_organization\":\"%s\"}",
                             i == 0 ? "" : ",", static_cast<unsigned>(i >> 16 & 255),
                             static_cast<unsigned>(i >> 8 & 255), static_cast<unsigned>(i & 255),
                             static_cast<unsigned>(r % 400000), kOrganizations[r % 5]);
    } else {
      // The country comes from higher bits of r than the latitude, which uses r % 18000: 0 gives
      // -90.00, 9000 gives 0.00 and 17999 gives 89.99. The longitude uses bits from 20 up and runs
      // from -180.000 to 179.999.
      const auto& country = kCountries[(r >> 8) % 4];
      length = std::snprintf(
          line, sizeof line,
          ",\"2001:db8:%x:%x::/48\":{\"country\":{\"iso_code\":\"%s\",\"names\":{\"en\":\"%s\","
          "\"de\":\"%s\"}},\"location\":{\"latitude\":%.2f,\"longitude\":%.3f}}",
          static_cast<unsigned>(i >> 16 & 0xffff), static_cast<unsigned>(i & 0xffff), country[0],
          country[1], country[2], static_cast<double>(r % 18000) / 100 - 90,
          static_cast<double>((r >> 20) % 360000) / 1000 - 180);
    }
    // snprintf returns the length the whole text needs, so this append relies on each member
    // fitting into line. Longer names or formats need a larger buffer.
    text.append(line, static_cast<size_t>(length));
  }
  text += "}";
  return text;
}

// The text is built on the first call and then shared. The benchmarks call this before their
// loops, so generating it is not timed.
const std::string& input() {
  static const std::string text = makeInput(100 << 20);
  return text;
}

// Each callback uses the comma operator to count first and then return true. Names, strings and
// number literals also add their length to bytes; the other events have no text to add.
class CountingHandler final : public json::Handler {
 public:
  uint64_t events = 0;
  uint64_t bytes = 0;
  bool objectStart() override { return ++events, true; }
  bool objectEnd() override { return ++events, true; }
  bool arrayStart() override { return ++events, true; }
  bool arrayEnd() override { return ++events, true; }
  bool key(std::string_view name) override { return ++events, bytes += name.size(), true; }
  bool string(std::string_view text) override { return ++events, bytes += text.size(), true; }
  bool number(std::string_view literal) override { return ++events, bytes += literal.size(), true; }
  bool boolean(bool) override { return ++events, true; }
  bool null() override { return ++events, true; }
};

// Counts the members handed over and their bytes, keeping nothing: the scanner alone.
class CountingSink final : public json::MemberSink {
 public:
  uint64_t count = 0;
  uint64_t bytes = 0;
  // Adds to the totals instead of setting them, so they come out the same however the members are
  // split into batches.
  void members(std::span<const json::Member> batch, std::string_view /*input*/) override {
    for (const json::Member& member : batch) {
      ++count;
      bytes += member.name.size() + member.value.text().size();
    }
  }
};

// The source and the sink are created anew in each iteration, so every pass reads the text from
// its start and counts from zero.
void readMembersOnly(benchmark::State& state, size_t maxChunk) {
  const std::string& text = input();
  for (auto _ : state) {
    json::MemorySource source(text, maxChunk);
    CountingSink sink;
    json::Result<json::Kind> result = json::readMembers(source, sink);
    // SkipWithError marks the run as failed but does not leave the loop body; the rest of this
    // iteration still runs, and here it touches only the sink.
    if (!result.ok()) state.SkipWithError(result.message().c_str());
    benchmark::DoNotOptimize(sink.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Scanning and verifying alone, the members handed over and dropped.
void scanMembers(benchmark::State& state) {
  readMembersOnly(state, SIZE_MAX);
}
// By default the library bases its rates on the CPU time of the main thread. Wall-clock time also
// includes waiting and any work done on other threads.
BENCHMARK(scanMembers)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 65536-byte limit as in readDocumentInPipeChunks, so the two results differ by what
// building the document costs.
void scanMembersInPipeChunks(benchmark::State& state) {
  readMembersOnly(state, 64 << 10);
}
BENCHMARK(scanMembersInPipeChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The result lives inside the loop body, so destroying the document is timed along with reading
// it.
void readOnce(benchmark::State& state, size_t maxChunk) {
  const std::string& text = input();
  for (auto _ : state) {
    json::MemorySource source(text, maxChunk);
    json::Result<json::Document> result = json::readDocument(source);
    if (!result.ok()) state.SkipWithError(result.message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void readDocumentAtOnce(benchmark::State& state) {
  readOnce(state, SIZE_MAX);
}
BENCHMARK(readDocumentAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads of at most 64 KiB, as from a pipe.
void readDocumentInPipeChunks(benchmark::State& state) {
  readOnce(state, 64 << 10);
}
BENCHMARK(readDocumentInPipeChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void readDocumentAndWalk(benchmark::State& state) {
  const std::string& text = input();
  for (auto _ : state) {
    json::MemorySource source(text);
    json::Result<json::Document> result = json::readDocument(source);
    if (!result.ok()) state.SkipWithError(result.message().c_str());
    CountingHandler handler;
    const json::Document& document = result.value();
    for (size_t i = 0; i < document.memberCount(); ++i) {
      const json::Member member = document.member(i);
      // The walk starts at the member's value, so the handler never sees the member's own name;
      // its bytes are added by hand to be counted too.
      handler.bytes += member.name.size();
      member.value.walk(handler);
    }
    benchmark::DoNotOptimize(handler.events);
    benchmark::DoNotOptimize(handler.bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(readDocumentAndWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the document once, ahead of the loop, so that only the walk is timed. On a failed read it
// returns before value() is called, since there is no document to walk.
void walkOnly(benchmark::State& state) {
  const std::string& text = input();
  json::MemorySource source(text);
  json::Result<json::Document> result = json::readDocument(source);
  if (!result.ok()) {
    state.SkipWithError(result.message().c_str());
    return;
  }
  const json::Document& document = result.value();
  state.counters["members"] = static_cast<double>(document.memberCount());
  for (auto _ : state) {
    CountingHandler handler;
    for (size_t i = 0; i < document.memberCount(); ++i) {
      const json::Member member = document.member(i);
      handler.bytes += member.name.size();
      member.value.walk(handler);
    }
    benchmark::DoNotOptimize(handler.events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(walkOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Defines main, which has to be a global function, so this stands outside the unnamed namespace.
BENCHMARK_MAIN();
