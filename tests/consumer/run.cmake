# Installs the build tree into a fresh prefix, builds the consumer project
# against it, and runs the consumer and the installed orvanta program.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DGENERATOR=... [-DC_FLAGS=...] [-DLINKER_FLAGS=...] -P run.cmake
# For the Windows package, -DTOOLCHAIN=... -DEMULATOR=...: the consumer is
# cross-built with the project's toolchain file, the prefix given as a root
# to look for packages in, and run with Orvanta.dll beside it.
set(stage ${BUILD_DIR}/consumer/stage)
set(consumer_build ${BUILD_DIR}/consumer/build)
file(REMOVE_RECURSE ${BUILD_DIR}/consumer)

function(run)
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGV}\n${output}")
    endif()
    set(last_output "${output}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${stage})
if(TOOLCHAIN)
    foreach(installed include/orvanta.h bin/Orvanta.dll lib/libOrvanta.dll.a lib/cmake/Orvanta/OrvantaConfig.cmake)
        if(NOT EXISTS ${stage}/${installed})
            message(FATAL_ERROR "not installed: ${installed}")
        endif()
    endforeach()
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${consumer_build} -G ${GENERATOR}
        -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_FIND_ROOT_PATH=${stage})
    run(${CMAKE_COMMAND} --build ${consumer_build})
    file(COPY ${stage}/bin/Orvanta.dll DESTINATION ${consumer_build})
    run(${EMULATOR} ${consumer_build}/consumer.exe)
    message(STATUS "${last_output}")
    file(REMOVE_RECURSE ${BUILD_DIR}/consumer)
    return()
endif()
foreach(installed include/orvanta.h bin/orvanta)
    if(NOT EXISTS ${stage}/${installed})
        message(FATAL_ERROR "not installed: ${installed}")
    endif()
endforeach()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${consumer_build} -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${stage} "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${consumer_build})
run(${consumer_build}/consumer)
message(STATUS "${last_output}")
run(${stage}/bin/orvanta close_buy --price 105 --signal_limit 0 --signal 120 --signal_level 100
    --reference_price 100 --distance_points 8 --point 0.5)
if(NOT last_output MATCHES "^close_buy: 1\n")
    message(FATAL_ERROR "installed orvanta answered: ${last_output}")
endif()
