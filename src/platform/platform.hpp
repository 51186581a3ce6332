// The platform layer: its public headers, listed for the build.
#pragma once

#include "platform/accept.hpp"
#include "platform/command.hpp"
#include "platform/console.hpp"
#include "platform/descriptors.hpp"
#include "platform/files.hpp"
#include "platform/hand_over_spawn.hpp"
#include "platform/inherited_sockets.hpp"
#include "platform/listen_fds.hpp"
#include "platform/notify_target.hpp"
#include "platform/ready_channel.hpp"
#include "platform/ready_report.hpp"
#include "platform/service_notify.hpp"
