// vorl/eval/labels.cc - the labels of operations.

#include "vorl/eval/labels.h"

#include <memory>
#include <utility>

namespace vorl::internal {

void LabelTable::Set(const Operation& op, std::string label) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (label.empty()) {
    // Erasing an absent key does nothing, so size() counts just the non-empty labels.
    labels_.erase(&op);
  } else {
    labels_.insert_or_assign(&op, std::move(label));
  }
}

std::string_view LabelTable::View(const Operation& op) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = labels_.find(&op);
  // Both arms are views, so no temporary string is made: the result points into the map's own text
  // and outlives the lock.
  return it == labels_.end() ? std::string_view() : it->second;
}

std::string LabelTable::Copy(const Operation& op) const {
  const std::lock_guard<std::mutex> lock(mutex_);
  const auto it = labels_.find(&op);
  // The string is copied before `lock` is released, so a concurrent Set cannot change it halfway.
  return it == labels_.end() ? std::string() : it->second;
}

void LabelTable::Forget(const Operation& op) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  labels_.erase(&op);
}

std::size_t LabelTable::size() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return labels_.size();
}

const LabelTable* LabelAccess::TableOf(const RunClock& clock) noexcept {
  return clock.labels_.get();
}

LabelTable* LabelAccess::MutableTableOf(const RunClock& clock) noexcept {
  return clock.labels_.get();
}

void LabelAccess::Set(RunClock& clock, Operation& op, std::string label) {
  // Threads racing to set the first label make one table between them; if make_shared throws, the
  // next Set tries again.
  std::call_once(clock.labels_made_,
                 [&clock] { clock.labels_ = std::make_shared<LabelTable>(); });
  clock.labels_->Set(op, std::move(label));
  // After the table: whoever sees the flag finds the table made.
  OperationAccess::AddSharedBits(op, OperationAccess::kLabelled);
}

std::string_view LabelAccess::View(const RunClock& clock, const Operation& op) {
  // The flag test also guards the pointer: the table is null until a first label is set.
  if (!Labelled(op)) return {};
  return TableOf(clock)->View(op);
}

std::string LabelAccess::Copy(const RunClock& clock, const Operation& op) {
  if (!Labelled(op)) return {};
  return TableOf(clock)->Copy(op);
}

void LabelAccess::Forget(RunClock& clock, const Operation& op) noexcept {
  // The flag stays set after a label is removed, so this may look for an entry that is already
  // gone.
  if (Labelled(op)) MutableTableOf(clock)->Forget(op);
}

}  // namespace vorl::internal
