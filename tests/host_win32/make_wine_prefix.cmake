# Makes the build tree's Wine prefix (Wine creates it on its first start) and
# takes out its drive Z:, which Wine links to the file system's root: inside
# the build tree, that link would lead anything that walks build/ following
# links (an editor's indexer, a recursive glob) over the whole file system.
# The tests run their programs by Unix path, which needs no drive.
# cmake -DWINE=... -DPREFIX=... -P make_wine_prefix.cmake, with WINEPREFIX
# and the rest of the tests' Wine environment set.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${WINE} cmd /c exit 0 RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "wine cmd /c exit 0 failed (${failed}) making the prefix ${PREFIX}")
endif()
# Wine's server writes the prefix's registry as it exits; wait for it, so
# that no later start finds the drive missing from a prefix still being made.
find_program(WINESERVER NAMES wineserver PATHS /usr/lib/wine /usr/bin NO_DEFAULT_PATH)
if(WINESERVER)
    execute_process(COMMAND ${WINESERVER} --wait)
endif()
file(REMOVE ${PREFIX}/dosdevices/z:)
if(EXISTS ${PREFIX}/dosdevices/z: OR IS_SYMLINK ${PREFIX}/dosdevices/z:)
    message(FATAL_ERROR "cannot remove ${PREFIX}/dosdevices/z:")
endif()
