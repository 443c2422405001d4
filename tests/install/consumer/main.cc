// A program outside the project that uses the installed library: registers
// a function, runs a graph twice with different parameters, draws it, and
// catches one of the library's exceptions. Prints "consumer ok" when every
// check holds.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "vorl/vorl.h"

namespace {

std::vector<float> Scale(const std::vector<float>& v, float k) {
  std::vector<float> out(v);
  for (float& x : out) x *= k;
  return out;
}

int failures = 0;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

}  // namespace

int main() {
  Check(!vorl::Register("scale", Scale), "Register");
  std::shared_ptr<vorl::Vorl> g = vorl::New("consumer");
  g->SetOutput(g->Op("scale", g->Param("v"), 2.0f));
  Check(!g->Err, "Op");

  g->SetParam("v", std::vector<float>{1, 2, 3});
  const std::string first = vorl::Value(g->Run()).String();
  Check(first == "[[2 4 6]]", "first run gave " + first);
  g->SetParam("v", std::vector<float>{5});
  const std::string second = vorl::Value(g->Run()).String();
  Check(second == "[[10]]", "second run gave " + second);
  Check(g->RunID() == 2, "run number");

  const std::string dot = vorl::ToDot(*g);
  Check(dot.find("scale\\n[]float32") != std::string::npos, "ToDot: " + dot);

  try {
    g->SetRegistry(nullptr);
    Check(false, "SetRegistry after Op did not throw");
  } catch (const vorl::UsageError& e) {
    Check(std::string(e.what()) == "Cannot set registry after operation added",
          std::string("UsageError: ") + e.what());
  } catch (const std::exception& e) {
    Check(false, std::string("caught a foreign exception: ") + e.what());
  }

  if (failures != 0) return 1;
  std::printf("consumer ok: %s %s\n", first.c_str(), second.c_str());
  return 0;
}
