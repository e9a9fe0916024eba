# Installation: the program, rkfind-parallel (which runs it in shards with
# GNU parallel) in bin/ with the Python package it imports in
# share/rkfind/rkfind_tools/ (where it looks for it, beside bin/), the FASTA
# tools rkfind-locate (motifs), rkfind-amplicon (PCR products) and
# rkfind-offtarget (CRISPR guides' off-target sites), C++ programs that
# search in process, in bin/ too, the manual
# pages in share/man/man1/ under the prefix (GNUInstallDirs decides the
# exact directories).
include(GNUInstallDirs)

find_program(GZIP_EXECUTABLE gzip)
set(RKFIND_MAN_PAGES)
foreach(page rkfind rkfind-parallel rkfind-locate rkfind-amplicon rkfind-offtarget)
  # The manual pages carry PROJECT_VERSION in their footers.
  configure_file(${PROJECT_SOURCE_DIR}/doc/${page}.1.in
                 ${PROJECT_BINARY_DIR}/${page}.1 @ONLY)
  # Installed manual pages are gzip-compressed, with no name or time stamp
  # in the header so that two builds of the same source give the same bytes.
  if(GZIP_EXECUTABLE)
    add_custom_command(
      OUTPUT ${PROJECT_BINARY_DIR}/${page}.1.gz
      COMMAND ${GZIP_EXECUTABLE} -9 -n -f -k ${page}.1
      DEPENDS ${PROJECT_BINARY_DIR}/${page}.1
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      COMMENT "Compressing the manual page ${page}(1)"
      VERBATIM)
    list(APPEND RKFIND_MAN_PAGES ${PROJECT_BINARY_DIR}/${page}.1.gz)
  else()
    list(APPEND RKFIND_MAN_PAGES ${PROJECT_BINARY_DIR}/${page}.1)
  endif()
endforeach()
if(GZIP_EXECUTABLE)
  add_custom_target(man_page ALL DEPENDS ${RKFIND_MAN_PAGES})
endif()

install(TARGETS rkfind rkfind-locate rkfind-amplicon rkfind-offtarget
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The tools as they run from the build tree (where the tests run them): the
# entry points and their package copied from tools/ at configure (a change
# there configures again), with the file of the project's version that the
# package reads; the source tree has none, and the tools ask the rkfind they
# run for it.
set(RKFIND_TOOLS rkfind-parallel)
set(RKFIND_TOOLS_DIR ${PROJECT_BINARY_DIR}/tools)
file(GLOB RKFIND_TOOL_MODULES CONFIGURE_DEPENDS
     RELATIVE ${PROJECT_SOURCE_DIR}/tools/rkfind_tools
     ${PROJECT_SOURCE_DIR}/tools/rkfind_tools/*.py)
set(RKFIND_TOOL_FILES ${RKFIND_TOOLS_DIR}/rkfind_tools/VERSION)
foreach(module ${RKFIND_TOOL_MODULES})
  configure_file(${PROJECT_SOURCE_DIR}/tools/rkfind_tools/${module}
                 ${RKFIND_TOOLS_DIR}/rkfind_tools/${module} COPYONLY)
  list(APPEND RKFIND_TOOL_FILES ${RKFIND_TOOLS_DIR}/rkfind_tools/${module})
endforeach()
file(CONFIGURE OUTPUT ${RKFIND_TOOLS_DIR}/rkfind_tools/VERSION
     CONTENT "@PROJECT_VERSION@\n" @ONLY)
set(RKFIND_TOOL_PROGRAMS)
foreach(tool ${RKFIND_TOOLS})
  configure_file(${PROJECT_SOURCE_DIR}/tools/${tool} ${RKFIND_TOOLS_DIR}/${tool}
                 COPYONLY)
  list(APPEND RKFIND_TOOL_PROGRAMS ${RKFIND_TOOLS_DIR}/${tool})
endforeach()
install(PROGRAMS ${RKFIND_TOOL_PROGRAMS} DESTINATION ${CMAKE_INSTALL_BINDIR})
# The tools find their package at ../share/rkfind from their own folder:
# the data folder must be share/ beside bin/.
install(FILES ${RKFIND_TOOL_FILES}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/rkfind/rkfind_tools)
install(FILES ${RKFIND_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
