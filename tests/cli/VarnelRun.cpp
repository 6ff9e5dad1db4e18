#include "tests/cli/VarnelRun.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "cli/Commands.h"
#include "tests/support/StaticInterfaces.h"

namespace testsupport {

namespace {

// Rewinds first, since the stream stands at its end after the writes. It also closes the file, so
// each stream can be read only once.
std::string Contents(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, got);
    std::fclose(file);
    return text;
}

}  // namespace

// A final newline ends the last line and doesn't start another: "a\nb" and "a\nb\n" both give two
// lines. Empty text gives none, while a lone newline gives one empty line.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

::testing::AssertionResult IsPrefixOf(const std::vector<std::string>& stored,
                                      const std::vector<std::string>& lines) {
    if (stored.size() > lines.size())
        return ::testing::AssertionFailure()
               << stored.size() << " lines stored, the file has " << lines.size();
    // The size check above keeps this from running past the end of lines.
    const auto differ = std::mismatch(stored.begin(), stored.end(), lines.begin()).first;
    if (differ != stored.end())
        return ::testing::AssertionFailure()
               << "stored line " << differ - stored.begin() + 1 << " is '" << *differ << "', the file's is '"
               << lines[differ - stored.begin()] << "'";
    return ::testing::AssertionSuccess() << stored.size() << " of " << lines.size() << " lines stored";
}

std::vector<std::string> VarnelRun::OutLines() const {
    return SplitLines(out);
}
std::vector<std::string> VarnelRun::ErrLines() const {
    return SplitLines(err);
}

std::vector<QJsonObject> VarnelRun::JsonLines() const {
    std::vector<QJsonObject> objects;
    for (const std::string& line : OutLines()) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        EXPECT_TRUE(document.isObject()) << "not a JSON object: " << line;
        // A line that failed the check still adds an empty object, so positions keep matching
        // those of OutLines.
        objects.push_back(document.object());
    }
    return objects;
}

// Parses the whole output on each call and returns the first match.
QJsonObject VarnelRun::JsonFor(const std::string& address) const {
    for (const QJsonObject& object : JsonLines())
        if (object.value(QStringLiteral("address")).toString().toStdString() == address) return object;
    return {};
}

namespace {

VarnelRun RunWith(const QStringList& arguments, std::FILE* in, InterfaceQuery interfaces,
                  std::function<std::string(std::uint32_t)> interfaceName, int terminalRows,
                  const std::function<void(Environment&)>& adjust = nullptr) {
    Environment environment;
    environment.out = std::tmpfile();
    environment.err = std::tmpfile();
    environment.in = in;
    for (InterfaceRecord& record : interfaces.records)
        if (record.name.empty()) record.name = interfaceName ? interfaceName(record.address) : "test0";
    environment.interfaces = std::make_shared<StaticInterfaces>(std::move(interfaces));
    environment.watchSignals = false;
    environment.errIsTerminal = terminalRows > 0;
    environment.terminalRows = terminalRows;
    if (adjust) adjust(environment);

    VarnelRun run;
    run.code = RunVarnel(QStringList{QStringLiteral("varnel")} + arguments, environment);
    run.out = Contents(environment.out);
    run.err = Contents(environment.err);
    std::fclose(environment.in);
    return run;
}

}  // namespace

VarnelRun RunVarnelHere(const QStringList& arguments, const std::string& input, InterfaceQuery interfaces,
                        std::function<std::string(std::uint32_t)> interfaceName, int terminalRows) {
    std::FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    // Back to the start, or the program would find the input already at its end.
    std::rewind(in);
    return RunWith(arguments, in, std::move(interfaces), std::move(interfaceName), terminalRows);
}

VarnelRun RunVarnelAdjusted(const QStringList& arguments, const std::function<void(Environment&)>& adjust) {
    return RunWith(arguments, std::tmpfile(), {}, nullptr, 0, adjust);
}

VarnelRun RunVarnelReading(const QStringList& arguments, int inputFd) {
    return RunWith(arguments, fdopen(inputFd, "r"), {}, nullptr, 0);
}

}  // namespace testsupport
