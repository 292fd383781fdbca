# Makes the build tree's Wine prefix (Wine creates it on its first start) and
# takes out its links to outside the prefix: drive Z:, which Wine links to the
# file system's root, its devices, and the user's folders, which it links to
# the home directory. Inside the build tree, such a link would lead anything
# that walks build/ following links (an editor's indexer, a recursive glob)
# over the whole file system, or round in a loop when the tree lies under the
# home directory. The tests run their programs by Unix path, which needs no
# drive.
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
# Every other link out of the prefix goes too: the user's folders (Desktop,
# Documents, ...), which Wine links to the home directory, where the build
# tree itself may lie, become empty folders of the prefix's own; and the
# other drives. (Wine names the machine's serial ports again at each start,
# as links to their device files, which lead nowhere further.)
file(GLOB devices LIST_DIRECTORIES true ${PREFIX}/dosdevices/*)
foreach(device IN LISTS devices)
    get_filename_component(name ${device} NAME)
    if(NOT name STREQUAL "c:")
        file(REMOVE ${device})
    endif()
endforeach()
# (Not following the links, which is GLOB_RECURSE's way without the
# FOLLOW_SYMLINKS flag: with it, the walk went over the whole home directory.)
file(GLOB_RECURSE links LIST_DIRECTORIES true ${PREFIX}/drive_c/users/*)
foreach(link IN LISTS links)
    if(IS_SYMLINK ${link})
        file(REMOVE ${link})
        file(MAKE_DIRECTORY ${link})
    endif()
endforeach()
file(GLOB_RECURSE left LIST_DIRECTORIES true ${PREFIX}/*)
foreach(entry IN LISTS left)
    if(IS_SYMLINK ${entry})
        file(READ_SYMLINK ${entry} target)
        if(IS_ABSOLUTE "${target}")
            message(FATAL_ERROR "the Wine prefix still links ${entry} to ${target}")
        endif()
    endif()
endforeach()
