# The GoogleTest suite: every tests/**/*.cpp in one executable, registered as one CTest test.
# GoogleTest is built from Debian's source package, so native and mingw builds use the same code.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${PRTC_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# Third-party code: its warnings are not ours to fix.
foreach(t gtest gtest_main gmock gmock_main)
  target_compile_options(${t} PRIVATE -w)
endforeach()

prtc_glob_sources(prtc_test_sources tests)
# tests/replay links libtins and the host engine: tools/replay builds it as prtc_replay_tests.
list(FILTER prtc_test_sources EXCLUDE REGEX "/tests/replay/")

add_executable(prtc_tests ${prtc_test_sources})
target_link_libraries(prtc_tests PRIVATE prtc_host prtc_static GTest::gmock GTest::gtest_main prtc_warnings)
target_compile_definitions(prtc_tests PRIVATE
  PRTC_SHARED_DIR="${PRTC_SHARED_DIR}"
  PRTC_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  # The shipped library, loaded by the smoke test as the host loads it (on Windows by name,
  # from the executable's directory).
  PRTC_LIBRARY_FILE="$<IF:$<BOOL:${WIN32}>,$<TARGET_FILE_NAME:prtc>,$<TARGET_FILE:prtc>>")
target_link_libraries(prtc_tests PRIVATE ${CMAKE_DL_LIBS})
# The library objects keep the build's optimisation; the test code itself needs little of it,
# and compiling it at -O1 saves a fifth of its build time.
target_compile_options(prtc_tests PRIVATE $<$<CONFIG:Release>:-O1>)
add_dependencies(prtc_tests prtc)

if(CMAKE_CROSSCOMPILING AND WIN32 AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  # Windows executables run under 32-bit Wine through a generated wrapper with its own prefix.
  set(PRTC_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set_target_properties(prtc_tests PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()

enable_testing()
add_test(NAME prtc_tests COMMAND prtc_tests)
