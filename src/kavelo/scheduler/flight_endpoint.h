// The endpoint of result streams: the scheduler's address and the scheduler channel's settings (authority and TLS
// name from the domain name, system roots plus ca_cert or no verification, user agent, keep-alive, version
// headers, extra headers, the HTTP CONNECT proxy of the environment), for the HTTP/2 client that carries DoGet.
#pragma once

#include "kavelo/core/error.h"
#include "kavelo/net/h2_client.h"
#include "kavelo/scheduler/endpoint_options.h"

namespace kavelo::scheduler {

// Needs the version record; the options are those the scheduler channel was built from (already checked). The
// proxy variables are read through `getenv`.
core::Result<net::H2Endpoint> flight_endpoint(const ClientOptions& options,
                                              const net::Getenv& getenv = net::process_getenv);

}  // namespace kavelo::scheduler
