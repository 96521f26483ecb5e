# Firmware transfer of a DSP-and-MCU file to the simulated device, unpaced and at USB pacing.
add_executable(bench_firmware ${CMAKE_CURRENT_LIST_DIR}/bench_firmware.cpp)
target_link_libraries(bench_firmware PRIVATE kelvo_device kelvo_simdevice_support Qt5::Core)
