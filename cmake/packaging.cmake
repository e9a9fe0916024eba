# The Debian package, made by CPack:
#   cpack -G DEB --config build/CPackConfig.cmake -B build/package
# Its runtime dependencies are found by dpkg-shlibdeps from the libraries the
# program links against; none is written by hand.
set(RKFIND_MAINTAINER "rkfind developers <rkfind@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rkfind)
set(CPACK_PACKAGE_VENDOR "rkfind developers")
set(CPACK_PACKAGE_CONTACT "${RKFIND_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The long description, one paragraph wrapped below 80 columns as Debian
# control files want it.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "rkfind reads queries on standard input, each a file name and a pattern,"
  "and answers each with the 0-based byte positions of every occurrence of"
  "the pattern in the file's text, its lines joined without their line ends."
  "The search uses a rolling hash (the Rabin-Karp method) and confirms every"
  "hit byte by byte. After the last query it prints how long the run took."
  "rkfind-parallel answers a long query list in shards run by GNU parallel,"
  "on this machine or on several. rkfind-locate finds motifs in FASTA files"
  "on both strands and answers by record, strand and position, as a table,"
  "BED or GTF, with near matches, IUPAC codes and circular records."
  "rkfind-amplicon finds the products of primer pairs in FASTA files."
  "rkfind-offtarget finds the off-target sites of CRISPR guides, reading"
  "Cas-OFFinder's input and writing its rows.")
set(CPACK_STRIP_FILES ON)
# Directories in the package get 0755 whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RKFIND_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# rkfind-parallel is a Python script (its module in /usr/share/rkfind) that
# runs the queries in shards through GNU parallel, as rkfind-offtarget -S
# runs its guides. rkfind and the FASTA tools, C++ programs (zlib, found by
# SHLIBDEPS), need neither.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "parallel, python3")

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/")

include(CPack)

# The package test builds the package, unpacks it into a scratch root and
# runs what it installed. It skips (exit 77) where the Debian tools are
# missing. A sanitizer build would package a program that needs the
# sanitizer runtime, so the test belongs to the plain builds only.
if(BUILD_TESTING AND NOT ENABLE_SANITIZERS)
  add_test(NAME package
           COMMAND ${PROJECT_SOURCE_DIR}/tests/package_test.sh
                   ${CMAKE_CPACK_COMMAND} ${PROJECT_BINARY_DIR}
                   ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}/examples)
  set_tests_properties(package PROPERTIES
    LABELS package
    SKIP_RETURN_CODE 77
    TIMEOUT 300)
endif()
