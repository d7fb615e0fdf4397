# Shared pieces of the build: warnings and source globbing.

# Warnings for the project's own code (not for GoogleTest or other third-party code).
add_library(prtc_warnings INTERFACE)
# Designated initializers leave defaulted members out on purpose, so missing-field-initializers
# only flags idiomatic code; GCC 12's -Wrestrict reports false positives inside libstdc++'s string
# code once it is inlined at -O3 (operator+ on a literal and a string).
target_compile_options(prtc_warnings INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
  $<$<BOOL:${PRTC_WERROR}>:-Werror>)

# prtc_glob_sources(OUT dir...): every *.cpp under the given source directories (absent ones
# are fine). CONFIGURE_DEPENDS makes a build re-run the configuration when files come or go.
function(prtc_glob_sources out)
  set(patterns)
  foreach(dir IN LISTS ARGN)
    list(APPEND patterns ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  endforeach()
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${patterns})
  list(SORT found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()
