// Reading the session ticket key files of a configuration's tunnels.
#pragma once

#include <string>
#include <vector>

#include "config/model.hpp"
#include "core/error.hpp"
#include "core/failure.hpp"

namespace corvex::tls {

/// The `ticket-keys` path of a listen side, or nothing when the key is
/// absent or blank (a blank path names no file: the side keeps the
/// library's own keys, as without the key).
const std::string* ticketKeyFile(const config::TCPListen& listen);

/// The keys of the ticket key file at `path`. Fails with the read's error, or
/// "<path>: line N: <reason>" for a bad line.
Result<std::vector<config::TicketKey>> readTicketKeyFile(const std::string& path);

/// At start-up: for every tunnel that names a ticket key file, makes its path
/// absolute (a relative one is read from the configuration file's directory,
/// like certificate paths) and reads its keys into the record. Fails with
/// status 2 naming the first tunnel whose file cannot be read or holds a bad
/// line; later tunnels are not looked at.
MaybeFailure loadTicketKeys(config::Config& config, const std::string& configPath);

}  // namespace corvex::tls
