# The control-plane operation tests start the fake control plane (tests/fakes) with the project's interpreter.
find_package(nlohmann_json REQUIRED)
target_link_libraries(kavelo_tests PRIVATE nlohmann_json::nlohmann_json)
target_compile_definitions(kavelo_tests PRIVATE KAVELO_CONTROL_PYTHON="${Python_EXECUTABLE}"
                                                KAVELO_CONTROL_FAKE="${PROJECT_SOURCE_DIR}/tests/fakes/control_plane_server.py")
