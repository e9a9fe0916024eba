// The rule for a file's text, written plainly for the tests to hold the
// program against: drop each line feed, and the carriage return read right
// before it.
#ifndef RKFIND_TESTS_JOINED_LINES_H
#define RKFIND_TESTS_JOINED_LINES_H

#include <string>

inline std::string joined_lines(const std::string& file) {
  std::string text;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (file[i] != '\n') {
      text += file[i];
    } else if (i > 0 && file[i - 1] == '\r') {
      text.pop_back();
    }
  }
  return text;
}

#endif  // RKFIND_TESTS_JOINED_LINES_H
