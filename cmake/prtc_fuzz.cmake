# libFuzzer targets: one executable per fuzz/*_fuzz.cpp, each with the drivers in fuzz/common/.
file(GLOB prtc_fuzz_targets CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
prtc_glob_sources(prtc_fuzz_common_sources fuzz/common)

add_library(prtc_fuzz_common STATIC ${prtc_fuzz_common_sources})
target_include_directories(prtc_fuzz_common PUBLIC ${CMAKE_SOURCE_DIR}/fuzz)
target_link_libraries(prtc_fuzz_common PUBLIC prtc_host prtc_static PRIVATE prtc_warnings)

foreach(source IN LISTS prtc_fuzz_targets)
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE prtc_fuzz_common prtc_warnings)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endforeach()
