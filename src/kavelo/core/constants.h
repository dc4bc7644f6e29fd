// Fixed addresses of the service. The domain is the one default that settings derive host names from.
#pragma once

#include <string_view>

namespace kavelo::core {

// The service's production domain (API and identity-provider hosts are built on it).
inline constexpr std::string_view kDefaultServiceDomain = "kavelo.cloud";
// The service's public home page: the URL of a rewritten 401 that carried none.
inline constexpr std::string_view kServiceHomeUrl = "https://kavelo.cloud/";
// The authentication guide named in the hint of credential-loading failures.
inline constexpr std::string_view kAuthGuideUrl = "https://docs.kavelo.cloud/cloud/authentication";

}  // namespace kavelo::core
