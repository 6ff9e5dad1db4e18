#pragma once
// Firmware lines on their way to a connection that may take only part of one. What is left of a partly
// taken line goes out before anything else, so every line reaches the unit whole and in order, each
// followed by CR LF.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/FirmwareLines.h"
#include "protocol/ReplyText.h"

class LineStream {
public:
    // A send offers runs of lines up to this long: long enough that handing them on costs next to nothing
    // a line, short enough that the stream looks at events often.
    static constexpr std::size_t kOfferBytes = 256 * 1024;

    // Offers the rest of a partly taken line, or else lines from `next` on, each with its line end, up to
    // kOfferBytes, to `send`, called as send(text, end) and answering the bytes it took, or 0 or -1 when it
    // took none. Returns what `send` answered; `next` moves past every line of which any byte was taken,
    // and what is left of the last of them is the rest.
    template <class Send>
    int HandOnNext(Send&& send, const FirmwareLines& lines, std::int32_t& next) {
        if (HasRest()) return Keep(send(rest_, {}), rest_);
        const std::uint64_t from = lines.WireStart(next);
        const int taken = send(lines.Wire().substr(from, kOfferBytes), {});
        if (taken <= 0) return taken;
        const std::uint64_t through = from + static_cast<std::uint64_t>(taken);
        next = lines.LineAt(through - 1) + 1;
        rest_ = lines.Wire().substr(through, lines.WireStart(next) - through);
        return taken;
    }

    // True once every line of `lines` before `next` has gone out whole.
    bool Finished(const FirmwareLines& lines, std::int32_t next) const {
        return !HasRest() && next >= lines.Count();
    }

    bool HasRest() const { return !rest_.empty(); }

    // The rest still points into the lines it came from; call this before they are replaced.
    void KeepRest() {
        restCopy_ = std::string(rest_);
        rest_ = restCopy_;
    }

    // Forgets the rest: the connection it belonged to is gone.
    void Clear() {
        rest_ = {};
        restCopy_.clear();
    }

    // Bytes of the rest still to go out: a stream of new lines begins on the connection after them.
    std::size_t RestSize() const { return rest_.size(); }

    // How many of the first `offered` lines lie wholly within the first `bytes` bytes of a stream that
    // begins with line 0, each line followed by CR LF: the lines a peer has taken once it acknowledged
    // that many bytes. A binary search between `known`, a count already known taken, and `offered`.
    static std::int32_t LinesWithin(const FirmwareLines& lines, std::uint64_t bytes, std::int32_t known,
                                    std::int32_t offered) {
        std::int32_t high = std::max<std::int32_t>(0, std::min(offered, lines.Count()));  // at most
        std::int32_t low = std::min(std::max<std::int32_t>(known, 0), high);              // at least
        while (low < high) {
            const std::int32_t mid = low + (high - low + 1) / 2;
            if (lines.WireStart(mid) <= bytes)
                low = mid;
            else
                high = mid - 1;
        }
        return low;
    }

private:
    // Keeps what `send` left of `text` after taking `taken` bytes of it.
    int Keep(int taken, std::string_view text) {
        if (taken > 0) rest_ = text.substr(static_cast<std::size_t>(taken));
        return taken;  // nothing taken: the same bytes are offered again next time
    }

    std::string_view rest_;
    std::string restCopy_;  // holds the rest once the lines it came from are replaced
};

// What the unit's side has taken of one stream, in whole lines: its connection's acknowledged bytes
// since the stream's first line, read as lines. Bytes handed to our buffers or the kernel's do not count.
//
// Where the system tells only a bound (no count of acknowledged bytes), the figure is the least the unit
// can have taken, and beside it stands the most: what the kernel took. The unit is taking bytes while
// the most grows, and once the most covers every line the unit's own answer says it had them all.
class StreamDelivery {
public:
    // A stream begins whose first line follows the connection's first `origin` bytes.
    void Start(std::uint64_t origin) {
        origin_ = origin;
        bytes_ = 0;
        lines_ = 0;
        bytesAtMost_ = 0;
        linesAtMost_ = 0;
    }
    // Counts afresh from `acknowledged`, the connection's bytes its peer has acknowledged, among the first
    // `offered` of `lines`; true when the peer took more since the last count.
    bool Update(const FirmwareLines& lines, std::uint64_t acknowledged, std::int32_t offered) {
        return Update(lines, acknowledged, acknowledged, offered);
    }
    // The same where the system tells the acknowledged bytes only as a bound: at least `acknowledged`,
    // at most `atMost`. True when the most grew since the last count.
    bool Update(const FirmwareLines& lines, std::uint64_t acknowledged, std::uint64_t atMost,
                std::int32_t offered) {
        const auto inStream = [this](std::uint64_t figure) {
            return figure > origin_ ? figure - origin_ : 0;
        };
        const std::uint64_t least = inStream(acknowledged);
        const std::uint64_t most = std::max(inStream(atMost), least);
        if (least > bytes_) {
            bytes_ = least;
            lines_ = LineStream::LinesWithin(lines, least, lines_, offered);
        }
        if (most <= bytesAtMost_) return false;
        bytesAtMost_ = most;
        linesAtMost_ = LineStream::LinesWithin(lines, most, linesAtMost_, offered);
        return true;
    }
    std::int32_t Lines() const { return lines_; }
    // The stream's bytes the peer has acknowledged, as last counted.
    std::uint64_t Bytes() const { return bytes_; }
    // The most it may have acknowledged: the same as Bytes() where the system counts exactly.
    std::uint64_t BytesAtMost() const { return bytesAtMost_; }
    // True once the peer has taken every one of `lines`: only then can an answer be the one after the last.
    bool TookAll(const FirmwareLines& lines) const { return lines_ >= lines.Count(); }
    // True once the peer may have taken every one of `lines`: from then on, where the system tells only a
    // bound, an answer is the one after the last.
    bool MayHaveTakenAll(const FirmwareLines& lines) const { return linesAtMost_ >= lines.Count(); }
    // The unit answered once it may have had every line: it had them.
    void AnswerVouchesForAll() {
        bytes_ = bytesAtMost_;
        lines_ = std::max(lines_, linesAtMost_);
    }

private:
    std::uint64_t origin_ = 0;  // the connection's bytes before the stream's first line
    std::uint64_t bytes_ = 0;   // the stream's bytes the peer has acknowledged
    std::int32_t lines_ = 0;    // whole lines among them
    std::uint64_t bytesAtMost_ = 0;
    std::int32_t linesAtMost_ = 0;
};
