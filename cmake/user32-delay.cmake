# quelvin_link_user32_delayed(TARGET): links TARGET against a delay-import library for USER32.dll,
# made from the toolchain's import library by delay-import-lib.cmake, so that only KERNEL32 and the
# C runtime are mapped at load and user32 only at its first call. The library must come after the
# target's own code on the link line and before the toolchain's default -luser32, as
# target_link_libraries puts it. Used by the launcher and by the benchmark's job floor.
set(quelvin_delay_import_script ${CMAKE_CURRENT_LIST_DIR}/delay-import-lib.cmake)
function(quelvin_link_user32_delayed target)
  find_library(user32_import_lib user32 REQUIRED)
  set(delay_lib ${CMAKE_CURRENT_BINARY_DIR}/user32-delay.a)
  if(NOT TARGET ${PROJECT_NAME}-user32-delay)
    add_custom_command(OUTPUT ${delay_lib}
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DDLLTOOL=${CMAKE_DLLTOOL} -DIMPORT_LIB=${user32_import_lib}
        -DDLL=USER32.dll -DOUTPUT=${delay_lib} -P ${quelvin_delay_import_script}
      DEPENDS ${user32_import_lib} ${quelvin_delay_import_script}
      COMMENT "Delay-import library for USER32.dll")
    add_custom_target(${PROJECT_NAME}-user32-delay DEPENDS ${delay_lib})
  endif()
  add_dependencies(${target} ${PROJECT_NAME}-user32-delay)
  target_link_libraries(${target} PRIVATE ${delay_lib})
endfunction()
