# The Windows build's tests. The inspection of the built programs runs here on the build
# machine, for both architectures; the rest runs under Wine (64-bit only), in a Wine prefix
# private to this build folder.

# Subsystem, imports, version block and manifest of each program.
foreach(program ModuleLauncher-bare ModuleInstall payload-tool)
  set(subsystem 2)  # GUI
  if(program STREQUAL "payload-tool")
    set(subsystem 3)  # console: a command-line tool writes to the console it was started from
  endif()
  add_test(NAME pe_image.${program}
           COMMAND ${CMAKE_COMMAND} -DIMAGE=$<TARGET_FILE:${program}> -DOBJDUMP=${CMAKE_OBJDUMP}
                   -DSUBSYSTEM=${subsystem} "-DPRODUCT_NAME=${ML_PRODUCT_NAME}"
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_pe_image.cmake)
endforeach()
add_test(NAME pe_image.ModuleLauncher
         COMMAND ${CMAKE_COMMAND} -DIMAGE=${ml_launcher} -DOBJDUMP=${CMAKE_OBJDUMP} -DSUBSYSTEM=2
                 "-DPRODUCT_NAME=${ML_PRODUCT_NAME}"
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/check_pe_image.cmake)
