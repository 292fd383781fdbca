# Loading liborvanta.so must run none of its code: no DT_INIT function and no
# initialiser arrays in its dynamic section.
execute_process(COMMAND ${READELF} --dynamic ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "\\((INIT|INIT_ARRAY|PREINIT_ARRAY)\\)[^\n]*" found "${dynamic}")
if(found)
    message(FATAL_ERROR "${LIBRARY} runs code at load: ${found}")
endif()
message(STATUS "nothing runs at load")
