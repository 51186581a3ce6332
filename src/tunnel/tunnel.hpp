// The tunnel layer: its public headers, listed for the build.
#pragma once
