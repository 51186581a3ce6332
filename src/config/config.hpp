// The config layer: its public headers, listed for the build.
#pragma once

#include "config/config_string.hpp"
#include "config/fields.hpp"
#include "config/host_dirs.hpp"
#include "config/json_decode.hpp"
#include "config/json_encode.hpp"
#include "config/line_checker.hpp"
#include "config/loader.hpp"
#include "config/model.hpp"
#include "config/preprocessor.hpp"
#include "config/source_file.hpp"
