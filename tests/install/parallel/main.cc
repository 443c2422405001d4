// A program outside the project that uses the installed vorl::parallel:
// runs a fan-out of eight nodes with RunParallel, compares it with Run, and
// catches the exception a node throws. Prints "parallel consumer ok" when
// every check holds.

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorl/parallel.h"
#include "vorl/vorl.h"

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

std::int64_t Square(std::int64_t x) {
  if (x < 0) throw std::domain_error("negative");
  return x * x;
}

std::int64_t Sum(std::int64_t a, std::int64_t b) { return a + b; }

}  // namespace

int main() {
  vorl::Registry reg;
  reg.Register("square", Square);
  reg.Register("sum", Sum);
  std::shared_ptr<vorl::Vorl> g = vorl::New("consumer");
  g->SetRegistry(&reg);
  std::vector<std::shared_ptr<vorl::Operation>> level;
  for (std::int64_t i = 1; i <= 8; ++i) {
    level.push_back(
        g->Op("square", i == 5 ? g->Param("five") : vorl::Value(i)));
  }
  while (level.size() > 1) {
    std::vector<std::shared_ptr<vorl::Operation>> next;
    for (std::size_t i = 0; i < level.size(); i += 2) {
      next.push_back(g->Op("sum", level[i], level[i + 1]));
    }
    level = next;
  }
  g->SetOutput(level.front());
  Check(!g->Err, "Op");

  g->SetParam("five", std::int64_t{5});
  const std::string parallel = vorl::Value(vorl::RunParallel(*g)).String();
  const std::string serial = vorl::Value(g->Run()).String();
  Check(parallel == "[204]", "RunParallel gave " + parallel);
  Check(serial == parallel, "Run gave " + serial);

  g->SetParam("five", std::int64_t{-5});
  try {
    vorl::RunParallel(*g, vorl::ParallelOptions{2});
    Check(false, "a failing node did not throw");
  } catch (const std::domain_error& e) {
    Check(std::string(e.what()) == "negative",
          std::string("domain_error: ") + e.what());
  }

  if (failures != 0) return 1;
  std::printf("parallel consumer ok: %s\n", parallel.c_str());
  return 0;
}
