#pragma once
// The floors' one way to read the ws://HOST:PORT/PATH their runner gives them.
#include <string>

struct FloorUrl {
  std::string host, port, target;
};

inline FloorUrl split_floor_url(const std::string& url) {
  const auto host_start = url.find("://") + 3;
  const auto port_start = url.find(':', host_start) + 1;
  const auto path_start = url.find('/', port_start);
  return {url.substr(host_start, port_start - 1 - host_start), url.substr(port_start, path_start - port_start),
          url.substr(path_start)};
}
