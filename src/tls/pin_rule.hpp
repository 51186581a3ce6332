// Which of a peer's certificates count for an exact-certificate pin.
#pragma once

#include <cstddef>
#include <functional>

namespace corvex::tls {

/// True when the certificate at `issuer` (an index into what the peer sent)
/// issued the one at `subject`: names that chain and a valid signature.
using IssuedBy = std::function<bool(std::size_t subject, std::size_t issuer)>;

/// How many of the `count` certificates a peer sent (leaf first) it stands
/// behind when its chain was not verified: they are the first ones of the
/// list. The handshake proves possession of the leaf's key only; a further
/// certificate counts when every certificate from the leaf up to it was
/// issued by the next one, so that it provably issued what the peer owns.
/// Whatever follows the first break could have been appended by anybody.
/// Following the list as sent keeps the cost to one signature check per
/// certificate, whatever a client puts in it.
std::size_t provenBySignatures(std::size_t count, const IssuedBy& issuedBy);

}  // namespace corvex::tls
