# Installation: the program and rkfind-parallel (which runs it in shards
# with GNU parallel) in bin/, the manual page in share/man/man1/ under the
# prefix (GNUInstallDirs decides the exact directories).
include(GNUInstallDirs)

# The manual page carries PROJECT_VERSION in its footer.
configure_file(${PROJECT_SOURCE_DIR}/doc/rkfind.1.in
               ${PROJECT_BINARY_DIR}/rkfind.1 @ONLY)

# Installed manual pages are gzip-compressed, with no name or time stamp in
# the header so that two builds of the same source give the same bytes.
find_program(GZIP_EXECUTABLE gzip)
if(GZIP_EXECUTABLE)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/rkfind.1.gz
    COMMAND ${GZIP_EXECUTABLE} -9 -n -f -k rkfind.1
    DEPENDS ${PROJECT_BINARY_DIR}/rkfind.1
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(man_page ALL DEPENDS ${PROJECT_BINARY_DIR}/rkfind.1.gz)
  set(RKFIND_MAN_PAGE ${PROJECT_BINARY_DIR}/rkfind.1.gz)
else()
  set(RKFIND_MAN_PAGE ${PROJECT_BINARY_DIR}/rkfind.1)
endif()

install(TARGETS rkfind RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/rkfind-parallel
        DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${RKFIND_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
