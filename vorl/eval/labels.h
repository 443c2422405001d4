// vorl/eval/labels.h - where the labels of operations are kept.
//
// A label (SetLabel, Label in vorl/vorl.h) costs a node nothing until it is
// set: the node carries only a flag in a byte of the Operation base that was
// padding, and the text lives in a table of the run clock the node shares
// with its graph (a graph's own label in the table of its clock too). The
// table is made with the first label set on the clock, and an entry is
// dropped when its operation dies, so a new operation made at the same
// address starts without one.

#ifndef VORL_EVAL_LABELS_H_
#define VORL_EVAL_LABELS_H_

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vorl/operation.h"

namespace vorl::internal {

// The labels of the operations of one run clock. Every member locks, so
// labels may be set and read from several threads at once; a view returned
// by View stays valid until the label of that operation is set again or the
// operation dies.
class LabelTable {
 public:
  // Gives `op` the label `label`; an empty label removes it.
  void Set(const Operation& op, std::string label);
  // Returns the label of `op`, empty when it has none.
  std::string_view View(const Operation& op) const;
  // Returns a copy of the label of `op`, empty when it has none.
  std::string Copy(const Operation& op) const;
  // Drops the label of `op`, which is dying.
  void Forget(const Operation& op) noexcept;
  // Returns how many operations have a label.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  // Node-based: an entry's text stays where it is while others come and go.
  std::unordered_map<const Operation*, std::string> labels_;
};

// The one door to the label fields of Operation and RunClock.
struct LabelAccess {
  // Returns whether `op` may have a label (it had one set); false means it
  // has none, without looking at any table.
  static bool Labelled(const Operation& op) noexcept {
    return (OperationAccess::SharedBits(op) & OperationAccess::kLabelled) != 0;
  }
  // Gives `op`, whose labels live on `clock`, the label `label` (an empty
  // one removes it).
  static void Set(RunClock& clock, Operation& op, std::string label);
  // Returns the label of `op`, whose labels live on `clock`.
  static std::string_view View(const RunClock& clock, const Operation& op);
  // Returns a copy of the label of `op`, whose labels live on `clock`: what
  // the library itself reads, since another thread may set it meanwhile.
  static std::string Copy(const RunClock& clock, const Operation& op);
  // Drops the label of `op`, whose labels live on `clock`; for the
  // destructors of operations that were labelled.
  static void Forget(RunClock& clock, const Operation& op) noexcept;
  // Returns the label table of `clock`; nullptr before its first label.
  static const LabelTable* TableOf(const RunClock& clock) noexcept;

 private:
  static LabelTable* MutableTableOf(const RunClock& clock) noexcept;
};

}  // namespace vorl::internal

#endif  // VORL_EVAL_LABELS_H_
