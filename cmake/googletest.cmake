# GoogleTest and GoogleMock for the tests. The installed packages
# (libgtest-dev and libgmock-dev) are used when both are there; otherwise the
# two libraries are built here from their sources, which the Debian package
# googletest puts in /usr/src/googletest, so that the tests need nothing
# installed by hand and no root. Either way the tests link
# ${RKFIND_GTEST_MAIN} or ${RKFIND_GMOCK_MAIN}.
set(RKFIND_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources, built when the installed packages are missing")

find_package(GTest CONFIG QUIET)
# libgtest-dev alone carries the package's CMake files; without libgmock-dev
# they define no GoogleMock target, and half a package is no use.
if(TARGET GTest::gtest_main AND TARGET GTest::gmock_main)
  set(RKFIND_GTEST_MAIN GTest::gtest_main)
  set(RKFIND_GMOCK_MAIN GTest::gmock_main)
  message(STATUS "GoogleTest: installed package")
elseif(EXISTS ${RKFIND_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt)
  # Built only as the tests need it, never installed or packaged with the
  # program; SYSTEM keeps its headers out of the warnings and static checks.
  set(INSTALL_GTEST OFF)
  set(BUILD_GMOCK ON)
  add_subdirectory(${RKFIND_GOOGLETEST_SOURCE_DIR}
                   ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Not our code to change: its warnings (GCC 12 reports a false -Wrestrict
  # inside std::string in gtest.cc at -O3) would only hide ours.
  foreach(target gtest gtest_main gmock gmock_main)
    target_compile_options(${target} PRIVATE -w)
  endforeach()
  set(RKFIND_GTEST_MAIN gtest_main)
  set(RKFIND_GMOCK_MAIN gmock_main)
  message(STATUS "GoogleTest: built from ${RKFIND_GOOGLETEST_SOURCE_DIR}")
else()
  message(FATAL_ERROR
    "The tests need GoogleTest: install the packages libgtest-dev and "
    "libgmock-dev, or the package googletest (its sources, built here), or "
    "set RKFIND_GOOGLETEST_SOURCE_DIR to a copy of the sources. "
    "To build the program alone: -DBUILD_TESTING=OFF (make run does).")
endif()
