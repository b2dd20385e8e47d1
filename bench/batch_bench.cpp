// Presses through the batch protocol, and the two operations whose cost must
// not follow their operands: "Sum" over any bounds and "Fact" of a huge value.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "calculator/batch_protocol.h"
#include "calculator/calc_fault.h"
#include "calculator/operations.h"

namespace quorvia::calculator {
namespace {

// A mix like a session's: mostly plain arithmetic, some transcendental and
// integer presses, faults of each kind, and a malformed line now and then.
const std::vector<std::string> kMixedPresses = {
    "+\t2\t3\t",
    "-\t1234.5678\t0.0001\t",
    "*\t3.14159265358979\t2\t",
    "/\t1\t3\t",
    "/\t0\t5\t",
    "Sqr\t12345.6789\t\t",
    "Sqrt\t2\t\t",
    "Fact\t170\t\t",
    "Div\t-7\t2\t",
    "Mod\t$FFFF\t7\t",
    "Ln\t10\t\t",
    "SqrX\t2\t0.5\t",
    "Exp\t1\t\t",
    "Sin\t1\t\t",
    "Cos\t1E19\t\t",
    "Tg\t1\t\t",
    "Ctg\t0\t\t",
    "Sum\t1\t100000\t",
    "Log10\t1000\t\t",
    "Pi\t\t\t",
    "Clear\t1\t2\t3",
    "+\tabc\t1\t",
    "Exp\t20000\t\t",
    "Div\t1\t0\t",
    "+\t1.5%00x\t2.25\t",
    "sqrt\t2\t\t",
};

void BM_BatchMixedPresses(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& line : kMixedPresses) {
      std::string answer = answer_batch_line(line);
      bytes += line.size() + answer.size();
      benchmark::DoNotOptimize(answer);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kMixedPresses.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_BatchMixedPresses);

// "Sum" from -2147483648 over 2^k integers: the time stays flat up to the
// widest range of 2^32 integers.
void BM_SumPress(benchmark::State& state) {
  const std::int64_t width = state.range(0);
  const std::int64_t lower = -2147483648LL;
  const std::int64_t upper = lower + width - 1;
  PlainFields fields(std::to_string(lower), std::to_string(upper), "");
  for (auto _ : state) {
    sum(fields);
    benchmark::DoNotOptimize(fields.text(Field::Edit3));
  }
  state.SetLabel(std::to_string(width) + " integers");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SumPress)->Arg(1)->Arg(1 << 10)->Arg(1 << 20)->Arg(1LL << 31)->Arg(1LL << 32);

void BM_RangeSumWidest(benchmark::State& state) {
  std::int32_t lower = -2147483647 - 1;
  std::int32_t upper = 2147483647;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lower);
    benchmark::DoNotOptimize(upper);
    benchmark::DoNotOptimize(RangeSum(lower, upper));
  }
}
BENCHMARK(BM_RangeSumWidest);

// "Fact" of 1E9 ends with EOverflow before forming a single factor, so it
// costs what 1E300 costs: parsing and throwing the fault. 5 is a short loop
// that completes, 170 the longest, 199 the longest that overflows.
void BM_FactPress(benchmark::State& state, const char* operand) {
  PlainFields fields(operand, "", "");
  std::int64_t faults = 0;
  for (auto _ : state) {
    try {
      fact(fields);
    } catch (const CalcFault&) {
      ++faults;
    }
    benchmark::DoNotOptimize(fields.text(Field::Edit3));
  }
  state.counters["faults"] = static_cast<double>(faults);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_FactPress, 1E9, "1E9");
BENCHMARK_CAPTURE(BM_FactPress, 1E300, "1E300");
BENCHMARK_CAPTURE(BM_FactPress, 5, "5");
BENCHMARK_CAPTURE(BM_FactPress, 170, "170");
BENCHMARK_CAPTURE(BM_FactPress, 199, "199");

}  // namespace
}  // namespace quorvia::calculator
