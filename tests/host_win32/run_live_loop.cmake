# The live loop's template under Wine, with Orvanta.dll beside it, on the
# manual's worked example (docs/live.md): its journal must be, byte for
# byte, the one the native build wrote (examples/journal.csv), and its trades
# the page's. The prefix has drive C: alone, so the files go there.
# cmake -DWINE=... -DPROGRAM=... -DPREFIX=... -DSOURCE_DIR=... -P run_live_loop.cmake
cmake_minimum_required(VERSION 3.25)
set(folder ${PREFIX}/drive_c/live-loop-check)
file(REMOVE_RECURSE ${folder})
file(MAKE_DIRECTORY ${folder})
file(COPY ${SOURCE_DIR}/examples/bars.csv DESTINATION ${folder})
execute_process(
    COMMAND ${WINE} ${PROGRAM} "C:\\live-loop-check\\bars.csv" --point 1 --stop_loss 5
            --entry reference_price=1000,change1_end=0,change1_start=0,change1_points=-1e9,change2_end=0
            --entry change2_start=0,change2_points=-1e9,distance_points=0,signal_limit=0,signal_level=50
            --entry use_anchor=0,anchor_points=0
            --exit signal_limit=-1e9,signal_level=-1e9,distance_points=5,signal=0
            --journal "C:\\live-loop-check\\journal.csv"
    RESULT_VARIABLE failed OUTPUT_VARIABLE trades ERROR_VARIABLE errors)
if(failed)
    message(FATAL_ERROR "orvanta_live_loop.exe failed (${failed}): ${errors}")
endif()
set(expected_trades
"side,open_row,open_time,open_price,close_row,close_time,close_price,points,swap_points,reason,stop_price,take_price
buy,0,1704196800,101,1,1704196860,90,-11,0,stop_loss,96,
buy,2,1704196920,96,3,1704196980,120,24,0,rule,91,
buy,5,1704197100,81,,,,-1,0,open,76,
")
if(NOT trades STREQUAL expected_trades)
    message(FATAL_ERROR "the trades differ from docs/live.md's:\n${trades}")
endif()
file(READ ${folder}/journal.csv journal)
file(READ ${SOURCE_DIR}/examples/journal.csv native_journal)
if(NOT journal STREQUAL native_journal)
    message(FATAL_ERROR "the journal differs from examples/journal.csv:\n${journal}")
endif()
file(REMOVE_RECURSE ${folder})
