# MD5 check and unpacking of a 100 MB application package, beside md5sum and unzip.
add_executable(bench_package ${CMAKE_CURRENT_LIST_DIR}/bench_package.cpp)
target_link_libraries(bench_package PRIVATE kelvo_shell kelvo_resources kelvo_zipbuilder_support)
