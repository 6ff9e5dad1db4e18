// The manual page, the README and the Ansible role against the built program: every command's options in
// the manual are exactly those its --help lists, and every default the manual, the README or the role
// states is the one --help states, which the program makes from the values it runs with.

#include <QProcess>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CommandTable.h"
#include "cli/Environment.h"
#include "tests/cli/VarnelRun.h"
#include "tests/support/Wait.h"

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;
using testsupport::SplitLines;
using testsupport::WaitUntil;

namespace {

using Options = std::set<std::string>;

// The program's table of commands.
const std::vector<std::string> kCommands = [] {
    std::vector<std::string> names;
    for (const CommandEntry& entry : VarnelCommands()) names.emplace_back(entry.name);
    return names;
}();

std::string ReadFile(const char* path) {
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Every long option a piece of text names: "--final-timeout", also as roff writes it ("\-\-final\-timeout").
Options OptionsIn(std::string text) {
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    Options options;
    static const std::regex kOption("--[a-z0-9][a-z0-9-]*");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kOption); it != std::sregex_iterator();
         ++it)
        options.insert(it->str());
    return options;
}

// "16" from "Default: 16" or "(default 16)": a whole number or one with a fraction.
std::optional<std::string> DefaultIn(const std::string& text, const std::regex& pattern) {
    std::smatch match;
    if (!std::regex_search(text, match, pattern)) return std::nullopt;
    return match[1].str();
}

// What the manual page's source says of the command line.
struct Manual {
    std::map<std::string, Options> synopsis;  // each command's options, over all its forms
    Options everyCommand;  // the forms "varnel [--verbose] command ..." and "varnel command --help"
    Options program;       // the forms without a command: the program's own options
    struct Entry {
        std::set<std::string> commands;  // empty: not confined to some commands
        std::optional<std::string> defaultValue;
    };
    std::map<std::string, Entry> entries;  // the OPTIONS section, by option
};

std::vector<std::string> Section(const std::vector<std::string>& lines, const std::string& name) {
    std::vector<std::string> section;
    bool in = false;
    for (const std::string& line : lines) {
        if (line.starts_with(".SH "))
            in = line == ".SH " + name;
        else if (in)
            section.push_back(line);
    }
    return section;
}

Manual ReadManual() {
    const std::vector<std::string> lines = SplitLines(ReadFile(VARNEL_MANUAL_PATH));
    Manual manual;

    // The synopsis is a list of forms, one after each .PP or .br, each beginning ".B varnel ...".
    std::vector<std::vector<std::string>> forms(1);
    for (const std::string& line : Section(lines, "SYNOPSIS")) {
        if (line == ".PP" || line == ".br")
            forms.emplace_back();
        else
            forms.back().push_back(line);
    }
    for (const auto& form : forms) {
        if (form.empty()) continue;
        std::string text;
        for (const std::string& line : form) text += line + "\n";
        std::smatch head;
        const std::string first = form.front();
        if (std::regex_search(first, head, std::regex(R"(^\.B varnel ([a-z]+))")) &&
            std::find(kCommands.begin(), kCommands.end(), head[1].str()) != kCommands.end()) {
            manual.synopsis[head[1].str()].merge(OptionsIn(text));
            continue;
        }
        const Options options = OptionsIn(text);
        manual.program.insert(options.begin(), options.end());
        if (std::find(form.begin(), form.end(), ".I command") != form.end())
            manual.everyCommand.insert(options.begin(), options.end());
    }

    // Each entry: ".TP", the option (".BI \-\-wait \" seconds\""), "(discover)" when it is some commands'
    // only, its text.
    static const std::regex kManualDefault(R"(Default: ([0-9]+(?:\.[0-9]+)?))");
    const std::vector<std::string> options = Section(lines, "OPTIONS");
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i] != ".TP" || i + 1 >= options.size()) continue;
        const Options named = OptionsIn(options[i + 1]);
        EXPECT_EQ(named.size(), 1u) << "an entry names one option: " << options[i + 1];
        if (named.empty()) continue;
        Manual::Entry entry;
        std::size_t j = i + 2;
        if (j < options.size() && options[j].starts_with(".RB ( ")) {
            for (const std::string& command : kCommands)
                if (std::regex_search(options[j], std::regex("\\b" + command + "\\b")))
                    entry.commands.insert(command);
            ++j;
        }
        std::string body;
        for (; j < options.size() && options[j] != ".TP" && options[j] != ".PP"; ++j)
            body += options[j] + "\n";
        entry.defaultValue = DefaultIn(body, kManualDefault);
        const bool added = manual.entries.emplace(*named.begin(), entry).second;
        EXPECT_TRUE(added) << *named.begin() << " has two entries";
    }
    return manual;
}

const Manual& TheManual() {
    static const Manual manual = ReadManual();
    return manual;
}

// What the built program prints for `arguments`.
std::string Printed(const QStringList& arguments) {
    QProcess varnel;
    varnel.start(QStringLiteral(VARNEL_PATH), arguments);
    EXPECT_TRUE(varnel.waitForStarted());
    EXPECT_TRUE(WaitUntil([&] { return varnel.state() == QProcess::NotRunning; }, 30s));
    EXPECT_EQ(varnel.exitCode(), 0) << arguments.join(u' ').toStdString();
    return varnel.readAllStandardOutput().toStdString();
}

// The options of a help text's "Options:" section and what each says, its wrapped lines joined.
std::map<std::string, std::string> HelpOptions(const std::string& help) {
    std::map<std::string, std::string> options;
    static const std::regex kOptionLine(R"(^  (-[^ ,]+(?:, -[^ ,]+)*)(?: <[^>]+>)?  +(.*)$)");
    static const std::regex kMore(R"(^ {4,}(\S.*)$)");
    bool in = false;
    std::string* last = nullptr;
    for (const std::string& line : SplitLines(help)) {
        std::smatch match;
        if (line == "Options:") {
            in = true;
        } else if (!in) {
            continue;
        } else if (std::regex_match(line, match, kOptionLine)) {
            const Options names = OptionsIn(match[1].str());
            EXPECT_EQ(names.size(), 1u) << line;
            if (names.empty()) continue;
            last = &options[*names.begin()];
            *last = match[2].str();
        } else if (last && std::regex_match(line, match, kMore)) {
            last->append(" ").append(match[1].first, match[1].second);
        } else {
            in = false;
            last = nullptr;
        }
    }
    return options;
}

// The options `varnel --help` shows beside each command in its list of commands.
std::map<std::string, Options> ProgramHelpCommands(const std::string& help) {
    std::map<std::string, Options> commands;
    static const std::regex kCommandLine(R"(^  ([a-z]+) (.*)$)");
    bool in = false;
    Options* current = nullptr;
    for (const std::string& line : SplitLines(help)) {
        std::smatch match;
        if (line == "Commands:") {
            in = true;
        } else if (!in) {
            continue;
        } else if (line.empty()) {
            break;
        } else if (std::regex_match(line, match, kCommandLine)) {
            current = &commands[match[1].str()];
            current->merge(OptionsIn(match[2].str()));
        } else if (current) {
            current->merge(OptionsIn(line));
        }
    }
    return commands;
}

Options Names(const std::map<std::string, std::string>& options) {
    Options names;
    for (const auto& [name, text] : options) names.insert(name);
    return names;
}

const std::regex kHelpDefault(R"(\(default ([0-9]+(?:\.[0-9]+)?)\))");

class VarnelManual : public ::testing::TestWithParam<std::string> {};

TEST_P(VarnelManual, ListsTheOptionsHelpListsWithTheSameDefaults) {
    const Manual& manual = TheManual();
    const std::string& command = GetParam();
    ASSERT_TRUE(manual.synopsis.contains(command)) << "the synopsis has no form of " << command;
    Options listed = manual.synopsis.at(command);
    listed.insert(manual.everyCommand.begin(), manual.everyCommand.end());

    const auto help = HelpOptions(Printed({QString::fromStdString(command), u"--help"_s}));
    EXPECT_EQ(listed, Names(help)) << "the manual's synopsis of " << command << ", then its --help";

    for (const auto& [option, text] : help) {
        const auto entry = manual.entries.find(option);
        if (entry == manual.entries.end()) continue;  // the check of entries against the synopsis says it
        const auto& [commands, manualDefault] = entry->second;
        EXPECT_TRUE(commands.empty() || commands.contains(command))
            << "the manual does not give " << option << " to " << command;
        EXPECT_EQ(manualDefault, DefaultIn(text, kHelpDefault))
            << command << " " << option << ": the manual's default, then --help's: " << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, VarnelManual, ::testing::ValuesIn(kCommands),
                         [](const auto& name) { return name.param; });

// An option described but in no form of the synopsis, or in a form but not described, or described as
// some commands' while other commands' forms have it, is a manual at odds with itself.
TEST(VarnelManualPage, DescribesEveryOptionOfTheSynopsisForTheCommandsThatHaveIt) {
    const Manual& manual = TheManual();
    Options inSynopsis = manual.program;
    for (const auto& [command, options] : manual.synopsis) inSynopsis.insert(options.begin(), options.end());
    Options described;
    for (const auto& [option, entry] : manual.entries) {
        described.insert(option);
        if (entry.commands.empty()) continue;
        std::set<std::string> having;
        for (const auto& [command, options] : manual.synopsis)
            if (options.contains(option)) having.insert(command);
        EXPECT_EQ(entry.commands, having) << option << ": the commands its entry names, then its forms'";
    }
    EXPECT_EQ(described, inSynopsis) << "the options described, then the options in the synopsis";
}

// `varnel --help` lists its own options, as the manual's synopsis does, and the commands of the program's
// table, each of which has a form in the synopsis (whose options the test above holds to the command's
// own --help).
TEST(VarnelManualPage, SynopsisHasTheProgramsOptionsAndCommands) {
    const Manual& manual = TheManual();
    const std::string help = Printed({u"--help"_s});
    EXPECT_EQ(manual.program, Names(HelpOptions(help)));
    std::set<std::string> listed;
    for (const auto& [command, options] : ProgramHelpCommands(help)) listed.insert(command);
    EXPECT_EQ(listed, std::set<std::string>(kCommands.begin(), kCommands.end())) << help;
    for (const std::string& command : kCommands) EXPECT_TRUE(manual.synopsis.contains(command)) << command;
}

// The Ansible role takes exit code 2, and only 2, for a run refused before any unit was contacted: the
// program gives 2 for nothing else (a late bad address is 4, a fault of its own 70).
TEST(VarnelAnsibleRole, ReadsTheRefusalExitCodeTheProgramGives) {
    const std::string vars = ReadFile(VARNEL_ROLE_VARS_PATH);
    const std::regex refusal(
        R"(varnel_fleet_upload\.rc == ([0-9]+) %\}varnel refused the run before contacting any unit)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(vars, match, refusal)) << "the role no longer names the refusal";
    EXPECT_EQ(match[1].str(), std::to_string(kExitUsage));
    EXPECT_NE(kExitLateInput, kExitUsage);
    EXPECT_NE(kExitInternal, kExitUsage);
}

// The README's "`--timeout` (5 s)": the default --help states, of every command that has the option.
TEST(VarnelReadme, StatesTheDefaultsHelpStates) {
    const std::string readme = ReadFile(VARNEL_README_PATH);
    std::map<std::string, std::map<std::string, std::string>> help;
    for (const std::string& command : kCommands)
        help[command] = HelpOptions(Printed({QString::fromStdString(command), u"--help"_s}));
    static const std::regex kStated(R"(`(--[a-z-]+)`\s+\(([0-9]+(?:\.[0-9]+)?) s\))");
    int stated = 0;
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), kStated); it != std::sregex_iterator();
         ++it, ++stated) {
        const std::string option = (*it)[1];
        const std::string value = (*it)[2];
        int having = 0;
        for (const auto& [command, options] : help) {
            const auto found = options.find(option);
            if (found == options.end()) continue;
            ++having;
            EXPECT_EQ(DefaultIn(found->second, kHelpDefault), value) << command << " " << option;
        }
        EXPECT_GT(having, 0) << "the README states a default of " << option << ", which no command has";
    }
    EXPECT_GT(stated, 0) << "the README's defaults are no longer written as `--option` (N s)";
}

// The role passes these to varnel on every run: its defaults are meant to be varnel's own.
TEST(VarnelAnsibleRole, DefaultsAreThoseHelpStates) {
    const std::string defaults = ReadFile(VARNEL_ROLE_DEFAULTS_PATH);
    const struct {
        const char* variable;
        const char* command;
        const char* option;
    } passed[] = {{"varnel_discover_wait", "discover", "--wait"},
                  {"varnel_parallel", "upload", "--parallel"},
                  {"varnel_timeout", "upload", "--timeout"}};
    for (const auto& [variable, command, option] : passed) {
        std::smatch match;
        const std::regex line("(?:^|\n)" + std::string(variable) + ": ([0-9.]+)\n");
        ASSERT_TRUE(std::regex_search(defaults, match, line)) << variable;
        const auto help = HelpOptions(Printed({QString::fromUtf8(command), u"--help"_s}));
        ASSERT_TRUE(help.contains(option)) << command << " " << option;
        EXPECT_EQ(DefaultIn(help.at(option), kHelpDefault), match[1].str()) << variable;
    }
}

// The simulated unit's manual page and the README's table of its options: exactly the options its --help
// lists (Qt's own --help and --help-all aside), each default the manual states the one --help states.
TEST(VarnelSimManual, ListsTheOptionsHelpListsWithTheSameDefaults) {
    QProcess sim;
    sim.start(QStringLiteral(VARNEL_SIM_PATH), {u"--help"_s});
    ASSERT_TRUE(sim.waitForStarted());
    ASSERT_TRUE(WaitUntil([&] { return sim.state() == QProcess::NotRunning; }, 30s));
    auto help = HelpOptions(sim.readAllStandardOutput().toStdString());
    help.erase("--help-all");

    const std::vector<std::string> page = SplitLines(ReadFile(VARNEL_SIM_MANUAL_PATH));
    const std::vector<std::string> options = Section(page, "OPTIONS");
    std::map<std::string, std::optional<std::string>> described;
    static const std::regex kManualDefault(R"(\(default ([0-9]+(?:\.[0-9]+)?)\))");
    static const std::regex kSimHelpDefault(R"([(;] ?default ([0-9]+(?:\.[0-9]+)?)\))");
    for (std::size_t i = 0; i + 1 < options.size(); ++i) {
        if (options[i] != ".TP") continue;
        const Options named = OptionsIn(options[i + 1]);
        EXPECT_EQ(named.size(), 1u) << "an entry names one option: " << options[i + 1];
        if (named.empty()) continue;
        std::string body;
        for (std::size_t j = i + 2; j < options.size() && options[j] != ".TP"; ++j) body += options[j] + "\n";
        described[*named.begin()] = DefaultIn(body, kManualDefault);
    }
    EXPECT_EQ(Names(help), [&] {
        Options names;
        for (const auto& [name, value] : described) names.insert(name);
        return names;
    }()) << "--help's options, then the manual's entries";
    for (const auto& [option, text] : help)
        if (described.contains(option)) {
            EXPECT_EQ(described.at(option), DefaultIn(text, kSimHelpDefault)) << option << ": " << text;
        }

    // The README's table: its rows between the section's head and the next one.
    const std::string readme = ReadFile(VARNEL_README_PATH);
    const std::size_t begin = readme.find("## The simulated unit");
    ASSERT_NE(begin, std::string::npos);
    const std::size_t end = readme.find("\n## ", begin + 1);
    // --help itself is named in the text above the table.
    help.erase("--help");
    Options table;
    for (const std::string& line : SplitLines(readme.substr(begin, end - begin)))
        if (line.starts_with("| `")) table.merge(OptionsIn(line));
    EXPECT_EQ(Names(help), table) << "--help's options, then the README's table";
}

}  // namespace
