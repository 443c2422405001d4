// The profile observer (vorl/profile.h): its figures, its table, its trace,
// and the nodes it tells apart.

#include "vorl/profile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fresh_nodes.h"
#include "gtest_extra.h"
#include "vorl/vorl.h"

namespace vorl {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_.Register("inc", [](std::int64_t x) { return x + 1; });
    reg_.Register("nap_ms", [](std::int64_t ms) {
      std::this_thread::sleep_for(milliseconds(ms));
      return ms;
    });
    reg_.Register("fail_odd", [](std::int64_t x) {
      if (x % 2 != 0) throw std::runtime_error("odd");
      return x;
    });
    g_->SetRegistry(&reg_);
    g_->AddObserver(profile_);
  }

  // Tells the profile of one call of `node` that took `took`.
  void Hear(const std::shared_ptr<Operation>& node, nanoseconds took,
            bool threw = false) {
    const Clock::time_point start = Clock::now();
    profile_->OnNodeEnd(
        NodeEvent{*node, g_->Name(), 3, threw, start, start + took});
  }

  // Returns the figures of the node with operation `operation`.
  Profile::Node Figures(const std::string& operation) const {
    for (const Profile::Node& n : profile_->Nodes()) {
      if (n.operation == operation) return n;
    }
    ADD_FAILURE() << "no node " << operation;
    return {};
  }

  Registry reg_;
  std::shared_ptr<Vorl> g_ = New("g");
  std::shared_ptr<Profile> profile_ = std::make_shared<Profile>();
};

TEST_F(ProfileTest, LongestIsTheLongestCallNotTheLast) {
  auto node = g_->Op("inc", std::int64_t{1});
  for (const int ms : {20, 2, 1}) Hear(node, milliseconds(ms));
  const Profile::Node n = Figures("inc");
  EXPECT_EQ(n.calls, 3u);
  EXPECT_EQ(n.longest, milliseconds(20));
  EXPECT_EQ(n.total, milliseconds(23));
  EXPECT_EQ(n.worker, 3u);
  EXPECT_EQ(n.threw, 0u);
}

TEST_F(ProfileTest, CallsThatThrewAreCountedAndTheTableSaysSo) {
  g_->SetOutput(g_->Op("fail_odd", g_->Param("x")));
  for (std::int64_t x = 0; x < 5; ++x) {
    g_->SetParam("x", x);
    if (x % 2 == 0) {
      EXPECT_EQ(g_->Run()[0].Get<std::int64_t>(), x);
    } else {
      EXPECT_THROW(g_->Run(), std::runtime_error);
    }
  }
  const Profile::Node n = Figures("fail_odd");
  EXPECT_EQ(n.calls, 5u);
  EXPECT_EQ(n.threw, 2u);
  EXPECT_NE(profile_->Table().find("fail_odd (g_vorl) threw 2x"),
            std::string::npos)
      << profile_->Table();
  std::ostringstream trace;
  profile_->WriteChromeTrace(trace);
  const std::string json = trace.str();
  std::size_t threw = 0;
  for (std::size_t at = 0;
       (at = json.find("\"threw\":true", at)) != std::string::npos; ++at) {
    ++threw;
  }
  EXPECT_EQ(threw, 2u);
}

TEST_F(ProfileTest, AfterClearOnlyWhatIsCalledSinceIsListed) {
  auto a = g_->Op("inc", std::int64_t{1});
  auto b = g_->Op("nap_ms", std::int64_t{0});
  g_->SetOutput(g_->Op("inc", b));
  g_->Run();
  g_->Run();
  EXPECT_EQ(profile_->Nodes().size(), 2u);  // `a` is not run
  profile_->Clear();
  EXPECT_TRUE(profile_->Nodes().empty());
  g_->Run(a);
  std::vector<Profile::Node> nodes = profile_->Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].operation, "inc");
  EXPECT_EQ(nodes[0].calls, 1u);
  std::ostringstream trace;
  profile_->WriteChromeTrace(trace);
  EXPECT_EQ(trace.str().find("nap_ms"), std::string::npos);
  // A node heard before Clear starts again from nothing.
  g_->Run(b);
  nodes = profile_->Nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(Figures("nap_ms").calls, 1u);
  EXPECT_EQ(Figures("inc").calls, 1u);
}

TEST_F(ProfileTest, ObserversThatWantNoTimesLeaveTheProfileItsTimes) {
  // The profile asks for the times; an observer attached after it that does
  // not must not turn them off.
  struct Quiet : Observer {
    void OnNodeEnd(const NodeEvent&) override { ++calls; }
    int calls = 0;
  };
  auto quiet = std::make_shared<Quiet>();
  g_->AddObserver(quiet);
  g_->SetOutput(g_->Op("nap_ms", std::int64_t{5}));
  g_->Run();
  EXPECT_EQ(quiet->calls, 1);
  EXPECT_GE(Figures("nap_ms").longest, milliseconds(5));
  // Removing the profile leaves no observer that asks: nothing breaks.
  g_->RemoveObserver(profile_);
  g_->Run();
  EXPECT_EQ(quiet->calls, 2);
  EXPECT_EQ(Figures("nap_ms").calls, 1u);
}

TEST_F(ProfileTest, NodesMadeOneAfterAnotherAtOneAddressStayApart) {
  std::int64_t next = 0;
  reg_.Register("k", Value(fixtures::FreshConstants(&next)));
  auto maker = New("maker");
  maker->SetRegistry(&reg_);
  maker->AddObserver(profile_);
  std::set<const Operation*> addresses;
  for (int i = 0; i < 8; ++i) {
    std::shared_ptr<Operation> op = maker->Op("k");
    maker->Clear();  // only `op` holds the node
    addresses.insert(op.get());
    EXPECT_EQ(op->Process().Get<std::int64_t>(), i);
  }  // and it dies here
  // The case must really have arisen for the test to mean anything.
  if (fixtures::kFreedMemoryIsReused) {
    EXPECT_LT(addresses.size(), 8u);
  }
  const std::vector<Profile::Node> nodes = profile_->Nodes();
  ASSERT_EQ(nodes.size(), 8u);
  for (const Profile::Node& n : nodes) EXPECT_EQ(n.calls, 1u);
  // A node that lives on is one node, however often it is called.
  auto op = maker->Op("k");
  for (int i = 0; i < 3; ++i) {
    op->Process();
    maker->Run();
  }
  EXPECT_EQ(profile_->Nodes().size(), 9u);
}

// The graph `called`, registered as "twice" (x -> 2x), called by `caller`'s
// nodes; one profile attached to both.
class ProfileCallTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    reg_.Register("mul2", [](std::int64_t x) { return 2 * x; });
    called_->SetRegistry(&reg_);
    called_->SetOutput(called_->Op("mul2", called_->Param("x")));
    ASSERT_FALSE(RegisterGraph(reg_, "twice", called_, {"x"}));
    called_->AddObserver(profile_);
  }
  std::shared_ptr<Vorl> called_ = New("called");
};

TEST_F(ProfileCallTest, ACallOnOneThreadAndACallerEndingOnAnotherNeverWait) {
  // The profile describes a node the first time it hears it; describing a
  // node that calls a graph takes that graph's call lock, which a Call on
  // another thread holds while its nodes end and are heard by the profile.
  const std::string x = "x";
  constexpr int kRounds = 300;
  auto calls = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) {
      const Value arg(std::int64_t{i});
      if (called_->Call({&x, 1}, {&arg, 1}).Get<std::int64_t>() != 2 * i) {
        return false;
      }
    }
    return true;
  });
  auto runs = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRounds; ++i) {
      profile_->Clear();  // so that every calling node is described again
      g_->SetOutput(g_->Op("twice", std::int64_t{i}));
      if (g_->Run()[0].Get<std::int64_t>() != 2 * i) return false;
    }
    return true;
  });
  // A lock-order inversion would leave both threads waiting for ever.
  for (auto* f : {&calls, &runs}) {
    if (f->wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr,
                   "the profile and a graph call wait for each other\n");
      std::abort();
    }
    EXPECT_TRUE(f->get());
  }
}

TEST_F(ProfileCallTest, ACallingNodeIsDescribedByItsOperation) {
  g_->SetOutput(g_->Op("twice", std::int64_t{4}));
  EXPECT_EQ(g_->Run()[0].Get<std::int64_t>(), 8);
  const Profile::Node caller = Figures("twice");
  EXPECT_EQ(caller.graph, "g_vorl");
  EXPECT_EQ(caller.inputs, "vorl.Value");
  EXPECT_EQ(caller.calls, 1u);
  // The inside of the call is heard as the copy's, named as the graph.
  EXPECT_EQ(Figures("mul2").graph, "called_vorl");
}

// ---- The table's units ------------------------------------------------------

TEST(ProfileDuration, EachTimeIsShownInAUnitThatFitsIt) {
  struct Case {
    std::int64_t ns;
    const char* shown;
  };
  const Case cases[] = {
      {0, "0 ns"},
      {1, "1 ns"},
      {999, "999 ns"},
      {1000, "1.000 \xC2\xB5s"},
      {1234, "1.234 \xC2\xB5s"},
      {999999, "999.999 \xC2\xB5s"},
      {1000000, "1.000 ms"},
      {20000000, "20.000 ms"},
      {999999999, "999.999 ms"},
      {1000000000, "1.000 s"},
      {3723000000000, "3723.000 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(Profile::FormatDuration(nanoseconds(c.ns)), c.shown);
  }
}

TEST_F(ProfileTest, TheTableShowsEveryTimeInItsUnit) {
  auto fast = g_->Op("inc", std::int64_t{1});
  auto slow = g_->Op("nap_ms", std::int64_t{1});
  SetLabel(slow, "slow");
  auto mid = g_->Op("fail_odd", std::int64_t{0});
  Hear(fast, nanoseconds(420));
  Hear(fast, nanoseconds(380));
  Hear(slow, std::chrono::microseconds(2500));
  Hear(mid, nanoseconds(12345), /*threw=*/true);  // once is marked too
  const std::string table = profile_->Table();
  std::istringstream lines(table);
  std::string header;
  std::string first;
  std::string second;
  std::string third;
  std::getline(lines, header);
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  EXPECT_EQ(header, "     total     longest     calls  worker  node");
  EXPECT_EQ(first,
            "  2.500 ms    2.500 ms         1       3  slow (nap_ms, g_vorl)");
  // Aligned by characters: "µ" is two bytes.
  EXPECT_EQ(second,
            " 12.345 \xC2\xB5s   12.345 \xC2\xB5s         1       3  fail_odd "
            "(g_vorl) threw 1x");
  EXPECT_EQ(third, "    800 ns      420 ns         2       3  inc (g_vorl)");
  EXPECT_EQ(table.find("0.000"), std::string::npos);
}

// ---- The trace: valid JSON in UTF-8, whatever the names hold
// -----------------

struct Utf8Case {
  const char* name;
  std::string raw;
  std::string written;  // inside the JSON string
};

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

std::string Replaced(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kReplacement;
  return out;
}

// Every kind of byte sequence that is not UTF-8, each replaced as Unicode
// recommends: one U+FFFD for every longest start of a sequence that could
// still have been well formed, and one for every other byte.
std::vector<Utf8Case> Utf8Cases() {
  return {
      {"a lone continuation byte", "a\x80z", "a" + Replaced(1) + "z"},
      {"continuation bytes", "\x80\xBF", Replaced(2)},
      {"byte FF", "\xFF", Replaced(1)},
      {"byte FE", "x\xFE", "x" + Replaced(1)},
      {"overlong two bytes C0", "\xC0\x80", Replaced(2)},
      {"overlong two bytes C1", "\xC1\xBF", Replaced(2)},
      {"overlong three bytes", "\xE0\x80\xAF", Replaced(3)},
      {"overlong four bytes", "\xF0\x80\x80\xAF", Replaced(4)},
      {"high surrogate", "\xED\xA0\x80", Replaced(3)},
      {"low surrogate", "\xED\xBF\xBF", Replaced(3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Replaced(4)},
      {"lead byte F5", "\xF5\x80\x80\x80", Replaced(4)},
      {"truncated two bytes at the end", "a\xC3", "a" + Replaced(1)},
      {"truncated three bytes at the end", "\xE2\x82", Replaced(1)},
      {"truncated four bytes before a letter", "\xF0\x9F\x98z",
       Replaced(1) + "z"},
      {"a lead byte before a lead byte", "\xC3\xC3\xA9",
       Replaced(1) + "\xC3\xA9"},
      {"well formed text is kept",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBD",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\xEF\xBF\xBD"},
      {"JSON's own characters", "\\ \" \n \t \x01 \x1F \x7F /",
       "\\\\ \\\" \\n \\t \\u0001 \\u001f \x7F /"},
      {"a NUL byte", std::string("a\0b", 3), "a\\u0000b"},
  };
}

std::string TraceOf(const Profile& profile) {
  std::ostringstream trace;
  profile.WriteChromeTrace(trace);
  return trace.str();
}

TEST_F(ProfileTest, TheTraceWritesLabelsAndNamesAsValidUtf8) {
  for (const Utf8Case& c : Utf8Cases()) {
    SCOPED_TRACE(c.name);
    profile_->Clear();
    ASSERT_FALSE(reg_.Register(c.raw, [](std::int64_t x) { return x; }));
    auto g = New(c.raw);
    g->SetRegistry(&reg_);
    g->AddObserver(profile_);
    auto node = g->Op(c.raw, std::int64_t{1});
    auto labelled = g->Op("inc", node);
    SetLabel(labelled, c.raw);
    g->Run();
    const std::string json = TraceOf(*profile_);
    // The unlabelled node is named by its operation, the other by its label.
    EXPECT_NE(json.find("{\"name\":\"" + c.written + "\",\"cat\""),
              std::string::npos);
    EXPECT_NE(json.find("\"label\":\"" + c.written + "\""), std::string::npos);
    EXPECT_NE(json.find("\"operation\":\"" + c.written + "\""),
              std::string::npos);
    EXPECT_NE(json.find("\"graph\":\"" + c.written + "_vorl\""),
              std::string::npos);
  }
}

// A fresh directory of its own under the system's temporary directory,
// removed with everything in it at the end of the scope.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vorl_profile_test_XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kDigits[static_cast<unsigned char>(c) >> 4];
    out += kDigits[static_cast<unsigned char>(c) & 0x0F];
  }
  return out.empty() ? "-" : out;
}

TEST_F(ProfileTest, APythonJsonParserReadsTheTraceBackExactly) {
  const std::string python = VORL_PYTHON;
  if (python.empty()) GTEST_SKIP() << "no Python interpreter was found";
  // One labelled node per case, and one holding a backslash, a quote, a
  // newline and a control byte; the graph and operation names are hostile
  // too. Run(ops) calls them in the order given.
  const std::string hostile = "g\xFF\\\"\n\x02\xED\xA0\x80";
  ASSERT_FALSE(reg_.Register(hostile, [](std::int64_t x) { return x; }));
  auto g = New(hostile);
  g->SetRegistry(&reg_);
  g->AddObserver(profile_);
  std::vector<std::shared_ptr<Operation>> ops;
  std::vector<std::string> labels;
  for (const Utf8Case& c : Utf8Cases()) labels.push_back(c.raw);
  labels.push_back("back\\slash \"quote\"\nnew line \x01 ");
  labels.push_back("");  // named by its operation
  for (std::size_t i = 0; i < labels.size(); ++i) {
    ops.push_back(g->Op(hostile, static_cast<std::int64_t>(i)));
    SetLabel(ops.back(), labels[i]);
  }
  g->Run(ops);
  const ScratchDir dir;
  ASSERT_FALSE(dir.path().empty()) << "no temporary directory";
  const std::filesystem::path trace = dir.path() / "trace.json";
  const std::filesystem::path expected = dir.path() / "expected.txt";
  {
    std::ofstream out(trace, std::ios::binary);
    profile_->WriteChromeTrace(out);
    std::ofstream lines(expected, std::ios::binary);
    for (const std::string& label : labels) {
      lines << Hex(label) << ' ' << Hex(g->Name()) << ' ' << Hex(hostile)
            << '\n';
    }
  }
  const std::string command =
      "'" + python + "' '" VORL_SOURCE_DIR "/tests/check_trace.py' '" +
      trace.string() + "' " + std::to_string(labels.size()) + " '" +
      expected.string() + "' >'" + (dir.path() / "out.txt").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream out(dir.path() / "out.txt");
  const std::string said((std::istreambuf_iterator<char>(out)),
                         std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << said;
}

}  // namespace
}  // namespace vorl
