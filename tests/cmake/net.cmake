# The REST tests drive the Python fake of tests/fakes over a pipe.
find_package(nlohmann_json REQUIRED)
target_link_libraries(kavelo_tests PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(kavelo_tests PRIVATE KAVELO_TEST_PYTHON="${Python_EXECUTABLE}"
                                                KAVELO_TEST_FAKES_DIR="${PROJECT_SOURCE_DIR}/tests")
