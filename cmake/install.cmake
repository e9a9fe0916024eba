# Installation: the program and rkfind-parallel (which runs it in shards
# with GNU parallel) in bin/, their manual pages in share/man/man1/ under the
# prefix (GNUInstallDirs decides the exact directories).
include(GNUInstallDirs)

# The manual pages carry PROJECT_VERSION in their footers.
# Installed manual pages are gzip-compressed, with no name or time stamp in
# the header so that two builds of the same source give the same bytes.
find_program(GZIP_EXECUTABLE gzip)
set(RKFIND_MAN_PAGES)
foreach(page rkfind.1 rkfind-parallel.1)
  configure_file(${PROJECT_SOURCE_DIR}/doc/${page}.in
                 ${PROJECT_BINARY_DIR}/${page} @ONLY)
  if(GZIP_EXECUTABLE)
    add_custom_command(
      OUTPUT ${PROJECT_BINARY_DIR}/${page}.gz
      COMMAND ${GZIP_EXECUTABLE} -9 -n -f -k ${page}
      DEPENDS ${PROJECT_BINARY_DIR}/${page}
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      COMMENT "Compressing the manual page ${page}"
      VERBATIM)
    list(APPEND RKFIND_MAN_PAGES ${PROJECT_BINARY_DIR}/${page}.gz)
  else()
    list(APPEND RKFIND_MAN_PAGES ${PROJECT_BINARY_DIR}/${page})
  endif()
endforeach()
if(GZIP_EXECUTABLE)
  add_custom_target(man_page ALL DEPENDS ${RKFIND_MAN_PAGES})
endif()

install(TARGETS rkfind RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/rkfind-parallel
        DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${RKFIND_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
