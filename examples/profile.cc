// Profiles a parallel run: which node is slow, and a trace to open in
// Perfetto (ui.perfetto.dev) or chrome://tracing.
//
//   example_profile [TRACE_FILE]   (default: trace.json)
//
// Eight tiles, each blurred and then counted, the counts summed; every node
// is labelled with its tile. The table of the slowest nodes goes to
// standard error (its times differ from run to run), a summary to standard
// output.

#include "vorl/profile.h"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorl/parallel.h"
#include "vorl/vorl.h"

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "trace.json";
  vorl::Registry registry;
  registry.Register("blur", [](std::int64_t tile) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 100 * tile));
    return tile * 10;
  });
  registry.Register("count", [](std::int64_t blurred) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    return blurred + 1;
  });
  registry.Register("add",
                    [](std::int64_t a, std::int64_t b) { return a + b; });

  auto g = vorl::New("tiles");
  g->SetRegistry(&registry);
  std::vector<std::shared_ptr<vorl::Operation>> level;
  for (std::int64_t tile = 0; tile < 8; ++tile) {
    auto blur = g->Op("blur", tile);
    vorl::SetLabel(blur, "blur [tile " + std::to_string(tile) + "]");
    auto count = g->Op("count", blur);
    vorl::SetLabel(count, "count [tile " + std::to_string(tile) + "]");
    level.push_back(count);
  }
  while (level.size() > 1) {
    std::vector<std::shared_ptr<vorl::Operation>> next;
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      next.push_back(g->Op("add", level[i], level[i + 1]));
    }
    level.swap(next);
  }
  g->SetOutput(level.front());

  auto profile = std::make_shared<vorl::Profile>();
  g->AddObserver(profile);
  const std::vector<vorl::Value> result = vorl::RunParallel(*g);

  std::cerr << profile->Table();
  std::ofstream trace(path);
  profile->WriteChromeTrace(trace);
  trace.close();
  std::size_t calls = 0;
  std::size_t long_blurs = 0;  // at least as long as their sleep
  for (const vorl::Profile::Node& node : profile->Nodes()) {
    calls += node.calls;
    if (node.operation == "blur" &&
        node.longest >= std::chrono::microseconds(200)) {
      ++long_blurs;
    }
  }
  std::cout << "result: " << vorl::Value(result) << "\n"
            << "nodes called: " << calls << "\n"
            << "blurs of 200 us or more: " << long_blurs << "\n"
            << "trace written: " << (trace ? "yes" : "no") << "\n";
  return trace ? 0 : 1;
}
