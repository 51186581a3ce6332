// A small reader of PROXY headers written for the tests, apart from the
// program's own parser, so that a fault shared by writer and parser shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace corvex::test {

struct SeenHeader {
  int version = 0;
  bool local = false;  // v2 LOCAL, v1 UNKNOWN
  std::string family;  // "TCP4", "TCP6", "UNKNOWN" (v1); "INET", "INET6", "UNIX", "UNSPEC" (v2)
  std::string source;  // address text
  std::string destination;
  int sourcePort = 0;
  int destinationPort = 0;
  std::map<int, std::string> tlvs;     // v2 fields by type
  std::map<int, std::string> sslSubs;  // sub-fields of the SSL field by type
  int sslClient = -1;                  // the SSL field's client bits; -1: no SSL field
  std::uint32_t sslVerify = 0;
  std::size_t length = 0;  // bytes of the header; what follows is the payload
};

/// The header at the start of `bytes`; nothing when there is none.
std::optional<SeenHeader> readSeenHeader(const std::string& bytes);

}  // namespace corvex::test
