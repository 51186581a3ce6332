// The usage text of --help and the version banner.
#include "present/usage.hpp"

#include <string_view>

#include "config/host_dirs.hpp"
#include "core/format.hpp"
#include "platform/stdio.hpp"
#include "present/version.hpp"

namespace corvex::present {

namespace {

std::string option(std::string_view name) { return "\33[31m" + std::string(name) + "\33[0m"; }

std::string configOption() {
  return option("--config") + "\33[38;5;28m=\33[0m<\33[35mCONFIG_FILE\33[0m>";
}

const std::string kProgramName = "\33[0;34;1mcorvex\33[0m";

// The directory text is copied as it is, never read as a format.
std::string directoryLine(const Result<std::string>& execDir) {
  if (!execDir) {
    return "      - \33[38;5;27mcorvex.json\33[0m in the directory where the command is located\n";
  }
  return "      - \33[38;5;27m" + *execDir +
         "/corvex.json\33[0m\n        (directory where the command is located)\n";
}

std::string locationBlock(const std::string& directoryLine) {
  return "     Specify a configuration file. By default, it uses the following files in order:\n" +
         directoryLine + "      - \33[38;5;27m~/corvex.json\33[0m\n\n";
}

// One option line with its description below it.
std::string entry(const std::string& optionText, std::string_view description) {
  return "   " + optionText + "\n" + std::string(description);
}

std::string heading(std::string_view number, std::string_view rest) {
  return "\33[1m" + std::string(number) + ". " + kProgramName + " " + std::string(rest) + "\n\n";
}

std::string bracketed(std::string_view name) { return "[" + option(name) + "]"; }

constexpr std::string_view kMonoDescription = "     Disable to colorize the output.\n\n";

}  // namespace

std::string_view versionNumber() { return kVersion; }

std::string versionText(bool mono, int buildNumber) {
  if (mono) return formatText("\nCorvex (version %s, build %d)\n", {kVersion, buildNumber});
  return formatText(
      "\n\33[38;5;13;1mCorvex \33[0m(version \33[38;5;27m%s\33[0m, build \33[38;5;33m%d\33[0m)\n",
      {kVersion, buildNumber});
}

std::string usageText(const Result<std::string>& execDir) {
  const std::string location = locationBlock(directoryLine(execDir));
  const std::string config = configOption();
  std::string out = "\33[1mUsage:\33[0m\n\n";

  out += heading("1", config + " " + bracketed("--mono") + " " + bracketed("--foreground") + " " +
                          bracketed("--show-pid") + " " + bracketed("--daemon"));
  out += "   Run as daemon service.\n\n";
  out += entry(config, location);
  out += entry(option("--foreground"),
               "     Running in the foreground, don't create fork process.\n\n");
  out += entry(option("--show-pid"), "     Display process ID.\n\n");
  out += entry(option("--mono"), kMonoDescription);
  out += entry(option("--daemon"),
               "     Create fork process with configured user and group (internal used).\n\n");

  out += heading("2", option("--showcfg") + " " + "[" + config + "] " + bracketed("--passphrase") +
                          " " + bracketed("--mono"));
  out += "   Display current configuration.\n\n";
  out += entry(option("--showcfg"), "     Show current configuration.\n\n");
  out += entry(config, location);
  out += entry(option("--passphrase"),
               "     Whether to display pass phrase when displaying configuration.\n\n");
  out += entry(option("--mono"), kMonoDescription);

  out += heading("3", option("--help"));
  out += "   Display usage.\n\n";
  out += entry(option("--help"), "     Display the usage.\n\n");

  out += heading("4", option("--version") + " " + bracketed("--mono"));
  out += "   Display version information.\n\n";
  out += entry(option("--version"), "      Display version information.\n\n");
  out += entry(option("--mono"), kMonoDescription);
  return out;
}

void showVersion(bool mono, int buildNumber) {
  platform::writeStdout(versionText(mono, buildNumber));
}

void showUsage(const std::string& program) {
  platform::writeStdout(usageText(config::ExecDir(program)));
}

}  // namespace corvex::present
