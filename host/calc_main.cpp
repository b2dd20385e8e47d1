// quorvia-calc: presses one calculator button from the command line, or
// answers a stream of presses with --batch.

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "calculator/batch_protocol.h"
#include "calculator/calc_fault.h"
#include "calculator/number_text.h"
#include "calculator/operations.h"

namespace quorvia::host {
namespace {

using calculator::Field;
using calculator::PlainFields;

// Also the status when standard output cannot be written or standard input cannot be read.
constexpr int kExitFault = 1;
constexpr int kExitUsage = 2;

// The caption list repeats the operations table by hand, so a new operation must be added here as
// well.
constexpr std::string_view kHelp =
    "Usage: quorvia-calc [--separator C] CAPTION [TEXT1 [TEXT2 [TEXT3]]]\n"
    "       quorvia-calc --batch [--separator C]\n"
    "       quorvia-calc --help | -h | --version\n"
    "\n"
    "Presses one calculator button with TEXT1, TEXT2 and TEXT3 as the texts of the\n"
    "fields IWEdit1, IWEdit2 and IWEdit3 (missing ones are empty), then prints the\n"
    "result field IWEdit3 and exits 0. CAPTION is one of:\n"
    "  + - * / Sqr Sqrt Fact Div Mod Ln SqrX Exp Sin Cos Tg Ctg Sum Log10 Pi Clear\n"
    "\"/\" with an operand of magnitude 1E-16 or less ends quietly: nothing is printed\n"
    "and the status is 0. A fault (a text that is not a number, an overflow, a\n"
    "division by zero, ...) prints its message alone on standard error and exits 1.\n"
    "A usage error, such as an unknown caption, exits 2.\n"
    "\n"
    "The decimal separator comes from the locale (LC_ALL, LC_NUMERIC, LANG) and is\n"
    "\".\" when that gives none; --separator C sets it to the one character C.\n"
    "\n"
    "--batch reads one press per line from standard input and writes one answer\n"
    "line for each, flushed at once; it ends with status 0 at end of input.\n"
    "  press:   CAPTION <TAB> F1 <TAB> F2 <TAB> F3 <LF>\n"
    "           F1..F3 are the field texts before the press, percent-encoded: any\n"
    "           byte may be written %HH, and %, TAB, CR, LF and NUL must be (so a\n"
    "           raw CR before the LF makes the line malformed).\n"
    "  answers: ok <TAB> F1 <TAB> F2 <TAB> F3      the field texts after the press\n"
    "           quiet <TAB> F1 <TAB> F2 <TAB> F3   \"/\" ended quietly\n"
    "           fault <TAB> KIND <TAB> MESSAGE     KIND e.g. EConvertError, EOverflow\n"
    "           error <TAB> TEXT                   the line was malformed\n"
    "  Answers escape %, TAB, CR, LF, NUL and bytes 0x80 and above as %HH.\n";

// Returns the exit status so that callers can report and leave in one statement. The precision in
// the format is needed because a string_view need not end in NUL.
int usage(std::string_view problem) {
  std::fprintf(stderr, "quorvia-calc: %.*s\nTry 'quorvia-calc --help'.\n",
               static_cast<int>(problem.size()), problem.data());
  return kExitUsage;
}

// True means the stream took every byte, not that they have left its buffer. Callers that must
// know the output arrived check fflush as well.
bool write_all(std::FILE* out, std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
}

// Answers until end of input. getline keeps one buffer the size of the
// longest line, so memory follows the input's longest line and nothing else.
int run_batch() {
  // A null buffer with capacity 0 lets getline allocate, and it may move the buffer as lines grow.
  // Both ways out of the loop lead to the single free below.
  char* buffer = nullptr;
  std::size_t capacity = 0;
  std::string answer;
  int status = 0;
  for (;;) {
    const ssize_t n = ::getline(&buffer, &capacity, stdin);
    if (n < 0) break;
    std::string_view line(buffer, static_cast<std::size_t>(n));
    // The last line may end at end of input without a newline and is still answered. A CR is left
    // in place, since the protocol treats it as malformed.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    answer = calculator::answer_batch_line(line);
    answer += '\n';
    // Flushing each answer lets a program at the other end of a pipe wait for it before sending
    // the next press; without that, both sides could wait forever.
    if (!write_all(stdout, answer) || std::fflush(stdout) != 0) {
      std::perror("quorvia-calc: writing an answer");
      status = kExitFault;
      break;
    }
  }
  // getline returns -1 both at end of input and on a read error; only ferror tells them apart. A
  // write failure has already set the status and been reported.
  if (status == 0 && std::ferror(stdin)) {
    std::perror("quorvia-calc: reading presses");
    status = kExitFault;
  }
  std::free(buffer);
  return status;
}

// At most three arguments may follow from first_text on, because order has three entries; run_main
// checks this before calling. Fields without an argument stay empty.
int run_press(const calculator::Operation& op, int argc, char** argv, int first_text) {
  PlainFields fields;
  const Field order[] = {Field::Edit1, Field::Edit2, Field::Edit3};
  for (int i = first_text, k = 0; i < argc; ++i, ++k) fields.set_text(order[k], argv[i]);
  try {
    // Quiet prints not even a newline, whereas a completed "Clear" leaves Edit3 empty and so
    // prints a blank line.
    if (op.run(fields) == calculator::Outcome::Quiet) return 0;
  } catch (const calculator::CalcFault& fault) {
    std::string line = fault.message();
    line += '\n';
    write_all(stderr, line);
    return kExitFault;
  }
  std::string line = fields.text(Field::Edit3);
  line += '\n';
  return write_all(stdout, line) && std::fflush(stdout) == 0 ? 0 : kExitFault;
}

// Options are handled from left to right and end at the first argument that is not one. That
// argument is the caption, and whatever follows is field text, even if it begins with a dash: for
// "- 5 -3" the loop stops at i = 1 and the texts are "5" and "-3".
int run_main(int argc, char** argv) {
  // Must come before the options are read, or the locale would overwrite the character given with
  // --separator.
  calculator::reload_decimal_separator_from_locale();

  bool batch = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool help = arg == "--help" || arg == "-h";                  // no caption is "-h"
    if (!help && (arg.size() < 2 || arg.substr(0, 2) != "--")) break;  // "-" is a caption
    if (help) {
      write_all(stdout, kHelp);
      return std::fflush(stdout) == 0 ? 0 : kExitFault;
    }
    if (arg == "--version") {
      // The macro must expand to a string literal, as it is joined to its neighbours at compile
      // time.
      write_all(stdout, "quorvia-calc (" QUORVIA_VERSION_TEXT ")\n");
      return std::fflush(stdout) == 0 ? 0 : kExitFault;
    }
    if (arg == "--batch") {
      batch = true;
    } else if (arg == "--separator") {
      if (++i == argc) return usage("--separator needs a character");
      const std::string_view separator = argv[i];
      // The size test comes first so that an empty argument is refused before its first character
      // is read.
      if (separator.size() != 1 || !calculator::is_usable_separator(separator[0])) {
        return usage("--separator needs one character that is not a digit, blank, sign or E");
      }
      calculator::set_decimal_separator(separator[0]);
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }

  if (batch) {
    if (i != argc) return usage("--batch takes its presses from standard input");
    return run_batch();
  }
  if (i == argc) return usage("missing CAPTION");
  // Captions match exactly, letter case included: "Sqr" is found, "sqr" is a usage error.
  const calculator::Operation* op = calculator::find_operation(argv[i]);
  if (op == nullptr) return usage("unknown caption '" + std::string(argv[i]) + "'");
  if (argc - (i + 1) > 3) return usage("at most three field texts");
  return run_press(*op, argc, argv, i + 1);
}

}  // namespace
}  // namespace quorvia::host

int main(int argc, char** argv) {
  return quorvia::host::run_main(argc, argv);
}
