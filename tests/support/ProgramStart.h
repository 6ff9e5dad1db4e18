#pragma once
// A program a test starts (varnel-sim, varnel) is ready once it has said something on its standard output.

#include <QProcess>

#include <gtest/gtest.h>

namespace testsupport {

// Waits until `program`, started, prints its first output; fails at once, with its exit code and its
// standard error, if it ends before that. The minute is for a program starting under the sanitizers on a
// machine whose every core is busy: only a program that hangs uses it up.
::testing::AssertionResult Started(QProcess& program);

}  // namespace testsupport
