// vorl/eval/copy.h - copying a graph's nodes onto another clock
// (Vorl::Clone): the map from originals to copies, the copier, and the
// tracked plan of an incremental graph carried over to the copies.
//
// A copy is made after its inputs, depth-first with a stack of its own, so
// that chains of any length are copied on a bounded stack. Only nodes of
// the original's clock are copied; anything else a node reads (nodes of
// other graphs, graphs, callers' own operations) stays a shared reference.
// The map is one open-addressing table of the originals' addresses beside
// the copies in the order they were made: no allocation per node.
//
// With values, a copy holds what its original holds of its runs
// (EvalAccess::CopyValue). In an incremental graph whose tracked plan is
// kept by its plan cache, the plan is copied too, step for step onto the
// copies, with the changes recorded since its last run: the copy's next
// run of the same roots recomputes only what was changed in either since
// (incremental.h), instead of visiting every node once more.

#ifndef VORL_EVAL_COPY_H_
#define VORL_EVAL_COPY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vorl/eval/parameter.h"
#include "vorl/export.h"
#include "vorl/operation.h"
#include "vorl/value.h"

namespace vorl::internal {

struct GraphState;

// The copies made of one graph's nodes, by original.
class VORL_EXPORT NodeCopies {
 public:
  // Makes an empty map sized for about `expected` copies (it grows past).
  explicit NodeCopies(std::size_t expected);

  // Returns the copy of `original`, or nullptr when none was made.
  const std::shared_ptr<Operation>* Find(
      const Operation* original) const noexcept;
  // Returns whether `original` was copied.
  bool Contains(const Operation* original) const noexcept {
    return Find(original) != nullptr;
  }
  // Returns `v` with the copy of the operation it holds, when that was
  // copied; otherwise `v` as it is.
  Value CopyOf(const Value& v) const;
  // Records `copy` as the copy of `original`, which has none yet.
  void Add(const Operation* original, std::shared_ptr<Operation> copy);
  // Returns how many copies were made.
  std::size_t size() const noexcept { return copies_.size(); }

 private:
  struct Slot {
    const Operation* original;  // nullptr: free
    std::uint32_t copy;         // index into copies_
  };
  std::size_t SlotOf(const Operation* original) const noexcept;
  void Grow();

  std::vector<Slot> slots_;  // a power of two, at most half full
  std::vector<std::shared_ptr<Operation>> copies_;
};

// Copies the nodes of one graph onto `clock`, each after its inputs.
class NodeCopier {
 public:
  // Copies onto `clock`, whose parameter nodes read `params`, recording
  // the copies in `copies`; `original` is the clock of the nodes to copy.
  // With `values`, each copy holds what its original holds of its runs.
  NodeCopier(const RunClock& original, std::shared_ptr<RunClock> clock,
             std::weak_ptr<const ParamMap> params, bool values,
             NodeCopies& copies) noexcept
      : original_(original),
        clock_(std::move(clock)),
        params_(std::move(params)),
        values_(values),
        copies_(copies) {}

  // Copies `root` and what it reads, when it is a node of the original
  // clock not copied yet.
  void CopyFrom(const Operation* root);

 private:
  bool Own(const Operation* op) const noexcept;
  std::shared_ptr<Operation> Copy(const opHandler& node) const;

  struct ToCopy {
    const opHandler* node;
    std::size_t next;  // the next input to look at
  };

  const RunClock& original_;
  std::shared_ptr<RunClock> clock_;
  std::weak_ptr<const ParamMap> params_;
  bool values_;
  NodeCopies& copies_;
  std::vector<ToCopy> stack_;
};

// Gives `copy`, the incremental graph the nodes of incremental `original`
// were copied to with their values (`copies`), what `original` keeps
// between runs: its record of change and, when the plan it tracks is one
// of its plan cache's and every step of it was copied, that plan over the
// copies, kept by the copy's plan cache in the same place. Otherwise the
// copy's first run visits every node and calls only those whose arguments
// changed.
void CopyIncrementalState(GraphState& original, GraphState& copy,
                          const NodeCopies& copies);

}  // namespace vorl::internal

#endif  // VORL_EVAL_COPY_H_
