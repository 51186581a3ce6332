// The tls layer: its public headers, listed for the build.
#pragma once
