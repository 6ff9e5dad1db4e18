#pragma once
// varnel's framing of what a unit sends: lines, each ended by CR LF, CR or LF, however the bytes were cut
// into chunks on the way. A small embedded stack may write an answer byte by byte, or put a line of its
// own ("Flashing...") before it; varnel reads each whole line on its own. The window reads chunks, as it
// always did (ReplyRouting's IsReplyChunk): this framing is not its rule.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class ReplyLines {
public:
    // A line longer than this is no answer to any command: its bytes are dropped as they come, so a unit
    // that never ends a line costs no memory.
    static constexpr std::size_t kLongestLine = 16 * 1024;

    // Takes the next bytes the unit sent and returns the lines they completed, in order, each ended by
    // CR LF whatever end it came with, as the reply dispatch reads a reply. Empty lines are left out.
    std::vector<std::string> Take(std::string_view chunk);

    // Forgets the line under way. Called as a command leaves: bytes that came before it are no part of
    // its answer (a unit answers only once asked), and a rest behind the last answer must not stick to
    // the front of the next.
    void Forget();

private:
    std::string partial_;    // the line under way, without its end
    bool afterCr_ = false;   // the last byte was a CR: an LF right after it ends no second line
    bool overlong_ = false;  // the line under way outgrew kLongestLine
};
