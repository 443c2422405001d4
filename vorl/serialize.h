// vorl/serialize.h - values as bytes: serializers per type, and the one
// format a whole Value (lists included) is written in.
//
// The numbers, texts, vectors of those, lists of values and errors have
// serializers of their own; other types get one with RegisterSerializer.
// A serialised value can go to a file, a socket or another process
// (vorl::mpi sends them between ranks):
//
//   vorl::RegisterSerializer<Point>(
//       [](const Point& p, std::string& out) { out.append(...); },
//       [](std::string_view in) { return Point{...}; });
//   std::string bytes;
//   vorl::SerializeValue(vorl::Value(Point{1, 2}), bytes);
//   vorl::Value back = vorl::DeserializeValue(bytes);   // a Point again
//
// The format: one format byte (1), then the value. A value is a kind byte
// and what the kind needs: 0 for the empty value; 1, the type's name and
// the serializer's bytes (each as a LEB128 length and the bytes) for a typed
// value; 2, the element count (LEB128) and the elements for a list of
// values (std::vector<Value>). Numbers are written in the machine's own
// byte order, so the writer and the reader must share it (every x86-64
// host does). A 64-bit integer type other than std::int64_t and
// std::uint64_t (long long here) has their name but is a type of its own: it
// is written under its name and spelling, "int64 (long long)", and reads
// back as itself.

#ifndef VORL_SERIALIZE_H_
#define VORL_SERIALIZE_H_

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "vorl/export.h"
#include "vorl/value.h"

namespace vorl {

// Thrown when a value cannot be serialised (its type, or that of an element
// of a list, has no serializer) or bytes do not hold a serialised value
// (truncated, corrupt, a type name that no serializer has). `what()` says
// which type or which fault.
class VORL_EXPORT SerializeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace internal {

// A serializer with the type erased: `save` appends the bytes of a Value
// holding the type, `load` makes such a Value from them.
using SaveValueFunc = std::function<void(const Value&, std::string&)>;
using LoadValueFunc = std::function<Value(std::string_view)>;

// RegisterSerializer's work, for the type `type`.
VORL_EXPORT Error RegisterSerializerFor(TypeDesc type, SaveValueFunc save,
                                        LoadValueFunc load);

}  // namespace internal

// Makes values of type `T` serialisable: `save` appends the bytes of a `T`
// to `out` (which may hold other bytes before them: append only), `load`
// makes a `T` from exactly the bytes one `save` wrote, and throws when they
// are not what it expects (a SerializeError, ideally). Values are told apart
// by type name (TypeDesc::Name()), so a reader must register a serializer
// for the same name. Registering a type again replaces its serializer. Both
// functions may be called from any thread, at the same time.
//
// Returns an error, registering nothing, when either function is empty
// ("RegisterSerializer: empty save or load function for NAME"), when `T`
// has a built-in serializer ("RegisterSerializer: NAME has a built-in
// serializer"), or when another type of the same name has one
// ("RegisterSerializer: another type is registered as NAME").
template <class T>
Error RegisterSerializer(std::function<void(const T&, std::string& out)> save,
                         std::function<T(std::string_view in)> load) {
  const TypeDesc type = TypeDesc::Of<T>();
  if (!save || !load) {
    return Error("RegisterSerializer: empty save or load function for " +
                 type.Name());
  }
  return internal::RegisterSerializerFor(
      type,
      [save = std::move(save)](const Value& v, std::string& out) {
        save(v.Get<T>(), out);
      },
      [load = std::move(load)](std::string_view in) {
        return Value(load(in));
      });
}

// Returns whether values of `type` can be serialised: a built-in type or one
// given a serializer. A list of values is serialisable when its elements
// are, which only SerializeValue finds out; the "none" type is (the empty
// value).
VORL_EXPORT bool HasSerializer(TypeDesc type);

// Appends the serialised form of `value` to `out`, lists nested to any
// depth included (without recursion). Throws SerializeError("No serializer
// for type NAME") for a value, or an element of a list, whose type has none;
// `out` may then hold part of the form.
VORL_EXPORT void SerializeValue(const Value& value, std::string& out);

// Returns the value serialised in `in`, which holds exactly one serialised
// value. Throws SerializeError for anything else: "Serialized value is
// truncated", "Serialized value is corrupt: REASON", "No serializer for type
// NAME" (a type this process cannot read). Exceptions of a registered load
// function pass through. Safe on untrusted bytes: lists nested to any depth
// are read without recursion, and what the lists being read claim is never
// reserved beyond what the bytes left can hold (every element takes a byte
// at least), so reading costs memory in proportion to `in` (a few dozen
// bytes per byte at most) whatever it claims.
VORL_EXPORT Value DeserializeValue(std::string_view in);

}  // namespace vorl

#endif  // VORL_SERIALIZE_H_
