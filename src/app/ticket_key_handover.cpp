// The ticket keys a launch hands to the background child: their bytes, apart
// from the configuration file, which never holds them.
#include "app/ticket_key_handover.hpp"

#include <cstdint>

#include "tls/ticket_key_file.hpp"
#include "tls/ticket_key_load.hpp"

namespace corvex::app {

namespace {

constexpr std::size_t kIndexSize = 4;
// Entries have a fixed size and no separator or count, so encoder and decoder must agree on this
// layout.
constexpr std::size_t kEntrySize = kIndexSize + config::kTicketKeySize;

void appendKey(std::string& out, std::uint32_t index, const config::TicketKey& key) {
  // Index 258 becomes the bytes 0, 0, 1, 2, whatever the machine's byte order.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((index >> shift) & 0xFF);
  out += tls::ticketKeyBytes(key);
}

// Needs at least kIndexSize bytes; the size check in decodeTicketKeys ensures them.
std::uint32_t indexAt(std::string_view entry) {
  std::uint32_t index = 0;
  for (std::size_t i = 0; i < kIndexSize; ++i) {
    // Without the cast, a byte of 0x80 or more could turn negative where char is signed and
    // overwrite the higher bits.
    index = (index << 8) | static_cast<unsigned char>(entry[i]);
  }
  return index;
}

}  // namespace

bool namesTicketKeyFile(const config::Config& config) {
  if (!config.Tunnels) return false;
  for (const config::Tunnel& tunnel : *config.Tunnels) {
    if (tls::ticketKeyFile(tunnel.Listen) != nullptr) return true;
  }
  return false;
}

std::string encodeTicketKeys(const config::Config& config) {
  std::string out;
  if (!config.Tunnels) return out;
  // The position in `Tunnels` is the only link between key and tunnel, so the receiver's
  // configuration must list the tunnels in the same order.
  for (std::size_t i = 0; i < config.Tunnels->size(); ++i) {
    for (const config::TicketKey& key : (*config.Tunnels)[i].Listen.TicketKeyList) {
      appendKey(out, static_cast<std::uint32_t>(i), key);
    }
  }
  return out;
}

Status decodeTicketKeys(std::string_view bytes, config::Config& config) {
  // Checked before any read, so that each pass below finds a whole entry. Empty input passes here.
  if (bytes.size() % kEntrySize != 0) return Error{"the handed ticket keys are cut short"};
  if (!config.Tunnels) {
    return bytes.empty() ? Status()
                         : Error{"handed ticket keys for a configuration without tunnels"};
  }
  std::vector<config::Tunnel>& tunnels = *config.Tunnels;
  for (; !bytes.empty(); bytes.remove_prefix(kEntrySize)) {
    const std::uint32_t index = indexAt(bytes);
    // The range test comes first because it guards the indexing after it.
    if (index >= tunnels.size() || tls::ticketKeyFile(tunnels[index].Listen) == nullptr) {
      return Error{"handed ticket keys for tunnel " + std::to_string(index) +
                   ", which names no ticket key file"};
    }
    // Keys are appended in the order sent. An error at a later entry leaves the earlier keys in
    // `config`.
    tunnels[index].Listen.TicketKeyList.push_back(
        tls::ticketKeyFromBytes(bytes.substr(kIndexSize, config::kTicketKeySize)));
  }
  // Catches missing entries: if tunnels 0 and 1 both name key files and only index 0 arrives,
  // tunnel 1 fails here.
  for (const config::Tunnel& tunnel : tunnels) {
    if (tls::ticketKeyFile(tunnel.Listen) != nullptr && tunnel.Listen.TicketKeyList.empty()) {
      return Error{"no ticket keys were handed for tunnel " + tunnel.Name()};
    }
  }
  return std::nullopt;
}

}  // namespace corvex::app
