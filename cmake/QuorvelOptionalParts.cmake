# The optional parts of the build (the demo, the tool, the test suites and their
# peers) turn themselves off, with one line saying why, when what they need is
# missing: the library itself needs only a C++20 compiler and CMake.
# -DQUORVEL_REQUIRE_ALL=ON (as ./test.sh and ./run.sh configure) makes a missing
# dependency fail the configure instead.
option(QUORVEL_REQUIRE_ALL "Fail the configure when an optional part cannot be built" OFF)

# Reports that PART is not built because of REASON (or fails under QUORVEL_REQUIRE_ALL).
function(quorvel_part_missing part reason)
    if(QUORVEL_REQUIRE_ALL)
        message(FATAL_ERROR "Quorvel: ${part} cannot be built: ${reason} (QUORVEL_REQUIRE_ALL is on)")
    endif()
    set(is "is")
    if(part MATCHES "tests$")
        set(is "are")
    endif()
    message(STATUS "Quorvel: ${part} ${is} not built: ${reason}")
endfunction()

# Sets OUT to TRUE when the Python module MODULE imports with /usr/bin/python3.
function(quorvel_find_python_module module out)
    set(found FALSE)
    if(EXISTS /usr/bin/python3)
        execute_process(COMMAND /usr/bin/python3 -c "import ${module}" RESULT_VARIABLE rc
                        OUTPUT_QUIET ERROR_QUIET)
        if(rc EQUAL 0)
            set(found TRUE)
        endif()
    endif()
    set(${out} ${found} PARENT_SCOPE)
endfunction()
