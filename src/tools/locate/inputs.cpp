#include "tools/locate/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "seq/tool.h"

namespace locate {

namespace {

[[noreturn]] void refuse_unreadable(const std::string& display, int error) {
  seq::refuse("cannot read " + display + ": " + std::strerror(error));
}

// What each '-' reads when standard input is named more than once: a file
// read from its start is opened again by its descriptor's name (a new
// offset each time); anything else is held first.
std::string repeated_standard_input() {
  struct stat info {};
  if (fstat(0, &info) == 0 && S_ISREG(info.st_mode) &&
      lseek(0, 0, SEEK_CUR) == 0) {
    return "/dev/stdin";
  }
  return seq::hold_standard_input();
}

// Refuses a named file that cannot be opened; tells whether it is a
// regular file, which can be opened again.
bool check_named(const std::string& name) {
  struct stat info {};
  if (stat(name.c_str(), &info) != 0) refuse_unreadable(name, errno);
  if (S_ISDIR(info.st_mode)) refuse_unreadable(name, EISDIR);
  if (!S_ISREG(info.st_mode)) {
    // A pipe is opened once, by open_fasta: opening it here and closing it
    // would cut its writer off.
    if (access(name.c_str(), R_OK) != 0) refuse_unreadable(name, errno);
    return false;
  }
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) refuse_unreadable(name, errno);
  ::close(fd);
  return true;
}

void open_checked(fasta_input& input) {
  std::string error;
  input.reader = seq::open_fasta(input.source, error);
  if (error.empty()) return;
  // It opened: what went wrong is in its bytes.
  if (error == seq::NO_HEADER) {
    seq::refuse("no FASTA header (a line starting with '>') in " +
                input.display);
  }
  seq::fail("cannot read " + input.display + ": " + error);
}

}  // namespace

std::vector<fasta_input> open_inputs(const std::vector<std::string>& names) {
  const bool stdin_repeated = std::count(names.begin(), names.end(), "-") > 1;
  std::string stdin_source;
  std::vector<fasta_input> inputs;
  for (const std::string& name : names) {
    fasta_input input;
    if (name == "-") {
      input.display = "standard input";
      if (stdin_repeated && stdin_source.empty()) {
        stdin_source = repeated_standard_input();
      }
      input.source = stdin_repeated ? stdin_source : "-";
      input.reopen = stdin_repeated;
    } else {
      input.display = name;
      input.source = name;
      input.reopen = check_named(name);
    }
    open_checked(input);
    // The first file is searched first: it stays open.
    if (inputs.empty()) input.reopen = false;
    if (input.reopen) input.reader = seq::fasta_reader{};
    inputs.push_back(std::move(input));
  }
  return inputs;
}

void open_again(fasta_input& input) {
  if (!input.reopen) return;
  std::string error;
  input.reader = seq::open_fasta(input.source, error);
  if (error.empty()) return;
  if (error == seq::NO_HEADER) {
    error = "it changed while it was searched: " + error;
  }
  seq::fail("cannot read " + input.display + ": " + error);
}

}  // namespace locate
