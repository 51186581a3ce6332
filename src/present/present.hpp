// The present layer: its public headers, listed for the build.
#pragma once

#include "present/build_info.hpp"
#include "present/json_format.hpp"
#include "present/show_config.hpp"
#include "present/usage.hpp"
