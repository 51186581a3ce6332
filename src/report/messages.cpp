// Labelled console messages (success, warning, abort) and their exit statuses.
#include "report/messages.hpp"

#include "core/ansi.hpp"
#include "platform/stdio.hpp"

namespace corvex::report {

namespace {

// What sets one kind of message apart. The colours are bare SGR parameters that formatMessage
// combines with others; the label includes its colon and space, which mirror() cuts off again.
struct Kind {
  std::string_view label;
  std::string_view labelColour;
  std::string_view textColour;
};

// Code 0 is tested before `fatal`, so a fatal call with code 0 is labelled SUCCESS, although
// emit() still ends the process.
Kind kindOf(bool fatal, int code) {
  if (code == 0) return {"SUCCESS: ", "38;5;22", "38;5;28"};
  if (fatal) return {"ABORTED: ", "38;5;124", "38;5;9"};
  return {"WARNING: ", "38;5;166", "38;5;208"};
}

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  // The search resumes behind the inserted text. The replacements used here contain `from`
  // themselves, so searching again from `at` would find the same placeholder forever.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Gives every %s, %d and %v its own colour, returning to the text colour after it.
std::string highlightPlaceholders(std::string_view format, std::string_view textColour) {
  std::string out(format);
  const std::string back = ansi::sgr(textColour);
  // The placeholder itself stays in place between the colours, for formatText to fill in later.
  replaceAll(out, "%s", ansi::sgr("38;5;32") + "%s" + back);
  replaceAll(out, "%d", ansi::sgr("38;5;36") + "%d" + back);
  replaceAll(out, "%v", ansi::sgr("38;5;2") + "%v" + back);
  return out;
}

// The nine spaces equal the length of each label ("WARNING: " has nine characters), so the error
// lines up under the message text.
std::string errorLine(const Error& err, bool mono) {
  if (mono) return "\n         Error: " + err.text + ".";
  const std::string red = ansi::sgr("38;5;196");
  return std::string(ansi::kReset) + "\n         " + ansi::paint("38;5;1;1", "Error: ") + red +
         err.text + red + ".";
}

[[noreturn]] void endProcess(int code) {
  platform::writeStdout("\n");
  platform::exitNow(code);
}

// Returns only for a non-fatal message; a fatal one is written first and then ends the process.
void emit(bool fatal, int code, bool mono, std::string_view format, FormatArgs args,
          const Status& err) {
  platform::writeStderr(formatMessage(fatal, code, mono, format, args, err));
  if (fatal) endProcess(code);
}

}  // namespace

std::string formatMessage(bool fatal, int code, bool mono, std::string_view format, FormatArgs args,
                          const Status& err) {
  const Kind kind = kindOf(fatal, code);
  // The error text is appended after formatting, so a percent sign in it is never taken for a
  // placeholder.
  const std::string suffix = err ? errorLine(*err, mono) : std::string();
  if (mono) {
    return std::string(kind.label) + formatText(format, args) + suffix + "\n";
  }
  // Colouring comes before the arguments go in; otherwise a "%s" inside an argument's value would
  // be coloured too.
  const std::string text = formatText(highlightPlaceholders(format, kind.textColour), args);
  // The label is bold through ";1"; the "0;" in front of the text colour ends that, as in
  // "38;5;166;1" followed by "0;38;5;208".
  return ansi::sgr(std::string(kind.labelColour) + ";1") + std::string(kind.label) +
         ansi::sgr("0;" + std::string(kind.textColour)) + text + suffix +
         std::string(ansi::kReset) + "\n";
}

std::string formatFailure(const Failure& failure, bool mono) {
  return formatMessage(true, failure.status, mono, failure.format,
                       FormatArgs(failure.args.data(), failure.args.size()), failure.error);
}

void OutputError(bool fatal, int code, bool mono, std::string_view format, FormatArgs args) {
  emit(fatal, code, mono, format, args, std::nullopt);
}

bool CheckError(const Status& err, bool fatal, int code, bool mono, std::string_view format,
                FormatArgs args) {
  if (!err) return false;
  emit(fatal, code, mono, format, args, err);
  return true;
}

Reporter Reporter::withTap(std::shared_ptr<const MessageTap> tap) const {
  Reporter tapped = *this;
  if (!tap_) {
    tapped.tap_ = std::move(tap);
    return tapped;
  }
  // Both hear every message, the earlier tap first.
  tapped.tap_ = std::make_shared<const MessageTap>(
      [earlier = tap_, later = std::move(tap)](std::string_view label, std::string_view text,
                                               bool fatal) {
        (*earlier)(label, text, fatal);
        (*later)(label, text, fatal);
      });
  return tapped;
}

// Hands the tap the uncoloured form whatever mono_ says. Successes, known by code 0, are left out.
void Reporter::mirror(bool fatal, int code, std::string_view format, FormatArgs args,
                      const Status& err) const {
  if (!tap_ || code == 0) return;
  std::string text = formatMessage(fatal, code, true, format, args, err);
  const std::string_view label = kindOf(fatal, code).label;  // "WARNING: "
  // Drops the label in front and the line feed at the end: "WARNING: x\n" has 11 characters, so 11
  // - 9 - 1 = 1 remains, the "x".
  text = text.substr(label.size(), text.size() - label.size() - 1);
  (*tap_)(label.substr(0, label.size() - 2), text, fatal);
}

void Reporter::success(std::string_view format, std::initializer_list<FormatArg> args) const {
  OutputError(false, 0, mono_, format, FormatArgs(args.begin(), args.size()));
}

// The -1 is no exit status here: being non-zero and not fatal, it selects the WARNING label and
// lets mirror() pass the message on.
void Reporter::warn(std::string_view format, std::initializer_list<FormatArg> args) const {
  mirror(false, -1, format, FormatArgs(args.begin(), args.size()), std::nullopt);
  OutputError(false, -1, mono_, format, FormatArgs(args.begin(), args.size()));
}

void Reporter::warn(const Error& err, std::string_view format,
                    std::initializer_list<FormatArg> args) const {
  mirror(false, -1, format, FormatArgs(args.begin(), args.size()), err);
  CheckError(err, false, -1, mono_, format, FormatArgs(args.begin(), args.size()));
}

void Reporter::warn(const Status& err, std::string_view format, FormatArgs args) const {
  mirror(false, -1, format, args, err);
  // CheckError prints nothing for an empty status, so a warning without an error has to go through
  // OutputError.
  if (err) {
    CheckError(*err, false, -1, mono_, format, args);
  } else {
    OutputError(false, -1, mono_, format, args);
  }
}

void Reporter::abort(int status, std::string_view format,
                     std::initializer_list<FormatArg> args) const {
  // The tap has to be served first, since the fatal report below does not return.
  mirror(true, status, format, FormatArgs(args.begin(), args.size()), std::nullopt);
  OutputError(true, status, mono_, format, FormatArgs(args.begin(), args.size()));
  endProcess(status);  // not reached: a fatal report ends the process
}

void Reporter::abort(const Error& err, int status, std::string_view format,
                     std::initializer_list<FormatArg> args) const {
  mirror(true, status, format, FormatArgs(args.begin(), args.size()), err);
  CheckError(err, true, status, mono_, format, FormatArgs(args.begin(), args.size()));
  endProcess(status);
}

void Reporter::abort(const Failure& failure) const {
  mirror(true, failure.status, failure.format, FormatArgs(failure.args.data(), failure.args.size()),
         failure.error);
  platform::writeStderr(formatFailure(failure, mono_));
  endProcess(failure.status);
}

void Reporter::report(const Notice& notice) const {
  const FormatArgs args(notice.args.data(), notice.args.size());
  if (notice.success) {
    OutputError(false, 0, mono_, notice.format, args);
  } else {
    warn(notice.error, notice.format, args);
  }
}

Notices Reporter::notices() const {
  // The sink holds its own copy of the reporter, tap included, so it stays usable after this one
  // is gone.
  return Notices([reporter = *this](const Notice& notice) { reporter.report(notice); });
}

}  // namespace corvex::report
