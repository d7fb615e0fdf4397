# Google Benchmark executable: every bench/*.cpp, with the project's own main (bench/bench_main.cpp)
# that prints throughput next to the memcpy baseline of the same size.
find_package(benchmark REQUIRED)
prtc_glob_sources(prtc_bench_sources bench)
if(prtc_bench_sources)
  add_executable(prtc_bench ${prtc_bench_sources})
  target_link_libraries(prtc_bench PRIVATE prtc_host prtc_static benchmark::benchmark prtc_warnings)
  target_include_directories(prtc_bench PRIVATE ${CMAKE_SOURCE_DIR}/bench)
endif()
