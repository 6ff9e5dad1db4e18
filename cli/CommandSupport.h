#pragma once
// What every command's parsing shares: the options they all have, the checks of option values and of
// addresses, and the one way a usage or input error leaves: a UsageError, said in one line, exit 2.

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An option's help text that ends with the default the program uses: "<text> (default 5)." The help
// says what the code does because it is made from the same value.
QString WithDefault(const char* text, int value);
QString WithDefault(const char* text, std::chrono::milliseconds seconds);

// A command's parser with the options common to all: --help, --verbose, and where the command has them
// --json and --boot.
class CommandParser {
public:
    struct Common {
        bool json = false;
        bool boot = false;
    };

    // `command`: its name in the table of commands, which gives the arguments its usage line shows.
    CommandParser(const char* command, const char* description, Common has);

    QCommandLineParser& Parser() { return parser_; }
    const QCommandLineParser& Parser() const { return parser_; }
    // Parses `arguments` (the command's name first). False when --help was asked for and written to `out`.
    // Throws UsageError for an unknown option or a missing value.
    bool Parse(const QStringList& arguments, std::FILE* out);

    bool Verbose() const { return parser_.isSet(verbose_); }
    bool Json() const { return parser_.isSet(json_); }
    bool Boot() const { return parser_.isSet(boot_); }

    // Seconds as a time-out, more than 0 (or 0 and more when `zeroAllowed`); the default when not given.
    std::chrono::milliseconds Seconds(const QCommandLineOption& option, std::chrono::milliseconds fallback,
                                      bool zeroAllowed = false) const;
    // A whole number of at least `least`; the default when not given.
    int Count(const QCommandLineOption& option, int fallback, int least) const;

    std::string HelpText() const;

private:
    QCommandLineParser parser_;
    std::string command_;
    std::string usage_;
    QCommandLineOption help_;
    QCommandLineOption verbose_;
    QCommandLineOption json_;
    QCommandLineOption boot_;
};
