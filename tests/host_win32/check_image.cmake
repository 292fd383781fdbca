cmake_minimum_required(VERSION 3.25)
# Orvanta.dll as the loader sees it, read from the file: its entry point is
# DllMain, and DllMain returns TRUE calling nothing but on the one path of
# an unload by FreeLibrary (a single test of its arguments); no TLS callbacks;
# system imports only; and no x87 instruction anywhere in its code, so the
# host's x87 control word cannot reach an answer. As shipped: no symbols (they
# are in the debug file that the DLL names), no unwind tables, the flags of a
# relocatable, non-executable-data image without exception handlers, no
# timestamp, and a version resource with the project's version.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p failed on ${DLL}")
endif()
set(problems)

foreach(flag DYNAMIC_BASE NX_COMPAT NO_SEH)
    if(NOT headers MATCHES "\n[ \t]+${flag}\n")
        list(APPEND problems "its DllCharacteristics lack ${flag}")
    endif()
endforeach()
if(NOT headers MATCHES "\n[ \t]+symbols stripped\n")
    list(APPEND problems "it carries a symbol table")
endif()
if(NOT headers MATCHES "\nTime/Date[ \t]+Thu Jan  1 00:00:00 1970\n")
    list(APPEND problems "its header carries a timestamp")
endif()

execute_process(COMMAND ${OBJDUMP} -h ${DLL} OUTPUT_VARIABLE sections RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -h failed on ${DLL}")
endif()
foreach(section .eh_frame .debug_info .debug_line)
    string(REPLACE "." "[.]" pattern "${section}")
    if(sections MATCHES " ${pattern} ")
        list(APPEND problems "it has a ${section} section")
    endif()
endforeach()
get_filename_component(debug_name "${DEBUG_FILE}" NAME)
execute_process(COMMAND ${OBJDUMP} -s -j .gnu_debuglink ${DLL} OUTPUT_VARIABLE debuglink)
# Each dumped line ends with its bytes as text.
string(REGEX MATCHALL "\n [0-9a-f]+ [0-9a-f ]+  [^\n]*" dumped "${debuglink}")
list(TRANSFORM dumped REPLACE "^\n [0-9a-f]+ [0-9a-f ]+  " "")
string(JOIN "" debuglink_text ${dumped})
string(FIND "${debuglink_text}" "${debug_name}" at)
if(at EQUAL -1)
    list(APPEND problems "it does not name its debug file ${debug_name}")
endif()

execute_process(COMMAND ${WINDRES} -i ${DLL} -O rc OUTPUT_VARIABLE resources RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    list(APPEND problems "${WINDRES} cannot read its resources")
endif()
string(REPLACE "." ", " version_commas "${VERSION}")
foreach(expected "FILEVERSION ${version_commas}, 0" "PRODUCTVERSION ${version_commas}, 0"
                 "VALUE \"FileVersion\", \"${VERSION}\"" "VALUE \"ProductVersion\", \"${VERSION}\""
                 "VALUE \"ProductName\", \"Orvanta\"" "VALUE \"OriginalFilename\", \"Orvanta.dll\""
                 "VALUE \"InternalName\", \"Orvanta\"" "VALUE \"FileDescription\", ")
    string(FIND "${resources}" "${expected}" at)
    if(at EQUAL -1)
        list(APPEND problems "its version resource lacks ${expected}")
    endif()
endforeach()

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

# The symbols are in the debug file: the entry point must be DllMain's.
execute_process(COMMAND ${NM} ${DEBUG_FILE} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${DEBUG_FILE}")
endif()
string(REGEX REPLACE "^0x0*" "" entry_hex "${entry}")
string(TOLOWER "${entry_hex}" entry_hex)
if(NOT symbols MATCHES "(^|\n)0*${entry_hex} T _DllMain@12\n")
    list(APPEND problems "the entry point ${entry} is not _DllMain@12 in ${DEBUG_FILE}")
endif()

execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${DLL} OUTPUT_VARIABLE code RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -d failed on ${DLL}")
endif()
# The entry point's straight line up to its first return: no call on it,
# at most one conditional jump (the unload's test of its arguments, which
# leads to the one call), and TRUE returned with 12 bytes removed.
set(straight "")
string(REGEX MATCH "\n *${entry_hex}:\t" found "${code}")
if(found)
    string(FIND "${code}" "${found}" at)
    string(SUBSTRING "${code}" ${at} 2000 from_entry)
    string(REGEX MATCH "\tret +[$]0xc\n" return_line "${from_entry}")
    if(return_line)
        string(FIND "${from_entry}" "${return_line}" end)
        string(LENGTH "${return_line}" return_length)
        math(EXPR end "${end} + ${return_length} - 1")
        string(SUBSTRING "${from_entry}" 0 ${end} straight)
    endif()
endif()
string(REGEX MATCHALL "\t(call|jmp|j[a-z]+) [^\n]*" jumps "${straight}")
list(LENGTH jumps jump_count)
string(REGEX MATCHALL "\tj(e|ne|z|nz) " conditional "${straight}")
list(LENGTH conditional conditional_count)
if(straight STREQUAL "" OR NOT straight MATCHES "mov +[$]0x1,%eax\n *[0-9a-f]+:\tret +[$]0xc$"
   OR NOT jump_count EQUAL conditional_count OR conditional_count GREATER 1)
    list(APPEND problems "DllMain does more than test for an unload and return TRUE:${straight}")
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
message(STATUS "entry point ${entry} is DllMain (TRUE, nothing called but at unload); no TLS; imports: ${imports}; no x87 code; "
               "no symbols, no unwind tables, DYNAMIC_BASE NX_COMPAT NO_SEH; version ${VERSION}")
