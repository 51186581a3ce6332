// The build number shown in the version banner, taken from revision tags.
#pragma once

#include <string_view>

namespace corvex::present {

/// Raises `buildNumber` to the revision number of `tag` ("$Rev: 6137 $")
/// when that is higher. A tag without ":" or whose number part is not a
/// decimal integer in range counts as 0 and changes nothing.
void GetBuild(std::string_view tag, int& buildNumber);

/// The highest revision number among the program's revision tags.
int buildNumber();

}  // namespace corvex::present
