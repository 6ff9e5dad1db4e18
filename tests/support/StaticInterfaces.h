#pragma once
// An interface table given by the test, for the window and the command line alike.

#include <utility>

#include "discovery/InterfaceList.h"

namespace testsupport {

// An interface table given by the test; none by default, so no test ever queries a real network.
class StaticInterfaces : public InterfaceSource {
public:
    explicit StaticInterfaces(InterfaceQuery answer = {}) : answer_(std::move(answer)) {}
    InterfaceQuery Query() override { return answer_; }

private:
    InterfaceQuery answer_;
};

}  // namespace testsupport
