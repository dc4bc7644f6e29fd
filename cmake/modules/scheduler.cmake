# g++ 12 reports Asio's coroutine frames, allocated and freed by Asio's own operators, as mismatched
# new/delete once several awaitables are inlined into one function (a known false positive).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(${PROJECT_SOURCE_DIR}/src/kavelo/scheduler/client.cpp
    PROPERTIES COMPILE_OPTIONS -Wno-mismatched-new-delete)
endif()
