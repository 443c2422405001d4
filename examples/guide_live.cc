// examples/guide_live.cc - the usage guide's snippets about a graph at
// work: reading the value any node holds after a run, a prepared run of
// every node, a what-if copy with its values, the node a failed run names,
// and a run that keeps going past a function that throws.
//
//   param[a] ─┐
//             ├─> plus ──> show      (show is not reached)
//   param[b] ─┘
//
//   param[rate] ──> interest ─┐
//                             ├─> balance
//   param[principal] ─────────┘
//
// The functions say when they are called, so that the output shows what each
// run computes. The regions between "// [NAME]" and "// [/NAME]" are quoted
// in docs/USAGE.md word for word; guide_test checks that they still are.

#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorl/failure.h"
#include "vorl/prepared.h"
#include "vorl/run_control.h"
#include "vorl/vorl.h"

namespace {

// Prints "run N" as each run of the graph it is attached to starts.
class RunPrinter : public vorl::Observer {
 public:
  void OnRunStart(const vorl::RunEvent&) override {
    std::cout << "run " << ++runs_ << "\n";
  }

 private:
  int runs_ = 0;
};

void RegisterAll() {
  vorl::Register("plus", [](double a, double b) {
    std::cout << "  plus called\n";
    return a + b;
  });
  vorl::Register("show", [](double x) {
    std::cout << "  show called\n";
    return "total: " + std::to_string(x);
  });
  vorl::Register("interest", [](double rate, double principal) {
    std::cout << "  interest called\n";
    return rate * principal;
  });
  vorl::Register("balance", [](double interest, double principal) {
    std::cout << "  balance called\n";
    return principal + interest;
  });
  vorl::Register("fee", [](double principal) {
    std::cout << "  fee called\n";
    return principal / 100;
  });
  vorl::Register("DIV", [](double a, double b) {
    if (b == 0) throw std::domain_error("division by zero");
    return a / b;
  });
}

void ReadValues() {
  std::cout << "ValueOf:\n";
  std::shared_ptr<vorl::Vorl> g = vorl::New("g");
  g->SetParam("a", 2.0);
  g->SetParam("b", 3.0);
  auto total = g->Op("plus", g->Param("a"), g->Param("b"));
  auto display = g->Op("show", total);
  // [value-of]
  g->SetOutput(total);
  g->Run();
  vorl::Value t = vorl::ValueOf(*total);    // the run's value of total
  vorl::Value d = vorl::ValueOf(*display);  // empty: the run did not reach it
  // [/value-of]
  std::cout << "t = " << t << ", d = " << d << "\n";
}

// A small account: interest on a principal at a rate, and the balance.
struct Account {
  std::shared_ptr<vorl::Vorl> graph;
  std::shared_ptr<vorl::Operation> balance;
};

Account NewAccount(const std::string& name) {
  std::shared_ptr<vorl::Vorl> g = vorl::New(name);
  g->SetIncremental(true);
  g->SetParam("rate", 0.04);
  g->SetParam("principal", 100.0);
  auto principal = g->Param("principal");
  auto interest = g->Op("interest", g->Param("rate"), principal);
  auto balance = g->Op("balance", interest, principal);
  g->Op("fee", principal);
  g->SetOutput(balance);
  return {g, balance};
}

void PreparedRuns() {
  std::cout << "Prepare:\n";
  std::shared_ptr<vorl::Vorl> g = NewAccount("account").graph;
  g->AddObserver(std::make_shared<RunPrinter>());
  // [prepare]
  vorl::PreparedRun sheet = g->Prepare(g->Nodes());
  const std::vector<vorl::Value>& cells = sheet.Run();  // every node
  g->SetParam("rate", 0.05);
  sheet.Run();  // in an incremental graph: what reads "rate", no more
  // [/prepare]
  // The list is good until the next run only: what the runs computed shows
  // in the calls above and in the values of a run that changes nothing.
  static_cast<void>(cells);
  const vorl::Value again(sheet.Run());  // nothing changed: no call
  std::cout << "run again: " << again << "\n";
}

void WhatIf() {
  std::cout << "Clone with values:\n";
  Account account = NewAccount("sheet");
  std::shared_ptr<vorl::Vorl> sheet = account.graph;
  std::shared_ptr<vorl::Operation> sheet_total = account.balance;
  sheet->Run();
  std::cout << "copy:\n";
  // [clone-values]
  vorl::Vorl::Cloned what_if = sheet->Clone("what_if", {.values = true});
  what_if.graph->SetParam("rate", 0.07);
  auto total = what_if.CopyOf(*sheet_total);
  what_if.graph->Run(total);  // recomputes what "rate" reaches, in the copy
  // [/clone-values]
  std::cout << "copy: " << vorl::ValueOf(*total)
            << ", original: " << vorl::ValueOf(*sheet_total) << "\n";
  std::cout << "original run again:\n";
  std::cout << vorl::Value(sheet->Run()) << "\n";
}

void LastFailure() {
  std::cout << "LastFailure:\n";
  std::shared_ptr<vorl::Vorl> g = vorl::New("sheet");
  g->SetParam("zero", 0.0);
  auto div = g->Op("DIV", 1.0, g->Param("zero"));
  vorl::SetLabel(div, "AL12");
  g->SetOutput(div);
  // [last-failure]
  try {
    g->Run();
  } catch (const std::domain_error& e) {
    // e.what(): division by zero, as thrown
    std::optional<vorl::FailedNode> f = g->LastFailure();
    std::cout << f->failure.message << "\n";
    // operation "DIV" [AL12] of graph sheet_vorl: division by zero
  }
  // [/last-failure]
  // The recorded exception is the one the function threw.
  try {
    std::rethrow_exception(g->LastFailure()->failure.exception);
  } catch (const std::domain_error& e) {
    std::cout << "what(): " << e.what() << "\n";
  }
  std::cout << "node recorded: " << (g->LastFailure()->node == div) << "\n";
}

void KeepGoing() {
  std::cout << "keep_going:\n";
  std::shared_ptr<vorl::Vorl> g = vorl::New("sheet");
  g->SetParam("x", 6.0);
  g->SetParam("zero", 0.0);
  auto ok = g->Op("DIV", g->Param("x"), 2.0);
  auto bad = g->Op("DIV", g->Param("x"), g->Param("zero"));
  vorl::SetLabel(bad, "AL12");
  auto after = g->Op("plus", bad, ok);
  vorl::PreparedRun sheet = g->Prepare({ok, bad, after});
  // [keep-going]
  vorl::RunOptions options;
  options.keep_going = true;
  const std::vector<vorl::Value>& cells = sheet.Run(options);  // no throw
  for (const vorl::FailedNode& f : g->Failures())
    std::cout << f.failure << "\n";
  // [/keep-going]
  for (const vorl::Value& v : cells) {
    std::cout << (v.TryGet<vorl::Failure>() ? "failed: " : "value: ") << v
              << "\n";
  }
}

}  // namespace

int main() {
  RegisterAll();
  ReadValues();
  PreparedRuns();
  WhatIf();
  LastFailure();
  KeepGoing();
}
