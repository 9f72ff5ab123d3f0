// Tests of record conversion: failures with the member path that leads to them, and the repeat
// cache that finds earlier conversions of the same record text.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/document.h"
#include "json/json_reader.h"
#include "mmdb/database_value.h"
#include "mmdb/value_store_internal.h"
#include "mmdb_writer/record_conversion.h"
#include "mmdb_writer/record_tape.h"
#include "mmdb_writer/repeat_cache.h"
#include "test_support.h"

namespace {

using mmdb::DatabaseValue;

using test_support::documentOf;

// The members of a small document.
std::vector<json::Member> membersOf(const json::Document& document) {
  std::vector<json::Member> members;
  for (size_t i = 0; i < document.memberCount(); ++i) members.push_back(document.member(i));
  return members;
}

// The outcome of converting the one record of {"r": RECORD}: its failure, or "ok".
std::string conversionOf(std::string_view record) {
  const json::Document document = documentOf("{\"r\":" + std::string(record) + "}");
  mmdb::ValueStore values;
  const mmdb::Result<DatabaseValue> result =
      mmdb_writer::toMMDBValue(document.member(0).value, values);
  return result.ok() ? "ok" : result.message();
}

std::string nested(int levels, std::string_view inner) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "{\"n\":";
  text += inner;
  for (int i = 0; i < levels; ++i) text += "}";
  return text;
}

TEST(RecordConversionTest, FailuresNameTheMembersOnTheirPath) {
  const std::string tooDeep = "nested more than 512 levels deep; MMDB readers refuse deeper data";
  std::string deepPath;
  for (int i = 0; i < 512; ++i) deepPath += "n: ";
  const struct {
    std::string record;
    std::string outcome;
  } cases[] = {
      {R"({"a":1,"b":[true,{"c":"x"}]})", "ok"},
      {"-2147483649", "integer \"-2147483649\" is below the supported signed 32-bit range"},
      {R"({"a":{"b":-2147483649}})",
       "a: b: integer \"-2147483649\" is below the supported signed 32-bit range"},
      {R"({"a":1e999})", "a: invalid number \"1e999\""},
      {R"([1,null])", "null is not supported as an array element"},
      {R"({"list":[1,[2,null]]})", "list: null is not supported as an array element"},
      // An array fails as a whole at its first failing element, with the path of the object in it.
      {R"({"a":[{"b":[null]},{"c":-2147483649}]})",
       "a: b: null is not supported as an array element"},
      // The first failing member in member order counts, not the innermost or the last one.
      {R"({"x":{"y":[null]},"z":-2147483649})", "x: y: null is not supported as an array element"},
      // A later member of the name hides an earlier failure, and a null member removes it.
      {R"({"a":[null],"a":1})", "ok"},
      {R"({"a":{"b":[null]},"a":null})", "ok"},
      {R"({"a":1,"a":[null]})", "a: null is not supported as an array element"},
      // The number inside 512 objects is the value too deep: every object's name is on its path.
      {nested(511, "1"), "ok"},
      {nested(512, "1"), deepPath + tooDeep},
  };
  for (const auto& testCase : cases) {
    EXPECT_EQ(conversionOf(testCase.record), testCase.outcome) << testCase.record.substr(0, 80);
  }
}

TEST(RecordConversionTest, AConverterGivesTheSameValuesAsSeparateConversions) {
  const json::Document document =
      documentOf(R"({"a":{"x":1},"b":[1,null],"c":{"x":1},"d":{"x":2},"e":{ "x":1},"f":{"x":1},)"
                 R"("g":{"p":{"x":1},"q":{"y":{"x":2},"x":1},"r":[{"x":2},{"x":1},[{"x":1}]]},)"
                 R"("h":{"p":{"x":1},"q":{"x":1,"y":{"x":2}}}})");
  const std::vector<json::Member> members = membersOf(document);
  mmdb::ValueStore values;
  mmdb_writer::RecordConverter converter(values);
  converter.upcoming(members);
  std::vector<std::string> outcomes;
  for (const json::Member& member : members) {
    const mmdb::Result<DatabaseValue> result = converter.toMMDBValue(member.value);
    outcomes.push_back(result.ok() ? std::to_string(result.value().id) : result.message());
  }
  converter.forgetUpcoming();
  for (size_t i = 0; i < members.size(); ++i) {
    const mmdb::Result<DatabaseValue> alone = mmdb_writer::toMMDBValue(members[i].value, values);
    EXPECT_EQ(outcomes[i], alone.ok() ? std::to_string(alone.value().id) : alone.message())
        << members[i].name;
  }
}

// Member names are interned through a small cache in front of the store, placed by a hash that
// anyone can compute; names that share a place, and even its whole hash, are still told apart by
// their texts. These two names have equal first words, after the last word of each is rotated.
TEST(RecordConversionTest, MemberNamesOfOneCachePlaceStayApart) {
  const std::string first = "pppppppppppppppp";
  const std::string second = "qqqqqqqqxxxxxxxx";
  const json::Document document =
      documentOf("{\"a\":{\"" + first + "\":1,\"" + second + "\":2},\"b\":{\"" + second +
                 "\":3},\"c\":{\"" + first + "\":4,\"" + second + "\":5}}");
  mmdb::ValueStore values;
  mmdb_writer::RecordConverter converter(values);
  std::vector<std::string> members;
  for (const json::Member& member : membersOf(document)) {
    const mmdb::Result<DatabaseValue> record = converter.toMMDBValue(member.value);
    ASSERT_TRUE(record.ok()) << record.message();
    std::string text;
    for (const mmdb::MapEntry& entry : values.mapEntries(record.value())) {
      text += std::string(values.stringText(entry.key)) + "=" +
              std::to_string(values.unsignedValue(entry.value)) + " ";
    }
    members.push_back(text);
  }
  EXPECT_EQ(members, (std::vector<std::string>{first + "=1 " + second + "=2 ", second + "=3 ",
                                               first + "=4 " + second + "=5 "}));
}

// A record converted from its tape is the very value its walk makes, whatever it holds; records
// whose conversion could fail or that nest deeply get no tape, and are walked.
TEST(RecordConversionTest, TapesConvertAsWalksDo) {
  std::string deep = "1";
  for (int i = 0; i < 65; ++i) deep = "[" + deep + "]";
  const struct {
    std::string record;
    bool taped;
  } cases[] = {
      {R"({"a":1,"b":[true,false,{"c":"x"}],"d":{}})", true},
      {R"({"n":[0,-0,65535,65536,4294967296,9223372036854775807,-1,-2147483648]})", true},
      {R"({"d":[0.0,-0.0,2.5,1e-400,-1e-400,1.7976931348623157e308,12345678901234567890]})", true},
      // Decoded strings and names: escapes, a surrogate pair, a lone surrogate, invalid UTF-8.
      {"{\"k\\u00e9y\":\"a\\\"b\\\\c\\n\",\"s\":\"\\ud83d\\ude00\",\"l\":\"\\ud800\",\"b\":"
       "\"\xff\"}",
       true},
      // Repeated names and null members: the last member of a name counts, null removes it.
      {R"({"a":1,"b":2,"a":"x","c":null,"b":null,"e":{"f":1,"f":{"g":null}}})", true},
      {R"("text")", true},
      {"null", true},
      {"[]", true},
      {deep.substr(1, deep.size() - 2), true},
      {deep, false},
      {R"({"a":[1,null]})", false},
      {R"({"a":1e999,"a":1})", false},
      {R"({"a":-2147483649})", false},
  };
  for (const auto& testCase : cases) {
    const json::Document document = documentOf("{\"r\":" + testCase.record + "}");
    const json::Value record = document.member(0).value;
    mmdb_writer::RecordTapes tapes;
    tapes.reserve(1000, 1000);
    const uint32_t tape = tapes.add(record);
    EXPECT_EQ(tape != mmdb_writer::RecordTapes::kNoTape, testCase.taped) << testCase.record;
    if (tape == mmdb_writer::RecordTapes::kNoTape) continue;
    mmdb::ValueStore values;
    mmdb_writer::RecordConverter walking(values);
    mmdb_writer::RecordConverter replaying(values);
    const mmdb::Result<DatabaseValue> walked = walking.toMMDBValue(record);
    const mmdb::Result<DatabaseValue> replayed =
        replaying.toMMDBValue(record, tapes.tape(tape, record));
    ASSERT_TRUE(walked.ok() && replayed.ok()) << testCase.record;
    EXPECT_EQ(replayed.value(), walked.value()) << testCase.record;
    // In a store of its own, the replay makes no more values than the walk.
    mmdb::ValueStore alone;
    mmdb_writer::RecordConverter replayingAlone(alone);
    ASSERT_TRUE(replayingAlone.toMMDBValue(record, tapes.tape(tape, record)).ok());
    EXPECT_EQ(mmdb::valueCount(alone), mmdb::valueCount(values)) << testCase.record;
    // Counted, the replay leaves nothing behind once released but what the walk leaves: names,
    // uint16 and boolean values.
    mmdb::ValueStore counted;
    const auto releasedAfter = [&](bool replay) {
      mmdb_writer::RecordConverter converter(counted);
      converter.countValues(true);
      const mmdb::Result<DatabaseValue> made =
          replay ? converter.toMMDBValue(record, tapes.tape(tape, record))
                 : converter.toMMDBValue(record);
      EXPECT_TRUE(made.ok());
      if (made.ok()) mmdb::release(counted, made.value());
    };
    releasedAfter(false);
    const size_t lasting = mmdb::liveValueCount(counted);
    releasedAfter(true);
    EXPECT_EQ(mmdb::liveValueCount(counted), lasting) << testCase.record;
  }
}

// The tapes of a batch fill the memory reserved for them and no more: a record that does not fit
// gets none, and the tapes before it stay whole.
TEST(RecordConversionTest, TapesStayWithinTheirMemory) {
  const json::Document document = documentOf(
      R"({"a":{"x":1,"y":2},"b":{"x":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},)"
      R"("c":{"x":"abc"},"d":[1,2,3,4,5,6],"e":7})");
  mmdb_writer::RecordTapes tapes;
  tapes.reserve(10, 2);
  std::vector<uint32_t> taped;
  for (size_t i = 0; i < document.memberCount(); ++i) {
    taped.push_back(tapes.add(document.member(i).value));
  }
  constexpr uint32_t kNone = mmdb_writer::RecordTapes::kNoTape;
  // a: 6 events; b: its decoded string takes 20 bytes, more than a short string holds; c: 4
  // events of the 4 left; d and e: none left.
  EXPECT_EQ(taped, (std::vector<uint32_t>{0, kNone, 1, kNone, kNone}));
  mmdb::ValueStore values;
  mmdb_writer::RecordConverter walking(values);
  mmdb_writer::RecordConverter replaying(values);
  for (const size_t member : {size_t{0}, size_t{2}}) {
    const json::Value record = document.member(member).value;
    EXPECT_EQ(replaying.toMMDBValue(record, tapes.tape(taped[member], record)).value(),
              walking.toMMDBValue(record).value());
  }
}

// With record maps let wait, each record's map is made by the next conversion that needs the
// store, or at the end of the batch, and goes to the record that waited: the values are those of
// separate conversions, whether or not values are counted, and a record of the same text as one
// whose map still waits finds that map.
TEST(RecordConversionTest, RecordMapsThatWaitGiveTheSameValues) {
  const json::Document document = documentOf(
      R"({"a":{"x":1},"b":{"x":1},"c":{"y":{"x":1}},"d":[{"x":1}],"e":{"x":1},"f":{"x":1e999},)"
      R"("g":{"x":2},"h":{ "x":2},"i":"text","j":{"x":2}})");
  const std::vector<json::Member> members = membersOf(document);
  for (const bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "counted" : "permanent");
    mmdb::ValueStore values;
    std::vector<std::string> outcomes(members.size());
    mmdb_writer::RecordConverter converter(values);
    converter.countValues(counted);
    converter.letRecordMapsWait();
    converter.upcoming(members);
    size_t waiting = members.size();
    const auto takeMade = [&] {
      if (const std::optional<DatabaseValue> made = converter.takeMadeMap()) {
        ASSERT_LT(waiting, members.size());
        outcomes[waiting] = std::to_string(made->id);
        waiting = members.size();
      }
    };
    for (size_t i = 0; i < members.size(); ++i) {
      const mmdb::Result<DatabaseValue> result = converter.toMMDBValue(members[i].value);
      takeMade();
      if (!result.ok()) {
        outcomes[i] = result.message();
      } else if (result.value() == mmdb_writer::RecordConverter::kWaitingMap) {
        EXPECT_EQ(waiting, members.size()) << "two maps wait at once";
        waiting = i;
      } else {
        outcomes[i] = std::to_string(result.value().id);
      }
    }
    converter.forgetUpcoming();
    takeMade();
    EXPECT_EQ(waiting, members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      const mmdb::Result<DatabaseValue> alone = mmdb_writer::toMMDBValue(members[i].value, values);
      EXPECT_EQ(outcomes[i], alone.ok() ? std::to_string(alone.value().id) : alone.message())
          << members[i].name;
    }
  }
}

// Counted records: once every holder has let go, nothing of a record is left but the names, which
// are kept for good. Failing records give back what they had made, and so do the members that a
// later one of the same name replaces. The store counts live values.
TEST(RecordConversionTest, CountedRecordsLeaveNothingOnceReleased) {
  const json::Document document = documentOf(R"({
      "plain": {"s": "text one", "n": 70000, "d": 2.5, "i": -5, "b": true, "u": 7},
      "nested": {"m": {"x": [1, "two", [3.5, {"y": "deep"}]], "e": {}}, "a": []},
      "repeats": {"k": "first", "k": -3000000000, "k": {"z": "last"}, "gone": null},
      "fails late": {"s": "made", "t": [4.25, "made too"], "bad": -3000000000},
      "fails in array": {"s": "kept?", "a": ["x", 1e999]},
      "fails among maps": {"m": {"k": "one"}, "a": [{"k": 2}, {"k": 2}], "n": {"m": {"k": 3}},
                           "bad": 1e999, "late": {"k": "after"}},
      "too deep": )" + nested(600, R"({"s": "lost", "d": 9.5})") +
                                             "}");
  const std::vector<json::Member> members = membersOf(document);
  mmdb::ValueStore values;
  // The first round makes the names, uint16 and boolean values, which stay.
  {
    mmdb_writer::RecordConverter converter(values);
    converter.countValues(true);
    for (const json::Member& member : members) {
      const mmdb::Result<DatabaseValue> result = converter.toMMDBValue(member.value);
      if (result.ok()) mmdb::release(values, result.value());
    }
  }
  const size_t lasting = mmdb::liveValueCount(values);
  for (const json::Member& member : members) {
    mmdb_writer::RecordConverter converter(values);
    converter.countValues(true);
    const mmdb::Result<DatabaseValue> result = converter.toMMDBValue(member.value);
    if (result.ok()) {
      EXPECT_GT(mmdb::liveValueCount(values), lasting) << member.name;
      // The repeat cache holds a reference of its own until it goes.
      const mmdb::Result<DatabaseValue> again = converter.toMMDBValue(member.value);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again.value(), result.value());
      mmdb::release(values, again.value());
      mmdb::release(values, result.value());
    }
  }
  EXPECT_EQ(mmdb::liveValueCount(values), lasting);
}

// A counted record that fails gives back every value made for it, the nested maps that wait for
// their containers to close among them, whether it fails as they close or while they wait (an
// array has no member to take the failure): what is left is the member names, as for a record of
// the same names that holds nothing.
TEST(RecordConversionTest, AFailingCountedRecordLeavesOnlyItsNames) {
  struct Case {
    std::string_view failing;
    std::string_view sameNames;
  };
  const Case cases[] = {
      {R"({"m": {"k": "one"}, "n": {"k": "two"}, "bad": 1e999})",
       R"({"m": null, "k": null, "n": null, "bad": null})"},
      {R"({"m": [{"k": "one"}, {"k": "two"}, {"n": {"k": "three"}}], "bad": 1e999})",
       R"({"m": null, "k": null, "n": null, "bad": null})"},
      {R"({"m": {"n": {"k": "one"}, "k": "two", "bad": 1e999}})",
       R"({"m": null, "n": null, "k": null, "bad": null})"},
      {R"({"m": {"n": {"k": "one"}, "a": [{"k": "two"}, 1e999]}})",
       R"({"m": null, "n": null, "k": null, "a": null})"},
      {R"([{"k": "one"}, [{"n": {"k": "two"}}, 1e999]])", R"({"n": null, "k": null})"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.failing);
    const auto liveAfter = [](std::string_view record, bool fails) {
      const json::Document document = documentOf("{\"r\":" + std::string(record) + "}");
      mmdb::ValueStore values;
      {
        mmdb_writer::RecordConverter converter(values);
        converter.countValues(true);
        const mmdb::Result<DatabaseValue> result = converter.toMMDBValue(document.member(0).value);
        EXPECT_EQ(result.ok(), !fails);
        if (result.ok()) mmdb::release(values, result.value());
      }
      return mmdb::liveValueCount(values);
    };
    EXPECT_EQ(liveAfter(testCase.failing, true), liveAfter(testCase.sameNames, false));
  }
}

// The elements of an array past the size limit are counted and dropped: distinct values among them
// leave nothing in the store, whether the record's values are counted or not, and the array's
// failures still come out.
TEST(RecordConversionTest, ElementsPastTheSizeLimitLeaveNothing) {
  std::string zeros;
  zeros.reserve(2 * mmdb::kMaxSizeField);
  for (size_t i = 0; i < mmdb::kMaxSizeField; ++i) zeros += "0,";
  std::string distinct;
  for (int i = 0; i < 20000; ++i) {
    distinct += "\"s" + std::to_string(i) + "\",{\"n\":[" + std::to_string(70000 + i) + "]},";
  }
  const std::string pastLimit = "[" + zeros + distinct + "true]";
  for (const bool counted : {false, true}) {
    mmdb::ValueStore values;
    mmdb_writer::RecordConverter converter(values);
    converter.countValues(counted);
    const json::Document document = documentOf(R"({"r": {"a": )" + pastLimit + R"(, "b": 1},
        "bad": [)" + zeros + distinct + R"(-2147483649]})");
    const size_t before = mmdb::liveValueCount(values);
    const mmdb::Result<DatabaseValue> result = converter.toMMDBValue(document.member(0).value);
    ASSERT_TRUE(result.ok()) << result.message();
    // Names, uint16 and boolean values, the two maps and the stand-in for the array.
    EXPECT_LT(mmdb::liveValueCount(values), before + 10) << counted;
    EXPECT_EQ(values.checkEncodable(result.value()).message(),
              "cannot store 16883037 bytes; max size is 16843036");
    const mmdb::Result<DatabaseValue> bad = converter.toMMDBValue(document.member(1).value);
    EXPECT_EQ(bad.message(), "integer \"-2147483649\" is below the supported signed 32-bit range");
  }
}

// Looks up each record of `members` in turn, remembering a value of its own for each miss; returns
// the values found or remembered, in order.
std::vector<uint32_t> lookUp(mmdb_writer::RepeatCache& cache,
                             const std::vector<json::Member>& members, uint32_t& nextValue) {
  std::vector<uint32_t> found;
  for (const json::Member& member : members) {
    if (std::optional<DatabaseValue> known = cache.find(member.value)) {
      found.push_back(known->id);
    } else {
      cache.remember(member.value, DatabaseValue{nextValue});
      found.push_back(nextValue++);
    }
  }
  return found;
}

TEST(RepeatCacheTest, FindsRecordsOfExactlyTheSameBytes) {
  // b repeats a; c has the same size as a but other bytes; d differs from a in blanks only; e
  // repeats a again and f repeats c.
  const json::Document document = documentOf(
      R"({"a":{"x":1},"b":{"x":1},"c":{"x":2},"d":{ "x":1},"e":{"x":1},"f":{"x":2},"g":"s"})");
  const std::vector<json::Member> members = membersOf(document);
  mmdb_writer::RepeatCache cache;
  uint32_t nextValue = 10;
  EXPECT_EQ(lookUp(cache, members, nextValue), (std::vector<uint32_t>{10, 10, 11, 12, 10, 11, 13}));
  EXPECT_EQ(cache.hits(), 3u);
  EXPECT_EQ(cache.held(), 4u);
}

TEST(RepeatCacheTest, UpcomingRecordsChangeNoResult) {
  // Enough records for the look-ahead to run ahead of the lookups, with repeats near and far.
  std::string text = "{";
  for (int i = 0; i < 200; ++i) {
    if (i != 0) text += ",";
    text.append("\"m").append(std::to_string(i)).append("\":{\"v\":");
    text.append(std::to_string(i % 7 == 0 ? i : i % 5)).append("}");
  }
  text += "}";
  const json::Document document = documentOf(text);
  const std::vector<json::Member> members = membersOf(document);

  mmdb_writer::RepeatCache plain;
  uint32_t plainNext = 0;
  const std::vector<uint32_t> expected = lookUp(plain, members, plainNext);

  // Announced in batches, with some records skipped by the caller and one looked up that was
  // not announced.
  mmdb_writer::RepeatCache announced;
  uint32_t announcedNext = 0;
  std::vector<uint32_t> found;
  const std::span<const json::Member> all(members);
  for (size_t begin = 0; begin < members.size(); begin += 64) {
    const std::span<const json::Member> batch =
        all.subspan(begin, std::min<size_t>(64, all.size() - begin));
    announced.upcoming(batch);
    for (size_t i = 0; i < batch.size(); ++i) {
      if ((begin + i) % 13 == 5) {
        found.push_back(expected[begin + i]);  // skipped: the plain run's value stands for it
        continue;
      }
      const json::Value record = (begin + i) % 29 == 3 ? members[0].value : batch[i].value;
      if (std::optional<DatabaseValue> known = announced.find(record)) {
        found.push_back(known->id);
      } else {
        announced.remember(record, DatabaseValue{announcedNext});
        found.push_back(announcedNext++);
      }
    }
    announced.forgetUpcoming();
  }
  // Skipping a record only changes which later record is the first of its text; compare the
  // partition of the records into equal texts, not the numbering.
  mmdb_writer::RepeatCache check;
  uint32_t checkNext = 0;
  std::vector<json::Member> lookedUp;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i % 13 == 5) continue;
    lookedUp.push_back(i % 29 == 3 ? members[0] : members[i]);
  }
  const std::vector<uint32_t> reference = lookUp(check, lookedUp, checkNext);
  std::vector<uint32_t> foundLookedUp;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i % 13 != 5) foundLookedUp.push_back(found[i]);
  }
  EXPECT_EQ(foundLookedUp, reference);
  EXPECT_EQ(announced.hits(), check.hits());
  EXPECT_EQ(announced.held(), check.held());
}

TEST(RepeatCacheTest, TurnsItselfOffWhenRecordsHardlyRepeat) {
  const size_t count = mmdb_writer::RepeatCache::kTrialEntries + 1;
  std::string text = "{";
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) text += ",";
    text.append("\"").append(std::to_string(i)).append("\":").append(std::to_string(i));
  }
  text += ",\"again\":0}";
  const json::Document document = documentOf(text);
  mmdb_writer::RepeatCache cache;
  for (size_t i = 0; i < count; ++i) {
    const json::Value record = document.member(i).value;
    ASSERT_FALSE(cache.find(record).has_value());
    cache.remember(record, DatabaseValue{static_cast<uint32_t>(i)});
  }
  EXPECT_FALSE(cache.enabled());
  EXPECT_FALSE(cache.find(document.member(count).value).has_value());
}

// Two readers look records up over and over while the owning thread remembers them, through the
// table's growth and its turning off (the records hardly repeat): whatever a reader finds is the
// value remembered for that text. Under the sanitizers this also finds a table or texts that go
// while a reader is in them.
TEST(RepeatCacheTest, SharedLookupsFindWhatWasRememberedWhileTheTableGrowsAndGoes) {
  const size_t count = mmdb_writer::RepeatCache::kTrialEntries + 1;
  std::string text = "{";
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) text += ",";
    text.append("\"").append(std::to_string(i)).append("\":[").append(std::to_string(i) + "]");
  }
  text += "}";
  const json::Document document = documentOf(text);
  const std::vector<json::Member> members = membersOf(document);
  std::vector<uint64_t> hashes;
  for (const json::Member& member : members) {
    hashes.push_back(mmdb_writer::RepeatCache::textHash(member.value));
  }
  mmdb_writer::RepeatCache cache;
  ASSERT_TRUE(cache.shareLookups(2));
  std::atomic<bool> done{false};
  const auto read = [&](unsigned reader, size_t& hits, size_t& wrong) {
    std::vector<std::optional<DatabaseValue>> found(64);
    for (size_t begin = reader * 32; !done.load(); begin = (begin + 64) % (count - 64)) {
      const std::span<const json::Member> batch(members.data() + begin, 64);
      cache.findShared(reader, batch, std::span(hashes).subspan(begin, batch.size()),
                       std::span(found).first(batch.size()));
      for (size_t i = 0; i < batch.size(); ++i) {
        if (!found[i]) continue;
        ++hits;
        if (found[i]->id != begin + i + 1) ++wrong;
      }
    }
  };
  size_t hits[2] = {0, 0};
  size_t wrong[2] = {0, 0};
  std::thread first([&] { read(0, hits[0], wrong[0]); });
  std::thread second([&] { read(1, hits[1], wrong[1]); });
  for (size_t i = 0; i < count; ++i) {
    cache.upcoming(std::span(members).subspan(i, 1), std::span(hashes).subspan(i, 1));
    EXPECT_FALSE(cache.find(members[i].value).has_value());
    cache.remember(members[i].value, DatabaseValue{static_cast<uint32_t>(i + 1)});
    cache.forgetUpcoming();
  }
  done.store(true);
  first.join();
  second.join();
  cache.endSharing();
  EXPECT_FALSE(cache.enabled());
  EXPECT_EQ(wrong[0] + wrong[1], 0u);
  EXPECT_GT(hits[0] + hits[1], 0u);
}

}  // namespace
