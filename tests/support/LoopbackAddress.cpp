#include "tests/support/LoopbackAddress.h"

#include <random>

namespace testsupport {

QHostAddress FreshLoopbackAddress() {
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<quint32> octet(0, 255), last(2, 254);
    return QHostAddress((127u << 24) | (octet(random) << 16) | (octet(random) << 8) | last(random));
}

}  // namespace testsupport
