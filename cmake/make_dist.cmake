# Writes the archive handed to a Windows user: the DLL, its header, its
# export table, the import library, the installation notes, the pages of the
# manual that the notes send the reader to (PAGES, each under its own file
# name) and SHA256SUMS over them, in orvanta-VERSION-win32.zip. Run by the
# win32 build's `dist` target:
#   cmake -DVERSION=... -DDLL=... -DHEADER=... -DDEF=... -DIMPORT_LIB=... -DNOTES=... -DPAGES=...
#         -DOUTPUT_DIR=... [-DSOURCE_DIR=...] -P make_dist.cmake
# The files are dated by SOURCE_DATE_EPOCH when it is set, else by the date of
# SOURCE_DIR's last commit, else 2000-01-01: the same sources give the same
# archive, dated as the user would expect of them.
cmake_minimum_required(VERSION 3.25)
foreach(variable VERSION DLL HEADER DEF IMPORT_LIB NOTES PAGES OUTPUT_DIR)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "make_dist.cmake needs -D${variable}=...")
    endif()
endforeach()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
    set(epoch 946684800)  # 2000-01-01 00:00:00 UTC
    find_package(Git QUIET)
    if(GIT_FOUND AND DEFINED SOURCE_DIR)
        execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} log -1 --format=%ct
                        OUTPUT_VARIABLE committed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
        if(NOT failed AND committed MATCHES "^[0-9]+$")
            set(epoch ${committed})
        endif()
    endif()
endif()
# string(TIMESTAMP) reads the time from SOURCE_DATE_EPOCH.
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
string(TIMESTAMP archive_date "%Y-%m-%d %H:%M:%S UTC" UTC)

set(name orvanta-${VERSION}-win32)
# The title of INSTALL.txt and its underline, as long as the title.
set(TITLE "Orvanta ${VERSION} for 32-bit Windows")
string(LENGTH "${TITLE}" title_length)
string(REPEAT "=" ${title_length} TITLE_RULE)
set(stage ${OUTPUT_DIR}/${name})
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage})
# Each file under the name the user will look for.
set(files Orvanta.dll orvanta.h Orvanta.def libOrvanta.dll.a INSTALL.txt)
configure_file(${DLL} ${stage}/Orvanta.dll COPYONLY)
configure_file(${HEADER} ${stage}/orvanta.h COPYONLY)
configure_file(${DEF} ${stage}/Orvanta.def COPYONLY)
configure_file(${IMPORT_LIB} ${stage}/libOrvanta.dll.a COPYONLY)
configure_file(${NOTES} ${stage}/INSTALL.txt @ONLY NEWLINE_STYLE CRLF)
foreach(page IN LISTS PAGES)
    get_filename_component(page_name ${page} NAME)
    configure_file(${page} ${stage}/${page_name} COPYONLY)
    list(APPEND files ${page_name})
endforeach()

set(sums "")
foreach(file IN LISTS files)
    file(SHA256 ${stage}/${file} hash)
    string(APPEND sums "${hash}  ${file}\n")
endforeach()
file(WRITE ${stage}/SHA256SUMS "${sums}")

# One folder in the archive, every file with the same date, in a fixed
# order, so that the same files give the same archive.
set(archive ${OUTPUT_DIR}/${name}.zip)
file(REMOVE ${archive})
set(members)
foreach(file IN LISTS files ITEMS SHA256SUMS)
    list(APPEND members ${name}/${file})
endforeach()
# Written by make_zip.py rather than `cmake -E tar`, whose zip entries carry
# the files' access and change times too, which differ from run to run.
find_program(ORVANTA_DIST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ORVANTA_DIST_PYTHON)
    message(FATAL_ERROR "make dist needs /usr/bin/python3: apt-get install python3")
endif()
execute_process(COMMAND ${ORVANTA_DIST_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/make_zip.py ${archive} ${epoch} ${OUTPUT_DIR}
                        ${members}
                COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Wrote ${archive} (files dated ${archive_date})")
