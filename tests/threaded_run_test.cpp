// The run at several thread counts: the same file, or the same failure, as on one thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capturing_stream.h"
#include "json/json_reader.h"
#include "mmdb/database_value.h"
#include "mmdb/status.h"
#include "mmdb_writer/entry_collector.h"
#include "mmdb_writer/member_pipeline.h"
#include "mmdb_writer/run.h"
#include "mmdb_writer/status.h"
#include "test_support.h"

namespace {

struct Outcome {
  mmdb_writer::Status status;
  std::vector<uint8_t> file;  // without its build epoch
};

// Inputs of 2^16 entries and more share the insertion here even where its entries have to stay
// until it is done, so that the tests reach the insertion in order that finds its failures.
constexpr size_t kFewestEntriesToHold = size_t{1} << 16;

Outcome runWith(const std::string& input, unsigned threads, size_t maxRead = SIZE_MAX) {
  json::MemorySource source(input, maxRead);
  test_support::CapturingStream output;
  mmdb_writer::Status status =
      mmdb_writer::run(source, output, threads, mmdb_writer::InsertionOrder::kByAddressWhereSame,
                       kFewestEntriesToHold);
  std::vector<uint8_t> file;
  if (status.ok()) file = test_support::withoutBuildEpoch(std::move(output.data));
  return Outcome{std::move(status), std::move(file)};
}

// Runs the input on one thread and on several, some with reads of every size and some with reads
// of a few kilobytes, and expects the same outcome every time; returns the one-thread outcome.
Outcome expectSameAtEveryThreadCount(const std::string& input, const std::string& label) {
  Outcome single = runWith(input, 1);
  const struct {
    unsigned threads;
    size_t maxRead;
  } runs[] = {{2, SIZE_MAX}, {2, 4093}, {3, 4093}, {8, SIZE_MAX}, {16, 4093}};
  for (const auto& run : runs) {
    const Outcome threaded = runWith(input, run.threads, run.maxRead);
    const std::string where =
        label + " at " + std::to_string(run.threads) + " threads, reads of " +
        (run.maxRead == SIZE_MAX ? std::string("any size") : std::to_string(run.maxRead));
    EXPECT_EQ(threaded.status.ok(), single.status.ok()) << where;
    EXPECT_EQ(threaded.status.code(), single.status.code()) << where;
    EXPECT_EQ(threaded.status.message(), single.status.message()) << where;
    EXPECT_TRUE(threaded.file == single.file) << where;
  }
  return single;
}

// An input, and the message of its failure or nullptr for success.
struct Case {
  const char* label;
  std::string input;
  const char* message;
};

// Each case gives the same outcome at every thread count, and the one expected.
void expectOutcomes(std::span<const Case> cases) {
  for (const Case& c : cases) {
    const Outcome single = expectSameAtEveryThreadCount(c.input, c.label);
    if (c.message == nullptr) {
      EXPECT_TRUE(single.status.ok()) << c.label << ": " << single.status.message();
    } else {
      EXPECT_EQ(single.status.message(), c.message) << c.label;
    }
  }
}

std::string ipv4Name(uint32_t address, int prefix) {
  address &= prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255) + "/" +
         std::to_string(prefix);
}

// Inputs of several megabytes, so that members pass through many batches.
std::string manyNetworks(const std::string& workload, int count) {
  std::mt19937_64 random(7);
  std::string out = "{";
  auto member = [&](const std::string& name, const std::string& record) {
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + record;
  };
  for (int i = 0; i < count; ++i) {
    const uint32_t address = static_cast<uint32_t>(random());
    if (workload == "asn") {
      // Networks in random order with a few hundred distinct records, and some IPv6 ones.
      const uint64_t asn = random() % 300;
      const std::string record = "{\"autonomous_system_number\":" + std::to_string(asn) +
                                 ",\"autonomous_system_organization\":\"Org " +
                                 std::to_string(asn) + "\"}";
      if (i % 5 == 0) {
        char text[64];
        std::snprintf(text, sizeof text, "2001:db8:%x:%x::/64", address >> 16, address & 0xFFFF);
        member(text, record);
      } else {
        member(ipv4Name(address, 20 + static_cast<int>(random() % 13)), record);
      }
    } else if (workload == "merge") {
      // Narrow networks, then wide ones over them.
      const bool wide = i >= count - count / 50;
      member(ipv4Name(address, wide ? 8 + static_cast<int>(random() % 8) : 32),
             wide ? "{\"country\":\"c" + std::to_string(random() % 20) + "\"}"
                  : "{\"asn\":" + std::to_string(random() % 5000) + "}");
    } else {
      // Nested records with arrays and doubles, most of them distinct.
      member(ipv4Name(address, 24 + static_cast<int>(random() % 9)),
             "{\"city\":{\"names\":{\"en\":\"City " + std::to_string(random() % 100000) +
                 "\",\"de\":\"Stadt\"}},\"location\":{\"latitude\":" +
                 std::to_string(static_cast<double>(random() % 18000) / 100 - 90) +
                 ",\"longitude\":" + std::to_string(static_cast<double>(random() % 36000) / 100) +
                 "},\"subdivisions\":[{\"iso_code\":\"S" + std::to_string(random() % 50) +
                 "\"},{\"iso_code\":\"T\"}],\"postal\":\"" + std::to_string(random()) + "\"}");
    }
  }
  return out + "}";
}

TEST(ThreadedRun, GeneratedWorkloadsGiveTheSameFile) {
  for (const char* workload : {"asn", "merge", "city"}) {
    const Outcome single = expectSameAtEveryThreadCount(manyNetworks(workload, 20000), workload);
    EXPECT_TRUE(single.status.ok()) << workload << ": " << single.status.message();
  }
}

// Small members around the ones under test, enough to fill several batches before and after.
std::string filler(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) {
    out += "\"10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
           std::to_string(i & 255) + "\":{\"n\":" + std::to_string(i % 1000) + "},";
  }
  return out;
}

// Members of 20.x.y.z with records that hold every kind of value; `round` changes their numbers.
std::string recordsOfEveryKind(int round) {
  std::string deep = std::to_string(round);
  for (int i = 0; i < 70; ++i) deep = "{\"d\":" + deep + "}";
  const std::string records[] = {
      R"({"s":"caf\u00e9 \"x\"","\u00fc":"\ud83d\ude00","b":"\ud800","t":true,"f":false})",
      R"({"a":1,"a":{"b":null,"c":[1,2.5]},"n":null,"z":[]})",
      R"({"n":[0,-0,-1,65535,65536,4294967296,-2147483648,0.0,-0.0,1e-400,1.5e300]})",
      R"({"l":["x",{"y":{}},[[-7]]]})",
      deep,
  };
  std::string out;
  for (int i = 0; i < 200; ++i) {
    std::string record = records[i % std::size(records)];
    record.insert(1, "\"i\":" + std::to_string(i / 10 + round) + ",");
    out += "\"20." + std::to_string(round) + "." + std::to_string(i) + ".0/24\":" + record + ",";
  }
  return out;
}

TEST(ThreadedRun, TrickyInputsGiveTheSameOutcome) {
  const std::string huge = "{\"text\":\"" + std::string(600 << 10, 'x') + "\",\"n\":1}";
  const std::string hugeInvalid =
      "{\"deep\":{\"n\":1e999},\"pad\":\"" + std::string(400 << 10, 'y') + "\"}";
  const Case cases[] = {
      // Names repeated across batches: earlier failures replaced by later members of the same
      // name, among them another text of a network that is no repeat.
      {"repeats across batches",
       "{\"1.2.3.4\":{\"n\":1e999},\"x\":1," + filler(0, 20000) + "\"1.2.3.4/32\":{\"m\":2}," +
           "\"2.2.2.2\":{\"a\":1e999}," + filler(20000, 20000) + "\"x\":{},\"1.2.3.4\":{\"n\":3}," +
           filler(0, 333) + "\"1.1.1.1\":{}}",
       "invalid record for \"2.2.2.2\": a: invalid number \"1e999\""},
      {"repaired across batches",
       "{\"1.2.3.4\":{\"n\":1e999},\"2.2.2.2\":[null]," + filler(0, 40000) +
           "\"2.2.2.2\":{},\"1.2.3.4\":{\"n\":3}," + filler(0, 333) + "\"5.6.7.8\":{}}",
       nullptr},
      // One failing record again, in later batches, and again after the first repeated name
      // (from which on values are counted): each copy fails alike, and the first one that
      // nothing replaces is the failure.
      {"a failing record again",
       "{\"1.1.1.1\":{\"a\":1e999}," + filler(0, 20000) + "\"1.1.1.2\":{\"a\":1e999}," +
           filler(20000, 20000) + "\"1.1.1.1\":{}}",
       "invalid record for \"1.1.1.2\": a: invalid number \"1e999\""},
      {"a failing record again after a repeated name",
       "{\"1.1.1.1\":{\"a\":1e999}," + filler(0, 20000) + "\"2.2.2.2\":{},\"2.2.2.2\":{}," +
           filler(20000, 20000) + "\"1.1.1.3\":{\"a\":1e999},\"1.1.1.1\":{}}",
       "invalid record for \"1.1.1.3\": a: invalid number \"1e999\""},
      // Failures in several batches: the first in document order that nothing replaces counts.
      {"failures in several batches",
       "{" + filler(0, 10000) + "\"1.1.1.1\":{\"a\":[null]}," + filler(10000, 10000) +
           "\"1.1.1.2\":{\"a\":-3000000000}," + filler(20000, 10000) + "\"nonsense\":{}," +
           filler(30000, 10) + "\"1.1.1.1\":{}}",
       "invalid record for \"1.1.1.2\": a: integer \"-3000000000\" is below the supported signed "
       "32-bit range"},
      // A syntax error after failures is the error.
      {"syntax error after failures",
       "{\"bad\":1,\"1.1.1.1\":{\"a\":1e999}," + filler(0, 33333) + "\"1.2.3.4\":{\"a\":1]}",
       "invalid JSON: invalid character ']' after object key:value pair"},
      {"end of input after failures",
       "{\"bad\":1," + filler(0, 33333) + "\"1.2.3.4\":{\"a\":", "invalid JSON: unexpected EOF"},
      // Huge members among small ones, at the start, in the middle, repeated, and failing.
      {"huge members",
       "{\"9.9.9.9\":" + huge + "," + filler(0, 16666) + "\"9.9.9.8\":" + huge +
           ",\"9.9.9.7\":" + huge + "," + filler(16666, 16666) + "\"9.9.9.9\":" + huge + "}",
       nullptr},
      {"a huge failing member",
       "{" + filler(0, 16666) + "\"9.9.9.9\":" + hugeInvalid + "," + filler(16666, 16666) +
           "\"1.2.3.4\":{}}",
       "invalid record for \"9.9.9.9\": deep: n: invalid number \"1e999\""},
      // Failures and syntax errors far into the document, in batches that preparers take long
      // after the first.
      {"a failure in a late batch",
       "{" + filler(0, 150000) + "\"1.1.1.1\":{\"a\":[null]}," + filler(150000, 5000) +
           "\"1.1.1.2\":{\"a\":1e999}," + filler(155000, 5000) + "\"1.1.1.3\":{}}",
       "invalid record for \"1.1.1.1\": a: null is not supported as an array element"},
      {"a syntax error in a late batch after failures",
       "{\"bad\":1," + filler(0, 100000) + "\"1.1.1.1\":{\"a\":1e999}," + filler(100000, 60000) +
           "\"1.2.3.4\":{\"a\":tru}," + filler(160000, 1000) + "\"9.9.9.9\":{}}",
       "invalid JSON: invalid character '}' in literal true (expecting 'e')"},
      // Records of every kind of value, decoded strings, repeated and null members, deep nesting,
      // over many batches, each one first and then again: converted from the text or from what
      // the preparers read of it.
      {"records of every kind",
       "{" + recordsOfEveryKind(0) + filler(0, 30000) + recordsOfEveryKind(1) +
           filler(30000, 30000) + recordsOfEveryKind(0) + "\"1.1.1.1\":{}}",
       nullptr},
      // Names with escapes, which the reader decodes elsewhere than in the input: the first name
      // of the document, names among others, and names given again in the other form.
      {"escaped names",
       "{\"1.2.3.\\u0034\":{\"n\":1}," + filler(0, 20000) +
           "\"1.2.3.4\":{\"n\":2},\"\\u0031.1.1.1\":{\"m\":1}," + filler(20000, 20000) +
           "\"1.1.1.\\u0031\":{\"m\":2},\"2.2.2.2\":{}}",
       nullptr},
      // Documents too small for a batch, and other kinds.
      {"empty object", "{}", nullptr},
      {"null", "null", nullptr},
      {"an array", "[1, 2]",
       "invalid JSON: cannot store JSON array as the expected object of records"},
      {"nothing", "", "invalid JSON: EOF"},
  };
  expectOutcomes(cases);
}

// The entries of a document as the collector made them, with their names.
struct Collected {
  json::Kind kind = json::Kind::Null;
  std::vector<mmdb_writer::Entry> entries;
  std::vector<std::string> names;
};

Collected collect(const std::string& input, unsigned threads,
                  const std::function<void(size_t)>& beforePreparing = {}) {
  json::MemorySource source(input, 4093);
  mmdb::ValueStore values;
  mmdb_writer::EntryCollector collector(values);
  std::optional<json::Result<json::Kind>> read =
      threads == 1
          ? json::readMembers(source, collector)
          : mmdb_writer::readMembersInParallel(source, collector, threads, beforePreparing);
  Collected collected;
  EXPECT_TRUE(read.has_value() && read->ok());
  if (!read.has_value() || !read->ok()) return collected;
  collected.kind = read->value();
  std::array<char, mmdb_writer::kMaxNetworkText> scratch;
  const common::MappedArray<mmdb_writer::Entry>& entries = collector.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    collected.entries.push_back(entries[i]);
    collected.names.emplace_back(collector.name(entries[i], scratch));
  }
  return collected;
}

// The first batch is held back until a preparer starts on the third, so the second is ready
// before the first; the collector still takes them in document order.
TEST(ThreadedRun, BatchesPreparedOutOfOrderAreTakenInOrder) {
  const std::string input = "{" + filler(0, 60000) + "\"1.2.3.4\":{\"a\":1e999},\"x\":{}," +
                            filler(0, 30000) + "\"1.2.3.4/32\":{\"b\":2}," + filler(60000, 30000) +
                            "\"2001:DB8::/32\":{}}";
  const Collected single = collect(input, 1);
  std::mutex mutex;
  std::condition_variable started;
  bool thirdStarted = false;
  bool firstHeldBack = false;
  auto holdFirst = [&](size_t batch) {
    std::unique_lock lock(mutex);
    if (batch == 2) {
      thirdStarted = true;
      started.notify_all();
    }
    if (batch == 0) {
      firstHeldBack =
          started.wait_for(lock, std::chrono::seconds(20), [&] { return thirdStarted; });
    }
  };
  const Collected pooled = collect(input, 4, holdFirst);
  EXPECT_TRUE(firstHeldBack);
  EXPECT_EQ(pooled.kind, single.kind);
  ASSERT_EQ(pooled.entries.size(), single.entries.size());
  for (size_t i = 0; i < single.entries.size(); ++i) {
    EXPECT_EQ(std::memcmp(&pooled.entries[i], &single.entries[i], sizeof(mmdb_writer::Entry)), 0)
        << "entry " << i;
    EXPECT_EQ(pooled.names[i], single.names[i]) << "entry " << i;
  }
}

// Inputs large enough for the insertion to be shared among threads, where the slices of the
// address space meet the same networks and failures.
TEST(ThreadedRun, SharedInsertionGivesTheSameOutcome) {
  const Case cases[] = {
      {"asn", manyNetworks("asn", 70000), nullptr},
      {"merge", manyNetworks("merge", 70000), nullptr},
      {"repeated names and wide networks",
       "{" + filler(0, 40000) + "\"::/0\":{\"c\":1}," + filler(20000, 40000) +
           "\"10.0.0.0/9\":{\"w\":2}," + filler(0, 10000) + "\"10.0.0.0/8\":{\"w\":3}}",
       nullptr},
      {"merges failing in several slices",
       "{" + filler(0, 70000) + "\"10.128.0.0/9\":[1],\"10.0.0.0/8\":\"x\",\"::/0\":2," +
           filler(0, 10) + "\"1.1.1.1\":{}}",
       "inserting \"10.128.0.0/9\": cannot merge an array into the existing value: the "
       "top-level "
       "merge works only when both values are maps"},
      {"a record failure after an insertion failure",
       "{" + filler(0, 70000) + "\"10.0.0.0/8\":5," + filler(0, 10) + "\"1.1.1.1\":{\"a\":1e999}}",
       "inserting \"10.0.0.0/8\": cannot merge a uint16 into the existing value: the top-level "
       "merge works only when both values are maps"},
      {"an insertion failure after a record failure",
       "{" + filler(0, 70000) + "\"1.1.1.1\":{\"a\":1e999}," + filler(0, 10) + "\"10.0.0.0/8\":5}",
       "invalid record for \"1.1.1.1\": a: invalid number \"1e999\""},
  };
  expectOutcomes(cases);
}

}  // namespace
