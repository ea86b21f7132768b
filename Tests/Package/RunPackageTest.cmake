# The installed package as an application meets it. For a static and a shared
# build of the library: configures it for one prefix and installs it into
# another (cmake --install --prefix), so nothing may depend on the configured
# one; builds a small application against it through find_package and through
# pkg-config and runs it; builds the example programs (Examples/Programs) the
# same two ways and runs each on a virtual line against the installed tool's
# simulator. The shared build also installs the quorvel tool, which must run
# from its prefix as it is (its run path), and exports the public API only.
# Run with cmake -P; SOURCE_DIR, WORK_DIR, CONSUMER_DIR and GENERATOR are given.
file(REMOVE_RECURSE ${WORK_DIR})
set(examples_dir ${SOURCE_DIR}/Examples/Programs)
set(run_example ${CMAKE_CURRENT_LIST_DIR}/RunExample.sh)
find_program(NM nm)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
    endif()
    set(LAST_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

# The pkg-config flags of the package installed under prefix (static: with
# --static, as a static library's application links).
function(pkg_config_flags prefix kind out)
    file(GLOB_RECURSE pc_files ${prefix}/*/Quorvel.pc)
    if(NOT pc_files)
        message(FATAL_ERROR "${kind}: no Quorvel.pc under ${prefix}")
    endif()
    list(GET pc_files 0 pc_file)
    get_filename_component(pc_dir ${pc_file} DIRECTORY)
    set(ENV{PKG_CONFIG_PATH} ${pc_dir})
    set(static_flag)
    if(kind STREQUAL "static")
        set(static_flag --static)
    endif()
    execute_process(COMMAND pkg-config ${static_flag} --cflags --libs Quorvel OUTPUT_VARIABLE flags
        RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${kind}: pkg-config does not know Quorvel")
    endif()
    string(FIND "${flags}" "-I${prefix}/" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${kind}: pkg-config points elsewhere than the install prefix ${prefix}: ${flags}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(${out} ${flags} PARENT_SCOPE)
endfunction()

# The README quotes the small application whole, as it is built here.
file(READ ${SOURCE_DIR}/README.md readme)
file(READ ${CONSUMER_DIR}/main.cpp consumer_source)
string(FIND "${readme}" "```cpp\n${consumer_source}```\n" at)
if(at EQUAL -1)
    message(FATAL_ERROR "README.md does not quote ${CONSUMER_DIR}/main.cpp as it is")
endif()

# The shared build goes first: its installed tool is the simulator for both.
foreach(kind shared static)
    set(configured ${WORK_DIR}/${kind}-configured-prefix)
    set(prefix ${WORK_DIR}/${kind}-prefix)
    if(kind STREQUAL "shared")
        set(options -DBUILD_SHARED_LIBS=ON -DQUORVEL_BUILD_CLI=ON)
    else()
        set(options -DBUILD_SHARED_LIBS=OFF -DQUORVEL_BUILD_CLI=OFF)
    endif()
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/${kind}-lib -G ${GENERATOR}
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=${configured} ${options}
        -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_DEMO=OFF -DQUORVEL_BUILD_EXAMPLES=OFF)
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/${kind}-lib --parallel 2)
    run(${CMAKE_COMMAND} --install ${WORK_DIR}/${kind}-lib --prefix ${prefix})
    if(EXISTS ${configured})
        message(FATAL_ERROR "${kind}: files were installed under the configured prefix")
    endif()
    if(EXISTS ${prefix}/include/Quorvel/detail)
        message(FATAL_ERROR "${kind}: internal headers were installed")
    endif()
    file(GLOB_RECURSE libraries ${prefix}/*/libQuorvel.*)
    message(STATUS "${kind}: installed ${libraries}")
    set(lib_env)
    if(kind STREQUAL "shared")
        list(FILTER libraries INCLUDE REGEX "\\.so$")
        if(NOT libraries)
            message(FATAL_ERROR "shared: no libQuorvel.so installed")
        endif()
        list(GET libraries 0 library)
        get_filename_component(libdir ${library} DIRECTORY)
        # pkg-config's applications are linked without a run path: they find it this way.
        set(lib_env ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir})
        if(NM)
            run(${NM} -DC --defined-only ${library})
            string(REGEX MATCHALL "[^\n]*detail::[^\n]*" internal "${LAST_OUTPUT}")
            if(internal)
                string(REPLACE ";" "\n" internal "${internal}")
                message(FATAL_ERROR "shared: the library exports internals:\n${internal}")
            endif()
        endif()
        # The installed tool runs from where it lies, without LD_LIBRARY_PATH.
        set(quorvel ${prefix}/bin/quorvel)
        run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${quorvel} --version)
        message(STATUS "shared: installed quorvel --version: ${LAST_OUTPUT}")
        run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${quorvel} ports)
    endif()

    # A small application, through find_package and through pkg-config.
    run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/${kind}-consumer -G ${GENERATOR}
        -DCMAKE_PREFIX_PATH=${prefix})
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/${kind}-consumer)
    run(${WORK_DIR}/${kind}-consumer/consumer)
    message(STATUS "${kind}: find_package consumer: ${LAST_OUTPUT}")
    pkg_config_flags(${prefix} ${kind} flags)
    run(c++ ${CONSUMER_DIR}/main.cpp -o ${WORK_DIR}/${kind}-consumer-pc ${flags})
    run(${lib_env} ${WORK_DIR}/${kind}-consumer-pc)
    message(STATUS "${kind}: pkg-config consumer: ${LAST_OUTPUT}")

    # The example programs, the same two ways, each run against the simulator.
    if(EXISTS ${examples_dir}/CMakeLists.txt)
        run(${CMAKE_COMMAND} -S ${examples_dir} -B ${WORK_DIR}/${kind}-examples -G ${GENERATOR}
            -DCMAKE_PREFIX_PATH=${prefix})
        run(${CMAKE_COMMAND} --build ${WORK_DIR}/${kind}-examples --parallel 2)
        file(GLOB programs ${examples_dir}/*.cpp)
        foreach(source IN LISTS programs)
            get_filename_component(name ${source} NAME_WE)
            set(built ${WORK_DIR}/${kind}-examples/${name})
            if(NOT EXISTS ${built})
                message(FATAL_ERROR "${kind}: Examples/Programs/CMakeLists.txt does not build ${name}")
            endif()
            run(c++ ${source} -o ${WORK_DIR}/${kind}-examples/${name}-pc ${flags})
            foreach(program ${built} ${built}-pc)
                run(${lib_env} ${run_example} ${quorvel} ${program})
                message(STATUS "${kind}: ${LAST_OUTPUT}")
            endforeach()
        endforeach()
    else()
        message(STATUS "${kind}: no example programs (Examples/Programs) to build")
    endif()
endforeach()
