# Shared by the MinGW-w64 toolchain files, which set ML_MINGW_TRIPLE first.
set(CMAKE_SYSTEM_NAME Windows)
# The POSIX thread model gives std::mutex, which GoogleTest needs; linked with -static, its
# thread library ends up inside the programs, not beside them.
set(CMAKE_C_COMPILER ${ML_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ML_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ML_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ML_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The same compiler's run-time built for Windows' own threads (the win32 thread model), with
# which the shipped programs are linked (CMakeLists.txt, ml_program).
execute_process(COMMAND ${ML_MINGW_TRIPLE}-gcc-win32 -print-libgcc-file-name
                OUTPUT_VARIABLE ml_win32_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(ML_MINGW_WIN32_RUNTIME "${ml_win32_libgcc}" DIRECTORY)
