# The command line: display widths of table cells (utf8proc); CLI11 is header-only.
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
target_link_libraries(kavelo PUBLIC PkgConfig::UTF8PROC)
