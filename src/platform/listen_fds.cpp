// The service manager's hand-over of listening sockets, read from and
// written to its environment variables: pure text work.
#include "platform/listen_fds.hpp"

#include <charconv>
#include <climits>

namespace corvex::platform {

namespace {

constexpr std::size_t kMaxNameLength = 255;

// A plain decimal without sign or spaces, as the service manager writes it.
std::optional<long long> decimal(std::string_view text) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || stop != end || value < 0) return std::nullopt;
  return value;
}

std::vector<std::string> splitAt(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

Result<std::vector<ListenFd>> parseListenFds(const ListenVariables& variables, int ownPid) {
  if (!variables.pid || !variables.fds) return std::vector<ListenFd>{};
  const auto pid = decimal(*variables.pid);
  if (!pid) return Error{"LISTEN_PID is not a process id: \"" + *variables.pid + "\""};
  if (*pid != ownPid) return std::vector<ListenFd>{};
  const auto count = decimal(*variables.fds);
  if (!count || *count > INT_MAX - kFirstListenFd) {
    return Error{"LISTEN_FDS is not a count of descriptors: \"" + *variables.fds + "\""};
  }
  std::vector<std::string> names;
  if (variables.names) names = splitAt(*variables.names, ':');
  const bool named = names.size() == static_cast<std::size_t>(*count);
  std::vector<ListenFd> handed;
  for (int i = 0; i < *count; ++i) {
    std::string name = named ? names[i] : std::string();
    handed.push_back({kFirstListenFd + i, name.empty() ? "unknown" : std::move(name)});
  }
  return handed;
}

std::vector<int> parseDescriptorList(std::string_view text) {
  std::vector<int> fds;
  for (const std::string& item : splitAt(text, ',')) {
    const auto fd = decimal(item);
    if (fd && *fd <= INT_MAX) fds.push_back(static_cast<int>(*fd));
  }
  return fds;
}

std::string descriptorListText(const std::vector<int>& fds) {
  std::string text;
  for (const int fd : fds) text += (text.empty() ? "" : ",") + std::to_string(fd);
  return text;
}

std::string listenFdName(std::string_view name) {
  if (name.empty()) return "unknown";
  std::string out(name.substr(0, kMaxNameLength));
  for (char& c : out) {
    if (c < ' ' || c > '~' || c == ':') c = '_';
  }
  return out;
}

std::vector<std::string> listenEnvironment(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ":") + listenFdName(name);
  return {"LISTEN_FDS=" + std::to_string(names.size()), "LISTEN_FDNAMES=" + joined};
}

}  // namespace corvex::platform
