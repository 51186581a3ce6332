/*
 * Packs a format, its arguments and an optional error into a Notice and runs the sink on the
 * calling thread before returning. The format stays unfilled, so combining it with the arguments
 * is left to the sink.
 */
#include "core/notice.hpp"

#include <utility>

namespace corvex {

void Notices::hand(const Notice& notice) const {
  if (sink_ != nullptr) (*sink_)(notice);
}

void Notices::handAll(const std::vector<Notice>& notices) const {
  for (const Notice& notice : notices) hand(notice);
}

void Notices::warn(std::string format, std::initializer_list<FormatArg> args) const {
  hand(Notice{std::move(format), args, std::nullopt});
}

void Notices::warn(const Status& error, std::string format,
                   std::initializer_list<FormatArg> args) const {
  hand(Notice{std::move(format), args, error});
}

void Notices::success(std::string format, std::initializer_list<FormatArg> args) const {
  hand(Notice{std::move(format), args, std::nullopt, true});
}

}  // namespace corvex
