// expect: a function with a move-only parameter taken by value or by rvalue
// A function taking by value an object of a class that can be moved but not
// copied.

#include <memory>

#include "vorl/vorl.h"

struct Token {
  Token() = default;
  Token(const Token&) = delete;
  Token(Token&&) = default;
  int id = 0;
};

int main() {
#ifdef VORL_COMPILE_OK
  vorl::Register("id", [](std::shared_ptr<const Token> t) { return t->id; });
#else
  vorl::Register("id", [](Token t) { return t.id; });
#endif
}
