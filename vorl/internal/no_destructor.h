// vorl/internal/no_destructor.h - process-wide objects that are never
// destroyed, so that they stay usable from other objects' destructors.
//
// IWYU pragma: private

#ifndef VORL_INTERNAL_NO_DESTRUCTOR_H_
#define VORL_INTERNAL_NO_DESTRUCTOR_H_

#include <new>
#include <utility>

namespace vorl::internal {

// Holds a `T` that is constructed with the holder and never destroyed. The
// library's function-local statics are NoDestructors: a static is destroyed
// before the static objects that were constructed before its first use, and
// their destructors may still use the library. The standard library has no
// such holder; this one keeps the object in the holder's own bytes, so the
// holder is trivially destructible and no exit-time destructor is even
// registered. What the object owns stays reachable from it, so leak
// checkers do not report it.
template <class T>
class NoDestructor {
 public:
  // Constructs the held object from `args`.
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  // Returns the held object, alive until the process ends.
  T& operator*() noexcept { return *get(); }
  const T& operator*() const noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  const T* operator->() const noexcept { return get(); }
  T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const noexcept {
    return std::launder(reinterpret_cast<const T*>(storage_));
  }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace vorl::internal

#endif  // VORL_INTERNAL_NO_DESTRUCTOR_H_
