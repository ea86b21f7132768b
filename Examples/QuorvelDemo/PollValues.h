// What a poll window polls and how it shows it, without the widgets: the read
// it repeats, each row's display format, the rows' texts and numbers from a
// reply, the CSV lines and the window's settings in QuorvelDemo.dat.
#pragma once

#include "Common/ValueFormat.h"

#include <Quorvel.h>

#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

class TIniFile;

// The four reads a poll window repeats, in the order its list shows them.
enum TPollFunction { pfCoils, pfDiscreteInputs, pfHoldingRegisters, pfInputRegisters };
inline constexpr int PollFunctionCount = 4;

// "Coils", "Discrete Inputs", "Holding Registers", "Input Registers".
QString PollFunctionName(TPollFunction Function);
// The function code on the line (01 to 04).
std::uint8_t PollFunctionCode(TPollFunction Function) noexcept;
bool IsBitFunction(TPollFunction Function) noexcept;
// Holding registers and coils are written by double-clicking their rows.
bool IsWritableFunction(TPollFunction Function) noexcept;
// The most items one request reads: the protocol's limits.
int MaxPollCount(TPollFunction Function) noexcept;

// One read: what the window asks for each time.
struct TPollRequest {
    TPollFunction Function = pfHoldingRegisters;
    std::uint8_t ServerAddress = 1;
    std::uint16_t Start = 0;
    std::uint16_t Count = 10;

    bool operator==(const TPollRequest&) const = default;
};

// A row's display format: the shared value formats, a 32-bit one with its
// word order. A row with a 32-bit format shows the value of its own register
// and the next one; that next row shows nothing of its own.
struct TRowFormat {
    QuorvelCommon::TValueFormat Format = QuorvelCommon::vfUnsigned;
    QuorvelCommon::TWordOrder Order = QuorvelCommon::woHighFirst;

    bool operator==(const TRowFormat&) const = default;
};

// The formats a poll window offers, in its list's order, with their captions
// ("Unsigned", ..., "Float32 (low word first)").
const std::vector<TRowFormat>& PollFormats();
QString RowFormatCaption(const TRowFormat& Format);
// "unsigned", ..., "float/low-first": the name in the settings file.
QString RowFormatName(const TRowFormat& Format);
std::optional<TRowFormat> RowFormatFromName(const QString& Name);
// "unsigned", ..., "float32, low word first": the format in the trend
// chart's axis title.
QString RowFormatLabel(const TRowFormat& Format);

// The address a row shows in the table ("40" for row 0 of a block from 40).
QString RowAddressText(const TPollRequest& Request, int Row);

// The rows' texts for the values a normal reply brought: bits as 1 and 0;
// registers each in its row's format (Formats may be shorter than the values:
// the rest are unsigned). The row after a 32-bit value's first row is empty,
// and so is a 32-bit row that lacks its second register.
QStringList RowTexts(TPollFunction Function, const std::vector<TRowFormat>& Formats,
                     const Quorvel::TBitValues& Bits, const Quorvel::TRegValues& Registers);
// Which rows are the second register of the row before (shown empty).
std::vector<bool> CoveredRows(const std::vector<TRowFormat>& Formats, std::size_t Rows);
// The number a row's text stands for, for the trend chart: none for an empty
// row and for a float that is not finite.
std::optional<double> RowNumber(const TRowFormat& Format, const QString& Text);

// The line bytes of the request's query in Mode, as the connection's
// OnFrameSend shows them.
Quorvel::TFrameData PollQueryLine(Quorvel::TTransmissionMode Mode, const TPollRequest& Request);

// One CSV line: the fields joined by commas, each quoted when it holds a
// comma, a quote or a line break; no line break at the end.
QString CsvLine(const QStringList& Fields);
// The CSV header's fields: "Time", a column a row named by its address and
// format by its settings name, which holds no comma ("40 (hex)", "41
// (float/low-first)"; "42 (second word)" after a 32-bit row; "0 (bit)" for
// coils and inputs), then "Result".
QStringList CsvHeader(const TPollRequest& Request, const std::vector<TRowFormat>& Formats);
// The file a CSV log goes to: a name typed without an extension gets ".csv",
// as the save dialog's filter offers.
QString CsvFileName(const QString& Typed);

// The trend chart's value axis title for the charted Rows: "Value (signed)"
// when they share one format ("Value (bit)" for coils and inputs), "Value"
// when their formats differ.
QString TrendValueTitle(TPollFunction Function, const std::vector<TRowFormat>& Formats,
                        const std::vector<int>& Rows);

// Everything a poll window keeps in the settings file.
struct TPollSettings {
    TPollRequest Request;
    int Interval = 1000; // milliseconds between polls
    bool Polling = true;
    bool LogPolls = false;
    std::vector<TRowFormat> Formats; // by row; missing rows are unsigned
    std::vector<int> TrendRows;      // rows (from 0) shown in the chart
    int TrendWindow = 60;            // seconds of the chart's time axis
    QRect Geometry;                  // empty: placed by the window system
    QList<int> SplitterSizes;        // the table's and the chart's heights; empty: the first split
};
inline constexpr int MinPollInterval = 10;
inline constexpr int MaxPollInterval = 3600000;
inline constexpr int MinTrendWindow = 5;
inline constexpr int MaxTrendWindow = 86400;

// The poll windows' sections: "PollWindow1", "PollWindow2", ...
QString PollSectionName(int Index);
// Reads one window's section; a value out of range takes its default. None
// when the section is not there.
std::optional<TPollSettings> ReadPollSettings(const TIniFile& IniFile, const QString& Section);
// Replaces the section with these settings.
void WritePollSettings(TIniFile& IniFile, const QString& Section, const TPollSettings& Settings);
