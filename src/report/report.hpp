// The report layer: its public headers, listed for the build.
#pragma once
