// Network ports as the demo shows them: a "tcp://HOST:PORT" port name split
// into the host and the port number that the connection options dialog edits,
// put back together, and checked before the dialog accepts it. The library
// opens the name; these are only its text.
#pragma once

#include <QString>

#include <cstdint>

// A network port's parts as text: the host without the brackets of an IPv6
// address, and the port number as written.
struct TNetworkAddress {
    QString Host;
    QString Port;
};

// The parts of a "tcp://" port name (any case). A name without a port gives
// an empty Port; one that is no TCP port name gives empty parts.
TNetworkAddress SplitTcpPortName(const QString& PortName);

// "tcp://HOST:PORT", with an IPv6 address (a host with a ':') in brackets. A
// host typed with its brackets keeps them once.
QString TcpPortName(const QString& Host, std::uint16_t Port);

// Why Host cannot be looked up or connected to: empty when it can. A host is
// a name or an IPv4 address (letters, digits, '.', '-', '_') or an IPv6
// address (hex digits, ':' and '.', an optional "%zone"), with or without
// its brackets.
QString TcpHostProblem(const QString& Host);

// Why PortName is no usable "tcp://HOST:PORT" name (no host, no port, a bad
// host or port number): empty when it is one.
QString TcpPortNameProblem(const QString& PortName);
