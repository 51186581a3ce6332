// The platform layer: its public headers, listed for the build.
#pragma once

#include "platform/command.hpp"
#include "platform/console.hpp"
#include "platform/descriptors.hpp"
#include "platform/files.hpp"
