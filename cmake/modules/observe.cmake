# The plan-graph documents of the profile export are built as nlohmann/json values.
find_package(nlohmann_json REQUIRED)
target_link_libraries(kavelo PUBLIC nlohmann_json::nlohmann_json)
