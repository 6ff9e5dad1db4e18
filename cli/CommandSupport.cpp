/*
 * Builds the parser that each command shares and turns option text into checked values. A command
 * constructs a CommandParser, adds its own options to the Qt parser inside, calls Parse, and only
 * then asks for values, since Qt has nothing to report before parsing. Seconds and Count return
 * the caller's fallback unchanged when the option was not given. Bad input leaves as a UsageError
 * whose line names the option or the command.
 */
#include "cli/CommandSupport.h"

#include <cmath>

#include "cli/CommandTable.h"
#include "engine/Wording.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// The text comes without its closing full stop, which is added after the bracket: "Collect answers
// for this long" with "2" becomes "Collect answers for this long (default 2)."
QString DefaultSaid(const char* text, const std::string& value) {
    return QString::fromUtf8(text) + u" (default "_s + QString::fromStdString(value) + u")."_s;
}

}  // namespace

QString WithDefault(const char* text, int value) {
    return DefaultSaid(text, std::to_string(value));
}

QString WithDefault(const char* text, std::chrono::milliseconds seconds) {
    return DefaultSaid(text, SecondsNumber(seconds));
}

// The name must stand in the table of commands, as the entry found is dereferenced at once for its
// arguments.
CommandParser::CommandParser(const char* command, const char* description, Common has)
    : command_(command),
      usage_(FindCommand(command)->arguments),
      help_(QStringList{u"h"_s, u"help"_s}, u"Show this help."_s),
      verbose_(u"verbose"_s,
               u"Every line sent and received, with the unit's address and a time, on standard error."_s),
      json_(u"json"_s, u"JSON Lines on standard output: one object per line."_s),
      boot_(u"boot"_s, u"Talk to units running their boot loader."_s) {
    parser_.setApplicationDescription(QString::fromUtf8(description));
    parser_.addOption(help_);
    parser_.addOption(verbose_);
    // A command without JSON or boot mode leaves the option unregistered, so parsing refuses it as
    // unknown instead of ignoring it.
    if (has.json) parser_.addOption(json_);
    if (has.boot) parser_.addOption(boot_);
}

std::string CommandParser::HelpText() const {
    // Qt's usage line names the program by its file; ours shows the command and its arguments.
    std::string text = parser_.helpText().toStdString();
    // Only the first line is replaced. The newline itself stays at the head of the rest, so the
    // layout below it is kept.
    const std::size_t firstLineEnd = text.find('\n');
    return "Usage: varnel " + command_ + " [options] " + usage_ + text.substr(firstLineEnd);
}

bool CommandParser::Parse(const QStringList& arguments, std::FILE* out) {
    // parse() is used because Qt's process() would print the error and exit by itself. An unknown
    // option is refused even when --help stands beside it.
    if (!parser_.parse(arguments)) {
        throw UsageError(parser_.errorText().toStdString() + " (see varnel " + command_ + " --help)");
    }
    if (parser_.isSet(help_)) {
        const std::string text = HelpText();
        std::fwrite(text.data(), 1, text.size(), out);
        return false;
    }
    return true;
}

std::chrono::milliseconds CommandParser::Seconds(const QCommandLineOption& option,
                                                 std::chrono::milliseconds fallback, bool zeroAllowed) const {
    if (!parser_.isSet(option)) return fallback;
    const QString text = parser_.value(option);
    bool number = false;
    const double seconds = text.toDouble(&number);
    const std::string name = "--" + option.names().constFirst().toStdString();
    // A day is far longer than any unit takes, and keeps the milliseconds well inside a timer's range.
    constexpr int kLongest = 86400;
    if (!number || !std::isfinite(seconds) || seconds < 0 || (seconds == 0 && !zeroAllowed) ||
        seconds > kLongest)
        throw UsageError(name + " takes a number of seconds " +
                         (zeroAllowed ? "from 0 to " : "above 0 up to ") + std::to_string(kLongest) +
                         " (a day), not '" + text.toStdString() + "'");
    const auto milliseconds = static_cast<std::int64_t>(std::llround(seconds * 1000));
    // A positive time must not round down to none: 0.0004 gives 0 milliseconds and is raised to 1,
    // while 1.5 gives 1500.
    return std::chrono::milliseconds(milliseconds == 0 && !zeroAllowed ? 1 : milliseconds);
}

int CommandParser::Count(const QCommandLineOption& option, int fallback, int least) const {
    if (!parser_.isSet(option)) return fallback;
    const QString text = parser_.value(option);
    bool number = false;
    const int count = text.toInt(&number);
    // toInt() also fails for a fraction or a number too large for an int, so "2.5" is refused like
    // a count below the least.
    if (!number || count < least)
        throw UsageError("--" + option.names().constFirst().toStdString() +
                         " takes a whole number of at least " + std::to_string(least) + ", not '" +
                         text.toStdString() + "'");
    return count;
}
