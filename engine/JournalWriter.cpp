#include "engine/JournalWriter.h"

JournalWriter::~JournalWriter() = default;

std::string JournalWriter::Open(const std::string& path, std::size_t keep) {
    path_ = path;
    if (std::string problem = file_.Open(path); !problem.empty())
        return "cannot write the journal " + path + ": " + problem;
    if (std::string problem = file_.CutTo(keep); !problem.empty())
        return "cannot cut the torn line off the journal " + path + ": " + problem;
    return {};
}

std::string JournalWriter::Append(const JournalLine& line) {
    QByteArray bytes = line.Bytes();
    bytes.append('\n');
    // One write per line: a crash leaves a line whole, or a torn last line that a reader leaves out.
    std::string problem;
    const std::int64_t written =
        file_.Append(bytes.constData(), static_cast<std::size_t>(bytes.size()), problem);
    if (written != bytes.size())
        return "cannot write the journal " + path_ + ": " +
               (written < 0 ? problem : std::string("the disk took part of a line"));
    if (std::string failure = file_.Sync(); !failure.empty())
        return "cannot flush the journal " + path_ + " to the disk: " + failure;
    return {};
}
