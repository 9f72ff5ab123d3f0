// The JSONTestSuite parsing corpus (https://github.com/nst/JSONTestSuite, MIT licence, copied to
// tests/data/JSONTestSuite): y_ files must be accepted and n_ files refused, each as the value of a
// member of a top-level object; every file, i_ ones included, read directly must not crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/document.h"
#include "json/json_reader.h"
#include "test_helpers.h"

namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = fs::path(TEST_DATA_DIR) / "JSONTestSuite" / "test_parsing";

// Several n_ files are refused by the suite only for their trailing data, which this reader ignores
// at the top level (as Go's Decoder does); wrapped as a member value, that data stays inside the
// object and is refused there. The exceptions are files whose content, wrapped, forms a different
// document that is valid:
const std::set<std::string> kValidOnceWrapped = {
    // `{"k":` + `{}}` + `}`: the file's extra brace closes the wrapper, the wrapper's own brace is
    // then trailing data. Read alone the file is `{}` followed by trailing data, also accepted.
    "n_structure_object_followed_by_closing_object.json",
};

std::vector<fs::path> corpusFiles(char kind) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(kCorpus)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 2 && name[0] == kind && name[1] == '_') files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

json::Result<json::Document> read(const std::string& bytes, size_t maxChunk = SIZE_MAX) {
  json::MemorySource source(bytes, maxChunk);
  return json::readDocument(source);
}

void walkAll(const json::Result<json::Document>& result) {
  if (!result.ok()) return;
  // Walks everything, so that the walk sees every accepted value too.
  test_support::JsonRecorder recorder;
  for (size_t i = 0; i < result.value().memberCount(); ++i) {
    EXPECT_TRUE(result.value().member(i).value.walk(recorder));
  }
}

TEST(JsonTestSuite, CorpusIsPresent) {
  EXPECT_EQ(corpusFiles('y').size(), 95U);
  EXPECT_EQ(corpusFiles('n').size(), 188U);
  EXPECT_EQ(corpusFiles('i').size(), 35U);
  EXPECT_TRUE(fs::exists(kCorpus.parent_path() / "LICENSE"));
}

TEST(JsonTestSuite, AcceptedFilesAreAcceptedAsMemberValues) {
  for (const fs::path& path : corpusFiles('y')) {
    const std::string content = contents(path);
    const json::Result<json::Document> result = read("{\"k\":" + content + "}");
    ASSERT_TRUE(result.ok()) << path.filename() << ": " << result.message();
    EXPECT_EQ(result.value().memberCount(), 1U) << path.filename();
    walkAll(result);
    // Read whole, the value is accepted too, whatever its kind.
    const json::Result<json::Document> alone = read(content);
    EXPECT_TRUE(alone.ok()) << path.filename() << ": " << alone.message();
    walkAll(alone);
  }
}

TEST(JsonTestSuite, RefusedFilesAreRefusedAsMemberValues) {
  for (const fs::path& path : corpusFiles('n')) {
    const std::string name = path.filename().string();
    const std::string content = contents(path);
    const json::Result<json::Document> result = read("{\"k\":" + content + "}");
    if (kValidOnceWrapped.count(name) != 0) {
      EXPECT_TRUE(result.ok()) << name;
      EXPECT_TRUE(read(content).ok()) << name;
      // Wrapped in an array instead, the extra brace is refused.
      EXPECT_FALSE(read("{\"k\":[" + content + "]}").ok()) << name;
      continue;
    }
    EXPECT_FALSE(result.ok()) << name << " was accepted";
    // Chunking never changes the outcome.
    for (size_t chunk : {1, 7}) {
      EXPECT_EQ(read("{\"k\":" + content + "}", chunk).message(), result.message()) << name;
    }
  }
}

TEST(JsonTestSuite, EveryFileReadDirectlyDoesNotCrash) {
  for (char kind : {'i', 'n', 'y'}) {
    for (const fs::path& path : corpusFiles(kind)) {
      const std::string content = contents(path);
      const json::Result<json::Document> result = read(content);
      EXPECT_NE(result.ok(), !result.message().empty()) << path.filename();
      walkAll(result);
      const json::Result<json::Document> wrapped = read("{\"k\":" + content + "}");
      walkAll(wrapped);
      EXPECT_EQ(read(content, 3).message(), result.message()) << path.filename();
    }
  }
}

}  // namespace
