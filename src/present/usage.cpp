// The usage text of --help and the version banner.
#include "present/usage.hpp"

#include <string_view>

#include "config/host_dirs.hpp"
#include "core/ansi.hpp"
#include "core/format.hpp"
#include "platform/stdio.hpp"
#include "present/version.hpp"

namespace corvex::present {

namespace {

std::string option(std::string_view name) { return ansi::paint("31", name); }

// Reads as --config=<CONFIG_FILE> once the colours are taken away. The angle brackets stay
// unpainted.
std::string configOption() {
  return option("--config") + ansi::paint("38;5;28", "=") + "<" + ansi::paint("35", "CONFIG_FILE") +
         ">";
}

// Starts its colour with 0, which clears attributes set before it; heading() relies on this to end
// its bold.
const std::string kProgramName = ansi::paint("0;34;1", "corvex");

// The directory text is copied as it is, never read as a format.
std::string directoryLine(const Result<std::string>& execDir) {
  // Without a known directory the help describes the place in words instead of failing. With
  // "/opt/app" it shows "/opt/app/corvex.json" and explains the directory on a second line.
  if (!execDir) {
    return "      - " + ansi::paint(ansi::kBlue, "corvex.json") +
           " in the directory where the command is located\n";
  }
  return "      - " + ansi::paint(ansi::kBlue, *execDir + "/corvex.json") +
         "\n        (directory where the command is located)\n";
}

// The parameter hides the function of the same name, so the caller builds the line first. The
// order shown is the command's directory, then the home directory.
std::string locationBlock(const std::string& directoryLine) {
  return "     Specify a configuration file. By default, it uses the following files in order:\n" +
         directoryLine + "      - " + ansi::paint(ansi::kBlue, "~/corvex.json") + "\n\n";
}

// One option line with its description below it.
std::string entry(const std::string& optionText, std::string_view description) {
  // The description brings its own indentation and closing blank line; nothing is added after it.
  return "   " + optionText + "\n" + std::string(description);
}

// Bold is switched on without a reset of its own: it covers the number and the dot, and the
// program name's colour then clears it.
std::string heading(std::string_view number, std::string_view rest) {
  return ansi::sgr(ansi::kBold) + std::string(number) + ". " + kProgramName + " " +
         std::string(rest) + "\n\n";
}

// Square brackets mark an option that may be left out, as in [--mono].
std::string bracketed(std::string_view name) { return "[" + option(name) + "]"; }

// Shared by the three sections that accept --mono, so that their wording stays the same.
constexpr std::string_view kMonoDescription = "     Disable to colorize the output.\n\n";

}  // namespace

std::string_view versionNumber() { return kVersion; }

std::string versionText(bool mono, int buildNumber) {
  if (mono) return formatText("\nCorvex (version %s, build %d)\n", {kVersion, buildNumber});
  // The placeholders are painted before formatting, so the colour sequences become part of the
  // format string. That works because the fixed texts and colour codes contain no percent sign of
  // their own.
  const std::string format = "\n" + ansi::paint(ansi::kBoldMagenta, "Corvex ") + "(version " +
                             ansi::paint(ansi::kBlue, "%s") + ", build " +
                             ansi::paint("38;5;33", "%d") + ")\n";
  return formatText(format, {kVersion, buildNumber});
}

// Built by joining strings and not by a format, so a percent sign in the directory's path is shown
// as it is. There is no plain variant: the help is coloured whatever other options were given.
std::string usageText(const Result<std::string>& execDir) {
  // The location block and the --config text appear in both section 1 and section 2, so each is
  // built once.
  const std::string location = locationBlock(directoryLine(execDir));
  const std::string config = configOption();
  std::string out = ansi::paint(ansi::kBold, "Usage:") + "\n\n";

  // Each section has a numbered synopsis, a one-line purpose and then an entry for its options. An
  // option added to a synopsis needs its entry below as well.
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

  // The brackets around the --config text are added by hand because it is already painted;
  // bracketed() would colour it a second time.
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

std::string pidLine(int pid, bool mono) {
  if (mono) return formatText("\nCorvex PID: %d\n", {pid});
  // The same technique as in versionText: the number's placeholder is painted first and filled in
  // afterwards.
  const std::string format = "\n" + ansi::paint(ansi::kBoldBlue, "Corvex PID: ") +
                             ansi::paint(ansi::kMagenta, "%d") + "\n";
  return formatText(format, {pid});
}

void showVersion(bool mono, int buildNumber) {
  platform::writeStdout(versionText(mono, buildNumber));
}

void showUsage(const std::string& program) {
  // The result of ExecDir is passed on unchecked, since directoryLine handles both outcomes; a
  // failed lookup therefore does not keep the help from being shown.
  platform::writeStdout(usageText(config::ExecDir(program)));
}

}  // namespace corvex::present
