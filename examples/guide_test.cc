// examples/guide_test.cc - keeps the usage guide's code and the example
// programs the same text.
//
// A code block of docs/USAGE.md preceded by the line
//   <!-- snippet: examples/FILE.cc NAME -->
// must be, line for line, the region of that file between the comment lines
// "// [NAME]" and "// [/NAME]", less the indentation of the opening comment.
// Those programs run as tests of their own, their output checked against
// examples/expected/, so the guide only shows code that compiles and runs as
// its comments say. Every region of the guide_*.cc programs is quoted.

#include <gtest/gtest.h>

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

std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Quote {
  std::string file;
  std::string region;
  std::size_t line;  // of the marker, counted from 1
  std::vector<std::string> code;
};

// Returns the marked code blocks of the guide.
std::vector<Quote> GuideQuotes() {
  const std::string open = "<!-- snippet: ";
  const std::string close = " -->";
  const std::vector<std::string> lines = ReadLines(kSource / "docs/USAGE.md");
  std::vector<Quote> quotes;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (!l.starts_with(open)) continue;
    Quote q;
    q.line = i + 1;
    EXPECT_TRUE(l.ends_with(close)) << "USAGE.md:" << q.line << ": " << l;
    const std::string reference =
        l.substr(open.size(), l.size() - open.size() - close.size());
    const std::size_t space = reference.find(' ');
    EXPECT_NE(space, std::string::npos) << "USAGE.md:" << q.line;
    q.file = reference.substr(0, space);
    q.region = space == std::string::npos ? "" : reference.substr(space + 1);
    EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1] == "```cpp")
        << "USAGE.md:" << q.line << ": no ```cpp block follows";
    std::size_t k = i + 2;
    for (; k < lines.size() && lines[k] != "```"; ++k) {
      q.code.push_back(lines[k]);
    }
    EXPECT_LT(k, lines.size()) << "USAGE.md:" << q.line << ": unclosed block";
    quotes.push_back(std::move(q));
    i = k;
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
  const std::vector<Quote> quotes = GuideQuotes();
  EXPECT_FALSE(quotes.empty());
  for (const Quote& q : quotes) {
    SCOPED_TRACE("USAGE.md:" + std::to_string(q.line) + " quotes " + q.file +
                 " " + q.region);
    const auto regions = Regions(q.file);
    const auto it = regions.find(q.region);
    ASSERT_NE(it, regions.end()) << "no such region";
    EXPECT_EQ(q.code, it->second);
  }
}

TEST(Guide, QuotesEveryRegionOfTheGuidePrograms) {
  std::set<std::pair<std::string, std::string>> quoted;
  for (const Quote& q : GuideQuotes()) quoted.emplace(q.file, q.region);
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
          << file << " " << region << " is not quoted in USAGE.md";
    }
  }
  EXPECT_GT(programs, 0u);
}

}  // namespace
