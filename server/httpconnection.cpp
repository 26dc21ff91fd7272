// One accepted connection of the local HTTP API.
#include "httpconnection.h"

#include <QTcpSocket>

HttpConnection::HttpConnection(QTcpSocket *socket) : QObject(socket), tcpSocket(socket)
{
    requestTimer.setSingleShot(true);
    sinceRead.start();
}
