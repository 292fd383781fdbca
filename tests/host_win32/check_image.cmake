cmake_minimum_required(VERSION 3.25)
# Orvanta.dll as the loader sees it, read from the file: its entry point is
# DllMain, and DllMain is `return TRUE` and nothing else; no TLS callbacks;
# system imports only; and no x87 instruction anywhere in its code, so the
# host's x87 control word cannot reach an answer.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p failed on ${DLL}")
endif()
set(problems)

string(REGEX MATCH "ImageBase[ \t]+([0-9a-fA-F]+)" _ "${headers}")
set(image_base "0x${CMAKE_MATCH_1}")
string(REGEX MATCH "AddressOfEntryPoint[ \t]+([0-9a-fA-F]+)" _ "${headers}")
math(EXPR entry "${image_base} + 0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)

if(NOT headers MATCHES "Entry 9 00000000 00000000 Thread Storage Directory")
    list(APPEND problems "it has a TLS directory (TLS callbacks run at load)")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
list(TRANSFORM imports REPLACE "DLL Name: " "")
foreach(import IN LISTS imports)
    string(TOLOWER "${import}" import_lower)
    if(NOT import_lower IN_LIST ALLOWED_IMPORTS)
        list(APPEND problems "it imports ${import}")
    endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${DLL} OUTPUT_VARIABLE code RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -d failed on ${DLL}")
endif()
# The entry point's code, up to the next symbol.
string(REGEX REPLACE "^0x0*" "" entry_hex "${entry}")
string(TOLOWER "${entry_hex}" entry_hex)
string(REGEX MATCH "\n0*${entry_hex} <([^>]+)>:\n([^\n]+)\n([^\n]+)\n" _ "${code}")
set(entry_symbol "${CMAKE_MATCH_1}")
set(first "${CMAKE_MATCH_2}")
set(second "${CMAKE_MATCH_3}")
if(NOT entry_symbol STREQUAL "_DllMain@12")
    list(APPEND problems "the entry point ${entry} is <${entry_symbol}>, not DllMain")
endif()
if(NOT first MATCHES "mov +[$]0x1,%eax$" OR NOT second MATCHES "ret +[$]0xc$")
    list(APPEND problems "DllMain does more than return TRUE:\n${first}\n${second}")
endif()

# x87 mnemonics are the ones that start with f (AT&T syntax names no SSE
# instruction so), and fwait.
string(REGEX MATCHALL "\n *[0-9a-f]+:\t(f[a-z0-9]*|wait)[ \t\n][^\n]*" x87 "${code}")
if(x87)
    list(APPEND problems "its code uses the x87 unit:${x87}")
endif()

if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "${DLL}:\n  ${text}")
endif()
message(STATUS "entry point ${entry} is DllMain (return TRUE); no TLS; imports: ${imports}; no x87 code")
