/*
 * Puts Qt types around the shared item codec: failure reasons come back as QString and records
 * travel through a QIODevice. ReadServerItem pulls one fixed-size record and hands it to
 * DecodeServerItem, which leaves the item unchanged when the record is damaged. WriteServerItem
 * encodes and writes one record. A failing stream raises std::runtime_error, while damaged content
 * only returns false.
 */
#include "ServerItem.h"

#include <QIODevice>

#include <stdexcept>
#include <string>

std::unique_ptr<TServerItem> NewServerItem(std::uint16_t Addr, TItemKind Kind, std::uint16_t Value,
                                           std::uint16_t MinValue, std::uint16_t MaxValue, bool Writeable) {
    return std::make_unique<TServerItem>(TServerItem{Addr, Kind, Value, MinValue, MaxValue, Writeable});
}

bool DecodeServerItem(const TServerItemRecord& Record, TServerItem& Item, QString* Damage) {
    std::string Reason;
    if (QuorvelCommon::DecodeServerItem(Record, Item, Reason))
        return true;
    if (Damage != nullptr)
        *Damage = QString::fromStdString(Reason);
    return false;
}

bool ReadServerItem(TServerItem& Item, QIODevice& Stream, QString* Damage) {
    TServerItemRecord Record{};
    // A short read, such as 4 bytes left at the file's end, raises below rather than decoding a
    // partly filled record.
    const qint64 N = Stream.read(reinterpret_cast<char*>(Record.data()), ServerItemSize);
    if (N < 0)
        throw std::runtime_error(
            QStringLiteral("Stream read error: %1").arg(Stream.errorString()).toStdString());
    if (N != ServerItemSize)
        throw std::runtime_error("Stream read error: the record is incomplete");
    return DecodeServerItem(Record, Item, Damage);
}

void WriteServerItem(const TServerItem& Item, QIODevice& Stream) {
    const TServerItemRecord Record = EncodeServerItem(Item);
    if (Stream.write(reinterpret_cast<const char*>(Record.data()), ServerItemSize) != ServerItemSize)
        throw std::runtime_error(
            QStringLiteral("Stream write error: %1").arg(Stream.errorString()).toStdString());
}

QString ServerItemKindName(TItemKind Kind) {
    return QString::fromLatin1(QuorvelCommon::ItemKindName(Kind));
}

QString ServerItemKindWord(TItemKind Kind) {
    return QString::fromLatin1(QuorvelCommon::ItemKindWord(Kind));
}
