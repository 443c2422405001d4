// examples/guide_incremental.cc - the usage guide's snippets about
// incremental runs: a graph that recomputes only what a change reaches, and
// a type opted out of comparison by value, whose equal values then count as
// changes.
//
//   param[x] ─┐
//             ├─> vecmul ──> total ─┐
//   param[w] ─┤                     ├─> plus
//             └─> weight ───────────┘
//
//   param[img] ──> brightness
//
// The functions say when they are called, so that the output shows what each
// run computes. The regions between "// [NAME]" and "// [/NAME]" are quoted
// in docs/USAGE.md word for word; guide_test checks that they still are.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <type_traits>
#include <vector>

#include "vorl/run_control.h"
#include "vorl/vorl.h"

// A large value whose operator== reads every pixel.
struct BigImage {
  std::vector<std::uint8_t> pixels;
  bool operator==(const BigImage&) const = default;
};

// clang-format off
// [compare-by-value]
template <> struct vorl::CompareByValue<BigImage> : std::false_type {};
// [/compare-by-value]
// clang-format on

namespace {

using Floats = std::vector<float>;

// Prints "run N" as each run of the graph starts.
class RunPrinter : public vorl::Observer {
 public:
  void OnRunStart(const vorl::RunEvent&) override {
    std::cout << "run " << ++runs_ << "\n";
  }

 private:
  int runs_ = 0;
};

void RegisterAll() {
  vorl::Register("vecmul", [](const Floats& a, const Floats& b) {
    std::cout << "  vecmul called\n";
    Floats out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] * b[i];
    return out;
  });
  vorl::Register("total", [](const Floats& v) {
    std::cout << "  total called\n";
    float sum = 0;
    for (float f : v) sum += f;
    return sum;
  });
  vorl::Register("weight", [](const Floats& v) {
    std::cout << "  weight called\n";
    return static_cast<float>(v.size());
  });
  vorl::Register("plus", [](float a, float b) {
    std::cout << "  plus called\n";
    return a + b;
  });
  vorl::Register("brightness", [](const BigImage& image) {
    std::cout << "  brightness called\n";
    unsigned sum = 0;
    for (std::uint8_t p : image.pixels) sum += p;
    return sum / static_cast<unsigned>(image.pixels.size());
  });
}

void Incremental() {
  std::shared_ptr<vorl::Vorl> g = vorl::New("incremental");
  g->AddObserver(std::make_shared<RunPrinter>());
  auto w = g->Param("w");
  auto total = g->Op("total", g->Op("vecmul", g->Param("x"), w));
  g->SetOutput(g->Op("plus", total, g->Op("weight", w)));
  // [set-incremental]
  g->SetIncremental(true);
  g->SetParam("w", Floats{2, 2});
  g->SetParam("x", Floats{1, 1});
  g->Run();  // computes every node
  g->Run();  // computes nothing: nothing changed
  g->SetParam("x", Floats{3, 3});
  g->Run();  // computes what reads "x", and no more
  // [/set-incremental]
  const std::vector<vorl::Value> result = g->Run();
  std::cout << "result: " << vorl::Value(result) << "\n";
}

// Setting an equal BigImage is a change: it is another object, and BigImage
// compares by identity only. Running again without setting it is not.
void ByIdentity() {
  std::shared_ptr<vorl::Vorl> g = vorl::New("images");
  g->AddObserver(std::make_shared<RunPrinter>());
  g->SetIncremental(true);
  g->SetOutput(g->Op("brightness", g->Param("img")));
  const BigImage image{std::vector<std::uint8_t>(1 << 20, 100)};
  g->SetParam("img", image);
  g->Run();
  g->Run();                   // the same object: nothing to do
  g->SetParam("img", image);  // an equal copy: a change
  const std::vector<vorl::Value> result = g->Run();
  std::cout << "brightness: " << vorl::Value(result) << "\n";
}

}  // namespace

int main() {
  RegisterAll();
  Incremental();
  ByIdentity();
}
