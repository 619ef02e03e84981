# Common set-up of the stand-alone ThreadSanitizer projects started by
# hx_add_tsan_test: C++17, TSan on every target, GoogleTest and threads.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
add_compile_options(-fsanitize=thread -Wall -Wextra)
add_link_options(-fsanitize=thread)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
