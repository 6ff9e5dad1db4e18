#pragma once
// The shapes a unit's answer to "SER:" may take, and what each front end makes of them. One table, run
// against the core's dispatch, the window over a real connection, and varnel's session with a scripted unit.

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ReplyShape {
    const char* what;
    std::vector<std::string> chunks;  // as they arrive, one read each
    bool beforeTheCommand = false;    // they arrive while "SER:" heads the conversation but has not left
    // The serial number the window shows, as received; nothing: the query stays in flight.
    std::optional<std::string> window;
    // The serial number varnel reports (the value's first line) from the chunks cut into lines; nothing: it
    // keeps waiting for an answer.
    std::optional<std::string> varnel;
};

inline void PrintTo(const ReplyShape& shape, std::ostream* out) {
    *out << shape.what;
}

inline std::vector<ReplyShape> ReplyShapes() {
    using namespace std::string_literals;
    return {
        {"Plain", {"SER:12345\r\n"}, false, "12345\r\n", "12345"},
        {"Markup", {"SER:<b>x</b>\r\n"}, false, "<b>x</b>\r\n", "<b>x</b>"},
        {"NulBytes", {"SER:a\0b\r\n\0"s}, false, "a\0b\r\n\0"s, "a\0b"s},
        // The window: one reply, only its first keyword counts, its last field runs into the second. varnel:
        // two lines, the second no answer to anything asked.
        {"TwoRepliesInOneChunk", {"SER:1\r\nMAC:2,3\r\n"}, false, "1\r\nMAC:2", "1"},
        {"OtherCase", {"ser:12345\r\n"}, false, std::nullopt, std::nullopt},
        {"OtherKeyword", {"MAC:001122334455\r\n"}, false, std::nullopt, std::nullopt},
        // The window needs a CR in the chunk; varnel ends a line at LF too.
        {"NoCarriageReturn", {"SER:12345\n"}, false, std::nullopt, "12345"},
        // The window drops the first piece, which has no CR, and the second alone does not begin with the
        // keyword; varnel reads the line the two make.
        {"SplitInTwo", {"SER:1", "2345\r\n"}, false, std::nullopt, "12345"},
        {"BehindALineOfItsOwn", {"Booting...\r\nSER:12345\r\n"}, false, std::nullopt, "12345"},
        {"MegabytesWithoutCR", {std::string(4 << 20, 'A')}, false, std::nullopt, std::nullopt},
        // The window takes it for the head's answer; varnel answers nothing it was not asked.
        {"BeforeTheCommand", {"SER:12345\r\n"}, true, "12345\r\n", std::nullopt},
    };
}

}  // namespace testsupport
