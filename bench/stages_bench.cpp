// Micro-benchmarks of the stages after reading: key parsing, number classification, record
// conversion, tree insertion and the database write.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/document.h"
#include "json/json_reader.h"
#include "mmdb/database_value.h"
#include "mmdb/database_writer.h"
#include "mmdb/network_tree.h"
#include "mmdb/network_tree_internal.h"
#include "mmdb/value_store_internal.h"
#include "mmdb_writer/number_conversion.h"
#include "mmdb_writer/parse_network.h"
#include "mmdb_writer/record_conversion.h"

namespace {

// 200000 networks, or as many as STAGES_BENCH_NETWORKS says, for a look at larger trees.
size_t networkCount() {
  // The environment is read once, so the keys and both documents agree on the count for the whole
  // run. An unset variable, a text without leading digits and "0" all come out as 0 here and
  // select the default.
  static const size_t count = [] {
    const char* text = std::getenv("STAGES_BENCH_NETWORKS");
    const unsigned long long parsed = text == nullptr ? 0 : std::strtoull(text, nullptr, 10);
    return parsed == 0 ? size_t{200000} : static_cast<size_t>(parsed);
  }();
  return count;
}

// A xorshift step: the state is both the seed and the output, and it must not be zero, since zero
// would only produce zero. makeDocument restarts from the same constant for both kinds of record,
// so network i draws the same r in each.
uint64_t nextRandom(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Disjoint IPv4 /24 networks and IPv6 /48 networks in increasing order, as the generator's inputs.
std::vector<std::string> makeKeys(size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  char text[64];
  for (size_t i = 0; i < count; ++i) {
    if (i % 4 == 3) {
      std::snprintf(text, sizeof text, "2001:db8:%x:%x::/48", static_cast<unsigned>(i >> 16),
                    static_cast<unsigned>(i & 0xffff));
    } else {
      std::snprintf(text, sizeof text, "%u.%u.%u.0/24", static_cast<unsigned>(1 + (i >> 16)),
                    static_cast<unsigned>((i >> 8) & 255), static_cast<unsigned>(i & 255));
    }
    keys.emplace_back(text);
  }
  return keys;
}

// Shared by parseKeys and by both documents. The list does not change after it is built, so
// makeDocument can pass pointers into its strings to snprintf.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> list = makeKeys(networkCount());
  return list;
}

// One object of networks: ASN records (a quarter of them distinct) or city-like records (all
// distinct, with nested maps, an array and doubles).
std::string makeDocument(bool cityLike) {
  std::string text = "{";
  uint64_t state = 0x2545F4914F6CDD1DULL;
  char line[640];
  for (size_t i = 0; i < networkCount(); ++i) {
    const uint64_t r = nextRandom(state);
    int length;
    if (!cityLike) {
      // With the default 200000 networks this picks one of 50000 numbers, so a record occurs about
      // four times on average. The organization name is derived from the number, which makes
      // records with equal numbers equal as a whole.
      const unsigned asn = static_cast<unsigned>(r % (networkCount() / 4));
      length = std::snprintf(line, sizeof line,
                             "%s\"%s\":{\"autonomous_system_number\":%u,"
                             "\"autonomous_system_organization\":\"Org %u Networks\"}",
                             i == 0 ? "" : ",", keys()[i].c_str(), asn, asn * 7);
    } else {
      // One draw feeds all the fields, and shifts by 7 and 21 bits keep users and longitude from
      // following the low bits. Users reaches 4999999999, so some values need more than 32 bits,
      // and offset runs from -43200 to 7199, so both signs occur.
      length = std::snprintf(
          line, sizeof line,
          "%s\"%s\":{\"city\":{\"geoname_id\":%u,\"names\":{\"en\":\"City%u\",\"de\":\"Stadt%u\"}},"
          "\"location\":{\"accuracy_radius\":%u,\"latitude\":%.4f,\"longitude\":%.4f},"
          "\"subdivisions\":[{\"iso_code\":\"%u\"}],\"traits\":{\"users\":%llu,\"offset\":%d}}",
          i == 0 ? "" : ",", keys()[i].c_str(), static_cast<unsigned>(r % 100000),
          static_cast<unsigned>(r % 100000), static_cast<unsigned>(r % 100000),
          static_cast<unsigned>(r % 1000), static_cast<double>(r % 1800000) / 10000 - 90,
          static_cast<double>((r >> 21) % 3600000) / 10000 - 180, static_cast<unsigned>(r % 99),
          static_cast<unsigned long long>((r >> 7) % 5000000000ULL),
          static_cast<int>(r % 50400) - 43200);
    }
    text.append(line, static_cast<size_t>(length));
  }
  text += "}";
  return text;
}

// Aborts on unreadable input, because the callers expect a finished document and have no benchmark
// state to report an error through. The source ends with this function, while the text stays with
// the caller.
json::Document readText(const std::string& text) {
  json::MemorySource source(text);
  json::Result<json::Document> result = json::readDocument(source);
  if (!result.ok()) {
    std::fprintf(stderr, "benchmark input: %s\n", result.message().c_str());
    std::abort();
  }
  return std::move(result).value();
}

// Built when a benchmark first asks for it, before that benchmark's timed loop. The text is
// declared before the document, so it is destroyed after it, and anything the document refers to
// in the text stays valid.
const json::Document& asnDocument() {
  static const std::string text = makeDocument(false);
  static const json::Document document = readText(text);
  return document;
}

const json::Document& cityDocument() {
  static const std::string text = makeDocument(true);
  static const json::Document document = readText(text);
  return document;
}

void parseKeys(benchmark::State& state) {
  const std::vector<std::string>& list = keys();
  for (auto _ : state) {
    for (const std::string& key : list) {
      mmdb_writer::Result<mmdb::NetworkKey> parsed = mmdb_writer::parseNetwork(key);
      benchmark::DoNotOptimize(parsed);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(parseKeys)->Unit(benchmark::kMillisecond);

void classifyNumbers(benchmark::State& state) {
  // Several literals sit at the edges of integer widths: 65536 is the first value above 16 bits,
  // 4294967296 the first above 32 bits, -2147483648 the lowest signed 32-bit value, and
  // 18446744073709551616 is one more than 64 unsigned bits can hold.
  static const char* const kLiterals[] = {"0",    "443",         "65536",   "4294967296",
                                          "-1",   "-2147483648", "12.3456", "-45.0001",
                                          "1e-5", "6255140",     "9999.99", "18446744073709551616"};
  for (auto _ : state) {
    // One store serves all 10000 rounds of an iteration, so the later rounds convert literals that
    // this store has already met.
    mmdb::ValueStore values;
    for (int round = 0; round < 10000; ++round) {
      for (const char* literal : kLiterals) {
        mmdb::Result<mmdb::DatabaseValue> value = mmdb_writer::jsonNumberToMMDB(literal, values);
        benchmark::DoNotOptimize(value);
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 10000 * std::size(kLiterals)));
}
BENCHMARK(classifyNumbers)->Unit(benchmark::kMillisecond);

// Each iteration begins with an empty store and a new converter, so nothing converted in one
// iteration speeds up the next. The converter works on the store and is declared after it, so it
// is destroyed first.
void convertRecords(benchmark::State& state, const json::Document& document) {
  for (auto _ : state) {
    mmdb::ValueStore values;
    mmdb_writer::RecordConverter converter(values);
    for (size_t i = 0; i < document.memberCount(); ++i) {
      mmdb::Result<mmdb::DatabaseValue> value = converter.toMMDBValue(document.member(i).value);
      benchmark::DoNotOptimize(value);
    }
    // Overwritten in each iteration, so the report shows the count from the last one.
    state.counters["values"] = static_cast<double>(mmdb::valueCount(values));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * document.memberCount()));
}
void convertAsnRecords(benchmark::State& state) {
  convertRecords(state, asnDocument());
}
void convertCityRecords(benchmark::State& state) {
  convertRecords(state, cityDocument());
}
BENCHMARK(convertAsnRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(convertCityRecords)->Unit(benchmark::kMillisecond);

// Records that repeat member names whose earlier values fail: every failure must wait until its
// object closes, and none of that waiting may grow faster than the record.
std::string makeHostileDocument(int shape) {
  constexpr int kRepeats = 100000;
  constexpr int kDepth = 9998;  // the top-level object and the record take two more levels
  std::string record;
  switch (shape) {
    // 1e999 lies beyond the range of a double, whose largest value is about 1.8e308, so only the
    // last occurrence can be converted.
    case 0:  // one name repeated, each occurrence failing but the last
      record = "{";
      for (int i = 0; i < kRepeats; ++i) record += "\"a\":1e999,";
      record += "\"a\":1}";
      break;
    case 1:  // many names, each failing and replaced at the end
      record = "{";
      for (int i = 0; i < kRepeats; ++i) record += "\"k" + std::to_string(i) + "\":[null],";
      for (int i = 0; i < kRepeats; ++i) {
        // The first loop ends each member with a comma, so the first member here must not add
        // another.
        record += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":1";
      }
      record += "}";
      break;
    case 2:  // a replaced failure at every level of a deep nesting, too deep for readers below
      // Two levels would give {"f":1e999,"n":{"f":1e999,"n":1,"f":1,"n":2},"f":1,"n":2}: each
      // level replaces its own failure only after the nested object has closed.
      for (int i = 0; i < kDepth; ++i) record += "{\"f\":1e999,\"n\":";
      record += "1";
      for (int i = 0; i < kDepth; ++i) record += ",\"f\":1,\"n\":2}";
      break;
    default:  // a failure at the bottom that travels up every level before it is replaced
      // Two levels would give {"n":{"n":1e999,"n":{}},"n":{}}, where the later "n" of each level
      // replaces the value that holds the failure.
      for (int i = 0; i < kDepth; ++i) record += "{\"n\":";
      record += "1e999";
      for (int i = 0; i < kDepth; ++i) record += ",\"n\":{}}";
      break;
  }
  // The network key only makes the record a member of the top-level object; convertHostileRecords
  // takes the member's value and does not parse the key.
  return "{\"::/0\":" + record + "}";
}

void convertHostileRecords(benchmark::State& state) {
  static std::string texts[4];
  static std::optional<json::Document> documents[4];
  const auto shape = static_cast<int>(state.range(0));
  // The library may call this function several times for one shape, so text and document are built
  // once and kept. The text is stored in its static slot before it is read, so it lives on with
  // the document.
  if (!documents[shape]) {
    texts[shape] = makeHostileDocument(shape);
    documents[shape] = readText(texts[shape]);
  }
  const json::Document& document = *documents[shape];
  for (auto _ : state) {
    mmdb::ValueStore values;
    mmdb_writer::RecordConverter converter(values);
    mmdb::Result<mmdb::DatabaseValue> value = converter.toMMDBValue(document.member(0).value);
    // Every failing value in these records is replaced by a later one of the same name, so each
    // shape must convert; an error here means a replaced failure was still reported.
    if (!value.ok()) state.SkipWithError(value.message().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * texts[shape].size()));
}
// DenseRange includes both ends, so shapes 0 to 3 run. They index the two arrays of four above,
// which have to grow with any new shape.
BENCHMARK(convertHostileRecords)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// The document's keys and converted records, ready for insertion.
struct Entries {
  // The records are made in this store and the tree is created on it, so an Entries object must
  // outlive any tree built from it.
  mmdb::ValueStore values;
  // The entries at index i of keys and records belong to the same member; prepare appends to both
  // in one pass to keep them in step.
  std::vector<mmdb::NetworkKey> keys;
  std::vector<mmdb::DatabaseValue> records;
};

// Takes value() without a check because the input comes from makeDocument, which writes the keys
// and records itself. The converter ends here, while the records go on being used with the store.
void prepare(const json::Document& document, Entries& entries) {
  mmdb_writer::RecordConverter converter(entries.values);
  for (size_t i = 0; i < document.memberCount(); ++i) {
    const json::Member member = document.member(i);
    entries.keys.push_back(mmdb_writer::parseNetwork(member.name).value());
    entries.records.push_back(converter.toMMDBValue(member.value).value());
  }
}

// Inserting wide networks also creates values in the shared store, which is not reset between
// builds. When insertNetworks repeats this, only the first build has to start without them.
mmdb::NetworkTree buildTree(Entries& entries, size_t wide) {
  mmdb::WriterSettings settings;
  settings.build_epoch = 1700000000;
  settings.database_type = "bench";
  mmdb::NetworkTree tree = mmdb::NetworkTree::create(settings, entries.values).value();
  for (size_t i = 0; i < entries.keys.size(); ++i) {
    if (!tree.insertNetwork(entries.keys[i], entries.records[i]).ok()) std::abort();
  }
  // Wide networks over the narrow ones: the merge of every record they contain.
  for (size_t i = 0; i < wide; ++i) {
    mmdb::NetworkKey key;
    key.address = {static_cast<uint8_t>(1 + i % 3)};
    key.length = 4;
    key.prefix = 8;
    const mmdb::DatabaseValue name = entries.values.makeString("region");
    // The number i makes the records of the wide networks differ from each other.
    mmdb::MapEntry member{name, entries.values.makeUint16(static_cast<uint16_t>(i))};
    if (!tree.insertNetwork(key, entries.values.makeMap(std::span(&member, 1))).ok()) std::abort();
  }
  return tree;
}

// Parsing and conversion happen before the loop, so the time covers building the tree and
// destroying it. The items processed count only the document's networks, not the wide ones.
void insertNetworks(benchmark::State& state, size_t wide) {
  Entries entries;
  prepare(asnDocument(), entries);
  for (auto _ : state) {
    mmdb::NetworkTree tree = buildTree(entries, wide);
    benchmark::DoNotOptimize(mmdb::nodeCount(tree));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries.keys.size()));
}
void insertDisjoint(benchmark::State& state) {
  insertNetworks(state, 0);
}
// The same build as insertDisjoint plus three wide networks, so the difference between the two
// results is the cost of those merges.
void insertWithWideMerges(benchmark::State& state) {
  insertNetworks(state, 3);
}
BENCHMARK(insertDisjoint)->Unit(benchmark::kMillisecond);
BENCHMARK(insertWithWideMerges)->Unit(benchmark::kMillisecond);

// Accepts every piece and adds up its size, so the write is measured without the cost of a file or
// a copy.
class DiscardStream final : public mmdb::OutputStream {
 public:
  uint64_t bytes = 0;
  mmdb::Status write(std::span<const uint8_t> piece) override {
    bytes += piece.size();
    return mmdb::Status();
  }
};

// The argument is the number of threads.
void writeDatabase(benchmark::State& state, const json::Document& document) {
  Entries entries;
  prepare(document, entries);
  // Built once and const, so all iterations write the same tree. It is declared after entries and
  // therefore destroyed before the store it uses.
  const mmdb::NetworkTree tree = buildTree(entries, 0);
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    DiscardStream output;
    if (!mmdb::writeDatabase(tree, output, threads).ok()) state.SkipWithError("write failed");
    state.counters["bytes"] = static_cast<double>(output.bytes);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * entries.keys.size()));
}
void writeAsnDatabase(benchmark::State& state) {
  writeDatabase(state, asnDocument());
}
void writeCityDatabase(benchmark::State& state) {
  writeDatabase(state, cityDocument());
}
// The write on 1, 2, 4 and 8 threads.
void onThreadCounts(benchmark::internal::Benchmark* benchmark) {
  for (const int threads : {1, 2, 4, 8}) benchmark->Arg(threads);
  // Wall-clock time is needed to compare thread counts, since the CPU time of the main thread
  // leaves out what the other threads do.
  benchmark->UseRealTime()->Unit(benchmark::kMillisecond);
}
// Apply passes the registration to onThreadCounts, whose arguments arrive in writeDatabase as
// state.range(0).
BENCHMARK(writeAsnDatabase)->Apply(onThreadCounts);
BENCHMARK(writeCityDatabase)->Apply(onThreadCounts);

}  // namespace

// Provides the program's main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
