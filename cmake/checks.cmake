# Static checks, run on demand and in CI:
#   cmake --build build --target check    clang-format, clang-tidy, cppcheck,
#                                         pyflakes
#   cmake --build build --target format   reformats the sources in place
# Both run tools/check.sh; see .clang-format and .clang-tidy for the rules.
add_custom_target(check
  COMMAND ${PROJECT_SOURCE_DIR}/tools/check.sh ${PROJECT_BINARY_DIR}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  USES_TERMINAL
  VERBATIM)
add_custom_target(format
  COMMAND ${PROJECT_SOURCE_DIR}/tools/check.sh --format
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  USES_TERMINAL
  VERBATIM)
