# A Windows build, cross-compiled with MinGW (cmake/mingw-w64-x86_64.cmake). Included before the
# programs are defined.

# Where the DLLs the programs load are: Qt's beside Qt6Core.dll, the compiler's runtime where the
# compiler keeps it. The packages take them from there (packaging/windows), and Wine finds them there.
get_target_property(qt_core Qt6::Core IMPORTED_LOCATION_RELEASE)
cmake_path(GET qt_core PARENT_PATH VARNEL_QT_BIN)
set(VARNEL_DLL_FOLDERS ${VARNEL_QT_BIN})
foreach(runtime libstdc++-6.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime} OUTPUT_VARIABLE found
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  cmake_path(GET found PARENT_PATH folder)
  cmake_path(NORMAL_PATH folder)
  list(APPEND VARNEL_DLL_FOLDERS ${folder})
endforeach()
list(REMOVE_DUPLICATES VARNEL_DLL_FOLDERS)

# Built on Linux, the programs and the tests run under Wine (scripts/wine.sh).
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN VARNEL_DLL_FOLDERS ":" dll_path)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine.sh --path=${dll_path}
                                    --prefixes=${CMAKE_BINARY_DIR}/wine)
endif()
