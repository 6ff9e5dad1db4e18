#pragma once
// Runs `varnel` whole inside the test's process, its standard streams in temporary files, so a test can
// serve it simulated units from the same event loop and read exactly what it printed.

#include <QJsonObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/Environment.h"
#include "discovery/InterfaceList.h"

namespace testsupport {

struct VarnelRun {
    int code = -1;
    std::string out;
    std::string err;

    std::vector<std::string> OutLines() const;
    std::vector<std::string> ErrLines() const;
    // Each line of standard output as a JSON object; a line that is none fails the test.
    std::vector<QJsonObject> JsonLines() const;
    // The object whose "address" is `address`; an empty one when there is none.
    QJsonObject JsonFor(const std::string& address) const;
};

// `arguments` without the program's name. No interface of the host is ever used: the table is
// `interfaces`, empty unless given; a record without a name gets `interfaceName` of its address, or
// "test0".
// `terminalRows` above 0: standard error is a terminal of that many rows.
VarnelRun RunVarnelHere(const QStringList& arguments, const std::string& input = {},
                        InterfaceQuery interfaces = {},
                        std::function<std::string(std::uint32_t)> interfaceName = nullptr,
                        int terminalRows = 0);

// The same with surroundings of the test's own beyond those: `adjust` sees them before the run.
VarnelRun RunVarnelAdjusted(const QStringList& arguments, const std::function<void(Environment&)>& adjust);

// The same with standard input read from `inputFd` (a pipe's end, say, that the test writes to as the run
// goes); it is closed at the end.
VarnelRun RunVarnelReading(const QStringList& arguments, int inputFd);

std::vector<std::string> SplitLines(const std::string& text);

// Passes when a unit stored the file's first lines in order and nothing else: no line lost, changed or
// repeated on the way. `lines` are the file's, as the unit must store them.
::testing::AssertionResult IsPrefixOf(const std::vector<std::string>& stored,
                                      const std::vector<std::string>& lines);

}  // namespace testsupport
