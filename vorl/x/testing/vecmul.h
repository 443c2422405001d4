// vorl/x/testing/vecmul.h - the element-wise vector multiply that the
// demonstration program registers as the "vecmul" operation.

#ifndef VORL_X_TESTING_VECMUL_H_
#define VORL_X_TESTING_VECMUL_H_

#include <vector>

namespace vorl::demo {

// Returns a new vector as long as the shorter of `a` and `b` holding their
// element-wise products, each one single-precision multiply; the inputs are
// not modified. Registered as an ordinary function, its signature is
// func([]float32, []float32) []float32.
std::vector<float> vecmul(const std::vector<float>& a,
                          const std::vector<float>& b);

}  // namespace vorl::demo

#endif  // VORL_X_TESTING_VECMUL_H_
