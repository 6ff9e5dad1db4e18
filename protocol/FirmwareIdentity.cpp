#include "protocol/FirmwareIdentity.h"

#include <QCryptographicHash>

#include <algorithm>

#include "protocol/FirmwareLines.h"
#include "protocol/ReplyText.h"

namespace {

QByteArrayView View(std::string_view bytes) {
    return {bytes.data(), static_cast<qsizetype>(bytes.size())};
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
    return QCryptographicHash::hash(View(bytes), QCryptographicHash::Sha256).toHex().toStdString();
}

FirmwareIdentity IdentifyFirmware(std::string name, std::uint64_t size, std::string fileSha256,
                                  const FirmwareLines& lines) {
    FirmwareIdentity identity{std::move(name), size, std::move(fileSha256), 0, 0, {}, {}};
    QCryptographicHash stream(QCryptographicHash::Sha256);
    QCryptographicHash head(QCryptographicHash::Sha256);
    const auto add = [&](std::string_view bytes) {
        stream.addData(View(bytes));
        if (identity.streamBytes < FirmwareIdentity::kHeadBytes)
            head.addData(View(
                bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(
                                    bytes.size(), FirmwareIdentity::kHeadBytes - identity.streamBytes)))));
        identity.streamBytes += bytes.size();
    };
    for (std::int32_t i = 0; i < lines.Count(); ++i) {
        add(lines.Line(i));
        add(kLineEnd);
    }
    identity.lines = static_cast<std::uint64_t>(lines.Count());
    identity.streamSha256 = stream.result().toHex().toStdString();
    identity.headSha256 = head.result().toHex().toStdString();
    return identity;
}
