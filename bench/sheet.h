// bench/sheet.h - a live risk sheet for the incremental benchmarks: inputs
// (prices), a three-point moving average and a daily return per input, a
// sum tree per sector over the returns, the total, a volatile clock cell
// and a value-at-risk cell reading both. Built as a vorl graph and, for the
// peer, as the engine a user would write by hand: cells in topological
// order, dirty flags, propagation with early cutoff.

#ifndef VORL_BENCH_SHEET_H_
#define VORL_BENCH_SHEET_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vorl/vorl.h"

namespace vorl::bench {

// What a cell computes.
enum class CellOp : std::uint8_t {
  kInput,
  kAverage,
  kReturn,
  kSum,
  kNow,
  kVar
};

// One cell: its operation and up to three cells it reads.
struct SheetCell {
  CellOp op;
  int a = -1, b = -1, c = -1;
};

// The cells of a sheet of `inputs` inputs in `sectors` sectors, inputs
// first, in topological order.
std::vector<SheetCell> MakeSheet(int inputs, int sectors);

// Spins `ns` nanoseconds (nothing for 0): a cell's own work.
void CellWork(std::int64_t ns);

// The hand-written engine over `cells`.
class HandSheet {
 public:
  HandSheet(std::vector<SheetCell> cells, std::int64_t cell_ns);
  // Sets input `i` (a cell index) and marks its readers.
  void Set(int i, double value);
  // Recomputes what the changes and the clock reach; returns the output.
  double Recalc();

 private:
  double Compute(const SheetCell& cell);
  std::vector<SheetCell> cells_;
  std::vector<double> values_;
  std::vector<std::vector<int>> readers_;
  std::vector<char> marked_;
  std::vector<int> heap_;
  int now_ = -1;
  std::int64_t ticks_ = 0;
  std::int64_t cell_ns_;
};

// The same sheet as a vorl graph (inputs are parameters "i<n>").
class GraphSheet {
 public:
  GraphSheet(const std::vector<SheetCell>& cells, std::int64_t cell_ns,
             bool incremental);
  void Set(int i, double value);
  Vorl& graph() { return *graph_; }

 private:
  Registry registry_;
  std::shared_ptr<Vorl> graph_;
  std::vector<std::string> names_;
  std::int64_t ticks_ = 0;
};

}  // namespace vorl::bench

#endif  // VORL_BENCH_SHEET_H_
