// Version 1 of the PROXY header: one text line, "PROXY TCP4 <source>
// <destination> <source port> <destination port>\r\n".
#pragma once

#include <string>
#include <string_view>

#include "wire/proxy_header.hpp"

namespace corvex::wire {

/// Reads a version 1 header at the start of `bytes` (which start with a
/// prefix of "PROXY"), as parseProxyHeader does.
ProxyParseResult parseProxyV1(std::string_view bytes);

/// A version 1 header: TCP4 or TCP6 (an IPv4-mapped IPv6 pair as TCP4, which
/// receivers expect), or "PROXY UNKNOWN\r\n" for a local header or any other
/// family.
std::string writeProxyV1(const ProxyHeader& header);

}  // namespace corvex::wire
