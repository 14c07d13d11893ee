# Small helpers shared by the folder CMakeLists.txt files.

# Adds the subfolders of the calling folder that hold a CMakeLists.txt, in the given order.
function(zeltor_add_subdirectories)
    foreach(dir IN LISTS ARGN)
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
            add_subdirectory(${dir})
        endif()
    endforeach()
endfunction()

# zeltor_add_test(<name> [GUI] SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#                  [TIMEOUT <seconds>] [TLS [TLS_FILTER <gtest filter>]])
# Builds one GoogleTest executable and registers each of its tests with CTest. The main()
# comes from the test-support library: a QCoreApplication, or a QApplication with GUI.
# Tests run under the offscreen Qt platform so widgets never need a display.
# TLS registers the tests (those TLS_FILTER selects, all without it) a second time, named
# "<test>.tls", with ZELTOR_TEST_TLS=1: the server fixtures then speak TLS only and their
# clients trust the test CA (tests/support/tls_certificates.h).
function(zeltor_add_test name)
    cmake_parse_arguments(ARG "GUI;TLS" "TIMEOUT;TLS_FILTER" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    if(ARG_GUI)
        set(main_lib zeltor_testmain_gui)
    else()
        set(main_lib zeltor_testmain)
    endif()
    target_link_libraries(${name} PRIVATE zeltor_options ${main_lib} zeltor_testsupport
                                          GTest::gtest GTest::gmock ${ARG_LIBS})
    # The Qt printers must be seen alike by every source of a test (see qt_printers.h).
    target_compile_options(${name} PRIVATE
        -include ${CMAKE_SOURCE_DIR}/tests/support/qt_printers.h)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT ${ARG_TIMEOUT}
                   LABELS "${ARG_LABELS}")
    if(ARG_TLS)
        set(tls_filter)
        if(ARG_TLS_FILTER)
            set(tls_filter TEST_FILTER "${ARG_TLS_FILTER}")
        endif()
        gtest_discover_tests(${name}
            DISCOVERY_MODE PRE_TEST
            TEST_SUFFIX .tls
            ${tls_filter}
            PROPERTIES ENVIRONMENT "ZELTOR_TEST_TLS=1"
                       ENVIRONMENT_MODIFICATION "QT_QPA_PLATFORM=set:offscreen"
                       TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}-tls")
    endif()
endfunction()
