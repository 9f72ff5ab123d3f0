// Tests of the entry collector with prepared batches: a record's map that waits while the records
// after it are answered by the preparing threads, and a name repeated soon after.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/document.h"
#include "json/json_reader.h"
#include "mmdb/database_value.h"
#include "mmdb_writer/entry_collector.h"
#include "mmdb_writer/repeat_cache.h"
#include "test_support.h"

namespace {

using mmdb::DatabaseValue;

using test_support::documentOf;

// A batch as the preparing threads hand it over: names parsed, records hashed, and for each
// record what the repeat cache held for it then.
struct PreparedBatch {
  std::vector<json::Member> members;
  std::vector<mmdb_writer::ParsedName> names;
  std::vector<uint64_t> hashes;
  std::vector<std::optional<DatabaseValue>> known;

  void add(const json::Member& member, std::optional<DatabaseValue> knownValue) {
    members.push_back(member);
    names.push_back(mmdb_writer::parseName(member.name));
    hashes.push_back(mmdb_writer::RepeatCache::textHash(member.value));
    known.push_back(knownValue);
  }
  void addTo(mmdb_writer::EntryCollector& collector) const {
    collector.addPrepared(members, names, hashes, nullptr, {}, known);
  }
};

// Out of order from the first entry, so that each name is looked for among the recent ones. The
// second batch repeats the name of its first member at once, with a record that the preparers
// found converted in the first batch: the first member's map still waits when the name repeats,
// and is made before that entry gives its value back.
TEST(EntryCollectorTest, ARecordMapThatWaitsIsMadeBeforeItsNameRepeats) {
  // Member names differ for the document; the last one's is set to the third's below.
  const json::Document document =
      documentOf(R"({"3.0.0.0/24":{"a":"one"},"1.0.0.0/24":{"a":"two"},"2.0.0.0/24":{"b":"three"},)"
                 R"("2.0.0.0/24 ":{"a":"two"}})");
  mmdb::ValueStore values;
  mmdb_writer::EntryCollector collector(values);
  PreparedBatch first;
  first.add(document.member(0), std::nullopt);
  first.add(document.member(1), std::nullopt);
  first.addTo(collector);
  const DatabaseValue two{collector.entries()[1].value};
  json::Member repeat = document.member(3);
  repeat.name = "2.0.0.0/24";
  PreparedBatch second;
  second.add(document.member(2), std::nullopt);
  second.add(repeat, two);
  second.addTo(collector);
  ASSERT_EQ(collector.entries().size(), 4u);
  const mmdb_writer::Entry& replaced = collector.entries()[2];
  EXPECT_NE(replaced.flags & mmdb_writer::kReplaced, 0);
  EXPECT_EQ(values.kind(DatabaseValue{replaced.value}), mmdb::ValueKind::Map);
  EXPECT_EQ(collector.entries()[3].value, two.id);
  EXPECT_EQ(collector.entries()[3].flags & mmdb_writer::kReplaced, 0);
  collector.finishReading();
}

}  // namespace
