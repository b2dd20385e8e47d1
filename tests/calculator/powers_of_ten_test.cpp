#include "calculator/powers_of_ten.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/calculator/exact_arithmetic.h"

namespace quorvia::calculator {
namespace {

using exact::bits_of;
using exact::nearest_power_of_ten;
using exact::to_long_double;

// Every entry must be the extended value nearest to its power of ten, ties
// to even, as computed here from the exact integer 10^k.
void expect_nearest(long double entry, int k) {
  SCOPED_TRACE("10^" + std::to_string(k));
  EXPECT_EQ(bits_of(entry), bits_of(to_long_double(nearest_power_of_ten(k))));
}

TEST(PowersOfTenTest, SmallPowersAreNearest) {
  for (int k = 0; k < 32; ++k) expect_nearest(kPowersOfTen[k], k);
}

TEST(PowersOfTenTest, PowersOf10To32AreNearest) {
  for (int j = 0; j < 16; ++j) expect_nearest(kPowersOfTen32[j], 32 * j);
}

TEST(PowersOfTenTest, PowersOf10To512AreNearest) {
  for (int i = 0; i < 10; ++i) expect_nearest(kPowersOfTen512[i], 512 * i);
}

// Up to 10^27 the table is exact: the odd part 5^k fits in 64 bits.
TEST(PowersOfTenTest, ExactUpTo10To27) {
  for (int k = 0; k < 32; ++k) {
    const exact::BigUint p = exact::BigUint::power_of_ten(k);
    const bool exact_in_format = p.bit_length() <= 64 || !p.any_below(p.bit_length() - 64);
    EXPECT_EQ(exact_in_format, k <= 27) << k;
  }
}

}  // namespace
}  // namespace quorvia::calculator
