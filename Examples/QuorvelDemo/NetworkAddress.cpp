#include "NetworkAddress.h"

#include <Quorvel.h>

#include <string>

namespace {

const QString Scheme = QStringLiteral("tcp://");

// The host without the brackets of an IPv6 address typed with them.
QString Unbracketed(const QString& Host) {
    if (Host.size() >= 2 && Host.startsWith(QLatin1Char('[')) && Host.endsWith(QLatin1Char(']')))
        return Host.mid(1, Host.size() - 2);
    return Host;
}

} // namespace

TNetworkAddress SplitTcpPortName(const QString& PortName) {
    if (!PortName.startsWith(Scheme, Qt::CaseInsensitive))
        return {};
    const QString Rest = PortName.mid(Scheme.size());
    if (Rest.startsWith(QLatin1Char('['))) {
        const qsizetype Close = Rest.indexOf(QLatin1Char(']'));
        // A '[' without its ']', or more than a port behind it: all host, which
        // the host check refuses.
        if (Close < 0 || (Close + 1 < Rest.size() && Rest[Close + 1] != QLatin1Char(':')))
            return {Rest, QString()};
        return {Rest.mid(1, Close - 1), Rest.mid(Close + 2)};
    }
    const qsizetype Colon = Rest.indexOf(QLatin1Char(':'));
    if (Colon < 0)
        return {Rest, QString()};
    return {Rest.left(Colon), Rest.mid(Colon + 1)};
}

QString TcpPortName(const QString& Host, std::uint16_t Port) {
    const QString Bare = Unbracketed(Host);
    const QString Shown = Bare.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(Bare) : Bare;
    return Scheme + Shown + QLatin1Char(':') + QString::number(Port);
}

QString TcpHostProblem(const QString& Host) {
    if (Host.isEmpty())
        return QStringLiteral("The host name or IP address is missing");
    // The library's own check of the whole name judges the host; a host typed
    // with brackets is an IPv6 address, which TcpPortName brackets anyway.
    const QString Bare = Unbracketed(Host);
    const bool Bracketed = Bare.size() != Host.size();
    std::string Problem;
    if ((Bracketed && !Bare.contains(QLatin1Char(':'))) ||
        !Quorvel::CheckTcpPort(TcpPortName(Host, 1).toStdString(), Problem))
        return QStringLiteral("'%1' is not a valid host name or IP address").arg(Host);
    return QString();
}

QString TcpPortNameProblem(const QString& PortName) {
    std::string Problem;
    if (Quorvel::CheckTcpPort(PortName.toStdString(), Problem))
        return QString();
    return QString::fromStdString(Problem);
}
