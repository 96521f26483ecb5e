# Streaming download of 50 MB and 500 MB from the local service, beside curl.
add_executable(bench_download ${CMAKE_CURRENT_LIST_DIR}/bench_download.cpp)
target_link_libraries(bench_download PRIVATE kelvo_shell kelvo_webservice_support)
