// The real conversions against glibc's strtold and snprintf("%.15Lg") on the
// same inputs in the same run; compare each Ours/Libc pair's time per call.

#include <benchmark/benchmark.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "calculator/number_text.h"

namespace {

using quorvia::calculator::FormatFloatText;
using quorvia::calculator::ParseFloatText;

// What people type: a few digits, sometimes a sign or an exponent.
const std::vector<std::string> kShortTexts = {
    "3.14159", "-2.5", "12345.678", "1E-10", "0.1", "42", "-0.0015", "7.5E3",
};

// Long digit runs, some beyond 2^64 (the extended-arithmetic path), and
// large exponents.
const std::vector<std::string> kLongTexts = {
    "1.234567890123456789E300",
    "123456789012345678901234567890",
    "0.000123456789012345678",
    "-9.87654321098765432E-4000",
    "3.1415926535897932384626433832795028841971",
    "18446744073709551615",
    "2.7182818284590452353602874713526624977572E2000",
    "99999999999999.95",
};

// The volatile divisor forces the divisions to happen at run time, so the compiler cannot fold
// them into constants. The last value, near 6.7E-3001, lies far below the range of double and
// exists only in long double.
std::vector<long double> format_values() {
  volatile long double three = 3.0L;
  return {1.0L / three,
          0xC.90FDAA22168C235p-2L,
          1e300L,
          12345.678L,
          -1e-10L,
          LDBL_MAX,
          100.0L / three,
          0.5L,
          123456789012345678.0L,
          2.0L / three * 1e-3000L};
}

// Parses one text per iteration and cycles through the list, so the reported time is an average
// over the mix.
void ours_parse(benchmark::State& state, const std::vector<std::string>& texts) {
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseFloatText(texts[k]));
    // Wraps by comparison because a remainder would put an integer division inside the timed loop.
    if (++k == texts.size()) k = 0;
  }
}

// Keeps the same loop as ours_parse, so the overhead is alike on both sides and the difference
// comes from the conversion.
void libc_parse(benchmark::State& state, const std::vector<std::string>& texts) {
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::strtold(texts[k].c_str(), nullptr));
    if (++k == texts.size()) k = 0;
  }
}

void BM_ParseShort_Ours(benchmark::State& s) {
  ours_parse(s, kShortTexts);
}
void BM_ParseShort_Libc(benchmark::State& s) {
  libc_parse(s, kShortTexts);
}
void BM_ParseLong_Ours(benchmark::State& s) {
  ours_parse(s, kLongTexts);
}
void BM_ParseLong_Libc(benchmark::State& s) {
  libc_parse(s, kLongTexts);
}

void BM_Format_Ours(benchmark::State& state) {
  // Built before the loop, so only the formatting is timed.
  const auto values = format_values();
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatFloatText(values[k]));
    if (++k == values.size()) k = 0;
  }
}

// Made into a std::string too, so both sides pay for the result text.
void BM_Format_Libc(benchmark::State& state) {
  const auto values = format_values();
  std::size_t k = 0;
  // Ample for "%.15Lg": a sign, 15 digits, a point and an exponent such as e+4932 come to 23
  // characters. The result is therefore never cut, and n is the true length.
  char buf[64];
  for (auto _ : state) {
    const int n = std::snprintf(buf, sizeof buf, "%.15Lg", values[k]);
    benchmark::DoNotOptimize(std::string(buf, static_cast<std::size_t>(n)));
    if (++k == values.size()) k = 0;
  }
}

// A megabyte of digits: linear time, nothing quadratic.
void BM_ParseMegabyte_Ours(benchmark::State& state) {
  // The only nonzero digit comes last, after a million zeros, so the value 1E-1000001 cannot be
  // known before the whole text is read.
  const std::string text = "0." + std::string(1'000'000, '0') + "1";
  for (auto _ : state) benchmark::DoNotOptimize(ParseFloatText(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

void BM_ParseMegabyteWide_Ours(benchmark::State& state) {
  // 4000 digits before the point make about 7.8E3999, and the exponent brings that to about
  // 7.8E-6001, below even the smallest long double.
  const std::string text = std::string(4000, '7') + "." + std::string(996'000, '3') + "E-10000";
  for (auto _ : state) {
    // An iteration counts whether the conversion returns or throws; an escaping exception would
    // end the run.
    try {
      benchmark::DoNotOptimize(ParseFloatText(text));
    } catch (...) {
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

}  // namespace

// Benchmarks run in the order registered, so each Ours result is printed directly above its Libc
// partner.
BENCHMARK(BM_ParseShort_Ours);
BENCHMARK(BM_ParseShort_Libc);
BENCHMARK(BM_ParseLong_Ours);
BENCHMARK(BM_ParseLong_Libc);
BENCHMARK(BM_Format_Ours);
BENCHMARK(BM_Format_Libc);
BENCHMARK(BM_ParseMegabyte_Ours);
BENCHMARK(BM_ParseMegabyteWide_Ours);
