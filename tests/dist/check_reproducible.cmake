# Orvanta.dll is the same bytes whoever builds it where: the sources are
# copied to two directories of different names and lengths, each is built
# on its own, and both DLLs must equal the one this build made.
# cmake -DSOURCE=... -DWORK=... -DTOOLCHAIN=... -DDLL=... -P check_reproducible.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
set(builds a/orvanta a-much-longer-directory-name/src)
file(SHA256 ${DLL} reference)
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
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${tree}/build --target orvanta
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(SHA256 ${tree}/build/Orvanta.dll hash)
    message(STATUS "${place}: Orvanta.dll ${hash}")
    if(NOT hash STREQUAL reference)
        list(APPEND problems "built in ${place}: ${hash}")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Orvanta.dll differs from this build's (${reference}):\n  ${text}")
endif()
message(STATUS "Orvanta.dll is ${reference} in all three builds")
