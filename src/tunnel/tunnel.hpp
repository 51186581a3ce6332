// The tunnel layer: its public headers, listed for the build.
#pragma once

#include "tunnel/address.hpp"
#include "tunnel/connection.hpp"
#include "tunnel/dial.hpp"
#include "tunnel/listener.hpp"
#include "tunnel/listener_control.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/relay_count.hpp"
#include "tunnel/reload.hpp"
#include "tunnel/service.hpp"
#include "tunnel/socket_file.hpp"
#include "tunnel/socket_file_dial.hpp"
#include "tunnel/socket_file_settings.hpp"
#include "tunnel/tls_setup.hpp"
#include "tunnel/tls_slot.hpp"
#include "tunnel/tunnel_state.hpp"
