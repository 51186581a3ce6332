// The session ticket key file: keys in base64, one a line, read without I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "core/error.hpp"

namespace corvex::tls {

/// The keys of a ticket key file's text, in file order (the first encrypts
/// new tickets). A line holds one key of config::kTicketKeySize bytes in
/// standard base64 with its padding; space around it and blank lines are
/// passed over. Fails with "line N: <reason>" for the first bad line: not
/// base64, the wrong number of bytes, or the name of an earlier line's key
/// (a ticket could not tell them apart); and with "holds no key" when no line
/// has one.
Result<std::vector<config::TicketKey>> parseTicketKeys(std::string_view text);

/// The key made of config::kTicketKeySize bytes: name, MAC key, cipher key.
config::TicketKey ticketKeyFromBytes(std::string_view bytes);

/// The bytes of `key`, in the order ticketKeyFromBytes takes them.
std::string ticketKeyBytes(const config::TicketKey& key);

}  // namespace corvex::tls
