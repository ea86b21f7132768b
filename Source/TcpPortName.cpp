// TCP port names: "tcp://HOST:PORT". Pure text, no sockets: the same rules on
// every system.

#include "ModbusConnection.h"
#include "detail/TcpSocket.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>

namespace Quorvel {

bool IsTcpPort(const TSerialPort& Port) noexcept {
    return detail::IsTcpPortName(Port);
}

bool CheckTcpPort(const TSerialPort& Port, std::string& Problem) {
    detail::TTcpAddress Address;
    return detail::ParseTcpPortName(Port, Address, Problem);
}

} // namespace Quorvel

namespace Quorvel::detail {

namespace {

constexpr char Scheme[] = "tcp://";
constexpr std::size_t SchemeLength = sizeof Scheme - 1;

bool IsDigit(char C) noexcept {
    return std::isdigit(static_cast<unsigned char>(C)) != 0;
}
bool IsAlnum(char C) noexcept {
    return std::isalnum(static_cast<unsigned char>(C)) != 0;
}
bool IsHexDigit(char C) noexcept {
    return std::isxdigit(static_cast<unsigned char>(C)) != 0;
}

// A host name or a dotted IPv4 address: letters, digits, '.', '-' and '_' (the
// last for the names some local networks use). Anything else (a space, a '/',
// a user part) cannot be looked up, and is better refused here, by name.
bool IsHostNameText(const std::string& Host) noexcept {
    return std::all_of(Host.begin(), Host.end(),
                       [](char C) { return IsAlnum(C) || C == '.' || C == '-' || C == '_'; });
}

// What may stand between the brackets: hex digits, ':' and '.' (an embedded
// IPv4 address), with a ':' somewhere, and an optional zone after '%'
// ("fe80::1%eth0").
bool IsIpv6Text(const std::string& Host) noexcept {
    const std::size_t Percent = Host.find('%');
    const std::string Address = Host.substr(0, Percent);
    if (Address.find(':') == std::string::npos)
        return false;
    if (!std::all_of(Address.begin(), Address.end(),
                     [](char C) { return IsHexDigit(C) || C == ':' || C == '.'; }))
        return false;
    if (Percent == std::string::npos)
        return true;
    const std::string Zone = Host.substr(Percent + 1);
    return !Zone.empty() && std::all_of(Zone.begin(), Zone.end(), [](char C) {
        return IsAlnum(C) || C == '.' || C == '-' || C == '_';
    });
}

} // namespace

bool IsTcpPortName(const std::string& Port) noexcept {
    return Port.size() >= SchemeLength &&
           std::equal(Scheme, Scheme + SchemeLength, Port.begin(),
                      [](char S, char C) { return S == std::tolower(static_cast<unsigned char>(C)); });
}

bool ParseTcpPortName(const std::string& Port, TTcpAddress& Address, std::string& Error) {
    const std::string Quoted = "'" + Port + "'";
    const std::string Usage = ": write tcp://HOST:PORT";
    if (!IsTcpPortName(Port)) {
        Error = Quoted + " is not a TCP port name" + Usage;
        return false;
    }
    const std::string Rest = Port.substr(SchemeLength);

    std::string Host;
    std::string PortText;
    bool HasPort = false;
    if (!Rest.empty() && Rest.front() == '[') {
        const std::size_t Close = Rest.find(']');
        if (Close == std::string::npos) {
            Error = Quoted + " has a '[' without its ']'" + ": write tcp://[IPv6 address]:PORT";
            return false;
        }
        Host = Rest.substr(1, Close - 1);
        const std::string After = Rest.substr(Close + 1);
        if (!After.empty() && After.front() != ':') {
            Error = "unexpected '" + After + "' after the address in " + Quoted +
                    ": write tcp://[IPv6 address]:PORT";
            return false;
        }
        HasPort = !After.empty();
        if (HasPort)
            PortText = After.substr(1);
        if (Host.empty()) {
            Error = Quoted + " has no host" + Usage;
            return false;
        }
        if (!IsIpv6Text(Host)) {
            Error = "bad IPv6 address '" + Host + "' in " + Quoted;
            return false;
        }
    } else {
        const std::size_t Colon = Rest.find(':');
        Host = Rest.substr(0, Colon);
        HasPort = Colon != std::string::npos;
        if (HasPort)
            PortText = Rest.substr(Colon + 1);
        // "tcp://::1:502", "tcp://fe80::1:502": the port's ':' cannot be told
        // from the address's own, so an IPv6 address must be bracketed.
        if (PortText.find(':') != std::string::npos) {
            Error = Quoted + " has more than one ':': write an IPv6 address in brackets, "
                             "tcp://[ADDRESS]:PORT";
            return false;
        }
        if (Host.empty()) {
            Error = Quoted + " has no host" + Usage;
            return false;
        }
        if (!IsHostNameText(Host)) {
            Error = "bad host name '" + Host + "' in " + Quoted;
            return false;
        }
    }

    if (!HasPort || PortText.empty()) {
        Error = Quoted + " has no port" + Usage;
        return false;
    }
    // At most five digits keeps the value in range while it is summed; a
    // longer text (leading zeros included) is refused as out of range.
    unsigned long Number = 0;
    const bool Digits = PortText.size() <= 5 && std::all_of(PortText.begin(), PortText.end(), IsDigit);
    if (Digits)
        for (const char C : PortText)
            Number = Number * 10 + static_cast<unsigned long>(C - '0');
    if (!Digits || Number < 1 || Number > 65535) {
        Error = "bad port number '" + PortText + "' in " + Quoted + " (1 to 65535)";
        return false;
    }

    Address.Host = Host;
    Address.Port = static_cast<std::uint16_t>(Number);
    Error.clear();
    return true;
}

} // namespace Quorvel::detail
