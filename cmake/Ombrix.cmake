# Helpers shared by every module folder. A module folder is one static library built from the
# .cpp files beside its CMakeLists.txt, with
#   tests/*_test.cpp   one GoogleTest executable <target>_tests registered with CTest
#   fuzz/*_fuzz.cpp    one libFuzzer executable each, built only in the fuzz tree
# Sources are globbed so that adding a module file needs no edit of the build.

set(OMBRIX_WARNINGS -Wall -Wextra)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # libstdc++ 12 hides std::expected from clang 16, which reports an older concepts level.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                        -Wno-builtin-macro-redefined -Wno-macro-redefined)
else()
    # g++ 12 reports uninitialised members inside std::variant and std::optional that are not.
    list(APPEND OMBRIX_WARNINGS -Wno-maybe-uninitialized)
endif()
if(OMBRIX_WERROR)
    list(APPEND OMBRIX_WARNINGS -Werror)
endif()

if(OMBRIX_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

if(OMBRIX_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    set(OMBRIX_FUZZ_DIR ${PROJECT_BINARY_DIR}/fuzzers)
    file(MAKE_DIRECTORY ${OMBRIX_FUZZ_DIR})
endif()

# ombrix_module(<target> [DEPS <libs>...] [TEST_DEPS <libs>...] [TEST_ENV <VAR=value>...]
#               [EXCLUDE <files>...] [NO_TESTS])
function(ombrix_module target)
    cmake_parse_arguments(M "NO_TESTS" "" "DEPS;TEST_DEPS;TEST_ENV;EXCLUDE" ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    foreach(ex IN LISTS M_EXCLUDE)
        list(FILTER srcs EXCLUDE REGEX "/${ex}$")
    endforeach()
    if(srcs)
        add_library(${target} STATIC ${srcs})
        target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
        target_link_libraries(${target} PUBLIC ${M_DEPS})
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${OMBRIX_WARNINGS}>)
    else()
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
        target_link_libraries(${target} INTERFACE ${M_DEPS})
    endif()

    if(BUILD_TESTING AND NOT M_NO_TESTS)
        file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
        if(tests)
            file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_support.cpp)
            add_executable(${target}_tests ${tests} ${test_support})
            target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_DEPS} ombrix_test_main)
            target_compile_options(${target}_tests PRIVATE ${OMBRIX_WARNINGS})
            target_compile_definitions(${target}_tests PRIVATE
                OMBRIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                OMBRIX_BUILD_DIR="${PROJECT_BINARY_DIR}"
                OMBRIX_BIN_DIR="${PROJECT_BINARY_DIR}/bin")
            gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                                 PROPERTIES TIMEOUT 300 ENVIRONMENT "${M_TEST_ENV}")
        endif()
    endif()

    if(OMBRIX_FUZZ)
        file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
        foreach(f IN LISTS fuzzers)
            get_filename_component(name ${f} NAME_WE)
            add_executable(${name} ${f})
            target_link_libraries(${name} PRIVATE ${target})
            target_link_options(${name} PRIVATE -fsanitize=fuzzer)
            set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${OMBRIX_FUZZ_DIR})
        endforeach()
    endif()
endfunction()

# ombrix_program(<name> SOURCES <files>... DEPS <libs>...): an executable in bin/.
function(ombrix_program name)
    cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${P_SOURCES})
    target_link_libraries(${name} PRIVATE ${P_DEPS})
    target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${OMBRIX_WARNINGS}>)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${OMBRIX_BIN_DIR})
endfunction()

# ombrix_test_programs(<test target> <programs>...): programs that <test target> runs. They are
# built before it links, not before it compiles (as add_dependencies would have it), so that a
# test's compile steps never wait for a program and all the libraries behind it to link.
function(ombrix_test_programs target)
    foreach(program IN LISTS ARGN)
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
    endforeach()
endfunction()

# ombrix_embed(<target> <file> <constant>): the bytes of <file> (beside the CMakeLists.txt) as
# the std::string_view <constant> in the generated header "<folder>/<file>.h", rebuilt with it.
function(ombrix_embed target file constant)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(output ${PROJECT_BINARY_DIR}/gen/${folder}/${file}.h)
    add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_CURRENT_SOURCE_DIR}/${file} -DOUTPUT=${output}
                -DNAME=${constant} -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${file} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
        COMMENT "Embedding ${folder}/${file}")
    target_sources(${target} PRIVATE ${output})
endfunction()
