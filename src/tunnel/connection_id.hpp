// Connection ids: what joins a connection's log line to the log of the
// backend it was relayed to (the PROXY header's unique id carries it).
#pragma once

#include <string>

namespace corvex::tunnel {

/// A new id: 16 lower-case hex digits, unique within the run and, by a random
/// start, most unlikely to repeat across runs and instances.
std::string newConnectionId();

}  // namespace corvex::tunnel
