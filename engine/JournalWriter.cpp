#include "engine/JournalWriter.h"

JournalWriter::~JournalWriter() = default;

std::string JournalWriter::Open(const std::string& path, std::size_t keep) {
    path_ = path;
    if (std::string problem = file_.Open(path, OutputMode::Append); !problem.empty())
        return "cannot write the journal " + path + ": " + problem;
    if (std::string problem = file_.CutTo(keep); !problem.empty())
        return "cannot cut the torn line off the journal " + path + ": " + problem;
    whole_ = keep;
    return {};
}

std::string JournalWriter::Append(const JournalLine& line) {
    QByteArray bytes = line.Bytes();
    bytes.append('\n');
    // One write per line: a crash leaves a line whole, or a torn last line that a reader leaves out.
    std::string problem;
    const std::int64_t written =
        file_.Append(bytes.constData(), static_cast<std::size_t>(bytes.size()), problem);
    if (written != bytes.size()) {
        // Part of the line went: the rest tells why the disk takes no more, and the part is cut off again,
        // so that the journal ends with a whole line.
        if (written >= 0) {
            problem = file_.WriteAll(std::string_view(bytes.constData() + written,
                                                      static_cast<std::size_t>(bytes.size() - written)));
            if (problem.empty()) problem = "the disk took the line in parts";
        }
        file_.CutTo(whole_);
        return "cannot write the journal " + path_ + ": " + problem;
    }
    whole_ += static_cast<std::uint64_t>(bytes.size());
    if (std::string failure = file_.Sync(); !failure.empty())
        return "cannot flush the journal " + path_ + " to the disk: " + failure;
    return {};
}
