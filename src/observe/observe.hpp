// The observe layer: the connection log and the metrics a running process keeps.
#pragma once

#include "observe/counters.hpp"
#include "observe/exposition.hpp"
#include "observe/http_request.hpp"
#include "observe/log_line.hpp"
#include "observe/log_writer.hpp"
