# Windows images: import some system libraries on first use instead of at start.
#
# Windows resolves the static imports of an image before any of its code runs, and for a library
# that is not one of the system's KnownDLLs it looks beside the executable first. An import made on
# first use (a delay-load import) is resolved by a helper that calls LoadLibrary, which by then
# follows the search the program set with SetDefaultDllDirectories (platform::RestrictLibrarySearch).
#
# pelorin_delay_load(TARGET DLL...) makes, from MinGW-w64's import library of each DLL, a delay-load
# import library with the same name, in a folder that TARGET's link searches before the system's:
# every "-l<dll>" of TARGET and of the libraries it links then takes the delay-load one.
function(pelorin_delay_load target)
  find_program(PELORIN_DLLTOOL ${PELORIN_MINGW_TRIPLE}-dlltool REQUIRED)
  find_program(PELORIN_MINGW_NM ${PELORIN_MINGW_TRIPLE}-nm REQUIRED)
  set(dir ${CMAKE_BINARY_DIR}/delay-load/${target})
  file(MAKE_DIRECTORY ${dir})
  foreach(dll ${ARGN})
    find_file(import_lib_${dll} lib${dll}.a PATHS /usr/${PELORIN_MINGW_TRIPLE}/lib NO_DEFAULT_PATH REQUIRED)
    set(import_lib ${import_lib_${dll}})
    set(delay_lib ${dir}/lib${dll}.a)
    if(NOT EXISTS ${delay_lib} OR ${import_lib} IS_NEWER_THAN ${delay_lib})
      # The functions the import library names (its __imp_ pointers); data exports cannot be
      # imported on first use and are left out.
      execute_process(COMMAND ${PELORIN_MINGW_NM} --defined-only ${import_lib}
        OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
      string(REGEX MATCHALL "[0-9a-f]+ I __imp_[A-Za-z0-9_@?$]+" imports "${symbols}")
      set(def "LIBRARY ${dll}.dll\nEXPORTS\n")
      set(seen)
      foreach(line ${imports})
        string(REGEX REPLACE ".* I __imp_" "" name "${line}")
        if(NOT name IN_LIST seen)
          list(APPEND seen ${name})
          string(APPEND def "${name}\n")
        endif()
      endforeach()
      file(WRITE ${dir}/${dll}.def "${def}")
      execute_process(COMMAND ${PELORIN_DLLTOOL} --input-def ${dir}/${dll}.def
        --output-delaylib ${delay_lib} --dllname ${dll}.dll COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()
  target_link_options(${target} PRIVATE -L${dir})
endfunction()
