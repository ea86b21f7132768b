// The local server's item record, its 10-byte form in "ServerItems.dat" and
// the demo's Qt edges of it. The record, its codec and its file are
// Common/ItemMap.h, shared with the quorvel tool; here they get the demo's
// names (unit ServerItem), QString texts and QIODevice streams.
#pragma once

#include "Common/ItemMap.h"

#include <QString>

#include <cstdint>
#include <memory>

class QIODevice;

using QuorvelCommon::TItemKind;
using enum QuorvelCommon::TItemKind;
using QuorvelCommon::TServerItem;
using PServerItem = TServerItem*;
using QuorvelCommon::EncodeServerItem;
using QuorvelCommon::ServerItemSize;
using QuorvelCommon::TServerItemRecord;

// A record with the six fields set (the rest of it zero).
std::unique_ptr<TServerItem> NewServerItem(std::uint16_t Addr, TItemKind Kind, std::uint16_t Value,
                                           std::uint16_t MinValue, std::uint16_t MaxValue, bool Writeable);

// Decodes a record into Item. A record the program never writes (a kind above
// 3, a writeable flag other than 0 or 1, a coil or discrete input value above
// 1) leaves Item unchanged and returns false, with the reason in Damage.
bool DecodeServerItem(const TServerItemRecord& Record, TServerItem& Item, QString* Damage = nullptr);

// Reads exactly one record from Stream into Item; false (Item unchanged) for
// a damaged record, as DecodeServerItem. Raises when fewer than 10 bytes are
// left or the stream fails.
bool ReadServerItem(TServerItem& Item, QIODevice& Stream, QString* Damage = nullptr);
// Writes the record of Item to Stream; raises when the stream fails.
void WriteServerItem(const TServerItem& Item, QIODevice& Stream);

// "Coil", "Discrete Input", "Holding Register", "Input Register".
QString ServerItemKindName(TItemKind Kind);
// "coil", "discrete input", "holding register", "input register".
QString ServerItemKindWord(TItemKind Kind);
