/*
 * Process set-up, messages, buffered output, option parsing and a few input and sequence helpers
 * for command-line tools. start_tool comes first: it stores the name that later messages begin
 * with and prepares descriptors and signals. Output gathers in a tool_output and leaves through
 * flush_output, which remembers the first failure until finish turns it into the exit status. Runs
 * that end here do so through _exit, so no destructors or exit handlers run, and output still held
 * is lost unless it was flushed before.
 */
#include "seq/tool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>

#ifndef RKFIND_VERSION
#define RKFIND_VERSION "unknown"
#endif

namespace seq {

namespace {

constexpr std::size_t WRITE_BYTES = std::size_t{1} << 20;

// A function-local static is built on first use, so a message sent before start_tool still has a
// name to begin with.
std::string& name_storage() {
  static std::string name = "rkfind-tool";
  return name;
}

// _exit may be called from a signal handler, which exit may not. The status follows the shell's
// convention: SIGTERM, 15, ends the run with 143.
void end_on_signal(int number) { _exit(128 + number); }

// Installs the handler unless the signal was ignored when the tool started
// (nohup, a shell's background job).
void end_run_on(int number) {
  struct sigaction old {};
  if (sigaction(number, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = end_on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
}

void write_stderr(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t wrote = ::write(2, line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // A failed message is dropped, since there is nowhere left to report it; stopping on 0 as well
    // keeps the loop from spinning.
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

bool write_all(int fd, std::string_view data, std::string& error) {
  while (!data.empty()) {
    const ssize_t wrote = ::write(fd, data.data(), data.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    // A write may take only part of the data, to a pipe for example; the loop goes on with what is
    // left.
    data.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace

void start_tool(std::string_view name) {
  name_storage() = std::string(name);
  // If one of descriptors 0 to 2 were left closed, the next file opened would take its number, and
  // output or messages could end up in it. Going upwards makes the lowest free descriptor the one
  // just tested. As /dev/null is opened read-only, writing to an output that was closed still
  // fails and is reported.
  for (int descriptor = 0; descriptor < 3; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) < 0 && errno == EBADF) {
      ::open("/dev/null", O_RDONLY);  // takes the lowest free descriptor
    }
  }
  // With SIGPIPE ignored, writing to a pipe whose reader has gone returns EPIPE, which write_all
  // reports as an error, instead of killing the process without a message.
  std::signal(SIGPIPE, SIG_IGN);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) end_run_on(number);
}

const std::string& tool_name() { return name_storage(); }

void refuse(std::string_view reason) {
  write_stderr(tool_name() + ": refused: " + std::string(reason) + "\n");
  _exit(EXIT_REFUSED);
}

void fail(std::string_view reason) {
  write_stderr(tool_name() + ": " + std::string(reason) + "\n");
  _exit(EXIT_FAILED);
}

void warn(std::string_view message) {
  write_stderr(tool_name() + ": " + std::string(message) + "\n");
}

std::string_view project_version() { return RKFIND_VERSION; }

void print_version() {
  tool_output out = standard_output();
  write_text(out, tool_name());
  write_text(out, " ");
  write_text(out, project_version());
  write_text(out, "\n");
  finish(out);
}

tool_output standard_output() { return tool_output{}; }

void write_text(tool_output& out, std::string_view text) {
  out.held.append(text);
  // The result is not passed on: a failure stays in out.error, where finish or the caller's own
  // flush_output finds it.
  if (out.held.size() >= WRITE_BYTES) flush_output(out);
}

void write_number(tool_output& out, std::uint64_t number) {
  // Twenty digits are enough for the largest 64-bit number, 18446744073709551615. They are
  // produced last digit first and then read backwards; the do loop makes 0 come out as one digit.
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count > 0) out.held.push_back(digits[--count]);
  if (out.held.size() >= WRITE_BYTES) flush_output(out);
}

bool flush_output(tool_output& out) {
  // After a failure nothing more is written, so the output never resumes after a gap and the first
  // reason is kept. The held bytes are dropped either way, which bounds memory while a caller
  // carries on.
  if (out.error.empty() && !out.held.empty()) {
    std::string reason;
    if (!write_all(out.fd, out.held, reason)) {
      out.error = "cannot write " + out.name + ": " + reason;
    }
  }
  out.held.clear();
  return out.error.empty();
}

void finish(tool_output& out) {
  // fail does not return, so status 0 is reached only when all the output was written.
  if (!flush_output(out)) fail(out.error);
  _exit(0);
}

namespace {

const option_entry* find_long(std::span<const option_entry> table,
                              std::string_view written, std::string& error) {
  const option_entry* found = nullptr;
  std::vector<std::string> candidates;
  for (const option_entry& entry : table) {
    for (const std::string& name : entry.names) {
      // An exact name wins at once, even when it also begins longer names or when prefixes were
      // found before it.
      if (name == written) return &entry;
      if (name.size() > 2 && name[1] == '-' && name.starts_with(written)) {
        // Successive names of the same entry count as one candidate, so two spellings of one
        // option are not ambiguous. With entries --count and --color, --co lists both and fails,
        // while --cou finds the first.
        if (found != &entry) candidates.push_back(name);
        found = &entry;
      }
    }
  }
  if (candidates.size() > 1) {
    error = "ambiguous option: " + std::string(written) + " could match";
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      error += (i != 0 ? ", " : " ") + candidates[i];
    }
    return nullptr;
  }
  if (found == nullptr)
    error = "unrecognized arguments: " + std::string(written);
  return found;
}

const option_entry* find_short(std::span<const option_entry> table,
                               char letter) {
  for (const option_entry& entry : table) {
    for (const std::string& name : entry.names) {
      if (name.size() == 2 && name[0] == '-' && name[1] == letter)
        return &entry;
    }
  }
  return nullptr;
}

}  // namespace

namespace {

// A long option, `--name` or `--name=value`, at argv[i]; moves i past its
// value when that is the next argument. False (args.error set) on a mistake.
bool read_long_option(std::span<const option_entry> table, int argc,
                      char** argv, int& i, parsed_args& args) {
  const std::string arg = argv[i];
  const std::size_t equals = arg.find('=');
  // Without an equals sign, find gives npos and substr takes the whole argument. `--name=`
  // therefore carries an empty value, which is not the same as a missing one.
  const std::string written = arg.substr(0, equals);
  const option_entry* entry = find_long(table, written, args.error);
  if (entry == nullptr) return false;
  parsed_option option{entry->id, written, ""};
  if (entry->takes_value) {
    if (equals != std::string::npos) {
      option.value = arg.substr(equals + 1);
    } else if (i + 1 < argc) {
      // The next argument is taken whatever it looks like, even if it starts with a dash. Since i
      // is the loop index of parse_args, moving it keeps the value from being read again as an
      // operand.
      option.value = argv[++i];
    } else {
      args.error = "argument " + written + ": expected one argument";
      return false;
    }
  } else if (equals != std::string::npos) {
    args.error = "argument " + written + ": ignored explicit argument '" +
                 arg.substr(equals + 1) + "'";
    return false;
  }
  args.options.push_back(option);
  return true;
}

// Short options grouped at argv[i] (`-Pi`, `-m2`, `-m 2`).
bool read_short_options(std::span<const option_entry> table, int argc,
                        char** argv, int& i, parsed_args& args) {
  const std::string arg = argv[i];
  for (std::size_t at = 1; at < arg.size(); ++at) {
    const option_entry* entry = find_short(table, arg[at]);
    if (entry == nullptr) {
      args.error = "unrecognized arguments: " + arg;
      return false;
    }
    parsed_option option{entry->id, std::string("-") + arg[at], ""};
    if (!entry->takes_value) {
      args.options.push_back(option);
      continue;
    }
    // What follows the letter in the same argument is its value, so it ends the group: with P a
    // flag and m taking a value, `-Pm2` gives P, then m with 2.
    if (at + 1 < arg.size()) {
      option.value = arg.substr(at + 1);
    } else if (i + 1 < argc) {
      option.value = argv[++i];
    } else {
      args.error = "argument " + option.name + ": expected one argument";
      return false;
    }
    args.options.push_back(option);
    return true;
  }
  return true;
}

}  // namespace

parsed_args parse_args(std::span<const option_entry> table, int argc,
                       char** argv) {
  parsed_args args;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" and an empty argument are too short to be options and count as operands, as does
    // everything after "--".
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      args.operands.push_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg[1] == '-'
                   ? !read_long_option(table, argc, argv, i, args)
                   : !read_short_options(table, argc, argv, i, args)) {
      // Parsing stops at the first mistake with args.error set; the options and operands gathered
      // so far are then incomplete.
      break;
    }
  }
  return args;
}

// A repeated option overrides the earlier ones; an option not given yields nullopt, distinct from
// one given an empty value.
std::optional<std::string> last_value(const parsed_args& args, int id) {
  std::optional<std::string> value;
  for (const parsed_option& option : args.options) {
    if (option.id == id) value = option.value;
  }
  return value;
}

bool has_option(const parsed_args& args, int id) {
  return std::ranges::any_of(args.options, [id](const parsed_option& option) {
    return option.id == id;
  });
}

std::vector<std::string> all_values(const parsed_args& args, int id) {
  std::vector<std::string> values;
  for (const parsed_option& option : args.options) {
    if (option.id == id) values.push_back(option.value);
  }
  return values;
}

bool parse_decimal(std::string_view text, std::uint64_t& number) {
  if (text.empty()) return false;
  number = 0;
  constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Too large a number sticks at the maximum instead of wrapping. For 18446744073709551616 the
    // last step has 1844674407370955161 > (MOST - 6) / 10 = 1844674407370955160, so it gives MOST;
    // a last digit of 5 passes and reaches MOST exactly.
    number = number > (MOST - digit) / 10 ? MOST : number * 10 + digit;
  }
  return true;
}

// Copies the rest of standard input into an anonymous file in memory (no
// file under $TMPDIR) and names it.
std::string hold_standard_input() {
  const int held = memfd_create("standard input", MFD_CLOEXEC);
  if (held < 0) {
    fail(std::string("cannot hold standard input: ") + std::strerror(errno));
  }
  std::string buffer(std::size_t{1} << 20, '\0');
  while (true) {
    const ssize_t got = ::read(0, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      fail(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    if (got == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(got)) {
      const ssize_t wrote = ::write(held, buffer.data() + done,
                                    static_cast<std::size_t>(got) - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) {
        fail(std::string("cannot hold standard input: ") +
             std::strerror(errno));
      }
      done += static_cast<std::size_t>(wrote);
    }
  }
  // The descriptor stays open on purpose, as the path works only while it is. Opening the path
  // starts at the first byte, although the descriptor's own offset is at the end, so the input can
  // be read more than once.
  return "/proc/self/fd/" + std::to_string(held);
}

char complement(char base) {
  switch (base) {
    case 'A':
      return 'T';
    case 'T':
    case 'U':
      return 'A';
    case 'C':
      return 'G';
    case 'G':
      return 'C';
    case 'R':
      return 'Y';
    case 'Y':
      return 'R';
    case 'K':
      return 'M';
    case 'M':
      return 'K';
    case 'B':
      return 'V';
    case 'V':
      return 'B';
    case 'D':
      return 'H';
    case 'H':
      return 'D';
    case 'a':
      return 't';
    case 't':
    case 'u':
      return 'a';
    case 'c':
      return 'g';
    case 'g':
      return 'c';
    case 'r':
      return 'y';
    case 'y':
      return 'r';
    case 'k':
      return 'm';
    case 'm':
      return 'k';
    case 'b':
      return 'v';
    case 'v':
      return 'b';
    case 'd':
      return 'h';
    case 'h':
      return 'd';
    // S, W and N are their own complements and come through here, as does any byte that is no
    // base. U gives A but A gives T, so complementing twice turns U into T.
    default:
      return base;
  }
}

// AACR is first reversed to RCAA, then complemented base by base to YGTT.
std::string reverse_complement(std::string_view bases) {
  std::string result(bases.rbegin(), bases.rend());
  for (char& base : result) base = complement(base);
  return result;
}

}  // namespace seq
