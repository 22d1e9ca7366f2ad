// The stand-in for the registry query the host makes of the virtual display driver: "reg query
// KEY /v VDDPATH" answers the driver's folder.
#include <cstdio>
#include <cstring>
#include <string>

#include "driver_conf.h"

int main(int argc, char** argv) {
  auto conf = varopane::host::stand_in::read_driver_conf(argv[0]);
  bool query = argc == 5 && std::strcmp(argv[1], "query") == 0 && std::strcmp(argv[3], "/v") == 0 &&
               std::strcmp(argv[4], "VDDPATH") == 0;
  std::string key = argc > 2 ? argv[2] : "";
  if (!conf || !query || !key.ends_with("\\VirtualDisplayDriver")) {
    std::printf("ERROR: The system was unable to find the specified registry key or value.\n");
    return 1;
  }
  std::printf("\r\n%s\r\n    VDDPATH    REG_SZ    %s\r\n\r\n", key.c_str(), conf->folder.c_str());
  return 0;
}
