# Our own HTTP/2 client of DoGet's result streams.
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
target_link_libraries(kavelo PUBLIC PkgConfig::NGHTTP2)
