# Makes a delay-import library for a system DLL from the toolchain's ordinary import library:
# every function that the import library offers is listed in a module definition, which dlltool
# turns into thunks that load the DLL on first call instead of at process start.
#   cmake -DNM=... -DDLLTOOL=... -DIMPORT_LIB=libuser32.a -DDLL=USER32.dll -DOUTPUT=user32-delay.a -P delay-import-lib.cmake
foreach(required NM DLLTOOL IMPORT_LIB DLL OUTPUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "delay-import-lib: ${required} is not set")
  endif()
endforeach()

execute_process(COMMAND "${NM}" --defined-only "${IMPORT_LIB}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "delay-import-lib: ${NM} failed on ${IMPORT_LIB}")
endif()
# Each function has an import-address entry named __imp_<name>.
string(REGEX MATCHALL " I __imp_[A-Za-z0-9_@]+" entries "${symbols}")
list(TRANSFORM entries REPLACE "^ I __imp_" "")
list(REMOVE_DUPLICATES entries)
list(SORT entries)
if(NOT entries)
  message(FATAL_ERROR "delay-import-lib: no functions found in ${IMPORT_LIB}")
endif()
list(JOIN entries "\n" exports)

get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
get_filename_component(output_file "${OUTPUT}" NAME)
get_filename_component(output_name "${OUTPUT}" NAME_WE)
file(WRITE "${output_dir}/${output_name}.def" "LIBRARY \"${DLL}\"\nEXPORTS\n${exports}\n")
# Run where the output goes, with bare names: dlltool names its objects and symbols after the paths
# it is given, and a build folder must not leave its name in the executable.
execute_process(COMMAND "${DLLTOOL}" --input-def "${output_name}.def" --dllname "${DLL}" --output-delaylib "${output_file}"
  WORKING_DIRECTORY "${output_dir}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "delay-import-lib: ${DLLTOOL} failed for ${DLL}")
endif()
