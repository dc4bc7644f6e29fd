# Protocol Buffers messages and gRPC stubs generated from proto/*.proto into <build>/gen, compiled into `kavelo`.
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
find_program(KAVELO_PROTOC protoc REQUIRED)
find_program(KAVELO_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

set(KAVELO_PROTO_DIR ${PROJECT_SOURCE_DIR}/proto)
set(KAVELO_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${KAVELO_GEN_DIR})
file(GLOB KAVELO_PROTOS CONFIGURE_DEPENDS ${KAVELO_PROTO_DIR}/*.proto)

set(KAVELO_PROTO_SOURCES)
foreach(proto IN LISTS KAVELO_PROTOS)
  get_filename_component(stem ${proto} NAME_WE)
  set(outputs
    ${KAVELO_GEN_DIR}/${stem}.pb.cc ${KAVELO_GEN_DIR}/${stem}.pb.h
    ${KAVELO_GEN_DIR}/${stem}.grpc.pb.cc ${KAVELO_GEN_DIR}/${stem}.grpc.pb.h)
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${KAVELO_PROTOC} -I ${KAVELO_PROTO_DIR} --cpp_out=${KAVELO_GEN_DIR} --grpc_out=${KAVELO_GEN_DIR}
            --plugin=protoc-gen-grpc=${KAVELO_GRPC_CPP_PLUGIN} ${proto}
    DEPENDS ${proto} ${KAVELO_PROTOS}
    COMMENT "protoc ${stem}.proto"
    VERBATIM)
  list(APPEND KAVELO_PROTO_SOURCES ${KAVELO_GEN_DIR}/${stem}.pb.cc ${KAVELO_GEN_DIR}/${stem}.grpc.pb.cc)
endforeach()

# Generated code is not ours to keep warning-free.
set_source_files_properties(${KAVELO_PROTO_SOURCES} PROPERTIES COMPILE_OPTIONS "-w")
target_sources(kavelo PRIVATE ${KAVELO_PROTO_SOURCES})
target_link_libraries(kavelo PUBLIC PkgConfig::GRPCPP PkgConfig::PROTOBUF)
