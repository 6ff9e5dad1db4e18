# Run by `cmake --install`: copies in the DLLs that the installed programs and plugins import, and those
# that these import in turn, from the folders where the build found them (Qt's and the compiler
# runtime's). A DLL named but in none of them is the system's. Windows matches DLL names in any case,
# so the folders are searched so too.
#   VARNEL_PE_FILES    the installed programs and plugins
#   VARNEL_DLL_FOLDERS where to look
#   VARNEL_OBJDUMP     the objdump that reads Windows programs
#   VARNEL_PLUGINS     the installed plugins, which `--strip` strips here with the DLLs
#   VARNEL_STRIP       the strip for Windows programs
cmake_policy(VERSION 3.25)
set(available "")
foreach(folder IN LISTS VARNEL_DLL_FOLDERS)
  file(GLOB dlls LIST_DIRECTORIES false ${folder}/*.dll)
  list(APPEND available ${dlls})
endforeach()

set(pending ${VARNEL_PE_FILES})
set(copied "")
while(pending)
  list(POP_FRONT pending file)
  execute_process(COMMAND ${VARNEL_OBJDUMP} -p ${file} OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
  foreach(import IN LISTS imports)
    string(REGEX REPLACE "^DLL Name: " "" name "${import}")
    string(TOLOWER "${name}" name)
    foreach(dll IN LISTS available)
      cmake_path(GET dll FILENAME found)
      string(TOLOWER "${found}" found)
      if(found STREQUAL name AND NOT dll IN_LIST copied)
        list(APPEND copied ${dll})
        list(APPEND pending ${dll})
        file(INSTALL ${dll} DESTINATION ${CMAKE_INSTALL_PREFIX})
        cmake_path(GET dll FILENAME found)
        list(APPEND VARNEL_PLUGINS ${CMAKE_INSTALL_PREFIX}/${found})
        break()
      endif()
    endforeach()
  endforeach()
endwhile()

# Qt's and the runtime's DLLs come with their symbols: four times their size.
if(CMAKE_INSTALL_DO_STRIP)
  foreach(file IN LISTS VARNEL_PLUGINS)
    execute_process(COMMAND ${VARNEL_STRIP} ${file} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()
