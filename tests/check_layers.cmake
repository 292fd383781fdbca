cmake_minimum_required(VERSION 3.25)
# Each folder of the library includes only from the folders below it:
#   core/  <-  signal_rules/, time_filters/, sntp/  <-  boundary/  <-  cli/
#   sntp/  <-  time_source/  <-  boundary/ (the time source, its thread and
#   sockets, below the DLL's edge: it takes its clock and the reference
#   clock's cell from boundary/ through functions that boundary/ defines)
# and engine/ (the pool of threads, the columns and the backtest's trading
# loop) on core/ and the rules' headers, beside boundary/: it evaluates
# rules, and has no process state, clock or platform layer; python/ (the
# bindings) on the rules and engine/ only, and cli/ on everything below it,
# engine/ included.
# (boundary/ also includes the public header). The rules stay pure: nothing in
# them can reach the process state, a clock or the platform.
set(allowed_core "core")
set(allowed_signal_rules "core;signal_rules")
set(allowed_time_filters "core;time_filters")
set(allowed_sntp "core;sntp")
set(allowed_time_source "core;sntp;time_source")
set(allowed_boundary "core;signal_rules;time_filters;sntp;time_source;boundary")
set(allowed_cli "core;signal_rules;time_filters;sntp;time_source;boundary;engine;cli")
set(allowed_engine "core;signal_rules;time_filters;engine")
set(allowed_python "core;signal_rules;time_filters;engine;python")

set(problems)
set(graph)
foreach(folder core signal_rules time_filters sntp time_source boundary cli engine python)
    set(directory ${folder})
    if(folder STREQUAL "python")
        set(directory python/src)
    endif()
    file(GLOB sources ${SOURCE_DIR}/${directory}/*.h ${SOURCE_DIR}/${directory}/*.cpp)
    set(reached)
    foreach(source IN LISTS sources)
        file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
        foreach(line IN LISTS includes)
            string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
            set(included "${CMAKE_MATCH_1}")
            if(included STREQUAL "orvanta.h" AND folder MATCHES "^(boundary|cli)$")
                continue()
            endif()
            string(REGEX MATCH "^([a-z_]+)/" _ "${included}")
            set(target_folder "${CMAKE_MATCH_1}")
            if(NOT target_folder IN_LIST allowed_${folder})
                file(RELATIVE_PATH shown ${SOURCE_DIR} ${source})
                list(APPEND problems "${shown} includes \"${included}\"")
            elseif(NOT target_folder STREQUAL folder)
                list(APPEND reached ${target_folder})
            endif()
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES reached)
    list(JOIN reached ", " reached_text)
    list(APPEND graph "${folder}/ -> ${reached_text}")
endforeach()
if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "includes against the layering:\n  ${text}")
endif()
list(JOIN graph "\n  " graph_text)
message(STATUS "include graph:\n  ${graph_text}")
