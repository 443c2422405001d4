// examples/guide_test.cc - keeps the code of README.md and docs/USAGE.md and
// the example programs the same text.
//
// A code block preceded by the line
//   <!-- snippet: examples/FILE.cc NAME -->
// must be, line for line, the region of that file between the comment lines
// "// [NAME]" and "// [/NAME]", less the indentation of the opening comment.
// Those programs run as tests of their own, their output checked against
// examples/expected/, so the documents only show code that compiles and runs
// as its comments say. Every region of the guide_*.cc programs is quoted.
//
// Every ```cpp block carries such a line, or else the line
//   <!-- not compiled: REASON -->
// saying why it is not a program's. A block preceded by
//   <!-- output: examples/expected/FILE.txt -->
// must be, line for line, a run of consecutive lines of that file: output a
// program is checked to print.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::filesystem::path kSource = VORL_SOURCE_DIR;

// The documents whose code is checked, relative to the source tree.
const std::vector<std::string> kDocuments = {"README.md", "docs/USAGE.md"};

std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Trimmed(const std::string& line) {
  const std::size_t first = line.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return line.substr(first, line.find_last_not_of(' ') + 1 - first);
}

// One fenced code block of a document.
struct Block {
  std::string where;     // "DOC:LINE" of the opening fence, counted from 1
  std::string language;  // what follows the opening ```
  std::string before;    // the line before the fence, trimmed
  std::vector<std::string> code;  // less the fence's indentation
};

// Returns the fenced code blocks of the text `lines` of document `doc`, in
// order.
std::vector<Block> BlocksOf(const std::string& doc,
                            const std::vector<std::string>& lines) {
  std::vector<Block> blocks;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string fence = Trimmed(lines[i]);
    if (!fence.starts_with("```")) continue;
    const std::size_t indent = lines[i].find_first_not_of(' ');
    Block b;
    b.where = doc + ":" + std::to_string(i + 1);
    b.language = fence.substr(3);
    b.before = i == 0 ? "" : Trimmed(lines[i - 1]);
    std::size_t k = i + 1;
    for (; k < lines.size() && Trimmed(lines[k]) != "```"; ++k) {
      const std::string& l = lines[k];
      const bool blank = l.find_first_not_of(' ') == std::string::npos;
      EXPECT_TRUE(blank || l.compare(0, indent, std::string(indent, ' ')) == 0)
          << doc << ":" << k + 1 << " is left of its block's fence";
      b.code.push_back(blank ? "" : l.substr(std::min(indent, l.size())));
    }
    EXPECT_LT(k, lines.size()) << b.where << ": unclosed block";
    blocks.push_back(std::move(b));
    i = k;
  }
  return blocks;
}

// Returns the fenced code blocks of the document `doc`, in order.
std::vector<Block> Blocks(const std::string& doc) {
  return BlocksOf(doc, ReadLines(kSource / doc));
}

// What an HTML comment line "<!-- KIND: TEXT -->" says, or "" when `line`
// is not one of that kind.
std::string Comment(const std::string& line, const std::string& kind) {
  const std::string open = "<!-- " + kind + ": ";
  const std::string close = " -->";
  if (!line.starts_with(open) || !line.ends_with(close) ||
      line.size() <= open.size() + close.size()) {
    return "";
  }
  return Trimmed(
      line.substr(open.size(), line.size() - open.size() - close.size()));
}

struct Quote {
  std::string where;
  std::string file;
  std::string region;
  std::vector<std::string> code;
};

// Returns the quoted code blocks of every document.
std::vector<Quote> Quotes() {
  std::vector<Quote> quotes;
  for (const std::string& doc : kDocuments) {
    const std::vector<std::string> lines = ReadLines(kSource / doc);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (Trimmed(lines[i]).starts_with("<!-- snippet:")) {
        EXPECT_FALSE(Comment(Trimmed(lines[i]), "snippet").empty())
            << doc << ":" << i + 1 << ": " << lines[i];
        EXPECT_TRUE(i + 1 < lines.size() && Trimmed(lines[i + 1]) == "```cpp")
            << doc << ":" << i + 1 << ": no ```cpp block follows";
      }
    }
    for (Block& b : Blocks(doc)) {
      const std::string reference = Comment(b.before, "snippet");
      if (reference.empty()) continue;
      const std::size_t space = reference.find(' ');
      EXPECT_NE(space, std::string::npos) << b.where << ": " << b.before;
      Quote q;
      q.where = b.where;
      q.file = reference.substr(0, space);
      q.region = space == std::string::npos ? "" : reference.substr(space + 1);
      q.code = std::move(b.code);
      quotes.push_back(std::move(q));
    }
  }
  return quotes;
}

// Returns the regions of one source file by name, dedented.
std::map<std::string, std::vector<std::string>> Regions(
    const std::string& file) {
  std::map<std::string, std::vector<std::string>> regions;
  const std::vector<std::string> lines = ReadLines(kSource / file);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t indent = lines[i].find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    const std::string marker = lines[i].substr(indent);
    if (!marker.starts_with("// [") || !marker.ends_with("]") ||
        marker.starts_with("// [/")) {
      continue;
    }
    const std::string name = marker.substr(4, marker.size() - 5);
    const std::string end = std::string(indent, ' ') + "// [/" + name + "]";
    std::vector<std::string>& code = regions[name];
    std::size_t k = i + 1;
    for (; k < lines.size() && lines[k] != end; ++k) {
      const std::string& l = lines[k];
      const bool blank = l.find_first_not_of(' ') == std::string::npos;
      EXPECT_TRUE(blank || l.compare(0, indent, std::string(indent, ' ')) == 0)
          << file << ":" << k + 1 << " is left of its region's marker";
      code.push_back(blank ? "" : l.substr(indent));
    }
    EXPECT_LT(k, lines.size()) << file << ": region " << name << " not closed";
    i = k;
  }
  return regions;
}

TEST(Guide, QuotesTheExampleProgramsWordForWord) {
  const std::vector<Quote> quotes = Quotes();
  EXPECT_FALSE(quotes.empty());
  for (const Quote& q : quotes) {
    SCOPED_TRACE(q.where + " quotes " + q.file + " " + q.region);
    const auto regions = Regions(q.file);
    const auto it = regions.find(q.region);
    ASSERT_NE(it, regions.end()) << "no such region";
    EXPECT_EQ(q.code, it->second);
  }
}

TEST(Guide, QuotesEveryRegionOfTheGuidePrograms) {
  std::set<std::pair<std::string, std::string>> quoted;
  for (const Quote& q : Quotes()) quoted.emplace(q.file, q.region);
  std::size_t programs = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(kSource / "examples")) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("guide_") || !name.ends_with(".cc") ||
        name == "guide_test.cc") {
      continue;
    }
    ++programs;
    const std::string file = "examples/" + name;
    for (const auto& [region, code] : Regions(file)) {
      EXPECT_TRUE(quoted.contains({file, region}))
          << file << " " << region << " is not quoted in the documents";
    }
  }
  EXPECT_GT(programs, 0u);
}

// Returns where the ```cpp blocks of `blocks` are that neither are quoted
// from a program nor say why not.
std::vector<std::string> Unexplained(const std::vector<Block>& blocks) {
  std::vector<std::string> where;
  for (const Block& b : blocks) {
    if (b.language == "cpp" && Comment(b.before, "snippet").empty() &&
        Comment(b.before, "not compiled").empty()) {
      where.push_back(b.where);
    }
  }
  return where;
}

TEST(Guide, FindsCppBlocksNeitherQuotedNorExplained) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> unexplained;
  };
  const std::vector<Case> cases = {
      {"quoted",
       {"<!-- snippet: examples/a.cc r -->", "```cpp", "x;", "```"},
       {}},
      {"explained",
       {"<!-- not compiled: a declaration only -->", "```cpp", "x;", "```"},
       {}},
      {"indented and explained",
       {"- item", "", "  <!-- not compiled: why -->", "  ```cpp", "  x;",
        "  ```"},
       {}},
      {"bare", {"text", "", "```cpp", "x;", "```"}, {"d:3"}},
      {"indented", {"- item", "", "  ```cpp", "  x;", "  ```"}, {"d:3"}},
      {"no reason",
       {"<!-- not compiled:  -->", "```cpp", "x;", "```"},
       {"d:2"}},
      {"marker not right before",
       {"<!-- snippet: examples/a.cc r -->", "", "```cpp", "x;", "```"},
       {"d:3"}},
      {"another comment",
       {"<!-- output: f -->", "```cpp", "x;", "```"},
       {"d:2"}},
      {"``` inside a line",
       {"write ```cpp to open one", "```cpp", "x;", "```"},
       {"d:2"}},
      {"other languages", {"```sh", "make", "```", "```", "out", "```"}, {}},
      {"a fence inside another block",
       {"```text", "```cpp", "```", "```cpp", "y;", "```"},
       {"d:4"}},
      {"the second of two",
       {"<!-- snippet: examples/a.cc r -->", "```cpp", "x;", "```", "",
        "```cpp", "y;", "```"},
       {"d:6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Unexplained(BlocksOf("d", c.lines)), c.unexplained);
  }
}

// A C++ block that no program quotes says why, so that a new one is not
// left uncompiled by mistake.
TEST(Guide, EveryCppBlockIsQuotedOrSaysWhyNot) {
  std::size_t cpp = 0;
  for (const std::string& doc : kDocuments) {
    const std::vector<Block> blocks = Blocks(doc);
    for (const Block& b : blocks) cpp += b.language == "cpp";
    for (const std::string& where : Unexplained(blocks)) {
      ADD_FAILURE() << where << ": a ```cpp block is neither quoted from a "
                    << "program (<!-- snippet: examples/FILE.cc REGION --> "
                    << "the line before) nor marked <!-- not compiled: "
                    << "REASON -->";
    }
  }
  EXPECT_GT(cpp, 0u);
}

// Tells whether `shown` is a run of consecutive lines of `printed`.
bool IsRunOf(const std::vector<std::string>& shown,
             const std::vector<std::string>& printed) {
  return !shown.empty() &&
         std::search(printed.begin(), printed.end(), shown.begin(),
                     shown.end()) != printed.end();
}

TEST(Guide, MatchesShownOutputAsARunOfPrintedLines) {
  const std::vector<std::string> printed = {"a", "b", "c", "d"};
  struct Case {
    std::vector<std::string> shown;
    bool run;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "c", "d"}, true},
      {{"b", "c"}, true},
      {{"d"}, true},
      {{"a", "c"}, false},
      {{"b", "x"}, false},
      {{"c", "d", ""}, false},
      {{"d", "a"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.shown));
    EXPECT_EQ(IsRunOf(c.shown, printed), c.run);
  }
}

// Output shown in the documents is output an example is checked to print.
TEST(Guide, ShowsOutputTheExamplesPrint) {
  std::size_t shown = 0;
  for (const std::string& doc : kDocuments) {
    for (const Block& b : Blocks(doc)) {
      const std::string file = Comment(b.before, "output");
      if (file.empty()) continue;
      ++shown;
      SCOPED_TRACE(b.where + " shows output of " + file);
      const std::vector<std::string> expected = ReadLines(kSource / file);
      EXPECT_TRUE(IsRunOf(b.code, expected))
          << "the block is not a run of lines of " << file;
    }
  }
  EXPECT_GT(shown, 0u);
}

}  // namespace
