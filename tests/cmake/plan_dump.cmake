# kavelo-plan-dump: decodes plan description files to JSON for the tests and the fuzz corpus; never installed.
add_executable(kavelo-plan-dump ${PROJECT_SOURCE_DIR}/tests/tools/plan_dump.cpp)
target_link_libraries(kavelo-plan-dump PRIVATE kavelo)
target_include_directories(kavelo-plan-dump PRIVATE ${PROJECT_SOURCE_DIR}/tests/tools)
set_target_properties(kavelo-plan-dump PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
