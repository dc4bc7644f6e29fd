# The plan tests render decoded kinds through the dump tool's JSON form.
target_include_directories(kavelo_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/tools)
