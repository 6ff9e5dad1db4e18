#include "cli/CommandSupport.h"

#include <cmath>
#include <set>
#include <utility>

#include "discovery/InterfaceList.h"

using namespace Qt::Literals::StringLiterals;

CommandParser::CommandParser(const char* command, const char* description, const char* usage, Common has)
    : command_(command),
      usage_(usage),
      help_(QStringList{u"h"_s, u"help"_s}, u"Show this help."_s),
      verbose_(u"verbose"_s,
               u"Every line sent and received, with the unit's address and a time, on standard error."_s),
      json_(u"json"_s, u"JSON Lines on standard output: one object per line."_s),
      boot_(u"boot"_s, u"Talk to units running their boot loader."_s) {
    parser_.setApplicationDescription(QString::fromUtf8(description));
    parser_.addOption(help_);
    parser_.addOption(verbose_);
    if (has.json) parser_.addOption(json_);
    if (has.boot) parser_.addOption(boot_);
}

std::string CommandParser::HelpText() const {
    // Qt's usage line names the program by its file; ours shows the command and its arguments.
    std::string text = parser_.helpText().toStdString();
    const std::size_t firstLineEnd = text.find('\n');
    return "Usage: varnel " + command_ + " [options] " + usage_ + text.substr(firstLineEnd);
}

bool CommandParser::Parse(const QStringList& arguments, std::FILE* out) {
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
    if (!number || !std::isfinite(seconds) || seconds < 0 || (seconds == 0 && !zeroAllowed) ||
        seconds > 86400)
        throw UsageError(name + " takes a number of seconds" + (zeroAllowed ? "" : " above 0") + ", not '" +
                         text.toStdString() + "'");
    const auto milliseconds = static_cast<std::int64_t>(std::llround(seconds * 1000));
    return std::chrono::milliseconds(milliseconds == 0 && !zeroAllowed ? 1 : milliseconds);
}

int CommandParser::Count(const QCommandLineOption& option, int fallback, int least) const {
    if (!parser_.isSet(option)) return fallback;
    const QString text = parser_.value(option);
    bool number = false;
    const int count = text.toInt(&number);
    if (!number || count < least)
        throw UsageError("--" + option.names().constFirst().toStdString() +
                         " takes a whole number of at least " + std::to_string(least) + ", not '" +
                         text.toStdString() + "'");
    return count;
}

namespace {

std::string Canonical(const std::string& text) {
    const auto address = ParseDottedText(text);
    if (!address) throw UsageError("not an IPv4 address: '" + text + "' (give dotted text, like 10.0.0.7)");
    return DottedText(*address);
}

std::vector<std::string> AddressesFrom(std::FILE* in) {
    std::vector<std::string> addresses;
    std::string line;
    const auto take = [&] {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Blanks around the address are the way people write lists; inside the field they are not.
        std::string first = line.substr(0, line.find('\t'));
        const std::size_t begin = first.find_first_not_of(' ');
        if (begin != std::string::npos)
            addresses.push_back(Canonical(first.substr(begin, first.find_last_not_of(' ') + 1 - begin)));
        line.clear();
    };
    for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
        if (c == '\n')
            take();
        else
            line += static_cast<char>(c);
    }
    take();
    return addresses;
}

}  // namespace

std::vector<std::string> ReadAddresses(const QStringList& texts, std::FILE* in) {
    std::vector<std::string> given;
    bool readInput = false;
    for (const QString& text : texts) {
        if (text == u"-"_s) {
            if (std::exchange(readInput, true))
                throw UsageError("'-' may stand only once among the addresses");
            for (std::string& address : AddressesFrom(in)) given.push_back(std::move(address));
        } else {
            given.push_back(Canonical(text.toStdString()));
        }
    }
    std::vector<std::string> addresses;
    std::set<std::string> seen;
    for (std::string& address : given)
        if (seen.insert(address).second) addresses.push_back(std::move(address));
    if (addresses.empty()) throw UsageError(readInput ? "no address on standard input" : "no address given");
    return addresses;
}
