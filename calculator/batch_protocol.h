#pragma once

// The line protocol of `quorvia-calc --batch`: one press per line, one answer
// per line, text in and text out with no I/O of its own.
//
// Press line (without its LF):
//   CAPTION TAB F1 TAB F2 TAB F3
// CAPTION is a button caption exactly ("+", "Sqrt", "Clear", ...), not
// encoded. F1, F2, F3 are the texts of IWEdit1, IWEdit2 and IWEdit3 before
// the press, percent-encoded: any byte may be written %HH (either case), and
// %, TAB, CR, LF and NUL must be. A raw CR or NUL anywhere in a field makes
// the line malformed, so a CR left before the LF by CRLF line ends is an
// error rather than silently part of F3.
//
// Answer line (without its LF), one of:
//   ok TAB F1 TAB F2 TAB F3      completed; the three field texts after it
//   quiet TAB F1 TAB F2 TAB F3   "/" with a near-zero operand; fields as sent
//   fault TAB KIND TAB MESSAGE   KIND the class name (EConvertError, ...)
//   error TAB TEXT               the line itself is malformed
// Fields and messages in answers are percent-encoded with upper-case hex,
// escaping exactly %, TAB, CR, LF, NUL and the bytes 0x80 and above.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "calculator/number_text.h"
#include "calculator/operations.h"

namespace quorvia::calculator {

// "a%b\tc" → "a%25b%09c"; bytes 0x80 and above become %HH as well.
std::string percent_encode(std::string_view bytes);
// "a%25b%09c" → "a%b\tc". nullopt for a "%" not followed by two hex digits
// and for a raw TAB, CR, LF or NUL, all of which must be escaped.
std::optional<std::string> percent_decode(std::string_view text);

// Answers one press line, given without its LF; the answer has no LF either.
// Every input gets an answer (only std::bad_alloc escapes). Converts with
// the process-wide decimal separator.
std::string answer_batch_line(std::string_view line);

}  // namespace quorvia::calculator
