# Cross build for 32-bit Windows with Debian's mingw-w64. The -posix variant
# of the compiler carries the threads that the test programs need; the DLL
# links the compiler's runtime statically and so needs none of it beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ORVANTA_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVANTA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVANTA_MINGW_PREFIX}-g++-posix)
set(CMAKE_ASM_COMPILER ${ORVANTA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_RC_COMPILER ${ORVANTA_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${ORVANTA_MINGW_PREFIX}-dlltool)
set(CMAKE_OBJCOPY ${ORVANTA_MINGW_PREFIX}-objcopy)

# Libraries and packages are looked for under the cross compiler's own
# root, and under any root given with -DCMAKE_FIND_ROOT_PATH (an installed
# Orvanta for Windows, for instance).
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${ORVANTA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows test programs run under Wine.
find_program(ORVANTA_WINE NAMES wine PATHS /usr/bin NO_CMAKE_FIND_ROOT_PATH)
if(ORVANTA_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANTA_WINE})
endif()
