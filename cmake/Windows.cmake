# A Windows build, cross-compiled with MinGW (cmake/mingw-w64-x86_64.cmake). Included before the
# programs are defined.

# Built on Linux, the programs and the tests run under Wine (scripts/wine.sh), which finds the DLLs they
# load where the build found them: Qt's beside Qt6Core.dll, the compiler's runtime where the compiler
# keeps it.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  get_target_property(qt_core Qt6::Core IMPORTED_LOCATION_RELEASE)
  cmake_path(GET qt_core PARENT_PATH dll_path)
  foreach(runtime libstdc++-6.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime} OUTPUT_VARIABLE found
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    cmake_path(GET found PARENT_PATH folder)
    list(APPEND dll_path ${folder})
  endforeach()
  list(REMOVE_DUPLICATES dll_path)
  list(JOIN dll_path ":" dll_path)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine.sh --path=${dll_path}
                                    --prefixes=${CMAKE_BINARY_DIR}/wine)
endif()
