// vorl/internal/serialize_head.h - a serialised value in two pieces, for a
// sender that writes the elements of a vector of numbers from where they lie.
//
// Private to the library and not installed: vorl::mpi sends values this
// way; callers serialise with SerializeValue (vorl/serialize.h).

#ifndef VORL_INTERNAL_SERIALIZE_HEAD_H_
#define VORL_INTERNAL_SERIALIZE_HEAD_H_

#include <string>
#include <string_view>

#include "vorl/export.h"

namespace vorl {

class Value;

namespace internal {

// Appends to `head` what SerializeValue(value, head) would, but for a vector
// of numbers stops before its elements and returns where they lie in the
// value (to be sent after `head` without a copy); returns an empty view when
// `head` holds the whole of it.
VORL_EXPORT std::string_view SerializeHead(const Value& value,
                                           std::string& head);

}  // namespace internal
}  // namespace vorl

#endif  // VORL_INTERNAL_SERIALIZE_HEAD_H_
