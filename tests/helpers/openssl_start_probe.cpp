// Test helper: starts OpenSSL as the programs do, then once more as libcurl
// does, asking for the configuration, and prints one JSON object: whether a
// configuration was loaded ("configured": the test's configuration asks for
// FIPS properties, which nothing else sets) and the lines the start wrote
// on standard error ("stderr").
//
// Usage: OPENSSL_CONF=... openssl_start_probe
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "net/openssl_start.h"
#include "unit/support/temp_dir.h"

int main() {
  FILE* captured = tirsano::testing::unnamed_temp_file();
  if (!captured || ::dup2(::fileno(captured), 2) != 2) return 3;
  tirsano::net::start_openssl();
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  nlohmann::json lines = nlohmann::json::array();
  std::rewind(captured);
  char line[4096];
  while (std::fgets(line, sizeof line, captured)) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  const nlohmann::json report{{"configured", EVP_default_properties_is_fips_enabled(nullptr) == 1},
                              {"stderr", lines}};
  std::printf("%s\n", report.dump().c_str());
  return 0;
}
