// The tunnel display name used by every tunnel message.
#include "config/model.hpp"
#include "core/format.hpp"

namespace corvex::config {

std::string Tunnel::Name() const {
  return formatText("<%s:%d -> %s:%d>", {Listen.Addr, Listen.Port, Connect.Addr, Connect.Port});
}

}  // namespace corvex::config
