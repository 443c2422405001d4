// vorl/eval/copy.cc - copying a graph's nodes (see vorl/eval/copy.h).

#include "vorl/eval/copy.h"

#include <bit>
#include <utility>

#include "vorl/eval/calls.h"
#include "vorl/eval/clock_state.h"
#include "vorl/eval/eval_access.h"
#include "vorl/eval/graph_state.h"
#include "vorl/eval/incremental.h"
#include "vorl/eval/labels.h"
#include "vorl/eval/parameter.h"
#include "vorl/eval/plan.h"
#include "vorl/eval/plan_cache.h"
#include "vorl/internal/operation_access.h"

namespace vorl::internal {

// Copies a graph's nodes onto another clock and carries its incremental state along. NodeCopier
// walks down from a root and records each finished copy in NodeCopies, where the copies made later
// look up their inputs. CopyIncrementalState needs that map filled, because it redirects the
// tracked plan's steps and roots through it.
NodeCopies::NodeCopies(std::size_t expected)
    : slots_(std::bit_ceil(2 * expected + 16), Slot{nullptr, 0}) {
  // For 100 expected copies the table gets bit_ceil(216) = 256 slots and takes 128 copies before
  // Grow runs.
  copies_.reserve(expected);
}

// Returns the slot holding the original, or the free slot where it belongs. The probe ends because
// Add keeps at least half of the slots free.
std::size_t NodeCopies::SlotOf(const Operation* original) const noexcept {
  // Nodes are allocated apart: the address over 16 bytes, mixed.
  const std::size_t mask = slots_.size() - 1;
  auto h = static_cast<std::uint64_t>(
      reinterpret_cast<std::uintptr_t>(original) >> 4);
  h *= 0x9e3779b97f4a7c15ULL;
  // The index comes from bit 32 upwards, since the lowest bits of a product depend only on the
  // lowest bits of the address.
  std::size_t i = static_cast<std::size_t>(h >> 32) & mask;
  while (slots_[i].original != nullptr && slots_[i].original != original) {
    i = (i + 1) & mask;
  }
  return i;
}

// The result points into copies_, so it must not be kept across an Add, which may reallocate that
// vector.
const std::shared_ptr<Operation>* NodeCopies::Find(
    const Operation* original) const noexcept {
  if (original == nullptr) return nullptr;
  const Slot& slot = slots_[SlotOf(original)];
  return slot.original != nullptr ? &copies_[slot.copy] : nullptr;
}

Value NodeCopies::CopyOf(const Value& v) const {
  const std::shared_ptr<Operation>* copy = Find(v.AsOperation());
  return copy != nullptr ? Value(*copy) : v;
}

void NodeCopies::Add(const Operation* original,
                     std::shared_ptr<Operation> copy) {
  // Growing comes before SlotOf, whose index would be stale in the larger table. With 32 slots,
  // the 17th copy triggers it (2 * 17 > 32).
  if (2 * (copies_.size() + 1) > slots_.size()) Grow();
  Slot& slot = slots_[SlotOf(original)];
  slot.original = original;
  slot.copy = static_cast<std::uint32_t>(copies_.size());
  copies_.push_back(std::move(copy));
}

void NodeCopies::Grow() {
  std::vector<Slot> old(2 * slots_.size(), Slot{nullptr, 0});
  // Swapped before rehashing, because SlotOf probes slots_ and takes its mask from the new size.
  // The copy indices stay valid, as copies_ is untouched.
  old.swap(slots_);
  for (const Slot& slot : old) {
    if (slot.original != nullptr) slots_[SlotOf(slot.original)] = slot;
  }
}

bool NodeCopier::Own(const Operation* op) const noexcept {
  return op != nullptr && IsNode(*op) &&
         EvalAccess::ClockOf(static_cast<const opHandler&>(*op)) == &original_;
}

// The node's own-clock inputs must be copied already: CopyOf returns an unknown input unchanged,
// which would leave the copy reading the original graph.
std::shared_ptr<Operation> NodeCopier::Copy(const opHandler& node) const {
  std::shared_ptr<opHandler> made;
  if (const std::string* param = ParameterName(node)) {
    made = std::static_pointer_cast<opHandler>(
        MakeParameterNode(clock_, params_, *param));
  } else if (const CallDescription* call = CallOf(node)) {
    // A copy of a call is a call site of its own.
    std::vector<Value> remapped;
    remapped.reserve(node.inputs().size());
    for (const Value& input : node.inputs()) {
      remapped.push_back(copies_.CopyOf(input));
    }
    made = std::make_shared<opHandler>(
        clock_, std::make_shared<const opHandler::SpecFunc>(*call),
        std::move(remapped), call->NewExecutor());
  } else {
    made = EvalAccess::CopyNode(
        node, clock_, [this](const Value& v) { return copies_.CopyOf(v); });
  }
  if (LabelAccess::Labelled(node)) {
    LabelAccess::Set(*clock_, *made, LabelAccess::Copy(original_, node));
  }
  if (values_) EvalAccess::CopyValue(node, *made);
  return made;
}

void NodeCopier::CopyFrom(const Operation* root) {
  if (!Own(root) || copies_.Contains(root)) return;
  stack_.push_back({static_cast<const opHandler*>(root), 0});
  while (!stack_.empty()) {
    ToCopy& top = stack_.back();
    const std::span<const Value> inputs = top.node->inputs();
    if (top.next < inputs.size()) {
      // next advances before the push below, which may reallocate stack_ and leave top dangling.
      const Operation* input = inputs[top.next++].AsOperation();
      // For f(a, a), a is copied before f resumes, so the second look finds it and does not push
      // it again.
      if (Own(input) && !copies_.Contains(input)) {
        stack_.push_back({static_cast<const opHandler*>(input), 0});
      }
      continue;
    }
    // Bound to the node itself before the pop, which destroys top.
    const opHandler& node = *top.node;
    stack_.pop_back();
    copies_.Add(&node, Copy(node));
  }
}

namespace {

// Returns `plan` over the copies of its nodes, on `clock`; nullptr when a
// step or a root was not copied. Only what a tracked plan can hold is
// mapped: steps and roots of the one clock, and callers' own operations
// (shared, as the copies read them).
std::shared_ptr<const Plan> CopyPlan(const Plan& plan, const NodeCopies& copies,
                                     RunClock& clock) {
  auto copy = std::make_shared<Plan>();
  copy->steps = plan.steps;
  for (PlanStep& step : copy->steps) {
    const std::shared_ptr<Operation>* node = copies.Find(step.node);
    if (node == nullptr) return nullptr;
    step.node = static_cast<opHandler*>(node->get());
  }
  copy->inputs = plan.inputs;
  for (PlanInput& in : copy->inputs) {
    // Uses the steps already redirected above. An input without a step keeps its operation, shared
    // with the original plan.
    if (in.step != kNoIndex) in.op = copy->steps[in.step].node;
  }
  copy->roots = plan.roots;
  for (Operation*& root : copy->roots) {
    if (root == nullptr || !IsNode(*root)) continue;
    const std::shared_ptr<Operation>* node = copies.Find(root);
    if (node == nullptr) return nullptr;
    root = node->get();
  }
  // The rest carries over unchanged, since the copied steps keep their positions.
  copy->events = plan.events;
  copy->unchecked_events = plan.unchecked_events;
  copy->clocks = {&clock};
  copy->first_source = plan.first_source;
  copy->sources = plan.sources;
  copy->root_sources = plan.root_sources;
  copy->num_outputs = plan.num_outputs;
  copy->num_slots = plan.num_slots;
  copy->may_run_unchecked = plan.may_run_unchecked;
  copy->has_leaves = plan.has_leaves;
  return copy;
}

}  // namespace

void CopyIncrementalState(GraphState& original, GraphState& copy,
                          const NodeCopies& copies) {
  ClockState& from = StateOf(original.clock);
  const IncrementalState& inc = *from.incremental;
  std::shared_ptr<const Plan> plan;
  std::vector<std::shared_ptr<Operation>> roots;
  // Inside a function of a push, the plan's values are half of this run
  // and half of the last: the copy starts from a walk.
  const PlanEntry* entry =
      inc.tracked && inc.under_way == nullptr && !from.pushing
          ? from.plans.EntryOf(*inc.tracked)
          : nullptr;
  if (entry != nullptr) {
    plan = CopyPlan(*inc.tracked, copies, copy.clock);
    roots.reserve(inc.tracked_roots.size());
    for (const std::shared_ptr<Operation>& root : inc.tracked_roots) {
      const std::shared_ptr<Operation>* made = copies.Find(root.get());
      // A root that was not copied stays shared with the original.
      roots.push_back(made != nullptr ? *made : root);
    }
  }
  // Runs before plan and roots are moved away below. A non-null plan implies a non-null entry, so
  // the dereference holds.
  if (plan) StateOf(copy.clock).plans.Adopt(from.plans, *entry, plan, roots);
  CopyIncrementalStart(original.clock, copy.clock, std::move(plan),
                       std::move(roots));
}

}  // namespace vorl::internal
