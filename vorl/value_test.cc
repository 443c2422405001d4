/*
 * Checks dynamically typed values, type descriptors, callables, errors and formatting through
 * their public behaviour: rendered text, held types, shared storage and thrown messages. Many
 * tests walk a table that pairs an input with the exact text it must give, and a trace names the
 * failing row. Inputs that would overflow the stack under a recursive implementation run first in
 * a child process, and are repeated in the test process only when that child exited normally. The
 * widening section calls an identity function for each ordered pair of arithmetic types and
 * compares acceptance with a hand-written table, then checks the total number of accepted calls.
 */
#include "vorl/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "gtest_extra.h"

namespace vorl {
namespace {

TEST(Value, RendersEachKind) {
  struct Case {
    const char* label;
    Value value;
    const char* want;
  };
  // The negative int64 is -(2^53 + 1), which a double cannot represent, so a detour through double
  // would show up as ...992 instead of ...993. In the list rows each brace element converts to a
  // Value by itself, which is how one list can mix int32, string, float32 and empty. The unary
  // plus in the last row turns the lambda into a plain function pointer.
  const Case cases[] = {
      {"empty", Value(), "<nil>"},
      {"literal text", Value("abc"), "abc"},
      {"std::string", Value(std::string("x y")), "x y"},
      {"int", Value(42), "42"},
      {"negative int64", Value(std::int64_t{-9007199254740993}),
       "-9007199254740993"},
      {"uint64 max", Value(std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"bool", Value(true), "true"},
      {"float vector", Value(std::vector<float>{1, 2, 3}), "[1 2 3]"},
      {"empty float vector", Value(std::vector<float>{}), "[]"},
      {"list of a vector",
       Value(std::vector<Value>{std::vector<float>{4, 6, 6}}), "[[4 6 6]]"},
      {"list holding empty", Value(std::vector<Value>{Value()}), "[<nil>]"},
      {"mixed list", Value(std::vector<Value>{1, "a", 2.5f, Value()}),
       "[1 a 2.5 <nil>]"},
      {"type descriptor", Value(TypeDesc::Of<std::vector<float>>()),
       "[]float32"},
      {"no type descriptor", Value(TypeDesc()), "<nil>"},
      {"error", Value(Error("it broke")), "it broke"},
      {"nested int vectors", Value(std::vector<std::vector<int>>{{1}, {}}),
       "[[1] []]"},
      {"map", Value(std::map<std::string, int>{{"a", 1}, {"b", 2}}),
       "map[a:1 b:2]"},
      {"pair", Value(std::pair<int, std::string>{3, "x"}), "{3 x}"},
      {"function", Value(+[](int, float) { return std::string(); }),
       "func(int32, float32) string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.value.String(), c.want);
    // Streaming is checked apart from String() because operator<< is a hidden friend, found only
    // through an argument of type Value.
    std::ostringstream os;
    os << c.value;
    EXPECT_EQ(os.str(), c.want);
  }
}

// Ranges whose elements are of their own type, as std::filesystem::path's
// are: one with a text form through operator<<, one with none.
struct Tree {
  // std::vector may be declared with an element type that is still incomplete, which lets a Tree
  // hold its children by value.
  std::vector<Tree> children;
  auto begin() const { return children.begin(); }
  auto end() const { return children.end(); }
  // Counts direct children only and does not descend, so a tree with two leaves gives "tree of 2".
  friend std::ostream& operator<<(std::ostream& os, const Tree& t) {
    return os << "tree of " << t.children.size();
  }
};
struct Bare {
  std::vector<Bare> children;
  auto begin() const { return children.begin(); }
  auto end() const { return children.end(); }
};

// GoogleTest runs suites whose name ends in DeathTest before the others, which suits tests that
// start a child process.
TEST(ValueDeathTest, RendersARangeOfItselfThroughItsTextForm) {
  const std::filesystem::path path("a/b");
  // The outer braces initialise the aggregate and the inner ones its vector, so `tree` has two
  // childless children.
  const Tree tree{{Tree{}, Tree{}}};
  const Bare bare{{Bare{}}};
  // Element by element, these never end: the stack overflows. A child
  // process shows that they do end before the results are compared here.
  EXPECT_EXIT(
      {
        Value(path).String();
        Value(std::vector<std::filesystem::path>{path}).String();
        Value(tree).String();
        Value(bare).String();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // A failed EXPECT_EXIT does not end the test. Without this return the same calls would overflow
  // the stack here and take the whole test program down.
  if (HasFailure()) return;
  EXPECT_EQ(Value(path).String(), "a/b");  // its string(), unquoted
  EXPECT_EQ(Value(std::filesystem::path()).String(), "");
  EXPECT_EQ(Value(std::vector<std::filesystem::path>{path, "c"}).String(),
            "[a/b c]");
  EXPECT_EQ(Value(tree).String(), "tree of 2");
  // With no operator<< to fall back on, the rendering is the type name in braces. The name is read
  // from the descriptor, so the test does not depend on how it is spelled.
  EXPECT_EQ(Value(bare).String(), "{" + TypeDesc::Of<Bare>().Name() + "}");
  EXPECT_EQ(Format("%v|%v", path, std::vector<Tree>{tree}), "a/b|[tree of 2]");
}

// Returns `depth` lists, each holding the next, around the integer 1.
Value NestedLists(std::size_t depth) {
  Value v = 1;
  // Builds from the inside out in a loop, so construction needs no recursion either. Copying the
  // initialiser's element into the vector shares the inner list instead of duplicating it, and the
  // temporary share ends with the statement, which leaves each level with one owner. Depth 2 gives
  // "[[1]]" and depth 0 the bare 1.
  for (std::size_t i = 0; i < depth; ++i) v = std::vector<Value>{std::move(v)};
  return v;
}

TEST(ValueDeathTest, DeepListsRenderAndDieWithoutRecursion) {
  constexpr std::size_t kDepth = 200'000;
  // Recursion per level would overflow the stack well before this depth; a
  // child process shows that rendering and destruction end.
  EXPECT_EXIT(
      {
        Value v = NestedLists(kDepth);
        v.String();
        std::ostringstream os;
        os << v;
        Format("%v", v);
        v.Clear();
        NestedLists(kDepth);  // a temporary, destroyed at once
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  if (HasFailure()) return;
  // 200,000 brackets on either side of the 1, so 400,001 characters.
  const std::string want =
      std::string(kDepth, '[') + "1" + std::string(kDepth, ']');
  Value deep = NestedLists(kDepth);
  EXPECT_EQ(deep.String(), want);
  std::ostringstream os;
  os << deep;
  EXPECT_EQ(os.str(), want);
  EXPECT_EQ(Format("%v", deep), want);

  // Shared and mixed: a list holding the deep list twice among other values,
  // and a list of lists given to Format directly.
  const Value mixed = std::vector<Value>{
      deep, Value(), std::vector<Value>{}, "a", deep, std::vector<float>{1, 2}};
  EXPECT_EQ(mixed.String(), "[" + want + " <nil> [] a " + want + " [1 2]]");
  EXPECT_EQ(Format("%v", std::vector<Value>{mixed, 2}),
            "[" + mixed.String() + " 2]");
  // The deep list has three shares at this point, `deep` itself and two elements of `mixed`. Clear
  // sees a use count above 1 and only drops its own share, so the levels must stay intact for the
  // check below.
  deep.Clear();  // `mixed` still holds the deep list
  EXPECT_EQ(mixed.String(), "[" + want + " <nil> [] a " + want + " [1 2]]");
}

TEST(Value, RendersFloatsShortestWithExponentRule) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    const char* want;
  };
  // The rows pin both ends of the plain form: 999999 is written out while 1000000 becomes 1e+06,
  // and 0.0001 is written out while 0.00001 becomes 1e-05. The digits are the fewest that read
  // back as the same float, so 1.0f / 3 takes eight. The hexadecimal literals name their floats
  // exactly, without decimal rounding. Negative zero keeps its sign.
  const Case cases[] = {
      {1, "1"},
      {4, "4"},
      {0.5f, "0.5"},
      {100000, "100000"},
      {123456, "123456"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001f, "0.0001"},
      {0.00012345f, "0.00012345"},
      {0.00001f, "1e-05"},
      {-0.0001f, "-0.0001"},
      {-1.5f, "-1.5"},
      {0.1f, "0.1"},
      {1.0f / 3, "0.33333334"},
      {0x1.c8df6cp+6f, "114.218185"},     // nine significant digits
      {-0x1.d271dcp-4f, "-0.113878116"},  // nine significant digits
      {0x1.f0f956p+3f, "15.5304365"},     // nine significant digits
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Value(c.value).String(), c.want);
  }
}

// Returns "[" + the elements rendered one by one, separated by spaces + "]".
template <class T>
std::string ElementByElement(const std::vector<T>& values) {
  // Each element is rendered through a Value of its own, so the expected text does not come from
  // the list rendering it is compared with.
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ' ';
    out += Value(values[i]).String();
  }
  return out + "]";
}

TEST(Value, RendersFloatListsLongerThanTheRenderBlock) {
  // Floats are rendered through a fixed block; these lists are longer than
  // it, and the lengths move the widest renderings across its end.
  const float third = 1.0f / 3;
  const float lowest = std::numeric_limits<float>::lowest();  // -3.4028235e+38
  // The widest renderings: 15 characters for a float, 24 for a double.
  const float widest = -1.00044415e-36f;
  // For a floating type min() is the smallest positive normal number, not the lowest one. Negated
  // it renders as -2.2250738585072014e-308, which is 1 + 18 + 5 = 24 characters.
  const double widest_double = -std::numeric_limits<double>::min();
  // Each step of n lengthens the text by one element and its separating space: 11 characters for
  // `thirds`, 16 for `wide` and 25 for `doubles`.
  for (std::size_t n = 280; n <= 420; ++n) {
    SCOPED_TRACE(n);
    std::vector<float> thirds(n, third);
    std::vector<float> mixed(n);
    std::vector<float> wide(n, widest);
    std::vector<double> doubles(n, widest_double);
    // Every third element takes 14 characters and the others 10, so the elements do not start at
    // regular distances.
    for (std::size_t i = 0; i < n; ++i) mixed[i] = i % 3 == 0 ? lowest : third;
    EXPECT_EQ(Value(thirds).String(), ElementByElement(thirds));
    EXPECT_EQ(Value(mixed).String(), ElementByElement(mixed));
    EXPECT_EQ(Value(wide).String(), ElementByElement(wide));
    EXPECT_EQ(Value(doubles).String(), ElementByElement(doubles));
  }
  const std::vector<float> thousand(1000, third);
  const std::string rendered = Value(thousand).String();
  EXPECT_EQ(rendered, ElementByElement(thousand));
  // 2 brackets + 10,000 digits and points + 999 spaces = 11,001 characters.
  EXPECT_EQ(rendered.size(), 2 + 1000 * 10 + 999);  // "0.33333334" each
  EXPECT_EQ(Value(lowest).String(), "-3.4028235e+38");
}

TEST(Value, RendersDoublesAtTheirOwnPrecision) {
  EXPECT_EQ(Value(0.1).String(), "0.1");
  EXPECT_EQ(Value(1.0 / 3).String(), "0.3333333333333333");
  EXPECT_EQ(Value(1e21).String(), "1e+21");
  EXPECT_EQ(Value(123456.5).String(), "123456.5");
  // A float widened to double shows the digits double precision needs.
  EXPECT_EQ(Value(static_cast<double>(0.1f)).String(), "0.10000000149011612");
}

TEST(Value, CopiesShareTheHeldObject) {
  const Value a(std::vector<float>{1, 2});
  const Value b = a;
  ASSERT_NE(a.TryGet<std::vector<float>>(), nullptr);
  // Equal addresses, not equal contents, prove the sharing. This works because a vector is held on
  // the heap; an object stored inline has a different address in each copy.
  EXPECT_EQ(a.TryGet<std::vector<float>>(), b.TryGet<std::vector<float>>());
  Value source = b;
  const Value moved = std::move(source);
  // A move hands over the same heap object, so the address is still that of `a`, and the source is
  // left empty.
  EXPECT_EQ(moved.TryGet<std::vector<float>>(), a.TryGet<std::vector<float>>());
  EXPECT_TRUE(source.IsEmpty());  // NOLINT(bugprone-use-after-move)
}

TEST(Value, ExactTypeAccess) {
  const Value i(std::int64_t{5});
  EXPECT_TRUE(i.Is<std::int64_t>());
  EXPECT_FALSE(i.Is<int>());
  EXPECT_EQ(i.Get<std::int64_t>(), 5);
  EXPECT_EQ(i.TryGet<int>(), nullptr);
  if (auto e = EXPECT_THROW_MSG((void)i.Get<float>(), TypeMismatchError,
                                "value holds int64, not float32")) {
    EXPECT_EQ(e->position(), -1);
  }
  // An empty value has no object to return a reference to, so Get throws instead of giving a
  // default.
  EXPECT_THROW((void)Value().Get<int>(), TypeMismatchError);
  EXPECT_TRUE(Value("t").Is<std::string>());
}

TEST(Value, AssignsAnElementOfItsOwnList) {
  // The element lives in the list the value releases by the assignment.
  Value v = std::vector<Value>{std::vector<float>{1, 2}, 3};
  // The right side refers into the list that `v` owns. The assignment moves the old list aside,
  // takes a share of the element and frees the list last; freeing it first would destroy the
  // element before it was read.
  v = v.Get<std::vector<Value>>()[0];
  EXPECT_EQ(v.String(), "[1 2]");
  Value deep = NestedLists(1'000);
  // Each pass peels off one level, so 1,000 passes reach the integer in the middle.
  for (int i = 0; i < 1'000; ++i) deep = deep.Get<std::vector<Value>>()[0];
  EXPECT_EQ(deep.String(), "1");
  Value self = std::vector<Value>{Value(), 5};
  const Value& same = self;
  // Both names are one object, so operator= must notice the equal addresses and do nothing.
  // Without that check the value would be moved into the local `old` and then read back as empty.
  self = same;
  EXPECT_EQ(self.String(), "[<nil> 5]");
}

TEST(Value, TypeQueriesAnswerOnlyForTheHeldType) {
  // Every text is held as a std::string: a view or a pointer of text is
  // never what a value holds, so queries for them answer no.
  const Value texts[] = {Value("abc"), Value(std::string("abc")),
                         Value(std::string_view("abc")),
                         Value(static_cast<const char*>("abc"))};
  for (const Value& text : texts) {
    SCOPED_TRACE(text.Type().Name());
    ASSERT_TRUE(text.Is<std::string>());
    EXPECT_EQ(*text.TryGet<std::string>(), "abc");
    EXPECT_EQ(text.Get<std::string>(), "abc");
    EXPECT_FALSE(text.Is<std::string_view>());
    EXPECT_EQ(text.TryGet<std::string_view>(), nullptr);
    EXPECT_FALSE(text.Is<const char*>());
    EXPECT_EQ(text.TryGet<const char*>(), nullptr);
    EXPECT_FALSE(text.Is<char*>());
    EXPECT_EQ(text.TryGet<char*>(), nullptr);
    EXPECT_FALSE((text.Is<char[4]>()));
    // A string view has no short name of its own, so the message carries its C++ name with each ::
    // written as a dot.
    EXPECT_THROW_MSG((void)text.Get<std::string_view>(), TypeMismatchError,
                     "value holds string, not "
                     "std.basic_string_view<char, std.char_traits<char> >");
  }
  // Qualifiers do not make another type.
  EXPECT_TRUE(texts[0].Is<const std::string>());
  EXPECT_TRUE(Value(std::int64_t{1}).Is<const std::int64_t>());
}

TEST(Value, NullThingsAreEmpty) {
  EXPECT_TRUE(Value(nullptr).IsEmpty());
  EXPECT_TRUE(Value(static_cast<const char*>(nullptr)).IsEmpty());
  EXPECT_TRUE(Value(static_cast<int (*)(int)>(nullptr)).IsEmpty());
  // An empty std::function counts as a null function: the result is the empty value, not a
  // function that could only fail when called.
  EXPECT_TRUE(Value(std::function<int(int)>()).IsEmpty());
  EXPECT_TRUE(Value().Type().IsNone());
  // Emptiness is a matter of the type word, not of the stored bytes: a zero int still records its
  // type.
  EXPECT_FALSE(Value(0).IsEmpty());
}

TEST(TypeDesc, NamesAndEquality) {
  EXPECT_EQ(TypeDesc::Of<std::vector<float>>().Name(), "[]float32");
  EXPECT_EQ(TypeDesc::Of<std::vector<Value>>().Name(), "[]vorl.Value");
  EXPECT_EQ(TypeDesc::Of<std::int64_t>().Name(), "int64");
  EXPECT_EQ(TypeDesc::Of<int>().Name(), "int32");
  EXPECT_EQ(TypeDesc::Of<std::uint8_t>().Name(), "uint8");
  EXPECT_EQ(TypeDesc::Of<double>().Name(), "float64");
  // Of describes what a Value made from the type would hold, and text pointers are held as
  // strings.
  EXPECT_EQ(TypeDesc::Of<const char*>().Name(), "string");
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((TypeDesc::Of<std::map<std::string, float>>().Name()),
            "map[string]float32");
  EXPECT_EQ((TypeDesc::Of<std::array<int, 3>>().Name()), "[3]int32");
  EXPECT_EQ(TypeDesc::Of<Error>().Name(), "vorl.Error");
  // Other types fall back to their C++ name, packages separated by dots.
  EXPECT_EQ(TypeDesc::Of<std::optional<std::string>>().Name(),
            "std.optional<std.basic_string<char, std.char_traits<char>, "
            "std.allocator<char> > >");
  EXPECT_EQ((TypeDesc::Of<std::pair<int, float>>().Name()),
            "std.pair<int, float>");
  EXPECT_EQ(TypeDesc().Name(), "");

  // Alike in rendering, different in type.
  const Value floats(std::vector<float>{1, 2});
  const Value list(std::vector<Value>{1.0f, 2.0f});
  EXPECT_EQ(floats.String(), list.String());
  EXPECT_NE(floats.Type(), list.Type());
  EXPECT_EQ(floats.Type(), TypeDesc::Of<std::vector<float>>());
  EXPECT_EQ(Value("x").Type(), Value(std::string("y")).Type());
  EXPECT_NE(TypeDesc(), TypeDesc::Of<int>());
  EXPECT_EQ(TypeDesc(), Value().Type());
}

std::vector<float> Twice(const std::vector<float>& a) {
  std::vector<float> out;
  for (float x : a) out.push_back(2 * x);
  return out;
}

TEST(TypeDesc, DescribesFunctions) {
  const TypeDesc f = Value(Twice).Type();
  ASSERT_TRUE(f.IsFunc());
  EXPECT_EQ(f.Name(), "func([]float32) []float32");
  EXPECT_EQ(f.NumIn(), 1u);
  EXPECT_EQ(f.In(0), TypeDesc::Of<std::vector<float>>());
  // An index past the last parameter gives "none", so callers may probe without checking NumIn
  // first.
  EXPECT_TRUE(f.In(1).IsNone());
  EXPECT_EQ(f.NumOut(), 1u);
  EXPECT_EQ(f.Out(0), TypeDesc::Of<std::vector<float>>());

  const TypeDesc none = Value([](int) {}).Type();
  EXPECT_EQ(none.Name(), "func(int32)");
  // A void function has no results at all, not one result of type "none".
  EXPECT_EQ(none.NumOut(), 0u);

  const TypeDesc two = Value([] {
                         return std::tuple<int, std::string>{1, "a"};
                       }).Type();
  EXPECT_EQ(two.Name(), "func() (int32, string)");
  EXPECT_EQ(two.NumIn(), 0u);
  // The elements of a returned tuple count as separate results.
  EXPECT_EQ(two.NumOut(), 2u);
  EXPECT_EQ(two.Out(1), TypeDesc::Of<std::string>());

  // A lambda and a std::function of one signature have one type.
  std::function<std::vector<float>(std::vector<float>)> g = Twice;
  // `g` takes its vector by value and Twice by const reference. The descriptor ignores that
  // difference, so both are func([]float32) []float32.
  EXPECT_EQ(Value(g).Type(), f);
  EXPECT_FALSE(Value(1).Type().IsFunc());
  EXPECT_EQ(Value(1).Type().NumIn(), 0u);
}

TEST(Callable, InvokesWithValues) {
  const Callable c = Value(Twice).AsCallable();
  ASSERT_TRUE(c);
  const Value arg(std::vector<float>{1, 2});
  // `{&arg, 1}` makes a span over the single value without building a vector.
  const std::vector<Value> res = c.Invoke({&arg, 1});
  ASSERT_EQ(res.size(), 1u);
  // Wrapping the result list in a Value adds the outer brackets; the next line returns the bare
  // first result and has only one pair.
  EXPECT_EQ(Value(res).String(), "[[2 4]]");
  EXPECT_EQ(c.InvokeFirst({&arg, 1}).String(), "[2 4]");

  // Both parameters are fed from a held std::string: the view and the const reference accept it
  // alike. The two tuple elements become two results.
  const Callable pair([](std::string_view s, const std::string& t) {
    return std::tuple<std::string, std::size_t>{std::string(s) + t, s.size()};
  });
  const Value args[] = {"ab", "cd"};
  EXPECT_EQ(Value(pair.Invoke(args)).String(), "[abcd 2]");
  EXPECT_EQ(pair.InvokeFirst(args).String(), "abcd");

  int calls = 0;
  const Callable counter([&calls]() mutable { return ++calls; });
  counter.Invoke({});
  // Invoke raised the count to 1 and this call raises it to 2, so each runs the function exactly
  // once. The count lives in the test, as the lambda captures it by reference.
  EXPECT_EQ(counter.InvokeFirst({}).String(), "2");
  EXPECT_TRUE(Callable([](int) {}).Invoke(std::vector<Value>{1}).empty());
}

TEST(Callable, RejectsArgumentsOfAnotherType) {
  // Adding the unsigned size to a signed 64-bit integer gives an unsigned result, which is why the
  // expected messages below end the signature in uint64.
  const Callable c(
      [](std::int64_t a, const std::vector<float>& b) { return a + b.size(); });
  struct Case {
    std::vector<Value> args;
    std::ptrdiff_t position;
    const char* expected;
    const char* got;
  };
  // In the rows for position 1 the first argument is a valid int64, so the failure can only come
  // from the second.
  const Case cases[] = {
      {{std::uint64_t{1}, std::vector<float>{}}, 0, "int64", "uint64"},
      {{1.0, std::vector<float>{}}, 0, "int64", "float64"},
      {{std::int64_t{1}, std::vector<double>{}}, 1, "[]float32", "[]float64"},
      {{Value(), std::vector<float>{}}, 0, "int64", "<nil>"},
      {{std::int64_t{1}, Value()}, 1, "[]float32", "<nil>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.position);
    if (auto e = EXPECT_THROW_MSG(
            c.Invoke(k.args), TypeMismatchError,
            "argument " + std::to_string(k.position) +
                " of func(int64, []float32) uint64: expected " + k.expected +
                ", got " + k.got)) {
      EXPECT_EQ(e->position(), k.position);
      EXPECT_EQ(e->expected(), k.expected);
      EXPECT_EQ(e->got(), k.got);
    }
  }
  // An int32 would widen to the int64 parameter, so this call fails for its argument count alone.
  EXPECT_THROW_MSG(c.Invoke(std::vector<Value>{1}), UsageError,
                   "Invalid number of params expected: 2 got 1");
  EXPECT_THROW(Callable().Invoke({}), UsageError);
}

// ---- Argument widening -----------------------------------------------------

// The widening table below is written for x86-64 Linux, the platform vorl
// is built for: LP64 integers and the 80-bit x87 long double.
static_assert(sizeof(short) == 2 && sizeof(int) == 4 && sizeof(long) == 8 &&
              sizeof(long long) == 8);
// A 64-bit significand holds every 64-bit integer exactly. The table relies on this where it lets
// long and unsigned long widen to long double.
static_assert(std::numeric_limits<long double>::digits == 64);

// Carries a type and its spelling together, so that one tuple index yields both the type to
// instantiate with and the key to look up. The spelling must match the keys of WideningTable
// exactly; a name not found there is taken to widen to nothing.
template <class T>
struct Named {
  using type = T;
  const char* name;
};

// Every arithmetic type, spelled as in C++ (long and long long are both
// named int64 by vorl, so the vorl names would not tell them apart).
constexpr auto kArithmetic = std::make_tuple(
    Named<bool>{"bool"}, Named<char>{"char"}, Named<wchar_t>{"wchar_t"},
    Named<char8_t>{"char8_t"}, Named<char16_t>{"char16_t"},
    Named<char32_t>{"char32_t"}, Named<signed char>{"signed char"},
    Named<unsigned char>{"unsigned char"}, Named<short>{"short"},
    Named<unsigned short>{"unsigned short"}, Named<int>{"int"},
    Named<unsigned>{"unsigned"}, Named<long>{"long"},
    Named<unsigned long>{"unsigned long"}, Named<long long>{"long long"},
    Named<unsigned long long>{"unsigned long long"}, Named<float>{"float"},
    Named<double>{"double"}, Named<long double>{"long double"});

// The parameter types each argument type widens to; every other pair but
// the type itself is a TypeMismatchError. bool and the character types
// neither widen nor receive.
const std::map<std::string, std::set<std::string>>& WideningTable() {
  // A pair is listed when the target holds every value of the source. A float has 24 significant
  // bits, enough for a 16-bit short but not for an int: 16777217 would become 16777216. A double
  // has 53, enough for an int but not for a long. A source without a row, such as bool, char or
  // long double, widens to nothing.
  static const std::map<std::string, std::set<std::string>> table = {
      {"signed char",
       {"short", "int", "long", "long long", "float", "double", "long double"}},
      {"unsigned char",
       {"short", "unsigned short", "int", "unsigned", "long", "unsigned long",
        "long long", "unsigned long long", "float", "double", "long double"}},
      {"short", {"int", "long", "long long", "float", "double", "long double"}},
      {"unsigned short",
       {"unsigned", "int", "long", "unsigned long", "long long",
        "unsigned long long", "float", "double", "long double"}},
      {"int", {"long", "long long", "double", "long double"}},
      {"unsigned",
       {"long", "unsigned long", "long long", "unsigned long long", "double",
        "long double"}},
      // Same width, same sign, another C++ type: exact, and both are int64.
      {"long", {"long long", "long double"}},
      {"long long", {"long", "long double"}},
      {"unsigned long", {"unsigned long long", "long double"}},
      {"unsigned long long", {"unsigned long", "long double"}},
      {"float", {"double", "long double"}},
      {"double", {"long double"}},
  };
  return table;
}

// The values of `S` an exact widening must carry over unchanged: the
// extremes, zero and one, and for floating types the smallest subnormal,
// the infinities and a not-a-number.
template <class S>
std::vector<S> Probes() {
  using L = std::numeric_limits<S>;
  // lowest() is used because min() is positive for floating types. Duplicates are kept: for
  // unsigned types the first and third probe are both 0, and the total at the end of this section
  // counts on 4 probes per integer type.
  std::vector<S> probes = {L::lowest(), L::max(), S(0), S(1)};
  if constexpr (std::is_floating_point_v<S>) {
    // Seven more make 11 for floating types. Negative zero is there for the sign check in
    // CheckPair, since it compares equal to zero.
    probes.insert(probes.end(),
                  {L::denorm_min(), -L::denorm_min(), L::infinity(),
                   -L::infinity(), L::min(), L::quiet_NaN(), S(-0.0)});
  }
  return probes;
}

template <class S, class T>
void CheckPair(const char* from, const char* to, int& accepted) {
  SCOPED_TRACE(std::string(from) + " -> " + to);
  // Returns its parameter unchanged, so the result shows the argument as the conversion to `T`
  // left it.
  const Callable identity([](T x) { return x; });
  // The table is one static map, so this iterator may be compared with end() from a later call.
  const auto it = WideningTable().find(from);
  const bool want = std::is_same_v<S, T> ||
                    (it != WideningTable().end() && it->second.count(to) > 0);
  // Acceptance depends on the types and not on the value, so each probe must get the same answer:
  // even a zero int64 is refused for an int32 parameter.
  for (const S s : Probes<S>()) {
    const Value arg[] = {Value(s)};
    try {
      const Value result = identity.InvokeFirst(arg);
      EXPECT_TRUE(want) << "converted although not exact";
      // Counts accepted calls, not pairs: an accepted integer pair adds 4.
      ++accepted;
      const T* t = result.TryGet<T>();
      ASSERT_NE(t, nullptr);
      if constexpr (std::is_floating_point_v<S>) {
        // A not-a-number is unequal to itself, so it is checked by kind and skips the comparisons
        // below.
        if (std::isnan(s)) {
          EXPECT_TRUE(std::isnan(*t));
          continue;
        }
        // 0.0 and -0.0 compare equal, so a lost sign would pass the comparisons below unnoticed.
        EXPECT_EQ(std::signbit(s), std::signbit(*t));
      }
      // Exact: the parameter's value reads back as the argument.
      EXPECT_EQ(static_cast<S>(*t), s);
      EXPECT_EQ(*t, static_cast<T>(s));
    } catch (const TypeMismatchError& e) {
      EXPECT_FALSE(want) << e.what();
      EXPECT_EQ(e.position(), 0);
      EXPECT_EQ(e.expected(), TypeDesc::Of<T>().Name());
      EXPECT_EQ(e.got(), TypeDesc::Of<S>().Name());
    }
  }
}

using Arithmetic = std::remove_const_t<decltype(kArithmetic)>;
template <std::size_t I>
using ArithmeticType = typename std::tuple_element_t<I, Arithmetic>::type;

// Fixes the argument type `I` and runs CheckPair for each parameter type `J` through a fold over
// the comma operator. The unnamed sequence argument serves only to deduce the indices.
template <std::size_t I, std::size_t... J>
void CheckFrom(int& accepted, std::index_sequence<J...> /*to*/) {
  (CheckPair<ArithmeticType<I>, ArithmeticType<J>>(
       std::get<I>(kArithmetic).name, std::get<J>(kArithmetic).name, accepted),
   ...);
}

// The outer loop over argument types; with 19 types on both sides it makes 19 * 19 = 361 pairs.
template <std::size_t... I>
void CheckEveryPair(int& accepted, std::index_sequence<I...> /*from*/) {
  (CheckFrom<I>(accepted,
                std::make_index_sequence<std::tuple_size_v<Arithmetic>>{}),
   ...);
}

TEST(Callable, WidensNumbersOnlyWhenEveryValueConvertsExactly) {
  int accepted = 0;
  CheckEveryPair(accepted,
                 std::make_index_sequence<std::tuple_size_v<Arithmetic>>{});
  // Each of the 19 types to itself, and the 54 pairs of the table (51 from
  // integers, 3 from floating types), each with every probe value (4 for
  // integers, 11 for floating types).
  EXPECT_EQ(accepted, 16 * 4 + 3 * 11 + (51 * 4 + 3 * 11));
}

TEST(Callable, WidensForEveryKindOfNumberParameter) {
  const Value arg[] = {Value(std::int32_t{-7})};
  EXPECT_EQ(
      Callable([](std::int64_t x) { return x; }).InvokeFirst(arg).String(),
      "-7");
  // The value holds an int32, so there is no int64 inside it for a reference to bind to; the
  // conversion has to supply one that lasts through the call.
  EXPECT_EQ(Callable([](const std::int64_t& x) { return x; })
                .InvokeFirst(arg)
                .String(),
            "-7");
  EXPECT_EQ(
      Callable([](std::int64_t&& x) { return x; }).InvokeFirst(arg).String(),
      "-7");
  EXPECT_EQ(
      Callable([](const double x) { return x; }).InvokeFirst(arg).String(),
      "-7");
  // Containers keep their exact element type, and a Value parameter takes the
  // argument as it is.
  const Value ints[] = {Value(std::vector<std::int32_t>{1})};
  EXPECT_THROW(Callable([](const std::vector<std::int64_t>& v) {
                 return v.size();
               }).InvokeFirst(ints),
               TypeMismatchError);
  // A Value parameter is neither widened nor wrapped in another Value, so the int32 comes back as
  // an int32.
  EXPECT_TRUE(Callable([](const Value& v) { return v; })
                  .InvokeFirst(arg)
                  .Is<std::int32_t>());
}

TEST(Callable, ExceptionsOfTheFunctionPassThrough) {
  // The return type is spelled out because a body that only throws would be deduced as void.
  const Callable c([]() -> int { throw std::runtime_error("inner"); });
  EXPECT_THROW(c.InvokeFirst({}), std::runtime_error);
}

TEST(Error, IdentityAndMessages) {
  const Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  const Error a("same");
  const Error b("same");
  const Error copy = a;
  EXPECT_TRUE(a);
  EXPECT_EQ(a, copy);
  // The texts are alike, but each Error allocated its own, and equality compares the pointers.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Message(), b.Message());
  EXPECT_EQ(
      Errorf("Creating: %s - %v", "abc", Error("Does not exists")).Message(),
      "Creating: abc - Does not exists");
  std::ostringstream os;
  os << a << ' ' << none << ' ' << TypeDesc() << ' ' << TypeDesc::Of<int>();
  // "No error" and "none" print as <nil>, although the message of the one and the name of the
  // other are empty strings.
  EXPECT_EQ(os.str(), "same <nil> <nil> int32");
}

TEST(Format, FillsVerbs) {
  struct Case {
    std::string got;
    const char* want;
  };
  // This value has no positive counterpart in int64, so printing it by negating first would
  // overflow.
  const std::int64_t big = std::numeric_limits<std::int64_t>::min();
  // Format runs while the table is being built, before any trace is set. Inserted text is not
  // scanned for verbs again, so "a%db" comes through whole. In "%\xE2\x82" the first byte
  // announces three bytes but only one continuation follows, so \xE2 alone is the verb and \x82 is
  // copied as ordinary text.
  const Case cases[] = {
      {Format("plain"), "plain"},
      {Format("%s|%d|%v", "txt", -12, std::vector<float>{1, 0.5f}),
       "txt|-12|[1 0.5]"},
      {Format("%d", big), "-9223372036854775808"},
      {Format("%d%%", 50), "50%"},
      {Format("%s", std::string("a%db")), "a%db"},
      {Format("%s %d", Value("v"), Value(7)), "v 7"},
      {Format("%v %v", Value(), Error("e")), "<nil> e"},
      {Format("%s", TypeDesc::Of<float>()), "float32"},
      {Format("Invalid number of params expected: %d got %d", 2, 3),
       "Invalid number of params expected: 2 got 3"},
      // What does not fit is marked, never read out of bounds.
      {Format("%d and %s"), "%!d(MISSING) and %!s(MISSING)"},
      {Format("%d", "seven"), "%!d(string=seven)"},
      {Format("%d", 1.5f), "%!d(float32=1.5)"},
      {Format("%s", 3), "%!s(int32=3)"},
      {Format("%d", Value()), "%!d(<nil>)"},
      {Format("%x", 3), "%!x(int32=3)"},
      {Format("end%"), "end%!(NOVERB)"},
      {Format("%v", 1, "two", 3.0f), "1%!(EXTRA string=two, float32=3)"},
      {Format("", 1), "%!(EXTRA int32=1)"},
      {Format("%s", static_cast<const char*>(nullptr)), ""},
      // Errors and type descriptors are texts to %s.
      {Format("%s", Error("it broke")), "it broke"},
      {Format("%s", Error()), "<nil>"},
      {Format("%s|%s", TypeDesc(), Value(Error("e"))), "<nil>|e"},
      // A verb is one whole UTF-8 character; invalid bytes stay as they are.
      {Format("%\xC3\xA9"), "%!\xC3\xA9(MISSING)"},
      {Format("%\xC3\xA9", 1), "%!\xC3\xA9(int32=1)"},
      {Format("%\xE2\x82\xACx", 1), "%!\xE2\x82\xAC(int32=1)x"},
      {Format("%\xF0\x9F\x98\x80|", "t"), "%!\xF0\x9F\x98\x80(string=t)|"},
      {Format("%\xFF", 1), "%!\xFF(int32=1)"},
      {Format("%\xC3"), "%!\xC3(MISSING)"},
      {Format("%\xC3x"), "%!\xC3(MISSING)x"},
      {Format("%\xE2\x82", 1), "%!\xE2(int32=1)\x82"},
      {Format("%\xED\xA0\x80"), "%!\xED(MISSING)\xA0\x80"},  // surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
  std::string buf = "pre:";
  // FormatTo appends, so the text already in the buffer must survive.
  FormatTo(buf, "%v", 1);
  EXPECT_EQ(buf, "pre:1");
}

}  // namespace
}  // namespace vorl
