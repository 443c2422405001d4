// tests/fresh_nodes.h - a factory of nodes whose memory is really freed.
//
// Nodes made by the registry share one allocation with their control block,
// which a weak reference keeps: no new node can land where a dead one was
// while anything still refers to it. These nodes are allocated on their own,
// so the next node made after one dies usually takes its very address: what
// a test of address reuse needs.

#ifndef VORL_TESTS_FRESH_NODES_H_
#define VORL_TESTS_FRESH_NODES_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vorl/vorl.h"

namespace vorl::fixtures {

// Whether freed memory is handed out again at once; AddressSanitizer keeps
// it in quarantine instead, so no address is reused there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kFreedMemoryIsReused = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kFreedMemoryIsReused = false;
#else
inline constexpr bool kFreedMemoryIsReused = true;
#endif
#else
inline constexpr bool kFreedMemoryIsReused = true;
#endif

// Returns a factory of nodes without inputs, each yielding the next number
// of `*next` (which it advances), named "k".
inline opFactory FreshConstants(std::int64_t* next) {
  auto spec = std::make_shared<const opHandler::SpecFunc>([] {
    return OpSpec{{}, "k", TypeDesc::Of<std::int64_t>()};
  });
  return [spec, next](Vorl& graph, std::vector<Value>) -> FactoryResult {
    const std::int64_t value = (*next)++;
    Callable fn([value] { return value; });
    // Not make_shared: the control block and the node are freed apart.
    return {std::shared_ptr<Operation>(
                new opHandler(graph.Clock(), spec, {}, std::move(fn))),
            Error()};
  };
}

}  // namespace vorl::fixtures

#endif  // VORL_TESTS_FRESH_NODES_H_
