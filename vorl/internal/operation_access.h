// vorl/internal/operation_access.h - the library's own view of what kind of
// node an Operation is.
//
// IWYU pragma: private, include "vorl/operation.h"
//
// Every Operation carries its `OpKind` in one byte of the base class, set
// by whoever creates it: function nodes by the opHandler constructor,
// parameter nodes by Vorl::Param, graphs by the Vorl constructor; every
// other subclass is a caller's own. The evaluator, the text tree and the DOT
// export all ask this one question, the same way.
//
// This header only completes vorl/operation.h, which includes it at its end.

#ifndef VORL_INTERNAL_OPERATION_ACCESS_H_
#define VORL_INTERNAL_OPERATION_ACCESS_H_

#ifndef VORL_OPERATION_H_
#error "include vorl/operation.h, not vorl/internal/operation_access.h"
#endif

namespace vorl::internal {

struct OperationAccess {
  // Returns what kind of node `op` is.
  static OpKind Kind(const Operation& op) noexcept { return op.kind_; }
  // Records that `op` is of kind `kind`; for the library's own constructors.
  static void SetKind(Operation& op, OpKind kind) noexcept { op.kind_ = kind; }

  // Bits of an operation that another thread may read while it runs (the
  // node's own flags change as it runs; these only before it is shared, or
  // atomically): a label was set (SetLabel; the text is the clock's), and a
  // node's kVolatile and kReachesLeaf, at the values of its flags' bits.
  static constexpr std::uint8_t kLabelled = 128;
  static std::uint8_t SharedBits(const Operation& op) noexcept {
    return op.shared_bits_.load(std::memory_order_acquire);
  }
  static void AddSharedBits(Operation& op, std::uint8_t bits) noexcept {
    op.shared_bits_.fetch_or(bits, std::memory_order_release);
  }
};

// Returns whether `op` is an opHandler (a function or parameter node), which
// the evaluator walks in place instead of calling its Process().
inline bool IsNode(const Operation& op) noexcept {
  const OpKind kind = OperationAccess::Kind(op);
  return kind == OpKind::kFunction || kind == OpKind::kParameter;
}

}  // namespace vorl::internal

#endif  // VORL_INTERNAL_OPERATION_ACCESS_H_
