// The version record: host library, client and interpreter versions, probed once when the module is imported.
#pragma once

#include <cstdint>
#include <string>

#include "kavelo/core/version_number.h"

namespace kavelo::core {

// The running interpreter's version (major.minor.micro).
struct PythonVersion {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t patch = 0;
  bool operator==(const PythonVersion&) const = default;
};

namespace versions {

// What the import-time probe finds.
struct Versions {
  VersionNumber client_version;  // the installed "kavelo_cloud" distribution
  VersionNumber host_version;    // the installed "kavelo" distribution (the host dataframe library)
  PythonVersion python_version;
};

}  // namespace versions

namespace client {

// Header values built from versions::Versions. Version texts hold only digits, ".", "b", "r" and "c",
// so they are always valid header values.
struct Versions {
  std::string host_version_header;    // sent as "x-kavelo-version"
  std::string client_version_header;  // sent as "x-client-version" and in the user agent

  static Versions from(const versions::Versions& v);
};

}  // namespace client

struct VersionRecord {
  versions::Versions versions;
  client::Versions headers;
};

// The process-wide record: empty until the first successful import fills it, then fixed for the process.
// Null while empty.
const VersionRecord* try_version_record();
// The filled record. Everything that runs after the import may rely on it; C++ tests fill it first with
// fill_version_record(). Calling this while the record is empty is a programming error and aborts.
const VersionRecord& version_record();
// Fills the record unless it is already filled; returns false (and changes nothing) when it was.
bool fill_version_record(const versions::Versions& v);

}  // namespace kavelo::core
