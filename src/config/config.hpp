// The config layer: its public headers, listed for the build.
#pragma once

#include "config/config_string.hpp"
#include "config/fields.hpp"
#include "config/json_codec.hpp"
#include "config/loader.hpp"
#include "config/model.hpp"
#include "config/preprocessor.hpp"
