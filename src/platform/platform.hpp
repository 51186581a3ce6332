// The platform layer: its public headers, listed for the build.
#pragma once
