#pragma once

// Exact integer arithmetic for checking the number-text conversions without
// trusting any floating-point hardware or library: a value is built exactly as
// a big integer and rounded to the extended format by hand.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quorvia::calculator::exact {

// Unsigned big integer, 32-bit limbs, least significant first, no leading zero limbs.
class BigUint {
 public:
  BigUint() = default;
  explicit BigUint(std::uint64_t v) {
    while (v != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(v));
      v >>= 32;
    }
  }

  static BigUint power_of_ten(int k) {
    BigUint r(1);
    for (; k >= 9; k -= 9) r.mul_small(1000000000u);
    for (; k > 0; --k) r.mul_small(10u);
    return r;
  }

  bool is_zero() const { return limbs_.empty(); }

  int bit_length() const {
    if (limbs_.empty()) return 0;
    std::uint32_t top = limbs_.back();
    int bits = 0;
    while (top != 0) {
      ++bits;
      top >>= 1;
    }
    return static_cast<int>(limbs_.size() - 1) * 32 + bits;
  }

  bool bit(int i) const {
    const auto limb = static_cast<std::size_t>(i / 32);
    return limb < limbs_.size() && ((limbs_[limb] >> (i % 32)) & 1u) != 0;
  }

  // True when any of the bits below position i is set.
  bool any_below(int i) const {
    const auto full = static_cast<std::size_t>(i / 32);
    for (std::size_t k = 0; k < full && k < limbs_.size(); ++k)
      if (limbs_[k] != 0) return true;
    if (full < limbs_.size() && i % 32 != 0) {
      const std::uint32_t mask = (1u << (i % 32)) - 1u;
      if ((limbs_[full] & mask) != 0) return true;
    }
    return false;
  }

  void mul_small(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (auto& limb : limbs_) {
      const std::uint64_t t = static_cast<std::uint64_t>(limb) * m + carry;
      limb = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
    trim();
  }

  void add_small(std::uint32_t a) {
    std::uint64_t carry = a;
    for (std::size_t k = 0; carry != 0; ++k) {
      if (k == limbs_.size()) limbs_.push_back(0);
      const std::uint64_t t = static_cast<std::uint64_t>(limbs_[k]) + carry;
      limbs_[k] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
  }

  // Divides in place, returns the remainder.
  std::uint32_t div_small(std::uint32_t d) {
    std::uint64_t rem = 0;
    for (std::size_t k = limbs_.size(); k-- > 0;) {
      const std::uint64_t t = (rem << 32) | limbs_[k];
      limbs_[k] = static_cast<std::uint32_t>(t / d);
      rem = t % d;
    }
    trim();
    return static_cast<std::uint32_t>(rem);
  }

  // Floor division by 10^k; returns whether the remainder was non-zero.
  bool div_power_of_ten(int k) {
    bool inexact = false;
    for (; k >= 9; k -= 9) inexact |= div_small(1000000000u) != 0;
    std::uint32_t d = 1;
    for (; k > 0; --k) d *= 10;
    if (d != 1) inexact |= div_small(d) != 0;
    return inexact;
  }

  void shift_left(int n) {
    if (limbs_.empty() || n == 0) return;
    const auto words = static_cast<std::size_t>(n / 32);
    const int bits = n % 32;
    std::vector<std::uint32_t> r(words, 0);
    std::uint32_t carry = 0;
    for (auto limb : limbs_) {
      r.push_back(bits == 0 ? limb : (limb << bits) | carry);
      carry = bits == 0 ? 0 : limb >> (32 - bits);
    }
    if (carry != 0) r.push_back(carry);
    limbs_ = std::move(r);
  }

  // Floor shift; returns whether a set bit was shifted out.
  bool shift_right(int n) {
    if (n == 0) return false;
    const bool inexact = any_below(n);
    const auto words = static_cast<std::size_t>(n / 32);
    const int bits = n % 32;
    if (words >= limbs_.size()) {
      limbs_.clear();
      return inexact;
    }
    std::vector<std::uint32_t> r;
    for (std::size_t k = words; k < limbs_.size(); ++k) {
      std::uint32_t v = bits == 0 ? limbs_[k] : limbs_[k] >> bits;
      if (bits != 0 && k + 1 < limbs_.size()) v |= limbs_[k + 1] << (32 - bits);
      r.push_back(v);
    }
    limbs_ = std::move(r);
    trim();
    return inexact;
  }

  void multiply(const BigUint& o) {
    std::vector<std::uint32_t> r(limbs_.size() + o.limbs_.size(), 0);
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < o.limbs_.size(); ++j) {
        const std::uint64_t t =
            static_cast<std::uint64_t>(limbs_[i]) * o.limbs_[j] + r[i + j] + carry;
        r[i + j] = static_cast<std::uint32_t>(t);
        carry = t >> 32;
      }
      r[i + o.limbs_.size()] = static_cast<std::uint32_t>(carry);
    }
    limbs_ = std::move(r);
    trim();
  }

  // The low 64 bits.
  std::uint64_t low64() const {
    std::uint64_t v = 0;
    if (!limbs_.empty()) v = limbs_[0];
    if (limbs_.size() > 1) v |= static_cast<std::uint64_t>(limbs_[1]) << 32;
    return v;
  }

  int compare(const BigUint& o) const {
    if (limbs_.size() != o.limbs_.size()) return limbs_.size() < o.limbs_.size() ? -1 : 1;
    for (std::size_t k = limbs_.size(); k-- > 0;)
      if (limbs_[k] != o.limbs_[k]) return limbs_[k] < o.limbs_[k] ? -1 : 1;
    return 0;
  }

  std::string decimal() const {
    if (is_zero()) return "0";
    BigUint t = *this;
    std::string s;
    while (!t.is_zero()) {
      std::uint32_t r = t.div_small(1000000000u);
      for (int k = 0; k < 9; ++k) {
        s.push_back(static_cast<char>('0' + r % 10));
        r /= 10;
      }
    }
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    std::reverse(s.begin(), s.end());
    return s;
  }

 private:
  void trim() {
    while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  }
  std::vector<std::uint32_t> limbs_;
};

// A positive normal extended value as significand × 2^exponent, the
// significand's top bit set.
struct Extended {
  std::uint64_t significand;
  int exponent;
};

// Rounds q (not zero) plus a sticky "something below" to 64 significant bits,
// to nearest with ties to even; the value is q × 2^scale (+ tiny if sticky).
inline Extended round_to_extended(const BigUint& q, int scale, bool sticky) {
  const int len = q.bit_length();
  if (len <= 64) {
    // Exact only when nothing was lost below q.
    BigUint t = q;
    t.shift_left(64 - len);
    return {t.low64(), scale + len - 64};
  }
  const int drop = len - 64;
  const bool round_bit = q.bit(drop - 1);
  const bool below = sticky || q.any_below(drop - 1);
  BigUint t = q;
  t.shift_right(drop);
  std::uint64_t m = t.low64();
  int e = scale + drop;
  if (round_bit && (below || (m & 1u) != 0)) {
    ++m;
    if (m == 0) {
      m = 1ull << 63;
      ++e;
    }
  }
  return {m, e};
}

// The extended value nearest to 10^n for |n| small enough to stay normal.
inline Extended nearest_power_of_ten(int n) {
  if (n >= 0) return round_to_extended(BigUint::power_of_ten(n), 0, false);
  // 2^s / 10^m with s large enough that the quotient has well over 64 bits.
  const int m = -n;
  const int s = 4 * m + 130;
  BigUint q(1);
  q.shift_left(s);
  const bool inexact = q.div_power_of_ten(m);
  return round_to_extended(q, -s, inexact);
}

// The extended value nearest to a × 10^n, a > 0 (normal results only).
inline Extended nearest_scaled(std::uint64_t a, int n) {
  BigUint q(a);
  if (n >= 0) {
    q.multiply(BigUint::power_of_ten(n));
    return round_to_extended(q, 0, false);
  }
  const int s = 4 * (-n) + 130;
  q.shift_left(s);
  const bool inexact = q.div_power_of_ten(-n);
  return round_to_extended(q, -s, inexact);
}

inline long double to_long_double(Extended x, bool negative = false) {
  unsigned char bytes[16] = {};
  const int biased = x.exponent + 63 + 16383;
  std::memcpy(bytes, &x.significand, 8);
  const auto se = static_cast<std::uint16_t>((negative ? 0x8000 : 0) | biased);
  std::memcpy(bytes + 8, &se, 2);
  long double v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// The 10 meaningful bytes of an extended value, for exact comparisons.
inline std::string bits_of(long double v) {
  unsigned char bytes[16] = {};
  std::memcpy(bytes, &v, 10);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int k = 9; k >= 0; --k) {
    s.push_back(kHex[bytes[k] >> 4]);
    s.push_back(kHex[bytes[k] & 15]);
    if (k == 8) s.push_back(':');
  }
  return s;
}

}  // namespace quorvia::calculator::exact
