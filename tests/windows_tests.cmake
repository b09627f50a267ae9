# The Windows build's tests. The inspection of the built programs runs here on the build
# machine, for both architectures; the rest runs under Wine (64-bit only), in a Wine prefix
# private to this build folder.

# Subsystem, imports, version block and manifest of each program, and the size budgets of
# the ones shipped to users, on both architectures: 256 KiB for each image (the bare launcher,
# ModuleInstall.exe), and 530 KiB for the launcher with the installer appended (two images,
# alignment and trailer).
set(ml_image_budget 262144)
set(ml_launcher_budget 542720)
foreach(program ModuleLauncher-bare ModuleInstall payload-tool)
  set(subsystem 2)  # GUI
  set(budget -DLARGEST=${ml_image_budget})
  if(program STREQUAL "payload-tool")
    set(subsystem 3)  # console: a command-line tool writes to the console it was started from
    set(budget "")    # the distributor's tool, not shipped
  endif()
  add_test(NAME pe_image.${program}
           COMMAND ${CMAKE_COMMAND} -DIMAGE=$<TARGET_FILE:${program}> -DOBJDUMP=${CMAKE_OBJDUMP}
                   -DSUBSYSTEM=${subsystem} "-DPRODUCT_NAME=${ML_PRODUCT_NAME}" ${budget}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/check_pe_image.cmake)
endforeach()
add_test(NAME pe_image.ModuleLauncher
         COMMAND ${CMAKE_COMMAND} -DIMAGE=${ml_launcher} -DOBJDUMP=${CMAKE_OBJDUMP} -DSUBSYSTEM=2
                 "-DPRODUCT_NAME=${ML_PRODUCT_NAME}" -DLARGEST=${ml_launcher_budget}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/check_pe_image.cmake)

# GoogleTest built from source for Windows (Debian's libgtest-dev ships the source).
set(ML_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources, built for the target")
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${ML_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# Test programs: built for both architectures, run under Wine on x86_64 only.
set(ml_test_program_dir ${CMAKE_CURRENT_BINARY_DIR})
if(ML_WINE_TESTS)
  # wine-run PREFIX PROGRAM ARGS...: every Windows program a test starts goes through it,
  # gtest binaries as CTest's emulator, scripts through ml_add_wine_test.
  set(ml_wine_run ${CMAKE_SOURCE_DIR}/cmake/wine-run)
  set(ml_wine_prefix ${CMAKE_BINARY_DIR}/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ml_wine_run} ${ml_wine_prefix})
endif()

add_executable(recording-installer recording_installer.cc)
target_link_libraries(recording-installer PRIVATE mlentry ml_platform)
# A GUI program like the installer it stands in for: Wine opens no console window for it,
# which would cover the launcher's windows under Xvfb.
target_link_options(recording-installer PRIVATE -mwindows)

function(ml_win32_tests name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ml_launcher GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE ML_DIST_DIR="${ML_DIST_DIR}"
                                             ML_TEST_PROGRAM_DIR="${ml_test_program_dir}")
  add_dependencies(${name} ModuleLauncher ModuleInstall recording-installer)
endfunction()
ml_win32_tests(ml_win32_tests win32_registry_test.cc win32_process_test.cc win32_file_test.cc
               win32_trust_test.cc folder_lock_test.cc
               entry_name_test.cc)
ml_win32_tests(ml_win32_launcher_tests win32_launcher_test.cc)
# The programs' versions of the C++ library's error reports, in a test program of their own:
# the other tests keep the library's.
ml_win32_tests(ml_library_errors_tests library_errors_test.cc
               ${CMAKE_SOURCE_DIR}/platform/win32/library_errors_win32.cc)

if(NOT ML_WINE_TESTS)
  return()
endif()

# ml_add_wine_test(NAME COMMAND...): a test run on the build machine that starts Windows
# programs as "$ML_WINE_RUN" "$ML_WINE_PREFIX" PROGRAM ARGS...; tests that touch
# HKLM\SOFTWARE\Lantrel take the lock lantrel-registry.
function(ml_add_wine_test name)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300
      ENVIRONMENT "ML_WINE_RUN=${ml_wine_run};ML_WINE_PREFIX=${ml_wine_prefix}")
endfunction()

include(GoogleTest)
gtest_discover_tests(ml_win32_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 300)
gtest_discover_tests(ml_library_errors_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 300)
# These set HKLM\SOFTWARE\Lantrel in the one Wine prefix: one at a time.
gtest_discover_tests(ml_win32_launcher_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 300 RESOURCE_LOCK lantrel-registry)

# The shipped launcher, signed here with a certificate made here, still extracts its
# installer; payload-tool refuses to add to it; the installer signed by the build's signing
# step before it is packed comes out of the signed launcher with its signature whole.
if(ML_OSSLSIGNCODE AND ML_OPENSSL)
  ml_add_wine_test(signed_launcher
    bash ${CMAKE_CURRENT_SOURCE_DIR}/signed_launcher_wine_test.sh ${ml_launcher}
         $<TARGET_FILE:payload-tool> $<TARGET_FILE:ModuleInstall>
         $<TARGET_FILE:ModuleLauncher-bare> ${ml_payload_tool}
         ${CMAKE_SOURCE_DIR}/cmake/sign.cmake)
  set_tests_properties(signed_launcher PROPERTIES RESOURCE_LOCK lantrel-registry)
endif()

# The README's recipe for distributors, run as written: bare image, add a folder, check, sign.
if(ML_OSSLSIGNCODE AND ML_OPENSSL)
  get_filename_component(ml_native_build ${ml_payload_tool} DIRECTORY)
  get_filename_component(ml_native_build ${ml_native_build} DIRECTORY)
  ml_add_wine_test(readme_recipe
    bash ${CMAKE_CURRENT_SOURCE_DIR}/readme_recipe_wine_test.sh ${CMAKE_SOURCE_DIR}/README.md
         ${CMAKE_BINARY_DIR} ${ml_native_build})
  set_tests_properties(readme_recipe PROPERTIES RESOURCE_LOCK lantrel-registry)
endif()

# Damaged downloads, chains without a record and signed launchers under Wine.
ml_add_wine_test(integrity_record
  bash ${CMAKE_CURRENT_SOURCE_DIR}/integrity_launcher_test.sh ${ml_launcher}
       $<TARGET_FILE:payload-tool> --wine)
set_tests_properties(integrity_record PROPERTIES RESOURCE_LOCK lantrel-registry)

ml_add_wine_test(no_modules_window
  bash ${CMAKE_CURRENT_SOURCE_DIR}/no_modules_window.sh ${ml_launcher}
       ${CMAKE_BINARY_DIR}/no-modules-window.png)
# Alone: every Wine program started meanwhile would join its display.
set_tests_properties(no_modules_window PROPERTIES RUN_SERIAL ON)

# Silent runs show no window; the progress window, its Cancel and the summary of failed
# modules as real windows. Alone, like the test above.
ml_add_wine_test(unattended_windows
  bash ${CMAKE_CURRENT_SOURCE_DIR}/unattended_windows.sh ${ml_launcher}
       $<TARGET_FILE:recording-installer> ${CMAKE_BINARY_DIR}/screenshots)
set_tests_properties(unattended_windows PROPERTIES RUN_SERIAL ON)

# The checks that need a display: the progress window's own, the end of the session. Alone,
# like the tests above.
ml_add_wine_test(progress_dialog
  bash ${CMAKE_CURRENT_SOURCE_DIR}/progress_dialog_wine_test.sh $<TARGET_FILE:ml_win32_tests>
       $<TARGET_FILE:ml_win32_launcher_tests>)
set_tests_properties(progress_dialog PROPERTIES RUN_SERIAL ON)

# A write failing part-way (a file-size limit) leaves no temporary file and no partial
# installer.
ml_add_wine_test(write_failing_part_way
  bash ${CMAKE_CURRENT_SOURCE_DIR}/write_failing_wine_test.sh ${ml_launcher})
set_tests_properties(write_failing_part_way PROPERTIES RESOURCE_LOCK lantrel-registry)
