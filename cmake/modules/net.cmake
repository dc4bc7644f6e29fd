# The HTTP client adds extra CA certificates to curl's OpenSSL context.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(kavelo PUBLIC OpenSSL::SSL OpenSSL::Crypto)
