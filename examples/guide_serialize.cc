// examples/guide_serialize.cc - the usage guide's snippets about values as
// bytes: a serializer for a caller's own type, and a round trip.
//
// The regions between "// [NAME]" and "// [/NAME]" are quoted in
// docs/USAGE.md word for word; guide_test checks that they still are.

#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/serialize.h"
#include "vorl/vorl.h"

// [point]
struct Point {
  int x, y;
};
// [/point]

int main() {
  // [register]
  vorl::RegisterSerializer<Point>(
      [](const Point& p, std::string& out) {
        out.append(reinterpret_cast<const char*>(&p), sizeof p);
      },
      [](std::string_view in) {
        if (in.size() != sizeof(Point)) throw vorl::SerializeError("Point");
        Point p;
        std::memcpy(&p, in.data(), sizeof p);
        return p;
      });
  // [/register]

  // [round-trip]
  const vorl::Value list(
      std::vector<vorl::Value>{vorl::Value(Point{3, 4}), vorl::Value(7LL)});
  std::string bytes = "header:";  // SerializeValue appends after it
  vorl::SerializeValue(list, bytes);
  const std::string_view value = std::string_view(bytes).substr(7);
  const vorl::Value back = vorl::DeserializeValue(value);
  const auto& items = back.Get<std::vector<vorl::Value>>();
  std::cout << items[0].Get<Point>().y << "\n";    // 4
  std::cout << items[1].Get<long long>() << "\n";  // 7: still a long long
  try {
    vorl::DeserializeValue(value.substr(0, value.size() - 1));
  } catch (const vorl::SerializeError& e) {
    std::cout << e.what() << "\n";  // Serialized value is truncated
  }
  // [/round-trip]
  return 0;
}
