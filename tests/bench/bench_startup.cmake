# Start-up time of the launcher to its first shown window, beside a bare Widgets window, under
# a private Xvfb.
find_package(X11)
if(X11_FOUND)
    add_executable(startup_bare_window ${CMAKE_CURRENT_LIST_DIR}/startup_bare_window.cpp)
    target_link_libraries(startup_bare_window PRIVATE Qt5::Widgets)
    add_executable(bench_startup ${CMAKE_CURRENT_LIST_DIR}/bench_startup.cpp
        ${CMAKE_SOURCE_DIR}/tests/app/XvfbSession.cpp)
    target_include_directories(bench_startup PRIVATE ${CMAKE_SOURCE_DIR}/tests/app)
    target_link_libraries(bench_startup PRIVATE Qt5::Gui X11::X11 X11::Xtst kelvo_testsupport)
    add_dependencies(bench_startup Kelvo startup_bare_window)
endif()
