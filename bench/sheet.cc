// bench/sheet.cc - the risk sheet of bench/sheet.h.

#include "sheet.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace vorl::bench {
namespace {

// Lays a risk sheet out as a flat vector of cells and evaluates it in two engines that share the
// same arithmetic and the same spin per computed cell. A cell names the cells it reads by index,
// and MakeSheet keeps those indices lower than the cell's own, which both engines rely on.
// HandSheet marks readers as inputs change and leaves the computing to Recalc, while GraphSheet
// turns each cell into a graph node that its caller runs.
double Average(double a, double b, double c) { return (a + b + c) / 3; }
// A zero b gives 0, because the NaN of 0 / 0 compares unequal to itself and would defeat the
// cutoff in Recalc.
double Return(double a, double b) { return b == 0 ? 0 : a / b - 1; }
double Sum(double a, double b) { return a + b; }
double Var(double total, double now) {
  return 1.65 * total + 1e-12 * now;  // reads the clock, as a live cell does
}

// Sums cells [first, last) pairwise; returns the root cell.
int SumTree(std::vector<SheetCell>& cells, std::vector<int> level) {
  // An odd last entry moves up unsummed: 5 entries become 3, then 2, then 1, adding 4 cells. The
  // level must not be empty; a single entry is returned without a new cell.
  while (level.size() > 1) {
    std::vector<int> next;
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      cells.push_back({CellOp::kSum, level[i], level[i + 1]});
      next.push_back(static_cast<int>(cells.size()) - 1);
    }
    if (level.size() % 2 == 1) next.push_back(level.back());
    level = std::move(next);
  }
  return level.front();
}

}  // namespace

void CellWork(std::int64_t ns) {
  // Returns before reading the clock, so that a cell without work costs only its arithmetic and
  // the engine's overhead.
  if (ns <= 0) return;
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
  while (std::chrono::steady_clock::now() < end) {
  }
}

std::vector<SheetCell> MakeSheet(int inputs, int sectors) {
  std::vector<SheetCell> cells;
  for (int i = 0; i < inputs; ++i) cells.push_back({CellOp::kInput});
  for (int i = 0; i < inputs; ++i) {
    cells.push_back(
        {CellOp::kAverage, std::max(i - 2, 0), std::max(i - 1, 0), i});
  }
  std::vector<int> returns;
  for (int i = 0; i < inputs; ++i) {
    cells.push_back({CellOp::kReturn, i, std::max(i - 1, 0)});
    returns.push_back(static_cast<int>(cells.size()) - 1);
  }
  std::vector<int> sector_sums;
  // Rounded up, so there can be fewer sectors than asked for: 5 inputs in 4 sectors give 2 per
  // sector and 3 sectors.
  const int per = (inputs + sectors - 1) / sectors;
  for (int s = 0; s * per < inputs; ++s) {
    std::vector<int> level;
    for (int i = s * per; i < std::min(inputs, (s + 1) * per); ++i) {
      level.push_back(returns[static_cast<std::size_t>(i)]);
      level.push_back(inputs + i);  // the moving average
    }
    sector_sums.push_back(SumTree(cells, std::move(level)));
  }
  const int total = SumTree(cells, sector_sums);
  cells.push_back({CellOp::kNow});
  const int now = static_cast<int>(cells.size()) - 1;
  cells.push_back({CellOp::kVar, total, now});
  return cells;
}

HandSheet::HandSheet(std::vector<SheetCell> cells, std::int64_t cell_ns)
    : cells_(std::move(cells)),
      values_(cells_.size(), 1.0),
      readers_(cells_.size()),
      marked_(cells_.size(), 0),
      cell_ns_(cell_ns) {
  // Ascending order lets each Compute find its operands already filled in; inputs keep their
  // initial 1.0. A cell that reads the same cell twice is listed twice in readers_, and marked_
  // later keeps it from being queued twice.
  for (std::size_t n = 0; n < cells_.size(); ++n) {
    const SheetCell& c = cells_[n];
    for (const int in : {c.a, c.b, c.c}) {
      if (in >= 0) readers_[static_cast<std::size_t>(in)].push_back(int(n));
    }
    if (c.op == CellOp::kNow) now_ = static_cast<int>(n);
    if (c.op != CellOp::kInput) values_[n] = Compute(c);
  }
}

double HandSheet::Compute(const SheetCell& c) {
  CellWork(cell_ns_);
  const auto v = [this](int i) { return values_[static_cast<std::size_t>(i)]; };
  switch (c.op) {
    case CellOp::kAverage:
      return Average(v(c.a), v(c.b), v(c.c));
    case CellOp::kReturn:
      return Return(v(c.a), v(c.b));
    case CellOp::kSum:
      return Sum(v(c.a), v(c.b));
    case CellOp::kNow:
      // Differs on every call, so the cutoff in Recalc does not stop at the clock and its reader
      // is recomputed each time.
      return static_cast<double>(++ticks_);
    case CellOp::kVar:
      return Var(v(c.a), v(c.b));
    case CellOp::kInput:
      break;
  }
  return 0;
}

void HandSheet::Set(int i, double value) {
  auto& old = values_[static_cast<std::size_t>(i)];
  if (old == value) return;
  old = value;
  // Queues direct readers only; Recalc goes further where their values change. Several calls may
  // precede one Recalc.
  for (const int r : readers_[static_cast<std::size_t>(i)]) {
    if (!marked_[static_cast<std::size_t>(r)]) {
      marked_[static_cast<std::size_t>(r)] = 1;
      heap_.push_back(r);
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
  }
}

double HandSheet::Recalc() {
  // The clock reads no cell, so no change would queue it and each Recalc does so itself. The sheet
  // needs a kNow cell, or now_ stays -1 and is no valid index.
  if (!marked_[static_cast<std::size_t>(now_)]) {
    marked_[static_cast<std::size_t>(now_)] = 1;
    heap_.push_back(now_);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }
  while (!heap_.empty()) {
    // With std::greater the lowest marked index comes out first. Readers have higher indices, so a
    // popped cell's operands are final and it is computed at most once per Recalc.
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
    const auto n = static_cast<std::size_t>(heap_.back());
    heap_.pop_back();
    marked_[n] = 0;
    const double value = Compute(cells_[n]);
    if (value == values_[n]) continue;  // early cutoff
    values_[n] = value;
    for (const int r : readers_[n]) {
      if (!marked_[static_cast<std::size_t>(r)]) {
        marked_[static_cast<std::size_t>(r)] = 1;
        heap_.push_back(r);
        std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
      }
    }
  }
  return values_.back();
}

GraphSheet::GraphSheet(const std::vector<SheetCell>& cells,
                       std::int64_t cell_ns, bool incremental)
    : graph_(New("sheet")) {
  registry_.Register("avg", [cell_ns](double a, double b, double c) {
    CellWork(cell_ns);
    return Average(a, b, c);
  });
  registry_.Register("ret", [cell_ns](double a, double b) {
    CellWork(cell_ns);
    return Return(a, b);
  });
  registry_.Register("sum", [cell_ns](double a, double b) {
    CellWork(cell_ns);
    return Sum(a, b);
  });
  registry_.RegisterVolatile("now", [this, cell_ns] {
    CellWork(cell_ns);
    return static_cast<double>(++ticks_);
  });
  registry_.Register("var", [cell_ns](double a, double b) {
    CellWork(cell_ns);
    return Var(a, b);
  });
  // The graph gets the address of registry_ and the "now" kernel holds this, so a GraphSheet must
  // stay where it was built.
  graph_->SetRegistry(&registry_);
  graph_->SetIncremental(incremental);
  std::vector<std::shared_ptr<Operation>> ops;
  for (const SheetCell& c : cells) {
    const auto in = [&ops](int i) { return ops[static_cast<std::size_t>(i)]; };
    switch (c.op) {
      case CellOp::kInput:
        // Inputs come first, so ops.size() is the input's cell index and Set can look its name up
        // by that index.
        names_.push_back(std::to_string(ops.size()).insert(0, 1, 'i'));
        graph_->SetParam(names_.back(), Value(1.0));
        ops.push_back(graph_->Param(names_.back()));
        break;
      case CellOp::kAverage:
        ops.push_back(graph_->Op("avg", in(c.a), in(c.b), in(c.c)));
        break;
      case CellOp::kReturn:
        ops.push_back(graph_->Op("ret", in(c.a), in(c.b)));
        break;
      case CellOp::kSum:
        ops.push_back(graph_->Op("sum", in(c.a), in(c.b)));
        break;
      case CellOp::kNow:
        ops.push_back(graph_->Op("now"));
        break;
      case CellOp::kVar:
        ops.push_back(graph_->Op("var", in(c.a), in(c.b)));
        break;
    }
  }
  graph_->SetOutput(ops.back());
}

void GraphSheet::Set(int i, double value) {
  graph_->SetParam(names_[static_cast<std::size_t>(i)], Value(value));
}

}  // namespace vorl::bench
