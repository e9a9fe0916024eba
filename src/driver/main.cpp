// rkfind: reads queries from standard input (a count, then a file name and a
// pattern per query), prints the positions of the pattern in each file's
// text, one line per query, and finally how many seconds the run took. The
// command line only asks for help or the version, sets the threads, or asks
// for letters to match whatever their case, or for near matches.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/options.h"
#include "driver/output.h"
#include "driver/pipeline.h"
#include "driver/query_loop.h"
#include "driver/run_timer.h"

namespace {

// A closed standard descriptor would be handed to the first file opened, and
// the program would read its queries from a data file or write positions
// into one. Each closed one is filled instead: standard input with an empty
// stream, standard output with a descriptor that refuses writes (so the run
// fails loudly rather than succeed unseen), standard error with /dev/null.
void occupy_closed_standard_descriptors() {
  const int modes[3] = {O_RDONLY, O_RDONLY, O_WRONLY};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int opened = ::open("/dev/null", modes[fd]);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

int report_write_failure(int error) {
  std::fprintf(stderr, "rkfind: cannot write standard output: %s\n",
               std::strerror(error));
  return 1;
}

// Help and the version go to standard output, and fail as a run would when
// it cannot be written.
int print_and_exit(const std::string& text) {
  driver::output_stream out;
  driver::write_text(out, text);
  if (!driver::flush_output(out)) return report_write_failure(out.write_error);
  return 0;
}

// A mistake on the command line: its one line, then where to look, and the
// status that tells a script the program never ran.
int report_usage_error(const std::string& message) {
  std::fprintf(stderr, "%s\nTry 'rkfind --help'\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  driver::run_timer timer{driver::run_clock::now(), {}};
  occupy_closed_standard_descriptors();
  // A closed pipe must end the run with a reason and a failure status, not
  // with a silent signal.
  std::signal(SIGPIPE, SIG_IGN);

  // Answered before standard input is touched: a user who asks for help at
  // a terminal must not be left waiting for queries.
  const driver::command_line command = driver::parse_command_line(argc, argv);
  switch (command.action) {
    case driver::command_action::print_help:
      return print_and_exit(driver::help_text());
    case driver::command_action::print_version:
      return print_and_exit("rkfind " RKFIND_VERSION "\n");
    case driver::command_action::usage_error:
      return report_usage_error(command.error);
    case driver::command_action::run:
      break;
  }

  const driver::run_settings settings = driver::settings_for(command);
  const driver::search_pool_handle pool =
      driver::start_search_pool(settings.pipeline);
  driver::output_stream out;
  const driver::loop_status status =
      driver::run_query_loop(STDIN_FILENO, out, *pool, settings.batch);
  if (!status.written) return report_write_failure(out.write_error);
  timer.stop = driver::run_clock::now();
  driver::write_text(
      out, driver::format_duration_line(driver::elapsed_seconds(timer)));
  if (!driver::flush_output(out)) return report_write_failure(out.write_error);
  // Every answer was given, but some on less text than their files hold:
  // each failed read has had its line on standard error.
  return status.failed_reads == 0 ? 0 : 1;
}
