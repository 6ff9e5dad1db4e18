# Sanitizer and fuzzing builds. Both apply to every target, Qt-free or not, so that a fault found in a
# test, a fuzz target or the program points at the same instrumented code.
if(VARNEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VARNEL_FUZZ needs clang's libFuzzer: configure with -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  set(VARNEL_SANITIZE ON CACHE BOOL "" FORCE)
  # Coverage feedback for libFuzzer in all of our code; only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(VARNEL_SANITIZE)
  # Any finding ends the program with a failure, so a test or a fuzz run cannot pass over it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # A Debug build here is optimised lightly: unoptimised, every call into the standard library stays a
  # call, instrumented for coverage and bounds each time, so the tests and fuzz inputs ran several times
  # slower for nothing. -O1 keeps assertions, debug information and a sanitizer report's every frame.
  add_compile_options($<$<CONFIG:Debug>:-O1> $<$<CONFIG:Debug>:-fno-optimize-sibling-calls>)

  # The sanitizers' default options, linked straight into every program built from here on: the same
  # settings hold under CTest, under libFuzzer and when a test program is started by hand.
  add_library(varnel_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/SanitizerDefaults.cpp)
  set_target_properties(varnel_sanitizer_defaults PROPERTIES AUTOMOC OFF)
  target_compile_definitions(varnel_sanitizer_defaults
                             PRIVATE VARNEL_LSAN_SUPPRESSIONS="${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
  link_libraries(varnel_sanitizer_defaults)
endif()
