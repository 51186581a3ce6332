// The core layer: its public headers, listed for the build.
#pragma once
