# Installation: the program, rkfind-parallel (which runs it in shards with
# GNU parallel), rkfind-locate (motifs in FASTA files), rkfind-amplicon
# (PCR products in FASTA files) and rkfind-offtarget (CRISPR guides'
# off-target sites) in bin/, the Python module the last three import in
# share/rkfind/ (where they look for it, beside bin/), the manual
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

install(TARGETS rkfind RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# rkfind-parallel carries PROJECT_VERSION for --version, filled in as in the
# manual pages; in the source tree it reads the version from this project's
# CMakeLists.txt.
configure_file(${PROJECT_SOURCE_DIR}/tools/rkfind-parallel
               ${PROJECT_BINARY_DIR}/tools/rkfind-parallel @ONLY)
install(PROGRAMS ${PROJECT_BINARY_DIR}/tools/rkfind-parallel
                 ${PROJECT_SOURCE_DIR}/tools/rkfind-locate
                 ${PROJECT_SOURCE_DIR}/tools/rkfind-amplicon
                 ${PROJECT_SOURCE_DIR}/tools/rkfind-offtarget
        DESTINATION ${CMAKE_INSTALL_BINDIR})
# The tools find it at ../share/rkfind from their own folder: the data
# folder must be share/ beside bin/.
install(FILES ${PROJECT_SOURCE_DIR}/tools/rkfind_fasta.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/rkfind)
install(FILES ${RKFIND_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
