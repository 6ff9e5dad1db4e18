/*
 * Carries three things from one chunk to the next: the text so far, whether the last byte was a
 * CR, and whether the line was given up as too long.
 */
#include "protocol/ReplyLines.h"

#include <utility>

#include "protocol/ReplyText.h"

std::vector<std::string> ReplyLines::Take(std::string_view chunk) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < chunk.size()) {
        // Whatever byte follows the CR clears the flag, so in "A\r\n\nB" the first LF is swallowed
        // and the second ends an empty line.
        if (std::exchange(afterCr_, false) && chunk[at] == '\n') {
            ++at;  // the rest of a CR LF
            continue;
        }
        const std::size_t end = chunk.find_first_of("\r\n", at);
        const std::string_view piece = chunk.substr(at, end == std::string_view::npos ? end : end - at);
        if (!overlong_ && partial_.size() + piece.size() > kLongestLine) {
            overlong_ = true;
            std::string().swap(partial_);
        }
        if (!overlong_) partial_ += piece;
        if (end == std::string_view::npos) break;
        afterCr_ = chunk[end] == '\r';
        if (!std::exchange(overlong_, false) && !partial_.empty()) {
            lines.push_back(std::exchange(partial_, {}));
            lines.back() += kLineEnd;
        }
        at = end + 1;
    }
    return lines;
}

void ReplyLines::Forget() {
    std::string().swap(partial_);
    afterCr_ = false;
    overlong_ = false;
}
