// vorl/eval/parameter.cc - parameter nodes.

#include "vorl/eval/parameter.h"

#include <utility>
#include <vector>

#include "vorl/eval/eval_access.h"
#include "vorl/internal/operation_access.h"

namespace vorl::internal {
namespace {

// Reads one parameter of a graph's table.
struct ParamReader {
  std::weak_ptr<const ParamMap> table;
  std::string name;

  // Returns the parameter's value, nullptr when it is not set; throws
  // UsageError once the graph is gone.
  const Value* Read() const {
    std::shared_ptr<const ParamMap> params = table.lock();
    if (!params) {
      throw UsageError("Parameter node param[" + name +
                       "] used after its graph was destroyed");
    }
    const auto it = params->find(name);
    return it == params->end() ? nullptr : &it->second;
  }
};

// The description of a parameter node, and where its name is kept.
struct ParamDescription {
  std::shared_ptr<const ParamReader> reader;

  OpSpec operator()() const {
    const Value* v = reader->Read();
    return OpSpec{{},
                  "param[" + reader->name + "]",
                  v != nullptr ? v->Type() : TypeDesc()};
  }
};

}  // namespace

std::shared_ptr<Operation> MakeParameterNode(
    std::shared_ptr<RunClock> clock, std::weak_ptr<const ParamMap> table,
    std::string name) {
  auto reader = std::make_shared<const ParamReader>(
      ParamReader{std::move(table), std::move(name)});
  Callable executor([reader]() -> Value {
    const Value* v = reader->Read();
    return v != nullptr ? *v : Value();
  });
  auto description =
      std::make_shared<const opHandler::SpecFunc>(ParamDescription{reader});
  auto node =
      std::make_shared<opHandler>(std::move(clock), std::move(description),
                                  std::vector<Value>(), std::move(executor));
  OperationAccess::SetKind(*node, OpKind::kParameter);
  return node;
}

const std::string* ParameterName(const opHandler& node) noexcept {
  if (OperationAccess::Kind(node) != OpKind::kParameter) return nullptr;
  const opHandler::SpecFunc* description = EvalAccess::Description(node);
  if (description == nullptr) return nullptr;
  const auto* param = description->target<ParamDescription>();
  return param != nullptr ? &param->reader->name : nullptr;
}

}  // namespace vorl::internal
