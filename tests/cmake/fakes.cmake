# C++ tests start the Python fakes of tests/fakes with the project's interpreter.
target_compile_definitions(kavelo_tests PRIVATE KAVELO_PYTHON_EXECUTABLE="${Python_EXECUTABLE}"
                                                KAVELO_FAKES_DIR="${PROJECT_SOURCE_DIR}/tests/fakes")
