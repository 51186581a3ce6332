// The metrics as Prometheus text (exposition format 0.0.4), built without I/O.
#include "observe/exposition.hpp"

#include <cstdio>
#include <cstdlib>

namespace corvex::observe {

namespace {

// Shortest round-trip form of a sample value.
std::string number(double value) {
  // 17 significant digits are enough for any double to read back the same, so this is the
  // fallback; its longest form, 24 characters, fits.
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  // Prefer the short form when it reads back the same.
  char shorter[32];
  // Tries one digit more each time: 0.25 does not survive one digit but does survive two, so
  // "0.25" is returned. A NaN equals nothing, itself included, and falls through to the long form.
  for (int precision = 1; precision < 17; ++precision) {
    std::snprintf(shorter, sizeof shorter, "%.*g", precision, value);
    if (std::strtod(shorter, nullptr) == value) return shorter;
  }
  return text;
}

// Counts skip the double overload because a double holds whole numbers exactly only up to 2^53;
// larger counts would lose digits.
std::string number(std::uint64_t value) { return std::to_string(value); }

class Text {
 public:
  // Must come before the family's samples. The help text is written as it stands, so it must hold
  // no line feed or backslash.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // `labels` is the part between the braces, already escaped.
  void sample(std::string_view name, const std::string& labels, const std::string& value) {
    // Without labels the braces are left out too, as for the process's own metrics.
    out_.append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(value).append("\n");
  }
  // Moves the text out, so it is the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Escapes the value here, so callers pass it raw; escaping it beforehand would double the
// backslashes. The key is not escaped and must be a valid label name.
std::string label(std::string_view key, std::string_view value) {
  return std::string(key) + "=\"" + escapeLabelValue(value) + "\"";
}

std::string tunnelLabel(const TunnelTotals& tunnel) { return label("tunnel", tunnel.name); }

// The loop over the tunnels is repeated inside each family, not the other way round, because the
// format wants all samples of one family in a single group after its header.
void connectionFamilies(Text& text, const std::vector<TunnelTotals>& tunnels) {
  text.family("corvex_tunnel_listening", "gauge", "1 while the tunnel's listener is open.");
  for (const auto& t : tunnels) {
    text.sample("corvex_tunnel_listening", tunnelLabel(t), t.listening ? "1" : "0");
  }
  text.family("corvex_connections_active", "gauge", "Accepted connections not yet ended.");
  for (const auto& t : tunnels) {
    text.sample("corvex_connections_active", tunnelLabel(t), number(t.active));
  }
  text.family("corvex_connections_total", "counter", "Ended connections by result.");
  for (const auto& t : tunnels) {
    // Results that are still zero are written as well, so each tunnel has all its series from the
    // first scrape and a rate can be taken from the first event.
    for (std::size_t o = 0; o < kOutcomeCount; ++o) {
      text.sample("corvex_connections_total",
                  tunnelLabel(t) + "," + label("result", outcomeName(static_cast<Outcome>(o))),
                  number(t.outcomes[o]));
    }
  }
  text.family("corvex_relayed_bytes_total", "counter",
              "Bytes relayed: up from client to backend, down from backend to client.");
  for (const auto& t : tunnels) {
    text.sample("corvex_relayed_bytes_total", tunnelLabel(t) + "," + label("direction", "up"),
                number(t.bytesUp));
    text.sample("corvex_relayed_bytes_total", tunnelLabel(t) + "," + label("direction", "down"),
                number(t.bytesDown));
  }
}

void tlsFamilies(Text& text, const std::vector<TunnelTotals>& tunnels) {
  text.family("corvex_tls_handshake_failures_total", "counter",
              "Failed TLS handshakes by side and reason class.");
  for (const auto& t : tunnels) {
    for (std::size_t side = 0; side < kTlsSideCount; ++side) {
      for (std::size_t c = 0; c < kFailureClassCount; ++c) {
        text.sample("corvex_tls_handshake_failures_total",
                    tunnelLabel(t) + "," + label("side", tlsSideName(static_cast<TlsSide>(side))) +
                        "," + label("reason", failureClassName(static_cast<FailureClass>(c))),
                    number(t.handshakeFailures[side][c]));
      }
    }
  }
  text.family("corvex_tls_handshakes_total", "counter",
              "Finished TLS handshakes with clients: full, or resuming an earlier session.");
  for (const auto& t : tunnels) {
    for (std::size_t r = 0; r < kResumptionCount; ++r) {
      text.sample(
          "corvex_tls_handshakes_total",
          tunnelLabel(t) + "," + label("session", resumptionName(static_cast<Resumption>(r))),
          number(t.clientHandshakes[r]));
    }
  }
  text.family("corvex_certificate_expiry_timestamp_seconds", "gauge",
              "End of validity of every loaded certificate, in Unix seconds.");
  for (const auto& t : tunnels) {
    for (const CertificateExpiry& cert : t.certificates) {
      text.sample("corvex_certificate_expiry_timestamp_seconds",
                  tunnelLabel(t) + "," + label("side", cert.side) + "," + label("file", cert.file),
                  std::to_string(cert.notAfter));
    }
  }
}

void dialFamily(Text& text, const std::vector<TunnelTotals>& tunnels) {
  text.family("corvex_backend_dial_duration_seconds", "histogram",
              "Time to connect to the backend, TLS handshake included.");
  for (const auto& t : tunnels) {
    // The counts must already be cumulative, as totals() leaves them: each "le" bucket includes
    // all the shorter dials.
    for (std::size_t b = 0; b < kDialBuckets.size(); ++b) {
      text.sample("corvex_backend_dial_duration_seconds_bucket",
                  tunnelLabel(t) + "," + label("le", number(kDialBuckets[b])),
                  number(t.dialBuckets[b]));
    }
    // The +Inf bucket takes the count of all dials, which also covers those above the last bound.
    // Dials of 2 ms, 3 ms and 7 s give 2 in the 5 s bucket and 3 here, the same as the _count
    // sample below.
    text.sample("corvex_backend_dial_duration_seconds_bucket",
                tunnelLabel(t) + "," + label("le", "+Inf"), number(t.dials));
    text.sample("corvex_backend_dial_duration_seconds_sum", tunnelLabel(t), number(t.dialSeconds));
    text.sample("corvex_backend_dial_duration_seconds_count", tunnelLabel(t), number(t.dials));
  }
}

void processFamilies(Text& text, const ProcessFacts& process) {
  text.family("corvex_build_info", "gauge", "The running build; always 1.");
  text.sample("corvex_build_info",
              label("version", process.version) + "," + label("build", process.build), "1");
  text.family("corvex_draining", "gauge",
              "1 from the start of a drain: listeners closed, live relays finishing.");
  text.sample("corvex_draining", "", process.draining ? "1" : "0");
  if (process.logDroppedLines) {
    text.family("corvex_log_dropped_lines_total", "counter",
                "Connection log lines lost because the writer fell behind.");
    text.sample("corvex_log_dropped_lines_total", "", number(*process.logDroppedLines));
  }
  text.family("process_start_time_seconds", "gauge", "Start time of the process, Unix seconds.");
  text.sample("process_start_time_seconds", "", number(process.startTime));
  text.family("process_open_fds", "gauge", "Open file descriptors.");
  text.sample("process_open_fds", "", number(process.openDescriptors));
  text.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  text.sample("process_resident_memory_bytes", "", number(process.residentBytes));
}

}  // namespace

// One pass over the input, so a backslash added for an escape is never escaped again. Other bytes,
// UTF-8 included, pass unchanged.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The caller must have set `listening` in each TunnelTotals; totals() leaves it false, which would
// be reported as 0.
std::string renderMetrics(const std::vector<TunnelTotals>& tunnels, const ProcessFacts& process) {
  Text text;
  connectionFamilies(text, tunnels);
  tlsFamilies(text, tunnels);
  dialFamily(text, tunnels);
  processFamilies(text, process);
  return text.take();
}

}  // namespace corvex::observe
