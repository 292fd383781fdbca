# Orvanta.dll and the archive of `make dist` are the same bytes whoever
# builds them where: the sources are copied to two directories of different
# names and lengths, each is built on its own (the DLL and the `dist`
# target), and both DLLs must equal the one this build made, both archives
# the one made from this build's files. The archives are dated alike
# (SOURCE_DATE_EPOCH), as the copies are no git clones.
# cmake -DSOURCE=... -DWORK=... -DTOOLCHAIN=... -DDLL=... -DMAKE_DIST=... -DDIST_ARGUMENTS=... -DVERSION=...
#       -P check_reproducible.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
set(builds a/orvanta a-much-longer-directory-name/src)
set(name orvanta-${VERSION}-win32)
set(ENV{SOURCE_DATE_EPOCH} 1700000000)
file(SHA256 ${DLL} reference)
execute_process(COMMAND ${CMAKE_COMMAND} ${DIST_ARGUMENTS} -DOUTPUT_DIR=${WORK}/reference -P ${MAKE_DIST}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
set(reference_zip ${WORK}/reference/${name}.zip)
file(SHA256 ${reference_zip} reference_archive)

# The members of two unpacked archives that differ, by name.
function(differing_members first second out)
    set(differing)
    file(GLOB_RECURSE members RELATIVE ${first} ${first}/*)
    foreach(member IN LISTS members)
        if(NOT EXISTS ${second}/${member})
            list(APPEND differing "${member} (only in one)")
            continue()
        endif()
        file(SHA256 ${first}/${member} a)
        file(SHA256 ${second}/${member} b)
        if(NOT a STREQUAL b)
            list(APPEND differing ${member})
        endif()
    endforeach()
    set(${out} "${differing}" PARENT_SCOPE)
endfunction()

set(problems)
foreach(place IN LISTS builds)
    set(tree ${WORK}/${place})
    file(MAKE_DIRECTORY ${tree})
    file(GLOB entries RELATIVE ${SOURCE} ${SOURCE}/*)
    list(REMOVE_ITEM entries build .git)
    foreach(entry IN LISTS entries)
        file(COPY ${SOURCE}/${entry} DESTINATION ${tree})
    endforeach()
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${tree}/build -G Ninja -DCMAKE_BUILD_TYPE=Release
                            -DCMAKE_TOOLCHAIN_FILE=${tree}/cmake/i686-w64-mingw32.cmake -DORVANTA_BUILD_TESTS=OFF
                            -DORVANTA_DIST_DIR=${tree}/dist
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree}/build --target dist
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(SHA256 ${tree}/build/Orvanta.dll hash)
    file(SHA256 ${tree}/dist/${name}.zip archive)
    message(STATUS "${place}: Orvanta.dll ${hash}, ${name}.zip ${archive}")
    if(NOT hash STREQUAL reference)
        list(APPEND problems "Orvanta.dll built in ${place}: ${hash}, not ${reference}")
    endif()
    if(NOT archive STREQUAL reference_archive)
        # Which files differ, so that the message says where to look.
        file(MAKE_DIRECTORY ${WORK}/unpacked/reference ${WORK}/unpacked/${place})
        execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${reference_zip}
                        WORKING_DIRECTORY ${WORK}/unpacked/reference COMMAND_ERROR_IS_FATAL ANY)
        execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${tree}/dist/${name}.zip
                        WORKING_DIRECTORY ${WORK}/unpacked/${place} COMMAND_ERROR_IS_FATAL ANY)
        differing_members(${WORK}/unpacked/reference ${WORK}/unpacked/${place} differing)
        list(JOIN differing ", " differing)
        list(APPEND problems "${name}.zip made in ${place}: ${archive}, not ${reference_archive} (differing: ${differing})")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "not the same bytes as this build's:\n  ${text}")
endif()
message(STATUS "Orvanta.dll is ${reference} and ${name}.zip ${reference_archive} in all three builds")
