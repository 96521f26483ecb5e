# Firmware transfer of a DSP-and-MCU file to the simulated device, unpaced and at USB pacing,
# and at USB pacing through a main window's whole flow.
add_executable(bench_firmware ${CMAKE_CURRENT_LIST_DIR}/bench_firmware.cpp)
target_link_libraries(bench_firmware PRIVATE kelvo_shell kelvo_resources kelvo_simdevice_support
    kelvo_webservice_support Qt5::Test)
