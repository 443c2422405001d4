// examples/guide_parallel.cc - the usage guide's snippets about parallel
// runs, cancelling them and profiling them (library vorl::parallel).
//
//   param[left]  ──> blur ──┐
//                           ├─> stitch   (output)
//   param[right] ──> blur ──┘
//
// The regions between "// [NAME]" and "// [/NAME]" are quoted in
// docs/USAGE.md word for word; guide_test checks that they still are. The
// profile's table goes to standard error, since its times differ from run
// to run.

#include <cstddef>
#include <iostream>
#include <memory>
#include <stop_token>
#include <vector>

#include "vorl/parallel.h"
#include "vorl/profile.h"
#include "vorl/vorl.h"

int main() {
  // [parallel]
  using Floats = std::vector<float>;
  vorl::Registry reg;
  reg.Register("blur", [](const Floats& tile) {  // each value and the next
    Floats out(tile.size());
    for (std::size_t i = 0; i < tile.size(); ++i) {
      out[i] = (tile[i] + tile[(i + 1) % tile.size()]) / 2;
    }
    return out;
  });
  reg.Register("stitch", [](const Floats& a, const Floats& b) {
    Floats out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
  });

  std::shared_ptr<vorl::Vorl> g = vorl::New("tiles");
  g->SetRegistry(&reg);
  auto left = g->Op("blur", g->Param("left"));    // left and right do not
  auto right = g->Op("blur", g->Param("right"));  // depend on each other
  g->SetOutput(g->Op("stitch", left, right));
  g->SetParam("left", Floats{1, 3});
  g->SetParam("right", Floats{5, 7, 9});

  std::vector<vorl::Value> res = vorl::RunParallel(*g);  // like Run()
  std::cout << vorl::Value(res) << "\n";                 // [[2 2 6 8 7]]
  const std::vector<std::shared_ptr<vorl::Operation>> ops = {left, right};
  std::vector<vorl::Value> both = vorl::RunParallel(*g, ops);  // like Run(ops)
  std::cout << vorl::Value(both) << "\n";           // [[2 2] [6 8 7]]
  vorl::RunParallel(*g, vorl::ParallelOptions{4});  // at most 4 threads
  // [/parallel]

  // [cancel]
  std::stop_source stop;
  vorl::ParallelOptions options;
  options.stop = stop.get_token();
  stop.request_stop();  // from anywhere: here, before the run
  try {
    vorl::RunParallel(*g, options);
  } catch (const vorl::Cancelled& e) {
    std::cout << e.what() << "\n";  // Run of graph tiles_vorl was cancelled
  }
  // [/cancel]

  // [profile]
  auto profile = std::make_shared<vorl::Profile>();
  g->AddObserver(profile);
  vorl::RunParallel(*g);
  std::cerr << profile->Table();  // the slowest nodes first
  for (const vorl::Profile::Node& node : profile->Nodes()) {
    if (node.operation == "stitch") std::cout << node.calls << "\n";  // 1
  }
  // [/profile]
  return 0;
}
