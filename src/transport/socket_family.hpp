// Telling a socket file's stream from a TCP one by its descriptor. The relay
// holds both kinds in the same socket type (see ByteStream), so the few
// operations that only TCP knows ask here first.
#pragma once

#include <string>

namespace corvex::transport {

/// True when `fd` is a Unix-domain (socket file) socket.
bool isUnixSocket(int fd);

/// The peer of a Unix-domain socket as text: "unix:<path>" when the peer is
/// bound to a path ("unix:@<name>" for an abstract name), else "unix" (a
/// client that did not bind, the usual case).
std::string unixPeerText(int fd);

}  // namespace corvex::transport
