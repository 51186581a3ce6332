// The transport layer: its public headers, listed for the build. It moves
// bytes (plain and TLS streams, splice pipes, worker threads) and knows
// nothing of tunnels.
#pragma once

#include "transport/pipe_pool.hpp"
#include "transport/sizes.hpp"
#include "transport/socket_family.hpp"
#include "transport/stream.hpp"
#include "transport/stream_io.hpp"
#include "transport/tcp_tuning.hpp"
#include "transport/tls_transport.hpp"
#include "transport/worker_pool.hpp"
