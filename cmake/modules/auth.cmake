# The JWT payload reader stands alone so its fuzz target needs nothing else of the client.
if(KAVELO_FUZZ)
  add_library(fuzz_jwt_deps STATIC ${PROJECT_SOURCE_DIR}/src/kavelo/auth/jwt.cpp
    ${PROJECT_SOURCE_DIR}/src/kavelo/core/utf8.cpp)
  target_include_directories(fuzz_jwt_deps PUBLIC ${PROJECT_SOURCE_DIR}/src)
endif()
