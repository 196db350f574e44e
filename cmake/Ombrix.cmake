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

# Precompiled headers: the third-party headers a module's files use, parsed once per kind and
# shared by every target of that kind (REUSE_FROM). The kinds, each adding to the one before:
#   engine      the standard library
#   json        and nlohmann's JSON
#   qt_core     and QtCore
#   qt_widgets  and QtGui, QtWidgets
# and, for the test programs, each kind with GoogleTest ("<kind>_tests"). A precompiled header
# only saves parsing: every file still includes what it uses (the release and sanitizer trees
# build without them, CMAKE_DISABLE_PRECOMPILE_HEADERS, and OMBRIX_CHECK_HEADERS compiles each
# header alone).
set(OMBRIX_PCH_engine
    <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstdlib> <cstring> <expected>
    <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <span>
    <string> <string_view> <thread> <utility> <variant> <vector>)
set(OMBRIX_PCH_json ${OMBRIX_PCH_engine} <nlohmann/json.hpp>)
set(OMBRIX_PCH_qt_core ${OMBRIX_PCH_json}
    <QByteArray> <QCoreApplication> <QObject> <QPointer> <QString> <QTimer> <QVariant>)
set(OMBRIX_PCH_qt_widgets ${OMBRIX_PCH_qt_core}
    <QAction> <QApplication> <QCheckBox> <QComboBox> <QDialog> <QGuiApplication> <QHBoxLayout>
    <QImage> <QKeyEvent> <QLabel> <QLineEdit> <QMenu> <QMessageBox> <QPainter> <QPushButton>
    <QScreen> <QVBoxLayout> <QWidget>)

# ombrix_pch(<target> <kind>): <target> uses the precompiled headers of <kind>. Each kind's are
# made once, by a carrier of one empty file. GCC takes a precompiled header only into a compile
# with every definition it was made with and the same code model, so the carrier has only the
# definitions that the kind's libraries bring (none of the users' own) and, for test programs,
# their -fPIE.
function(ombrix_pch target kind)
    if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
        return()
    endif()
    set(carrier ombrix_pch_${kind})
    if(NOT TARGET ${carrier})
        string(REGEX REPLACE "_tests$" "" base ${kind})
        add_library(${carrier} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_carrier.cpp)
        if(base STREQUAL "qt_core")
            target_link_libraries(${carrier} PRIVATE Qt6::Core)
        elseif(base STREQUAL "qt_widgets")
            target_link_libraries(${carrier} PRIVATE Qt6::Widgets)
        endif()
        if(NOT base STREQUAL kind)
            target_link_libraries(${carrier} PRIVATE GTest::gtest)
            target_compile_options(${carrier} PRIVATE -fPIE)
            target_precompile_headers(${carrier} PRIVATE ${OMBRIX_PCH_${base}} <gtest/gtest.h>)
        else()
            target_precompile_headers(${carrier} PRIVATE ${OMBRIX_PCH_${base}})
        endif()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${carrier})
    # g++ 12 loses track of the system headers a precompiled header holds, and then reports the
    # standard library's known false out-of-bounds copies in string concatenation as ours. The
    # trees built without precompiled headers keep these warnings for our own code.
    set(gcc12 $<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>)
    target_compile_options(${target} PRIVATE
        "$<${gcc12}:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread>")
endfunction()

# ombrix_check_headers(<target>): with OMBRIX_CHECK_HEADERS, each header beside the current
# CMakeLists.txt is compiled alone, with <target>'s usage requirements and without precompiled
# headers, so that a header that leans on what its includers happened to include first fails.
function(ombrix_check_headers target)
    if(NOT OMBRIX_CHECK_HEADERS)
        return()
    endif()
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    if(NOT headers)
        return()
    endif()
    set(checks)
    foreach(header IN LISTS headers)
        file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${header})
        get_filename_component(name ${header} NAME_WE)
        set(check ${CMAKE_CURRENT_BINARY_DIR}/header_check/${name}.cpp)
        file(CONFIGURE OUTPUT ${check} CONTENT "#include \"${path}\"\n")
        list(APPEND checks ${check})
    endforeach()
    add_library(${target}_header_check OBJECT ${checks})
    target_link_libraries(${target}_header_check PRIVATE ${target})
    target_compile_options(${target}_header_check PRIVATE ${OMBRIX_WARNINGS})
    set_target_properties(${target}_header_check PROPERTIES AUTOMOC OFF)
endfunction()

# ombrix_module(<target> [PCH <kind>] [DEPS <libs>...] [TEST_DEPS <libs>...]
#               [TEST_ENV <VAR=value>...] [EXCLUDE <files>...] [NO_TESTS])
function(ombrix_module target)
    cmake_parse_arguments(M "NO_TESTS" "PCH" "DEPS;TEST_DEPS;TEST_ENV;EXCLUDE" ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    foreach(ex IN LISTS M_EXCLUDE)
        list(FILTER srcs EXCLUDE REGEX "/${ex}$")
    endforeach()
    if(srcs)
        add_library(${target} STATIC ${srcs})
        target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
        target_link_libraries(${target} PUBLIC ${M_DEPS})
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${OMBRIX_WARNINGS}>)
        if(M_PCH)
            ombrix_pch(${target} ${M_PCH})
        endif()
    else()
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
        target_link_libraries(${target} INTERFACE ${M_DEPS})
    endif()
    ombrix_check_headers(${target})

    if(BUILD_TESTING AND NOT M_NO_TESTS)
        file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
        if(tests)
            file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_support.cpp)
            add_executable(${target}_tests ${tests} ${test_support})
            target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_DEPS} ombrix_test_main)
            target_compile_options(${target}_tests PRIVATE ${OMBRIX_WARNINGS})
            if(M_PCH)
                ombrix_pch(${target}_tests ${M_PCH}_tests)
            endif()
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
